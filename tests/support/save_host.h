// A host's side of fltSave for tests: an image in memory handed out through
// the save callbacks, a record of every callback, layer lists built from
// pixels, and an independent reader of the documents the filter writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host_records.h"
#include "psd_builder.h"

struct LayerList;

namespace psdtest {

// The flattened image as the host delivers it: rows in the save-side format
// (packed bits, indices, R G B or R G B A).
struct SaveImage {
  int32_t depth = 24;  // SaveRequest.bitsPerPixel
  int32_t width = 0;
  int32_t height = 0;
  Bytes rows;          // height rows of rowBytes()
  SavePaletteRecord palette{};
  int32_t xResolution = 72;
  int32_t yResolution = 72;
  int32_t hostBitsPerPixel = 0;  // of SaveRequest.bitmap; 0: the depth
  int32_t orientation = 1;       // of SaveRequest.bitmap
  size_t rowBytes() const { return depth == 1 ? (size_t(width) + 7) / 8 : size_t(width) * (depth / 8); }
};

// A deterministic image whose neighbouring samples mostly differ, with some
// runs, so that rows take both kinds of record.
SaveImage patternImage(int32_t depth, int32_t width, int32_t height, uint32_t seed = 1);
void setGreyPalette(SavePaletteRecord* palette);

// What the filter did with the callbacks.
struct SaveLog {
  int startCalls = 0;
  int rowCalls = 0;
  int endCalls = 0;
  uint32_t startFlags = 0;            // the copy the start callback saw
  std::vector<int32_t> rowsAsked;
  std::vector<uint32_t> rowFlags;
  int openFilesAtEnd = -1;            // the kernel's count during the end callback
  bool endArgumentsMatch = false;     // the end callback got back what start handed out
};

// One host: the image, its records and how its callbacks answer.
class SaveHost {
 public:
  explicit SaveHost(SaveImage image);
  SaveHost(const SaveHost&) = delete;
  SaveHost& operator=(const SaveHost&) = delete;

  // A request for `path` with the three callbacks and this host as user data.
  SaveRequest request(const std::filesystem::path& path);

  SaveImage image;
  BitmapHandle bitmap{};
  BitmapHandle description{};
  Bytes rowBuffer;
  SaveLog log;
  std::u16string path;
  // How the callbacks answer: the start result, and the row call (counted
  // from 1) that fails with `rowFailure`.
  int32_t startResult = 1;
  int failRowCall = 0;
  int32_t rowFailure = 0;
  // What start hands out; a test may take any of them away.
  BitmapHandle* handDescription = nullptr;
  uint8_t* handRowBuffer = nullptr;
  SavePaletteRecord* handPalette = nullptr;
};

// A layer bitmap as the host keeps it: stored rows of `depth` bits per pixel
// in the kernel's colour order (blue, green, red, alpha) unless told.
struct LayerPixels {
  int32_t width = 0;
  int32_t height = 0;
  int32_t depth = 24;
  int32_t orientation = 1;
  int32_t colorOrder = 1;
  Bytes pixels;  // height rows of width x depth / 8 bytes, as stored
};
LayerPixels patternLayer(int32_t depth, int32_t width, int32_t height, uint32_t seed = 7);

// A layer list and the records that describe it, released at the end.
class TestLayers {
 public:
  TestLayers();
  ~TestLayers();
  TestLayers(const TestLayers&) = delete;
  TestLayers& operator=(const TestLayers&) = delete;

  // Appends the bitmap and a record: left, top, opacity 255, "norm", name.
  LayerInfo& add(const LayerPixels& layer, int32_t left = 0, int32_t top = 0,
                 const std::u16string& name = u"Layer");
  // An 8-bit (or other depth) kernel bitmap for LayerInfo.mask, kept here.
  BitmapHandle* mask(const LayerPixels& pixels);
  void attach(SaveRequest* request, bool withRecords = true);

  LayerList* list = nullptr;
  std::vector<LayerInfo> infos;
  std::vector<std::unique_ptr<BitmapHandle>> masks;
};

void putName(LayerInfo* info, const std::u16string& name);

// PackBits rows decoded independently of the filter; false on bad records.
bool unpackBits(const uint8_t* data, size_t count, size_t samples, Bytes* out);

// The documents the filter writes, read back field by field; version 2
// documents with their 8-byte lengths and 4-byte row counts.
struct SavedChannel {
  int16_t id = 0;
  uint64_t length = 0;    // as the record announces it
  uint16_t compression = 0;
  std::vector<uint32_t> counts;
  size_t dataAt = 0;      // file offset of the compression word
  Bytes samples;          // decoded, width x height
};

struct SavedLayer {
  size_t recordAt = 0;
  int32_t top = 0, left = 0, bottom = 0, right = 0;
  std::vector<SavedChannel> channels;
  std::string signature, blendKey;
  uint8_t opacity = 0, clipping = 0, flags = 0, filler = 0;
  uint32_t extraLength = 0, maskLength = 0, rangesLength = 0;
  Bytes ranges;
  uint8_t nameLength = 0;
  Bytes nameBytes;        // the length-prefixed name's bytes
  size_t namePad = 0;
  std::string luniKey;    // "8BIMluni"
  uint32_t luniLength = 0, luniCount = 0;
  std::u16string unicodeName;
};

struct SavedDocument {
  bool ok = false;
  std::string error;
  uint16_t version = 0;   // 1, or 2 for the large document format
  uint16_t channels = 0, depth = 0, mode = 0;
  uint32_t width = 0, height = 0;
  Bytes palette;          // 768 bytes of an indexed document
  Bytes resources;        // the section's body
  size_t layerSectionAt = 0;
  uint64_t sectionLength = 0, infoLength = 0;
  int16_t layerCount = 0;  // as stored: negative when the fourth channel is transparency
  size_t infoPad = 0;      // zero bytes between the last channel and the end of the layer information
  size_t globalMaskAt = 0; // where the global layer mask information's length is; 0 when absent
  Bytes globalMask;        // its body
  std::vector<SavedLayer> layers;
  size_t compressionAt = 0;
  std::vector<uint32_t> counts;  // channels x height
  std::vector<Bytes> planes;     // decoded composite planes
  size_t end = 0;                // where the composite's last row ends
};

SavedDocument readSaved(const Bytes& file);
Bytes readFile(const std::filesystem::path& path);

// A document that a save is to replace, and what a failed save must leave
// of it: its bytes, permissions and modification time.
struct EarlierDocument {
  std::filesystem::path path;
  Bytes bytes;
  std::filesystem::perms permissions{};
  std::filesystem::file_time_type modified{};
};
// Writes an earlier document at `path` (mode 0640 where the system has
// modes, modified a day ago) and remembers it.
EarlierDocument placeEarlier(const std::filesystem::path& path);
// Fails the current test unless the document is still as it was.
void expectEarlierKept(const EarlierDocument& earlier);
// Names in `directory` besides `keep`: what a save left behind.
std::vector<std::string> strayEntries(const std::filesystem::path& directory,
                                      const std::vector<std::string>& keep = {"out.psd"});

}  // namespace psdtest
