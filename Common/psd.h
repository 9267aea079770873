// Document-level operations of the filter: file numbers, memory, the header
// and the sections in front of the image data.
#pragma once

#include <cstdint>

#include "host_records.h"
#include "zvclr.h"
#include "zvkrn.h"

// Source tags of the filter's allocations, as the host's account shows them.
constexpr const char* kPsdTag = ".\\Common\\psd";
constexpr const char* kLayerTag = ".\\Common\\Layer";

// Largest block the filter asks for in one piece. Rows, tables and names stay
// far below it; anything above comes from a damaged count.
constexpr uint64_t kPsdMaxAllocation = uint64_t(1) << 31;

// Zero-filled count x size bytes from the host, or null when the product
// overflows, exceeds kPsdMaxAllocation or the host has no memory.
void* psdAllocate(uint64_t count, uint64_t size, int32_t line, const char* tag);
void psdRelease(void* block, int32_t line, const char* tag);
#define PSD_ALLOC(count, size) psdAllocate((count), (size), __LINE__, kPsdTag)
#define PSD_FREE(block) psdRelease((block), __LINE__, kPsdTag)
#define LAYER_ALLOC(count, size) psdAllocate((count), (size), __LINE__, kLayerTag)
#define LAYER_FREE(block) psdRelease((block), __LINE__, kLayerTag)

// Where a failure comes from. The check that finds a fault returns
// PSD_FAIL(code) in place of the bare code: the status is the same, and the
// file and line of the check go to psdTraceFailure, which is no part of the
// filter's own objects. The library links one that only hands the code back
// (the filter keeps nothing and the host has no log); the tests link one
// that keeps the latest failures of their thread, so that a test can say
// which check a status came from. A status passed on from a callee or a host
// service is not a new failure and goes on bare. A failure is the rare path:
// the compiler keeps the code that leads to one out of the row loops.
#if defined(__GNUC__)
__attribute__((cold))
#endif
StatusCode psdTraceFailure(StatusCode code, const char* file, int32_t line);
#define PSD_FAIL(code) psdTraceFailure((code), __FILE__, __LINE__)

// Big-endian numbers in memory.
inline uint16_t psdGetU16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t psdGetU32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void psdPutU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void psdPutU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// A 32-bit sample: a big-endian IEEE float, clamped to 0..1 and scaled to
// 16 or 8 bits, rounded to nearest; NaN gives 0.
inline double psdFloatUnit(const uint8_t* p) {
  uint32_t bits = psdGetU32(p);
  float value;
  __builtin_memcpy(&value, &bits, sizeof value);
  if (!(value > 0.0f)) return 0.0;  // NaN, zero and below
  return value >= 1.0f ? 1.0 : double(value);
}
inline uint16_t psdFloatTo16(const uint8_t* p) { return uint16_t(psdFloatUnit(p) * 65535.0 + 0.5); }
inline uint8_t psdFloatTo8(const uint8_t* p) { return uint8_t(psdFloatUnit(p) * 255.0 + 0.5); }

// Host records are little-endian; their UTF-16 fields may sit at any address.
inline void psdPutUnit(uint8_t* field, int32_t index, char16_t unit) {
  field[2 * index] = uint8_t(unit);
  field[2 * index + 1] = uint8_t(unit >> 8);
}
// Writes a NUL-terminated ASCII text into a UTF-16 field of `units` units.
void psdPutAsciiName(uint8_t* field, int32_t units, const char* text);

// File numbers. A read that comes back short is -7, a short write -5.
StatusCode psdReadBytes(KrnFile file, void* buffer, uint32_t length);
StatusCode psdReadU32(KrnFile file, uint32_t* value);
StatusCode psdWriteBytes(KrnFile file, const void* buffer, uint32_t length);
StatusCode psdWriteU16(KrnFile file, uint16_t value);
StatusCode psdWriteU32(KrnFile file, uint32_t value);
// The position; -1 when the kernel cannot tell it.
int64_t psdTell(KrnFile file);
// Seeks forward over a section whose length the file gives. The length is
// unsigned: a damaged length lands past the end and the next read fails.
// -7 when the kernel refuses the seek.
StatusCode psdSkip(KrnFile file, uint32_t length);
// Moves to `position` from the start of the file. A seek the kernel refuses
// leaves the position where it was, so what follows would read or write the
// bytes of another place: before a read that is -7, as for the read itself;
// before a write (a length filled in behind the data) it is -4.
StatusCode psdSeekToRead(KrnFile file, int64_t position);
StatusCode psdSeekToWrite(KrnFile file, int64_t position);

