// The info query: header, resources and the layer directory as the host sees
// them through fltInfo.
#include <cstring>

#include "filter_harness.h"
#include "oracle.h"
#include "psd_builder.h"
#include "psd_filter.h"

namespace psdtest {
namespace {

class InfoTest : public FilterTest {
 protected:
  InfoOutcome info(const TestDocument& doc, std::optional<int32_t> layerIndex = {}) {
    return queryInfo(writeFile("case.psd", build(doc).bytes), layerIndex);
  }
};

constexpr const char16_t* kCompressionNames[] = {u"None", u"Run Length", u"ZIP",
                                                 u"ZIP with prediction"};

std::u16string compressionOf(const FileInfo& info) {
  return nameField(reinterpret_cast<const uint8_t*>(&info) + offsetof(FileInfo, compression),
                   kCompressionUnits);
}

// Every corpus document, and every large document (version 2) of the other
// writers, against psd-tools' reading of it.
TEST_F(InfoTest, CorpusAgreesWithPsdTools) {
  REQUIRE_AVAILABLE(corpusAvailable() && oracleAvailable(), "corpus or psd-tools");
  int checked = 0;
  int large = 0;
  std::vector<std::filesystem::path> files = corpusFiles();
  for (const auto& file : realDocuments()) {
    if (file.extension() == ".psb") files.push_back(file);
  }
  for (const auto& file : files) {
    if (file.extension() == ".psb") ++large;
    SCOPED_TRACE(file.string());
    OracleInfo expected = oracleInfo(file);
    ASSERT_TRUE(expected.ok) << expected.error;
    InfoOutcome got = queryInfo(file);
    expectKernelAccountEmpty();
    if (expected.at("mode") == 7) {
      EXPECT_EQ(got.status, kStatusUnsupportedMode);
      continue;
    }
    ASSERT_EQ(got.status, kStatusSuccess);
    EXPECT_EQ(got.info.format, kFileFormatPsd);
    EXPECT_EQ(got.info.width, expected.at("width"));
    EXPECT_EQ(got.info.height, expected.at("height"));
    EXPECT_EQ(got.info.bitsPerPixel, expected.at("bitsPerPixel"));
    EXPECT_EQ(compressionOf(got.info), kCompressionNames[expected.at("compression")]);
    EXPECT_EQ(got.info.xResolution, expected.has("xResolution") ? expected.at("xResolution") : hostFillInt32());
    EXPECT_EQ(got.info.yResolution, expected.has("yResolution") ? expected.at("yResolution") : hostFillInt32());
    EXPECT_EQ(got.info.layerCount, expected.at("layerCount"));
    int64_t mode = expected.at("mode");
    EXPECT_EQ(got.info.colorSpace, mode == 4 ? kColorSpaceCmyk : mode == 9 ? kColorSpaceLab : kColorSpaceOther);
    ++checked;

    // Each non-empty layer, as the host counts them, reports its record's bounds.
    int32_t hostIndex = 0;
    for (size_t i = 0; i < expected.layers.size(); ++i) {
      const OracleLayer& layer = expected.layers[i];
      if (layer.right == 0 || layer.bottom == 0) continue;
      InfoOutcome one = queryInfo(file, hostIndex++);
      ASSERT_EQ(one.status, kStatusSuccess) << "layer " << i;
      EXPECT_EQ(one.load.layerIndex, int32_t(i));
      EXPECT_EQ(one.info.width, layer.right - layer.left);
      EXPECT_EQ(one.info.height, layer.bottom - layer.top);
      EXPECT_EQ(one.layer.left, layer.left);
      EXPECT_EQ(one.layer.top, layer.top);
    }
    expectKernelAccountEmpty();
  }
  EXPECT_GT(checked, 30);
  EXPECT_GE(large, 13);
}

struct HeaderCase {
  const char* what;
  int16_t channels;
  int16_t depth;
  int16_t mode;
  uint32_t width;
  uint32_t height;
  StatusCode status;
  int32_t bitsPerPixel;  // 0: not written
  uint64_t imageSize;    // 0: not checked
};

constexpr HeaderCase kHeaderCases[] = {
    {"RGB 8-bit", 3, 8, 3, 4, 2, 1, 24, 24},
    {"RGB with alpha", 4, 8, 3, 4, 2, 1, 32, 32},
    {"RGB 16-bit", 3, 16, 3, 1, 1, 1, 48, 8},
    {"RGBA 16-bit", 4, 16, 3, 1, 1, 1, 64, 8},
    {"RGB with 7 channels is capped to 4", 7, 8, 3, 1, 1, 1, 32, 0},
    {"grey 16-bit", 1, 16, 1, 1, 1, 1, 16, 0},
    {"grey 8-bit", 1, 8, 1, 1, 1, 1, 8, 0},
    {"duotone", 1, 8, 8, 1, 1, 1, 8, 0},
    {"indexed", 1, 8, 2, 5, 1, 1, 8, 8},
    {"CMYK", 4, 8, 4, 1, 1, 1, 24, 0},
    {"CMYK with alpha", 5, 8, 4, 1, 1, 1, 32, 0},
    {"CMYK with 6 channels is capped to 5", 6, 8, 4, 1, 1, 1, 32, 0},
    {"CMYK 16-bit", 4, 16, 4, 1, 1, 1, 24, 0},
    {"CMYK with 3 channels", 3, 8, 4, 1, 1, kStatusUnsupportedMode, 0, 0},
    {"CMYK 16-bit with 5 channels", 5, 16, 4, 1, 1, 1, 32, 0},
    {"CMYK 32-bit", 4, 32, 4, 1, 1, 1, 24, 0},
    {"grey 32-bit", 1, 32, 1, 1, 1, 1, 16, 4},
    {"RGB with alpha 32-bit", 4, 32, 3, 1, 1, 1, 64, 8},
    {"Lab 16-bit", 3, 16, 9, 1, 1, 1, 24, 0},
    {"Lab with alpha", 4, 8, 9, 1, 1, 1, 32, 0},
    {"bitmap 10x3", 1, 1, 0, 10, 3, 1, 1, 12},
    {"RGB 3x1", 3, 8, 3, 3, 1, 1, 24, 12},
    {"multichannel", 3, 8, 7, 1, 1, kStatusUnsupportedMode, 0, 0},
    {"32-bit samples", 3, 32, 3, 1, 1, 1, 48, 8},
    {"undefined mode 0xBEEF", 3, 8, int16_t(0xBEEF), 1, 1, kStatusUnsupportedMode, 0, 0},
    {"undefined mode 5", 3, 8, 5, 1, 1, kStatusUnsupportedMode, 0, 0},
    {"undefined mode 10", 3, 8, 10, 1, 1, kStatusUnsupportedMode, 0, 0},
    {"24-bit samples", 3, 24, 3, 1, 1, kStatusUnsupportedMode, 0, 0},
    {"no channels", 0, 8, 3, 1, 1, kStatusBadStructure, 0, 0},
    {"negative channel count", -3, 8, 3, 1, 1, kStatusBadStructure, 0, 0},
    {"wider than the format allows", 3, 8, 3, 300001, 1, kStatusBadStructure, 0, 0},
    {"taller than the format allows", 3, 8, 3, 1, 0xFFFFFFFF, kStatusBadStructure, 0, 0},
    {"largest size the format allows", 4, 16, 3, 300000, 300000, 1, 64, 300000ull * 8 * 300000},
};

TEST_F(InfoTest, BitsPerPixelAndSizeFollowModeDepthAndChannels) {
  for (const HeaderCase& c : kHeaderCases) {
    SCOPED_TRACE(c.what);
    TestDocument doc;
    doc.channels = c.channels;
    doc.depth = c.depth;
    doc.mode = c.mode;
    doc.width = c.width;
    doc.height = c.height;
    InfoOutcome got = info(doc);
    EXPECT_EQ(got.status, c.status);
    if (c.bitsPerPixel != 0) {
      EXPECT_EQ(got.info.bitsPerPixel, c.bitsPerPixel);
    }
    if (c.imageSize != 0) {
      EXPECT_EQ(got.info.imageSize, c.imageSize);
    }
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(got.info.field1100, 1);
      EXPECT_EQ(got.info.field1104, c.bitsPerPixel == 16 ? 2 : 0);
      EXPECT_EQ(got.info.field1108, 1);
      EXPECT_EQ(got.info.colorSpace, c.mode == 4 ? 2 : c.mode == 9 ? 3 : 0);
    }
  }
}

TEST_F(InfoTest, FailuresLeaveWhatWasWrittenBeforeThem) {
  TestDocument cmyk;
  cmyk.channels = 3;
  cmyk.mode = 4;
  cmyk.width = 7;
  cmyk.height = 9;
  InfoOutcome got = info(cmyk);
  EXPECT_EQ(got.status, kStatusUnsupportedMode);
  EXPECT_EQ(got.info.format, kFileFormatPsd);
  EXPECT_EQ(got.info.width, 7);
  EXPECT_EQ(got.info.height, 9);
  EXPECT_EQ(got.info.bitsPerPixel, hostFillInt32());

  TestDocument badSignature;
  badSignature.signature = "8BPX";
  got = info(badSignature);
  EXPECT_EQ(got.status, kStatusBadStructure);
  EXPECT_EQ(got.info.format, hostFillInt32());

  TestDocument version3;
  version3.version = 3;
  EXPECT_EQ(info(version3).status, kStatusBadStructure);

  Bytes shortFile = build(TestDocument{}).bytes;
  shortFile.resize(29);
  got = queryInfo(writeFile("short.psd", shortFile));
  EXPECT_EQ(got.status, kStatusReadFailed);
  EXPECT_EQ(got.info.format, hostFillInt32());
}

TEST_F(InfoTest, CompressionName) {
  for (uint16_t word : {0, 1, 2, 3}) {
    TestDocument doc;
    doc.compression = word;
    EXPECT_EQ(compressionOf(info(doc).info), kCompressionNames[word]) << word;
  }
  // A word the format does not define would have compressed bytes delivered
  // as pixels.
  for (uint16_t word : {4, 0x8000, 0xFFFF}) {
    TestDocument doc;
    doc.compression = word;
    EXPECT_EQ(info(doc).status, kStatusBadCompression) << word;
  }
}

struct ResolutionCase {
  const char* what;
  Bytes resources;
  StatusCode status;
  int32_t x;  // kUnset: left as the host set it
  int32_t y;
};
constexpr int32_t kUnset = INT32_MIN;

Bytes block(uint16_t id, const Bytes& data, std::string_view name = "",
            std::string_view signature = "8BIM") {
  return resourceBlock(id, data, name, signature);
}
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
Bytes resolution(uint32_t h, uint16_t hUnit, uint32_t v, uint16_t vUnit) {
  return resolutionData(h << 16, hUnit, v << 16, vUnit);
}

TEST_F(InfoTest, ResolutionInfo) {
  Bytes half = resolutionData(72u << 16 | 0x8000, 1, 72u << 16 | 0x8000, 1);
  Bytes fifteen = resolution(300, 1, 150, 1);
  fifteen.resize(15);
  Bytes fourteen = fifteen;
  fourteen.resize(14);
  Bytes longer = resolution(96, 1, 96, 1);
  longer.resize(20, 0xEE);
  const ResolutionCase cases[] = {
      {"28 per cm", block(1005, resolution(28, 2, 28, 2)), 1, 71, 71},
      {"118 per cm and 100 per cm", block(1005, resolution(118, 2, 100, 2)), 1, 299, 254},
      {"72 per inch", block(1005, resolution(72, 1, 72, 1)), 1, 72, 72},
      {"the fraction is dropped", block(1005, half), 1, 72, 72},
      {"300 and 72 per inch", block(1005, resolution(300, 1, 72, 1)), 1, 300, 72},
      {"unknown unit leaves the value", block(1005, resolution(300, 3, 72, 1)), 1, kUnset, 72},
      {"no resources", {}, 1, kUnset, kUnset},
      {"another resource only", block(1036, Bytes(10, 1)), 1, kUnset, kUnset},
      {"data size 14 is not used", block(1005, fourteen), 1, kUnset, kUnset},
      {"data size 15 is padded to 16 and used", block(1005, fifteen), 1, 300, 150},
      {"data beyond 16 bytes is skipped", concat({block(1005, longer), block(1036, Bytes(3, 0))}), 1, 96, 96},
      {"the first of two blocks counts",
       concat({block(1005, resolution(200, 1, 200, 1)), block(1005, resolution(72, 1, 72, 1))}), 1, 200, 200},
      {"after other blocks with odd and even names",
       concat({block(1000, Bytes(5, 0), "ab"), block(1001, Bytes(2, 0), "abc"), block(1005, resolution(150, 1, 150, 1))}),
       1, 150, 150},
      {"a foreign signature is skipped", concat({block(1005, resolution(10, 1, 10, 1), "", "MeSa"),
                                                block(1005, resolution(20, 1, 20, 1))}), 1, 20, 20},
  };
  for (const ResolutionCase& c : cases) {
    SCOPED_TRACE(c.what);
    TestDocument doc;
    doc.resources = c.resources;
    InfoOutcome got = info(doc);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.info.xResolution, c.x == kUnset ? hostFillInt32() : c.x);
    EXPECT_EQ(got.info.yResolution, c.y == kUnset ? hostFillInt32() : c.y);
  }
}

