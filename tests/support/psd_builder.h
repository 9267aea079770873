// A small PSD writer for tests: it writes exactly the bytes a case describes,
// including damaged ones, and tells where each field landed so that a test can
// patch it afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace psdtest {

using Bytes = std::vector<uint8_t>;

// Big-endian appenders.
void putU8(Bytes& out, uint8_t v);
void putU16(Bytes& out, uint16_t v);
void putU32(Bytes& out, uint32_t v);
void putU64(Bytes& out, uint64_t v);
void putBytes(Bytes& out, std::span<const uint8_t> bytes);
void putText(Bytes& out, std::string_view text);
void patchU16(Bytes& out, size_t at, uint16_t v);
void patchU32(Bytes& out, size_t at, uint32_t v);
void patchU64(Bytes& out, size_t at, uint64_t v);
// A length field of `width` bytes (4, or 8 for the large document format's
// long lengths).
void putLength(Bytes& out, uint64_t v, int width);
void patchLength(Bytes& out, size_t at, uint64_t v, int width);

// A plain PackBits encoder (greedy runs of 2 or more, literals up to 128),
// independent of the filter's own.
Bytes packBits(std::span<const uint8_t> row);

// ZIP data (compression 2): the samples deflated in zlib's wrapper; with
// prediction (3), each row of `columns` samples of `sampleBytes` bytes first
// becomes differences to its left neighbour (16-bit as big-endian words,
// 32-bit rows as four planes of bytes 0, 1, 2, 3 of every sample, then byte
// differences along the row).
Bytes zipEncode(std::span<const uint8_t> samples, uint16_t compression, size_t columns,
                size_t sampleBytes);

// An image resource block with its name padded to even length and its data
// padded to an even size.
Bytes resourceBlock(uint16_t id, std::span<const uint8_t> data, std::string_view name = "",
                    std::string_view signature = "8BIM");
// An additional layer information block: signature, key, length, data as
// given. In a version 2 document the keys whose length is 8 bytes there, and
// every block signed "8B64", get an 8-byte length.
Bytes taggedBlock(std::string_view key, std::span<const uint8_t> data, uint16_t version = 1,
                  std::string_view signature = "8BIM");
// Whether a version 2 document gives the block an 8-byte length.
bool hasLongLength(std::string_view key, std::string_view signature);

// The version-info resource (1057) as a block: version 1, the merged-data
// byte (0: the stored composite is a placeholder), empty writer and reader
// names, file version 1.
Bytes versionInfoBlock(bool mergedData);

// ResolutionInfo data: 16.16 resolutions with their units.
Bytes resolutionData(uint32_t horizontalFixed, uint16_t horizontalUnit, uint32_t verticalFixed,
                     uint16_t verticalUnit);

struct ChannelSpec {
  int16_t id = 0;
  uint16_t compression = 0;  // 0 raw, 1 PackBits, 2 and 3 ZIP, others written as given
  Bytes samples;             // width x height samples of the channel's rectangle
  std::optional<Bytes> body; // bytes after the compression word, replacing the encoding
  Bytes trailing;            // written after the encoding, counted in the recorded length
  bool absent = false;       // a recorded length of 0: no compression word, no data
};

struct MaskSpec {
  int32_t top = 0, left = 0, bottom = 0, right = 0;
  uint8_t defaultColour = 0;
  uint8_t flags = 0;
  uint32_t length = 20;  // 20 or 36; other values are written as a damaged length
  Bytes afterFlags;      // bytes behind the flags (real mask, parameters), then zeros
};

struct LayerSpec {
  int32_t top = 0, left = 0, bottom = 0, right = 0;
  std::vector<ChannelSpec> channels;
  std::string blendKey = "norm";
  uint8_t opacity = 255;
  uint8_t clipping = 0;
  uint8_t flags = 0;
  std::optional<MaskSpec> mask;
  Bytes blendingRanges;            // written behind their length
  std::string name;                // length-prefixed, padded to a multiple of 4
  std::optional<std::u16string> unicodeName;  // a "luni" block
  Bytes extraBlocks;               // additional information after "luni"
  std::optional<Bytes> extraData;  // replaces the whole extra data
};

// A document a test builds: its header, sections, layers and planes, written
// by build() exactly as given. Version 2 (the large document format) writes
// the layer and mask section's two lengths and each channel's data length in
// 8 bytes and every PackBits row byte count in 4; everything else is as in
// version 1.
struct TestDocument {
  std::string signature = "8BPS";
  uint16_t version = 1;
  int16_t channels = 3;
  uint32_t width = 1;
  uint32_t height = 1;
  int16_t depth = 8;
  int16_t mode = 3;
  Bytes colorModeData;
  Bytes resources;  // the section's body: concatenated blocks
  std::vector<LayerSpec> layers;
  bool negativeLayerCount = false;     // store -count
  std::optional<Bytes> layerSection;   // replaces the section's body
  uint16_t compression = 0;
  // Composite channel planes, each height rows of (depth x width + 7) / 8
  // bytes; encoded by `compression` (ZIP: one stream of all planes).
  std::vector<Bytes> planes;
  std::optional<Bytes> imageData;  // replaces everything after the compression word
  Bytes globalBlocks;  // additional information after the global layer mask info
  // "Lr16" or "Lr32": the records go into that block of the global
  // additional information (after `globalBlocks`), the layer info stays empty.
  std::string layerBlock;
};

struct Built {
  Bytes bytes;
  int lengthWidth = 4;  // bytes of the section lengths and channel lengths
  int rowCountWidth = 2;  // bytes of one PackBits row byte count
  size_t colorModeLengthAt = 0;
  size_t resourcesLengthAt = 0;
  size_t layerSectionAt = 0;  // the section length field
  size_t compressionAt = 0;
  std::vector<size_t> recordAt;       // each layer record's top field
  std::vector<size_t> extraLengthAt;  // each record's extra data length field
  size_t layerInfoLengthAt = 0;       // the layer info length field, when layers are built in it
  std::vector<std::vector<size_t>> channelLengthAt;  // per layer, per channel
  std::vector<std::vector<size_t>> channelDataAt;    // per layer, each channel's compression word
};

Built build(const TestDocument& doc);

}  // namespace psdtest