// Colour modes of the header.
constexpr int16_t kModeBitmap = 0;
constexpr int16_t kModeGrayscale = 1;
constexpr int16_t kModeIndexed = 2;
constexpr int16_t kModeRgb = 3;
constexpr int16_t kModeCmyk = 4;
constexpr int16_t kModeMultichannel = 7;
constexpr int16_t kModeDuotone = 8;
constexpr int16_t kModeLab = 9;
constexpr int16_t kModeLast = kModeLab;

// Compression of image data and channels.
constexpr uint16_t kCompressionRaw = 0;
constexpr uint16_t kCompressionPackBits = 1;
constexpr uint16_t kCompressionZip = 2;
constexpr uint16_t kCompressionZipPrediction = 3;

// The colour table of an indexed document: 256 red values, then green, then blue.
constexpr uint32_t kColourTableBytes = 768;
// The resolution resource and the length of its data.
constexpr uint16_t kResolutionInfoId = 1005;
constexpr uint32_t kResolutionInfoBytes = 16;
constexpr uint16_t kUnitPixelsPerInch = 1;  // its resolution unit

constexpr uint32_t kPsdHeaderBytes = 30;  // header and colour mode data length
constexpr uint32_t kPsdMaxDimension = 300000;  // the format's limit on width and height

// The first 30 bytes of a file, in host order.
struct PsdHeader {
  char signature[4];
  uint16_t version;
  uint8_t reserved[6];
  int16_t channels;
  uint32_t height;
  uint32_t width;
  int16_t depth;
  int16_t mode;
  int32_t colorModeDataLength;
};

// Seeks to the start and reads the header; -7 when the file is shorter or
// the seek is refused.
StatusCode psdReadHeader(KrnFile file, PsdHeader* header);
void psdDecodeHeader(const uint8_t bytes[kPsdHeaderBytes], PsdHeader* header);
// -9 for a wrong signature, version, channel count or size, -12 for modes and
// depths the filter does not read and for modes the format does not define.
// The channel count is capped first.
StatusCode psdCheckHeader(PsdHeader* header);
// One block of the image resources: its signature, identifier and data.
struct PsdResource {
  uint8_t signature[4];
  uint16_t id;
  int64_t dataPos;
  uint32_t size;  // of the data, as recorded
  int64_t next;   // the next block: behind the data and the byte that pads it to an even size
};
// The block at `position` of resources that end at `end`: -7 when fewer
// bytes are left than the smallest block takes, or when its name, its size
// field or its data run past the end (its pad byte may be missing: `next`
// then lies past the end); -4 when a seek is refused, which says nothing
// about the document.
StatusCode psdReadResource(KrnFile file, int64_t position, int64_t end, PsdResource* block);
// Bits per pixel of the image that the composite load delivers; -12 for a
// CMYK document outside the handled combinations.
StatusCode psdDocumentBitsPerPixel(const PsdHeader* header, int32_t* bitsPerPixel);

// ---- PackBits rows ----------------------------------------------------------

// Where the rows of one compressed channel start: its first row's byte
// count and its first encoded byte.
struct RowCursor {
  int64_t countPos;
  int64_t dataPos;
  uint32_t countBytes = 2;  // 4 in the large document format
};

// A row's byte count is 16-bit, so no encoded row is longer than this.
constexpr uint32_t kPsdMaxRowCount = 65535;
// In the large document format the count is 32-bit. No honest encoder makes
// a row of n bytes longer than 2n (every byte a one-byte literal); a count
// above that, or above the 16-bit limit when that is larger, is refused
// rather than read into a block of its size.
uint32_t psdRowCountBytes(uint16_t version);
uint64_t psdMostPackedRow(uint16_t version, uint64_t rowBytes);

// Decodes `count` bytes of records into a row of `samples` bytes; -7 when
// the records end before the row is full. A header byte of 0x80 is skipped.
// The filter decodes its rows through RleRows below; the codec's tests and
// fuzz target and the tests' reference layer load decode rows of their own.
StatusCode psdDecodePackBits(const uint8_t* source, uint32_t count, uint8_t* destination,
                             uint32_t samples);