TEST_F(InfoTest, DamagedResourcesFailWithShortRead) {
  Bytes tooLong = block(1036, Bytes(10, 1));
  patchU32(tooLong, 8, 1000);  // declares more data than the section holds
  Bytes tail = concat({block(1036, Bytes(2, 1)), Bytes(11, 0)});
  const std::pair<const char*, Bytes> cases[] = {
      {"last block declares more than the section holds", tooLong},
      {"1 to 11 bytes after the last whole block", tail},
      {"a section of 5 bytes", Bytes(5, 0)},
  };
  for (const auto& [what, resources] : cases) {
    SCOPED_TRACE(what);
    TestDocument doc;
    doc.resources = resources;
    EXPECT_EQ(info(doc).status, kStatusReadFailed);
  }
  // A resources length with the top bit set cannot be a section.
  TestDocument doc;
  Built built = build(doc);
  patchU32(built.bytes, built.resourcesLengthAt, 0x80000000);
  EXPECT_EQ(queryInfo(writeFile("negative.psd", built.bytes)).status, kStatusReadFailed);
}

LayerSpec layer(int32_t top, int32_t left, int32_t bottom, int32_t right, std::vector<int16_t> ids) {
  LayerSpec record;
  record.top = top;
  record.left = left;
  record.bottom = bottom;
  record.right = right;
  int64_t area = (int64_t(bottom) - top) * (int64_t(right) - left);
  for (int16_t id : ids) record.channels.push_back({id, 0, Bytes(size_t(area < 0 ? 0 : area), 7)});
  record.name = "L";
  return record;
}

