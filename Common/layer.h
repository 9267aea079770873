// Layer-level operations: the layer directory, names, and (for loading and
// saving) the layer records and channel data.
#pragma once

#include <cstdint>

#include "psd.h"

// One layer record as the directory summarises it.
struct LayerEntry {
  int64_t recordPos;  // file position of the record's top field
  int32_t top;
  int32_t left;
  int32_t bottom;
  int32_t right;
  uint16_t channelCount;
  int32_t hasMask;  // 1 when the record carries layer mask data
  int32_t maskTop;
  int32_t maskLeft;
  int32_t maskBottom;
  int32_t maskRight;
  // Filled by the document map.
  uint32_t firstChannel;   // index of its first channel in the map's channels
  int64_t extraPos;        // file position of the extra data (after its length)
  uint32_t extraLength;
  int64_t channelDataPos;  // where its first channel's data starts
  uint64_t channelDataLength;  // the sum of its channels' recorded lengths
};

// The channels of `entry` in the map.
inline const MapChannel* psdMapChannels(const PsdMap* map, const LayerEntry* entry) {
  return map->channels + entry->firstChannel;
}
constexpr int16_t kChannelTransparency = -1;
constexpr int16_t kChannelUserMask = -2;
// The user mask as Photoshop last applied it along a vector mask; its
// rectangle is the second one of long mask data. Read over, never used.
constexpr int16_t kChannelRealUserMask = -3;

// Bytes of a layer record in front of its channel information, and of the
// fixed part that follows it (blend signature to extra data length).
constexpr uint32_t kLayerRecordHead = 18;
constexpr uint32_t kChannelInfoBytes = 6;  // as written; the map reads by version
constexpr uint32_t kLayerRecordTail = 16;
// No record takes fewer bytes of the file than its head and tail.
constexpr uint32_t kLeastRecordBytes = kLayerRecordHead + kLayerRecordTail;

// Copies the name of a "luni" block from `data` into a 260-unit name field;
// 1 when found, 0 when there is none.
// Blocks are walked with the lengths of the document's version.
int32_t layerFindUnicodeName(uint8_t* nameField, const uint8_t* data, int32_t length,
                             uint16_t version);
// Writes the layer's display name from the extra data that follows the
// name's length byte: the "luni" name, else the length-prefixed text.
void layerResolveName(const uint8_t* data, int32_t length, uint8_t* nameField, uint16_t version);

// The single-layer branch of fltLoad, entered with the file open, the header
// read and LayerInfo.size checked. It releases its own records; the context's
// resources are released by fltLoad (it sets load->releaseTarget when the
// host's bitmap must lose its storage).
StatusCode layerLoadSelected(LoadContext* load);

// ---- Saving -------------------------------------------------------------------

// Writes the layer and mask section of request->layerList at the current
// position in the layout's version and leaves the file at its end. On
// failure the file keeps what was written, the section's lengths still zero.
StatusCode layerWriteSection(KrnFile file, const PsdLayout* layout, SaveRequest* request);
// What the section of request->layerList asks of the document, found by the
// same checks as the writer's (and failing as it would) without writing: the
// longest side of a layer, and the most bytes the section can take in
// version 1 (every row encoded as literals).
struct LayerSectionMeasure {
  uint32_t largestSide;
  uint64_t worstBytes;
};
StatusCode layerMeasureSection(SaveRequest* request, LayerSectionMeasure* measure);
// Encodes one row of a compressed channel into `scratch` (room for twice the
// row), writes it into the channel's table and adds its length to both
// totals. -5 for a short write or a row whose encoded length does not fit
// its count.
StatusCode layerWriteRleRow(KrnFile file, const uint8_t* row, uint32_t rowLength, uint8_t* scratch,
                            RowTable* table, uint64_t* sectionTotal, uint64_t* channelTotal);
// ---- Loading one layer ------------------------------------------------------

// The selected record's layer mask data as read for loading. Only the
// default colour is used; the rectangle that places the mask is the entry's.
struct LayerMaskData {
  int32_t length;  // 0, or a length whose structure layerCheckMaskData accepts
  int32_t maskTop;
  int32_t maskLeft;
  int32_t maskBottom;
  int32_t maskRight;
  uint8_t defaultColour;  // the mask's value outside its rectangle
  uint8_t flags;
  // The real user mask's flags, background and rectangle, when the body
  // carries them.
  int32_t hasRealMask;
  int32_t realTop;
  int32_t realLeft;
  int32_t realBottom;
  int32_t realRight;
};

// The body opens with the rectangle, the default colour and the flags. Then,
// in this order: the real user mask's flags, background and rectangle (when
// present); a parameter-flags byte and the parameters it announces (when
// flags bit 4 is set); up to 3 bytes of padding. No body is longer.
constexpr uint32_t kMaskBodyOpening = 18;
constexpr uint32_t kMaskRealBytes = 18;
constexpr uint32_t kMaskParametersMost = 1 + 18;  // the flags byte and all four
constexpr uint32_t kMaskPaddingMost = 3;
constexpr uint32_t kMaskBodyMost =
    kMaskBodyOpening + kMaskRealBytes + kMaskParametersMost + kMaskPaddingMost;