// The bytes of one extent of the file read ahead through a buffer and taken
// in order, so that a row costs no kernel call of its own. Each refill seeks
// first, so several windows may take turns over one file. Zero-filled before
// psdWindowOpen; psdWindowClose frees what it holds.
struct ReadWindow {
  KrnFile file;
  uint8_t* bytes;
  uint32_t capacity;
  uint32_t begin;  // first byte not yet taken
  uint32_t end;    // end of the bytes read
  int64_t next;    // file position of bytes[end]
  int64_t limit;   // end of the extent: nothing at or beyond is read
};
// A window of `capacity` bytes over the extent from `start` to `limit`,
// never more than the extent holds and at least 1; -1 without memory.
// Nothing is read yet.
StatusCode psdWindowOpen(ReadWindow* window, KrnFile file, int64_t start, int64_t limit,
                         uint64_t capacity);
// The next `count` bytes of the extent, at *bytes until the next take. A
// take longer than the window grows it, once the extent is known to hold
// that many. -7 when the extent or the file ends first or a seek fails, -1
// without memory to grow.
StatusCode psdWindowTake(ReadWindow* window, uint32_t count, const uint8_t** bytes);
void psdWindowClose(ReadWindow* window);

// The rows of one compressed plane or channel, read ahead: its counts a
// block at a time and its encoded rows through a window. Zero-filled before
// psdRleRowsOpen; psdRleRowsClose frees what it holds.
constexpr uint32_t kRleCountBlock = 256;
struct RleRows {
  ReadWindow window;     // the encoded rows
  int64_t countPos;      // of the first count not yet read
  uint32_t countBytes;   // 2, or 4 in the large document format
  uint32_t countsLeft;   // counts not yet read
  uint32_t mostPacked;   // a longer row is refused
  int32_t countsUnread;  // 1 once a block of counts could not be read
  uint8_t counts[4 * kRleCountBlock];
  uint32_t countsHeld;
  uint32_t countsTaken;
};
// Opens `rowCount` rows whose counts start at start->countPos and encoded
// bytes at start->dataPos, all of them before `limit`. The window holds
// `readAhead` bytes, or the longest row when that is more (0 when it is not
// known: the window then grows for a row longer than it), never more than
// the bytes before `limit`. -1 without memory. Nothing is read yet.
StatusCode psdRleRowsOpen(RleRows* rows, KrnFile file, const RowCursor* start, uint32_t rowCount,
                          int64_t limit, uint32_t mostPacked, uint32_t longestRow,
                          uint32_t readAhead);
// Decodes the next row into `samples` contiguous bytes: -7 for a refused
// seek, for a count that cannot be read (countsUnread then says so) or that
// is past the last row, one above mostPacked or running past the limit, a short read, or
// records that end before the row; -1 without memory to grow the window.
StatusCode psdRleRowsNext(RleRows* rows, uint8_t* destination, uint32_t samples);
void psdRleRowsClose(RleRows* rows);
// Encodes `length` bytes into `output` (room for 2 x length) and returns the
// encoded length: runs of 3 to 127 equal bytes become repeat records, the
// rest literals of at most 127 bytes.
uint32_t psdEncodePackBits(const uint8_t* source, uint32_t length, uint8_t* output);
// The most bytes a row of `length` bytes takes once encoded: literals only.
inline uint64_t psdWorstPackBits(uint64_t length) { return length + (length + 126) / 127; }

// Compressed rows written behind their reserved table of counts. The counts
// are held back and written a block at a time, so that the rows go out one
// after another without a seek between them.
struct PsdLayout;
constexpr uint32_t kRowTableBlock = 256;
struct RowTable {
  uint64_t countPos;    // where the first held count goes
  uint64_t dataPos;     // where the next row goes
  uint64_t fileEnd;     // the layout's
  uint32_t countBytes;  // the layout's: 2 or 4
  uint32_t held;        // counts in `counts`
  uint8_t counts[4 * kRowTableBlock];
};
// Starts a table whose counts begin at `countPos` and rows at `dataPos`, and
// seeks there; -4 when the seek is refused.
StatusCode psdBeginRowTable(KrnFile file, RowTable* table, const PsdLayout* layout,
                            uint64_t countPos, uint64_t dataPos);