TEST_F(InfoTest, LayerCountAndSelectedLayer) {
  TestDocument doc;
  doc.layers = {layer(0, 0, 4, 4, {-1, 0, 1, 2}), layer(0, 0, 0, 0, {-1, 0, 1, 2}),
                layer(2, 1, 5, 8, {0, 1, 2})};
  InfoOutcome whole = info(doc);
  ASSERT_EQ(whole.status, kStatusSuccess);
  EXPECT_EQ(whole.info.layerCount, 2);

  InfoOutcome second = info(doc, 1);
  ASSERT_EQ(second.status, kStatusSuccess);
  EXPECT_EQ(second.load.layerIndex, 2);
  EXPECT_EQ(second.info.width, 7);
  EXPECT_EQ(second.info.height, 3);
  EXPECT_EQ(second.info.bitsPerPixel, 24);
  EXPECT_EQ(second.info.imageSize, 24u * 3);
  EXPECT_EQ(second.layer.left, 1);
  EXPECT_EQ(second.layer.top, 2);

  InfoOutcome first = info(doc, 0);
  EXPECT_EQ(first.load.layerIndex, 0);
  EXPECT_EQ(first.info.bitsPerPixel, 32);

  // Negative host index: the walk stops at the first record.
  InfoOutcome negative = info(doc, -1);
  EXPECT_EQ(negative.status, kStatusSuccess);
  EXPECT_EQ(negative.load.layerIndex, 0);

  // A negative host index gives the first record, even when that one is
  // empty: its geometry, not the first counted layer's.
  TestDocument emptyFirst;
  emptyFirst.layers = {layer(0, 0, 3, 0, {-1, 0, 1, 2}), layer(0, 0, 4, 4, {0, 1, 2})};
  InfoOutcome empty = info(emptyFirst, -1);
  ASSERT_EQ(empty.status, kStatusSuccess);
  EXPECT_EQ(empty.info.layerCount, 1);
  EXPECT_EQ(empty.load.layerIndex, 0);
  EXPECT_EQ(empty.info.width, 0);
  EXPECT_EQ(empty.info.height, 3);
  EXPECT_EQ(empty.info.bitsPerPixel, 32);

  // Host indexes at or past the non-empty count describe the document. One
  // below the record count would name another record of the list, so it is
  // moved past the list, where the load refuses it; the others stay.
  const std::pair<int32_t, int32_t> past[] = {{2, 3}, {3, 3}, {100, 100}};
  for (const auto& [index, rewritten] : past) {
    SCOPED_TRACE(index);
    InfoOutcome got = info(doc, index);
    EXPECT_EQ(got.status, kStatusSuccess);
    EXPECT_EQ(got.load.layerIndex, rewritten);
    EXPECT_EQ(got.info.width, 1);
    EXPECT_EQ(got.layer.left, hostFillInt32());
  }
}