constexpr uint8_t kMaskFlagParameters = 0x10;

// Decodes a mask data body of `length` bytes (length not 0) into `mask`:
// -9 unless the length is exactly one of the structures above. When both
// readings fit, the one with the real user mask is taken.
StatusCode layerCheckMaskData(LayerMaskData* mask, const uint8_t* body, uint32_t length);

// Decodes the map's record at `index` into `temp` (8 bits per sample,
// composed by colour mode), fills the LayerInfo's opacity, clipping, blend
// key and name and, when LayerInfo.mask is set, the user mask. `maskMade` is
// set once the user mask holds storage of this call. The load gives the
// colour converter of Lab documents and the palette of indexed ones. On
// success the file position is where it was on entry.
StatusCode layerLoad(BitmapHandle* temp, LayerInfo* info, const PsdMap* map, KrnFile file,
                     int32_t index, LoadContext* load, int32_t* maskMade);
// Channels a layer load decodes: colour, transparency and the user mask. The
// real user mask and anything below it are passed over by their lengths.
inline bool layerUsesChannel(int16_t id) { return id >= kChannelUserMask; }
// Fills `mask` from the 4 length bytes just read (the file positioned after
// them) and the body that follows; -9 for a length layerCheckMaskData
// refuses, checked before the body is read.
StatusCode layerReadMaskData(LayerMaskData* mask, KrnFile file, const uint8_t lengthBytes[4]);
// Width and height of a channel's rectangle: the mask rectangle for the user
// mask, the real user mask's rectangle for that channel when `mask` (may be
// null) holds one, the layer's bounds otherwise. -9 when either is negative
// or beyond what the format allows, so that no size derived from them is
// allocated.
StatusCode layerChannelSize(const LayerEntry* entry, const LayerMaskData* mask, int16_t id,
                            int64_t* width, int64_t* height);

// ---- Channel data, read front to back ---------------------------------------------

// The channels of all layers lie one after another and are read in order;
// going through one buffer spares a call into the kernel's files per row
// and per channel. Reads elsewhere in between are allowed: each refill
// seeks to where the buffered bytes end.
struct LayerStream {
  KrnFile file;
  uint8_t* buffer;
  uint32_t capacity;
  uint32_t begin;   // first byte not yet taken
  uint32_t end;     // end of the bytes read
  int64_t filePos;  // file position of buffer[end]
  int64_t limit;    // no byte at or beyond this position is taken
};

// A piece taken at once is at most this long, but for a raw row, which is
// taken whole; a PackBits row (16-bit count) always fits.
constexpr uint32_t kLayerStreamBytes = 128 * 1024;

// Starts at the file's position with room for `longest` bytes at once (at
// least kLayerStreamBytes), never more than the file holds from there.
StatusCode layerStreamOpen(LayerStream* stream, KrnFile file, uint32_t longest);
void layerStreamClose(LayerStream* stream);
// The next `count` bytes, valid until the next call; -7 when the file ends
// first.
StatusCode layerStreamTake(LayerStream* stream, uint32_t count, uint8_t** bytes);
void layerStreamSkip(LayerStream* stream, int64_t count);
// Moves the stream to `position`, where `length` bytes may be taken (one
// channel's recorded length); a take beyond them is -7.
void layerStreamPlace(LayerStream* stream, int64_t position, uint64_t length);
// File position of the next byte to be taken.
int64_t layerStreamTell(const LayerStream* stream);

// ---- Channel decoding and composition -------------------------------------------

// Sets up one 8-bit grey bitmap per channel with a non-empty rectangle,
// filled white. On failure the array is released and *bitmaps cleared.
StatusCode layerCreateChannelBitmaps(BitmapHandle** bitmaps, uint16_t count,
                                     const LayerEntry* entry, const LayerMaskData* mask,
                                     const MapChannel* channels);
// Decodes each channel the load uses (raw, PackBits or ZIP; 8-, 16- or
// 32-bit samples reduced to 8) from its place in the file into its bitmap,
// reading nothing beyond its recorded length: -7 when the data ends before
// the rows do; bytes left over are ignored. PackBits row counts are 2 bytes,
// 4 in version 2. The file position afterwards is unspecified.
StatusCode layerReadChannels(BitmapHandle* bitmaps, const LayerEntry* entry,
                             const LayerMaskData* mask, const MapChannel* channels, KrnFile file,
                             uint32_t sampleBytes, uint16_t version);
// Composes the channel bitmaps into `destination` by the load's colour mode
// (grey and duotone as grey, RGB, CMYK, Lab through the load's converter,
// indexed through the load's palette; others -9), the transparency channel
// as its alpha and the user-mask channel into `userMask` (may be null),
// placed at its position relative to the layer. `maskMade` as for layerLoad.
StatusCode layerCompose(BitmapHandle* destination, const LayerMaskData* mask,
                        BitmapHandle* userMask, const LayerEntry* entry, BitmapHandle* bitmaps,
                        const MapChannel* channels, LoadContext* load, int32_t* maskMade);
// Releases every channel bitmap and the array; null is allowed.
StatusCode layerFreeChannelBitmaps(BitmapHandle* bitmaps, uint16_t count);