// Writes one encoded row and holds its count. -5 for a short write, a count
// that does not fit its field (it would announce a wrong row), or a row that
// would end at or beyond the layout's end.
StatusCode psdWriteRleRow(KrnFile file, RowTable* table, const uint8_t* encoded, uint32_t count);
// Writes the counts held and seeks back behind the last row; -5 for a short
// write, -4 for a refused seek (the counts would land elsewhere).
StatusCode psdFlushRowTable(KrnFile file, RowTable* table);

// ---- The document map ---------------------------------------------------------
// Every section walked once, its position and length, the layer records
// wherever the document keeps them, and each layer channel's place in the
// file. The info query, the composite load and the layer branch all ask the
// map and never walk the sections themselves.

struct LayerEntry;

// A run of bytes of the file: where it starts (after any length field that
// announces it) and how many bytes it has.
struct PsdExtent {
  int64_t position;
  uint64_t length;
};

// Where the layer records came from.
enum PsdLayerSource : int32_t {
  kLayersNone = 0,  // no records anywhere
  kLayersInfo = 1,  // the layer info of the layer and mask section
  kLayersLr16 = 2,  // the first "Lr16" block of the global additional information
  kLayersLr32 = 3,  // the first "Lr32" block
};

// One layer channel as its record gives it. Channels lie one after another:
// each starts where the previous one's recorded length ends. A recorded
// length of 0 is an empty channel without a compression word.
struct MapChannel {
  int16_t id;
  uint64_t length;   // as recorded, the compression word included
  int64_t position;  // of the compression word
};

struct PsdMap {
  PsdHeader header;       // as psdCheckHeader left it (channel count capped)
  uint32_t fileChannels;  // the channel count as stored
  int64_t fileSize;

  PsdExtent colourData;
  PsdExtent resources;
  PsdExtent layerSection;  // the whole layer and mask information
  PsdExtent layerInfo;     // its layer info (length 0 when there is none)
  PsdExtent globalMask;    // global layer mask info
  PsdExtent globalBlocks;  // the global additional layer information, to the section's end
  PsdExtent imageData;     // after the composite's compression word, to the end of the file
  uint16_t compression;    // the composite's compression word

  // The layer records: the layer info's or those of the first Lr16/Lr32
  // block, whose data is laid out as a layer info without its length.
  int32_t layerSource;     // PsdLayerSource
  PsdExtent layerRecords;  // the count, the records and the channel data
  int16_t storedLayerCount;  // negative: the composite's first alpha is its transparency
  uint16_t layerCount;       // its absolute value
  int32_t nonEmptyCount;     // layers the host counts (right and bottom both non-zero)
  int64_t channelDataEnd;    // where the last layer's channel data ends
  // 1 when the global blocks walked (those of a document whose layer info
  // holds no records) include "Mtrn", "Mt16" or "Mt32": the merged image's
  // first channel after the colour is its transparency.
  int32_t mergedTransparencyBlock;

  // Kept only when psdMapRead is asked to keep them; released by psdMapRelease.
  LayerEntry* layers;      // layerCount entries (kMapKeepSelected: the selected one)
  MapChannel* channels;    // channelTotal entries, layer by layer (its channels)
  uint32_t channelTotal;

  // kMapKeepSelected, set before psdMapRead: the record at selectIndex in the
  // list or, with selectNonEmpty, the host's layer of index selectIndex (the
  // host counts the layers whose right and bottom are both non-zero).
  // `selected` is its position, -1 when none matches.
  int32_t selectIndex;
  int32_t selectNonEmpty;
  int32_t selected;
};

// How much of the document psdMapRead walks.
enum PsdMapScope : int32_t {
  kMapSections = 0,    // the sections and the composite's compression word
  kMapCheckLayers = 1, // also every layer record and channel length, checked, none kept
  kMapKeepLayers = 2,  // also keep the records and channels in the map
  // Every record and channel length checked as for kMapCheckLayers, and only
  // the record that map->selectIndex names kept: layers[0] with its channels.
  kMapKeepSelected = 3,
};