TEST_F(InfoTest, IndexesWhenEveryLayerIsNonEmpty) {
  TestDocument doc;
  doc.layers = {layer(0, 0, 1, 1, {0, 1, 2}), layer(0, 0, 2, 3, {0, 1, 2})};
  doc.negativeLayerCount = true;
  InfoOutcome second = info(doc, 1);
  EXPECT_EQ(second.status, kStatusSuccess);
  EXPECT_EQ(second.load.layerIndex, 1);
  EXPECT_EQ(second.info.width, 3);
  InfoOutcome negative = info(doc, -1);
  EXPECT_EQ(negative.status, kStatusSuccess);
  EXPECT_EQ(negative.load.layerIndex, -1);
  EXPECT_EQ(negative.layer.left, hostFillInt32());
}

struct ChannelCountCase {
  const char* what;
  int16_t mode;
  int16_t depth;
  std::vector<int16_t> ids;
  int32_t bitsPerPixel;
};

TEST_F(InfoTest, SelectedLayerBitsPerPixelCountsUsableChannels) {
  const ChannelCountCase cases[] = {
      {"RGB with transparency", 3, 8, {-1, 0, 1, 2}, 32},
      {"RGB with a user mask", 3, 8, {0, 1, 2, -2}, 24},
      {"grey with transparency", 1, 8, {-1, 0}, 32},
      {"grey 16-bit with transparency", 1, 16, {-1, 0}, 32},
      {"grey without transparency", 1, 8, {0}, 8},
      {"CMYK counts colour only", 4, 8, {-1, 0, 1, 2, 3}, 32},
      {"unknown identifiers do not count", 3, 8, {0, 1, 2, 5, -3}, 24},
  };
  for (const ChannelCountCase& c : cases) {
    SCOPED_TRACE(c.what);
    TestDocument doc;
    doc.mode = c.mode;
    doc.depth = c.depth;
    doc.channels = c.mode == 4 ? 4 : c.mode == 1 ? 1 : 3;
    doc.layers = {layer(0, 0, 2, 2, c.ids)};
    InfoOutcome got = info(doc, 0);
    EXPECT_EQ(got.status, kStatusSuccess);
    EXPECT_EQ(got.info.bitsPerPixel, c.bitsPerPixel);
  }
}