// Reads the header (checked as psdCheckHeader checks it), the sections and,
// by `scope`, the layer records. Every length is checked against its
// section and the file before anything of its size is allocated: -7 for a
// part that runs past the end of the file, -9 for one that runs past its
// section, -15 for a composite compression word other than 0 to 3.
// On failure whatever the map holds is still released by psdMapRelease.
StatusCode psdMapRead(KrnFile file, PsdMap* map, int32_t scope);
void psdMapRelease(PsdMap* map);

// ---- Lengths that depend on the version --------------------------------------
// Lengths whose width depends on the version, for the readers of blocks and
// records beside the map (the map's own section lengths are its own): the
// large document format only changes how wide they are.

// Bytes of the length of an additional information block (in a record or
// global) whose signature and key are `head`: 4, or 8 for some keys and for
// blocks signed "8B64" in the large document format.
uint32_t psdBlockLengthBytes(uint16_t version, const uint8_t head[8]);
// Bytes of one channel's entry in a layer record: its id and its length.
uint32_t psdChannelInfoBytes(uint16_t version);
// A big-endian length of `bytes` (4 or 8) bytes.
uint64_t psdGetLength(const uint8_t* p, uint32_t bytes);

// ---- Saving -------------------------------------------------------------------

// Positions and lengths are 32-bit in a version 1 document and signed in its
// readers: nothing of one is written at or beyond 2 GiB. Version 2 (the
// large document format) has 64-bit positions; its writer stops where a
// signed 64-bit position would.
constexpr uint64_t kPsdMaxFileEnd = 0x7FFFFFFF;
constexpr uint64_t kPsdMaxLargeFileEnd = uint64_t(INT64_MAX);
// Sides a version 1 document may have; beyond them, readers expect version 2.
constexpr uint32_t kPsdMaxSmallDimension = 30000;

// What differs between the two versions of the format as a writer sees it.
struct PsdLayout {
  uint16_t version;      // 1, or 2 for the large document format
  uint32_t lengthBytes;  // the layer section's lengths and each channel's: 4 or 8
  uint32_t countBytes;   // one PackBits row byte count: 2 or 4
  uint64_t fileEnd;      // nothing is written at or beyond
};
PsdLayout psdLayoutFor(uint16_t version);
// A length of layout->lengthBytes bytes; -5 for a short write.
StatusCode psdWriteLength(KrnFile file, const PsdLayout* layout, uint64_t value);

// The most bytes a version 1 document can take: its front, a layer section of
// at most `layerBytes` and `compositeRows` rows of `rowBytes` bytes, each
// encoded as literals behind its 2-byte count.
uint64_t psdWorstDocumentBytes(uint64_t compositeRows, uint64_t rowBytes, uint64_t layerBytes);
// The version a save writes: 1 as long as no side of the image or of a layer
// passes version 1's limit and the document cannot reach 2 GiB (its
// compressed size is not known before the rows are written, so the most it
// can take counts); 2 otherwise.
uint16_t psdSaveVersion(uint32_t largestSide, uint64_t worstBytes);

// A colour sample with its alpha composited onto white, as the merged image
// of a transparent document is stored: c x a + 255 x (1 - a), a = alpha / 255,
// rounded to nearest.
inline uint8_t psdMatteWhite(uint8_t colour, uint8_t alpha) {
  return uint8_t((uint32_t(colour) * alpha + 255u * (255u - alpha) + 127u) / 255u);
}


// ---- Documents on removable media ------------------------------------------------

// 12 when the drive that holds `path` (a name buffer) has fixed-disk media,
// 11 for any other media, -7 when the system gives no answer.
int32_t psdQueryMediaType(const char16_t path[kFileNameUnits]);
// Whether a load reads the document from a temporary copy: only when the
// drive answered with media other than a fixed disk and the name is not a
// network path (two backslashes after any leading blanks).
bool psdNeedsStaging(const char16_t name[kFileNameUnits], int32_t mediaType);
// The block the copy goes through.
constexpr uint32_t kStageBlockBytes = 1024 * 1024;
struct LoadContext;
// Opens load->name read-only for the load, in place or, when psdNeedsStaging,
// through a copy (isStaged 1). -10 when the in-place open fails, -7 when
// staging does; load->file is then kKrnInvalidFile.
StatusCode psdOpenSource(LoadContext* load);
// Closes the load's file, then deletes the copy when the load was staged.
// Tolerates a load that opened nothing and a second call.
void psdCloseSource(LoadContext* load);