TEST_F(InfoTest, LayerSectionEdgeCases) {
  TestDocument none;
  InfoOutcome got = info(none, 0);
  EXPECT_EQ(got.status, kStatusSuccess);
  EXPECT_EQ(got.info.layerCount, 0);
  EXPECT_EQ(got.load.layerIndex, 0);
  EXPECT_EQ(got.layer.left, hostFillInt32());

  // A section that holds only global mask information has no layer count.
  TestDocument maskOnly;
  maskOnly.layerSection = Bytes{0, 0, 0, 0, 0, 1, 0, 0};
  EXPECT_EQ(info(maskOnly).info.layerCount, 0);

  // A layer whose right is 0 is listed but not counted, even with a negative left.
  TestDocument offCanvas;
  offCanvas.layers = {layer(0, -5, 3, 0, {0, 1, 2}), layer(0, 0, 3, 3, {0, 1, 2})};
  got = info(offCanvas, 0);
  EXPECT_EQ(got.info.layerCount, 1);
  EXPECT_EQ(got.load.layerIndex, 1);

  // Bounds whose width would be negative or absurd are refused.
  TestDocument inverted;
  inverted.layers = {layer(0, 0, 4, 4, {0, 1, 2})};
  inverted.layers[0].left = 9;
  EXPECT_EQ(info(inverted, 0).status, kStatusBadStructure);
  TestDocument huge;
  huge.layers = {layer(0, 0, 4, 4, {0, 1, 2})};
  huge.layers[0].left = INT32_MIN;
  huge.layers[0].right = INT32_MAX;
  EXPECT_EQ(info(huge, 0).status, kStatusBadStructure);
}

}  // namespace
}  // namespace psdtest
