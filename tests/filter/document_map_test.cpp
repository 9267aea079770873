// Documents as other editors write them, each through fltInfo and fltLoad
// with the kernel's account empty after every exit: layers kept in Lr16 and
// Lr32 blocks, channels passed over by their recorded lengths (padding,
// empty and inverted layers, compressions the load cannot read), the
// recorded lengths checked against the section and the file, 32-bit
// samples, 16-bit CMYK with a fifth channel, and layers of Lab, duotone and
// indexed documents.
#include <cmath>
#include <cstring>
#include <limits>

#include "filter_harness.h"
#include "krn_host.h"
#include "layer_harness.h"
#include "load_harness.h"
#include "psd_builder.h"

namespace psdtest {
namespace {

class DocumentMapTest : public FilterTest {
 protected:
  std::filesystem::path file(const TestDocument& doc) { return writeFile("case.psd", build(doc).bytes); }
  std::filesystem::path file(const Bytes& bytes) { return writeFile("case.psd", bytes); }
};

void putBe16(Bytes& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
void putFloat(Bytes& out, float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(bits >> shift));
}

// The scalings the filter applies, written out independently.
uint8_t reduce16(uint16_t v) { return uint8_t(v * 255u / 65535u); }
double unit(float f) { return std::isnan(f) ? 0.0 : std::clamp(double(f), 0.0, 1.0); }
uint8_t float8(float f) { return uint8_t(std::floor(unit(f) * 255 + 0.5)); }
uint16_t float16(float f) { return uint16_t(std::floor(unit(f) * 65535 + 0.5)); }

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kFloats[] = {0.0f, 0.5f, 1.0f, 0.2f, -0.25f, 7.0f, kNaN, 0.75f};
const uint16_t kWords[] = {0, 32767, 65535, 25900, 257, 65534, 1, 40000};

// Channel `id`'s sample number i at the document's depth, and what the
// layer load makes of it.
Bytes deepSamples(int16_t depth, int16_t id, int count) {
  Bytes out;
  for (int i = 0; i < count; ++i) {
    size_t k = size_t(i + id + 1) % 8;
    if (depth == 16) putBe16(out, kWords[k]);
    else if (depth == 32) putFloat(out, kFloats[k]);
    else out.push_back(uint8_t(31 * k + 5));
  }
  return out;
}
uint8_t deepExpected(int16_t depth, int16_t id, int i) {
  size_t k = size_t(i + id + 1) % 8;
  return depth == 16 ? reduce16(kWords[k]) : depth == 32 ? float8(kFloats[k]) : uint8_t(31 * k + 5);
}

LayerSpec rgbLayer(int32_t top, int32_t left, int32_t height, int32_t width, int16_t depth,
                   uint16_t compression = 0) {
  LayerSpec layer;
  layer.top = top, layer.left = left, layer.bottom = top + height, layer.right = left + width;
  for (int16_t id : {-1, 0, 1, 2}) {
    // PackBits rows are encoded by the builder over bytes, which is how a
    // writer encodes 8-bit rows.
    layer.channels.push_back({id, compression, deepSamples(depth, id, width * height)});
  }
  layer.name = "layer";
  return layer;
}

// RGBA bytes the layer load should deliver for rgbLayer.
std::vector<uint8_t> rgbaOf(int16_t depth, int count) {
  std::vector<uint8_t> out;
  for (int i = 0; i < count; ++i) {
    for (int16_t id : {0, 1, 2, -1}) out.push_back(deepExpected(depth, id, i));
  }
  return out;
}

TestDocument document(std::vector<LayerSpec> layers, int16_t mode = 3, int16_t depth = 8) {
  TestDocument doc;
  doc.width = doc.height = 8;
  doc.mode = mode;
  doc.depth = depth;
  doc.channels = mode == 4 ? 4 : mode == 3 || mode == 9 ? 3 : 1;
  doc.layers = std::move(layers);
  return doc;
}

// A block in front of the layers' block, with an odd length that is padded
// to four bytes.
Bytes oddBlock() {
  Bytes out = {'8', 'B', 'I', 'M', 'c', 'i', 'n', 'f', 0, 0, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0};
  return out;
}

TEST_F(DocumentMapTest, LayersOfLr16AndLr32BlocksAreLayersLikeAnyOthers) {
  const struct {
    const char* what;
    int16_t depth;
    const char* block;
    bool blockInFront;
  } cases[] = {
      {"16-bit, Lr16", 16, "Lr16", false},
      {"16-bit, Lr16 behind another block", 16, "Lr16", true},
      {"32-bit, Lr32", 32, "Lr32", false},
      {"8-bit, in an Lr16 block", 8, "Lr16", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LayerSpec empty;  // listed, not counted
    empty.name = "empty";
    for (int16_t id : {-1, 0, 1, 2}) empty.channels.push_back({id, 0, {}, std::nullopt, {}, true});
    LayerSpec a = rgbLayer(1, 2, 2, 3, c.depth);
    a.unicodeName = u"erste";
    LayerSpec b = rgbLayer(0, 0, 3, 1, c.depth);
    TestDocument doc = document({a, empty, b}, 3, c.depth);
    doc.layerBlock = c.block;
    if (c.blockInFront) doc.globalBlocks = oddBlock();
    auto path = file(doc);

    InfoOutcome info = queryInfo(path);
    expectKernelAccountEmpty();
    ASSERT_EQ(info.status, kStatusSuccess);
    EXPECT_EQ(info.info.layerCount, 2);

    const struct {
      int32_t hostIndex, width, height, record;
      const char16_t* name;
    } layers[] = {{0, 3, 2, 0, u"erste"}, {1, 1, 3, 2, u"layer"}};
    for (const auto& l : layers) {
      SCOPED_TRACE(l.hostIndex);
      InfoOutcome one = queryInfo(path, l.hostIndex);
      ASSERT_EQ(one.status, kStatusSuccess);
      EXPECT_EQ(one.load.layerIndex, l.record);
      // 16 bits per usable channel, as for any 16-bit document's layers.
      EXPECT_EQ(one.info.bitsPerPixel, (c.depth == 8 ? 8 : 16) * 4);
      // Composed at 8 bits; a host of 32 bits per pixel gets them as they are.
      LayerLoadOutcome got = loadLayer(path, l.record, {.withMask = true, .width = l.width});
      expectKernelAccountEmpty();
      ASSERT_EQ(got.status, kStatusSuccess);
      EXPECT_EQ(got.name(), l.name);
      EXPECT_EQ(got.rgba(l.width), rgbaOf(c.depth, l.width * l.height));
    }
  }
}

TEST_F(DocumentMapTest, EarlierLayersArePassedOverByTheirRecordedLengths) {
  auto frontLayer = [](const char* kind) {
    LayerSpec layer = rgbLayer(0, 0, 2, 5, 8, 1);
    std::string k = kind;
    if (k == "padding") {
      for (ChannelSpec& c : layer.channels) c.trailing = {0x00};
    } else if (k == "left over") {
      for (ChannelSpec& c : layer.channels) c.trailing = {1, 2, 3, 4, 5, 6, 7};
    } else if (k == "empty") {
      layer.top = layer.left = layer.bottom = layer.right = 0;
      for (ChannelSpec& c : layer.channels) c = {c.id, 0, {}, std::nullopt, {}, true};
    } else if (k == "inverted") {
      layer.top = layer.left = layer.right = 0;
      layer.bottom = -1;
      for (ChannelSpec& c : layer.channels) c = {c.id, 0, {}, Bytes{}};
    } else if (k == "zip" || k == "zip with prediction" || k == "unknown") {
      uint16_t word = k == "zip" ? 2 : k == "zip with prediction" ? 3 : 9;
      for (ChannelSpec& c : layer.channels) c = {c.id, word, {}, Bytes{0x78, 0x9C, 0x63, 0x00, 0x00, 0x11}};
    } else if (k == "real user mask") {
      // Its rectangle is in mask data that is not even there.
      layer.channels.push_back({-3, 0, {}, Bytes(33, 4)});
    }
    return layer;
  };
  for (const char* kind : {"padding", "left over", "empty", "inverted", "zip", "zip with prediction",
                           "unknown", "real user mask"}) {
    SCOPED_TRACE(kind);
    LayerSpec selected = rgbLayer(3, 1, 3, 4, 8, 1);
    // The selected layer's own padding is ignored too.
    for (ChannelSpec& c : selected.channels) c.trailing = {0x80};
    auto path = file(document({frontLayer(kind), frontLayer(kind), selected}));
    InfoOutcome info = queryInfo(path);
    ASSERT_EQ(info.status, kStatusSuccess);
    bool counted = std::string(kind) != "empty" && std::string(kind) != "inverted";
    EXPECT_EQ(info.info.layerCount, counted ? 3 : 1);
    LayerLoadOutcome got = loadLayer(path, 2, {.width = 4});
    expectKernelAccountEmpty();
    ASSERT_EQ(got.status, kStatusSuccess);
    EXPECT_EQ(got.rgba(4), rgbaOf(8, 12));
  }
}

TEST_F(DocumentMapTest, RecordedLengthsAreCheckedAgainstTheSectionAndTheFile) {
  LayerSpec first = rgbLayer(0, 0, 2, 2, 8);
  LayerSpec second = rgbLayer(0, 0, 2, 2, 8);
  TestDocument doc = document({first, second});
  doc.planes = {Bytes(64, 1), Bytes(64, 2), Bytes(64, 3)};
  Built built = build(doc);
  // The length of record r's channel k.
  auto lengthAt = [&](int r, int k) { return built.recordAt[size_t(r)] + 18 + 6 * size_t(k) + 2; };

  const struct {
    const char* what;
    int record, channel;
    uint32_t length;  // replaces the recorded length
    StatusCode status;  // of fltInfo and of the loads
  } cases[] = {
      {"the last channel past the layer info, inside the file", 1, 3, 2 + 4 + 40, kStatusBadStructure},
      {"a channel past the end of the file", 0, 1, 0x7FFFFFF0u, kStatusReadFailed},
      {"every length at its largest", 0, 0, 0xFFFFFFFFu, kStatusReadFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = built.bytes;
    patchU32(bytes, lengthAt(c.record, c.channel), c.length);
    auto path = file(bytes);
    krnAccountResetPeak();
    EXPECT_EQ(queryInfo(path).status, c.status);
    EXPECT_EQ(loadLayer(path, 1).status, c.status);
    // The composite load refuses what the info query refuses.
    EXPECT_EQ(loadComposite(path, {.width = 8, .height = 8, .bitsPerPixel = 24}).status, c.status);
    expectKernelAccountEmpty();
    EXPECT_LT(krnAccountGet().peakBytes, 1 << 20);
  }

  // The selected layer's data ends before its rows do: shorter than its
  // rows need, and a PackBits row running past its channel.
  {
    Bytes bytes = built.bytes;
    patchU32(bytes, lengthAt(1, 2), 2 + 3);
    patchU32(bytes, lengthAt(1, 3), 2 + 4 + 1);
    EXPECT_EQ(loadLayer(file(bytes), 1).status, kStatusReadFailed);
    expectKernelAccountEmpty();
  }
  {
    LayerSpec packed = rgbLayer(0, 0, 2, 2, 8, 1);
    Built p = build(document({packed}));
    Bytes bytes = p.bytes;
    // The transparency's length leaves its table and one byte of its rows.
    patchU32(bytes, p.recordAt[0] + 18 + 2, 2 + 4 + 1);
    EXPECT_EQ(loadLayer(file(bytes), 0).status, kStatusReadFailed);
    expectKernelAccountEmpty();
  }
}

// `count` layers of 2 x 1 pixels, every fifth one empty (the host does not
// count it); the red of record i is i % 251.
TestDocument smallLayers(int count, uint16_t version) {
  std::vector<LayerSpec> layers;
  for (int i = 0; i < count; ++i) {
    LayerSpec layer;
    const bool empty = i % 5 == 3;
    layer.top = empty ? 0 : 1 + i % 3;
    layer.bottom = empty ? 0 : layer.top + 1;
    layer.left = i % 4;
    layer.right = layer.left + 2;
    for (int16_t id : {-1, 0, 1, 2}) {
      layer.channels.push_back({id, 0, empty ? Bytes{} : Bytes(2, uint8_t(i % 251 + id + 1))});
    }
    layer.name = "layer " + std::to_string(i);
    layers.push_back(layer);
  }
  TestDocument doc = document(layers);
  doc.version = version;
  doc.planes = {Bytes(64, 1), Bytes(64, 2), Bytes(64, 3)};
  return doc;
}

// Whichever layer a call asks for, every record of the directory is found
// and checked: those behind the one asked for, those in front of it, in a
// directory that fits the map's first read and in one of many reads.
TEST_F(DocumentMapTest, EveryRecordIsCheckedWhicheverLayerIsAsked) {
  for (uint16_t version : {1, 2}) {
    for (int count : {6, 1500}) {
      SCOPED_TRACE("version " + std::to_string(version) + ", " + std::to_string(count) + " layers");
      const Built built = build(smallLayers(count, version));
      const size_t channelBytes = 2 + size_t(built.lengthWidth);
      uint64_t infoLength = 0;
      for (int k = 0; k < built.lengthWidth; ++k) {
        infoLength = infoLength << 8 | built.bytes[built.layerInfoLengthAt + size_t(k)];
      }
      const size_t infoEnd = built.layerInfoLengthAt + size_t(built.lengthWidth) + infoLength;
      std::vector<int> counted;  // list positions of the layers the host counts
      for (int i = 0; i < count; ++i) {
        if (i % 5 != 3) counted.push_back(i);
      }

      auto path = file(built.bytes);
      InfoOutcome document = queryInfo(path);
      ASSERT_EQ(document.status, kStatusSuccess);
      EXPECT_EQ(document.info.layerCount, int32_t(counted.size()));
      for (size_t host : {size_t(0), size_t(2), counted.size() / 2, counted.size() - 1}) {
        const int at = counted[host];
        InfoOutcome one = queryInfo(path, int32_t(host));
        ASSERT_EQ(one.status, kStatusSuccess) << host;
        EXPECT_EQ(one.load.layerIndex, at) << host;
        EXPECT_EQ(one.layer.left, at % 4) << host;
        EXPECT_EQ(one.layer.top, 1 + at % 3) << host;
        LayerLoadOutcome loaded = loadLayer(path, at, {.width = 2});
        ASSERT_EQ(loaded.status, kStatusSuccess) << at;
        ASSERT_EQ(loaded.rows.size(), 1u);
        EXPECT_EQ(loaded.rgba(2)[0], uint8_t(at % 251 + 1)) << at;
      }
      expectKernelAccountEmpty();

      // Damage in the last record but one: behind layer 0, in front of the last.
      const size_t damaged = size_t(count) - 2;
      const size_t record = built.recordAt[damaged];
      const size_t extraPos = built.extraLengthAt[damaged] + 4;
      const size_t fileSize = built.bytes.size();
      const struct {
        const char* what;
        size_t at;
        int width;  // of the field written
        uint64_t value;
        StatusCode status;
      } cases[] = {
          {"extra data past the layer info", extraPos - 4, 4, fileSize - extraPos - 1,
           kStatusBadStructure},
          {"extra data past the file", extraPos - 4, 4, 0x7FFFFFF0u, kStatusReadFailed},
          {"the next record's head past the layer info", extraPos - 4, 4, infoEnd - 10 - extraPos,
           kStatusBadStructure},
          {"channel records past the layer info", record + 16, 2,
           (infoEnd - record - 18) / channelBytes + 1, kStatusBadStructure},
          {"channel records past the file", record + 16, 2, 0xFFFF, kStatusReadFailed},
          {"channel data past the file", record + 18 + 2, built.lengthWidth, 0x7FFFFFF0u,
           kStatusReadFailed},
      };
      for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = built.bytes;
        if (c.width == 2) patchU16(bytes, c.at, uint16_t(c.value));
        else patchLength(bytes, c.at, c.value, c.width);
        auto damagedPath = file(bytes);
        EXPECT_EQ(queryInfo(damagedPath).status, c.status);
        EXPECT_EQ(queryInfo(damagedPath, 0).status, c.status);
        EXPECT_EQ(queryInfo(damagedPath, int32_t(counted.size()) - 1).status, c.status);
        EXPECT_EQ(loadLayer(damagedPath, 0).status, c.status);
        EXPECT_EQ(loadLayer(damagedPath, count - 1).status, c.status);
        expectKernelAccountEmpty();
      }
    }
  }

  // Behind the layer asked for, a record whose mask data length is set but
  // whose extra data is too short to hold the rectangle, and the file ends
  // before the rectangle would: the walk reads past the end of the file.
  // Empty layers without channel data, so that the file can end so soon.
  TestDocument doc = smallLayers(3, 1);
  for (LayerSpec& layer : doc.layers) {
    layer.top = layer.left = layer.bottom = layer.right = 0;
    for (ChannelSpec& c : layer.channels) c = {c.id, 0, {}, std::nullopt, {}, true};
  }
  doc.layers[2].extraData = Bytes{0, 0, 0, 20};
  doc.planes.clear();
  doc.imageData = Bytes{};
  EXPECT_EQ(queryInfo(file(doc)).status, kStatusReadFailed);
  EXPECT_EQ(loadLayer(file(doc), 0).status, kStatusReadFailed);
  doc.imageData = Bytes(20, 0);
  EXPECT_EQ(queryInfo(file(doc)).status, kStatusSuccess);
  EXPECT_EQ(loadLayer(file(doc), 0).status, kStatusSuccess);
  expectKernelAccountEmpty();
}

TEST_F(DocumentMapTest, ThirtyTwoBitCompositesAreDeliveredAtSixteenBits) {
  const int width = 4, height = 2;
  const struct {
    const char* what;
    int16_t mode, channels;
    int32_t bitsPerPixel;
  } cases[] = {
      {"grey", 1, 1, 16},
      {"RGB", 3, 3, 48},
      {"RGB with alpha", 3, 4, 64},
  };
  for (const auto& c : cases) {
    for (uint16_t compression : {0, 1}) {
      SCOPED_TRACE(std::string(c.what) + ", compression " + std::to_string(compression));
      TestDocument doc;
      doc.width = width, doc.height = height;
      doc.mode = c.mode, doc.channels = c.channels, doc.depth = 32;
      doc.compression = compression;
      for (int16_t k = 0; k < c.channels; ++k) doc.planes.push_back(deepSamples(32, k, width * height));
      LoadOutcome got = loadComposite(file(doc));
      expectKernelAccountEmpty();
      ASSERT_EQ(got.infoStatus, kStatusSuccess);
      EXPECT_EQ(got.info.bitsPerPixel, c.bitsPerPixel);
      ASSERT_EQ(got.status, kStatusSuccess);
      ASSERT_EQ(got.rows.size(), size_t(height));
      for (int y = 0; y < height; ++y) {
        Bytes expected;
        for (int x = 0; x < width; ++x) {
          for (int16_t k = 0; k < c.channels; ++k) {
            uint16_t v = float16(kFloats[size_t(y * width + x + k + 1) % 8]);
            // One grey plane comes as stored (most significant byte first),
            // interleaved samples least significant byte first.
            if (c.channels == 1) {
              expected.push_back(uint8_t(v >> 8));
              expected.push_back(uint8_t(v));
            } else {
              expected.push_back(uint8_t(v));
              expected.push_back(uint8_t(v >> 8));
            }
          }
        }
        EXPECT_EQ(got.rows[size_t(y)], expected) << "row " << y;
      }
    }
  }
  // The anchors of the scaling.
  EXPECT_EQ(float16(0.5f), 32768);
  EXPECT_EQ(float16(kNaN), 0);
  EXPECT_EQ(float16(7.0f), 65535);
  EXPECT_EQ(float8(0.5f), 128);
}

// 16-bit CMYK with a fifth channel, and 32-bit CMYK, are delivered as the
// 8-bit document of the reduced samples is.
TEST_F(DocumentMapTest, DeepCmykIsDeliveredAsEightBitCmyk) {
  const int width = 3, height = 2;
  for (int16_t channels : {4, 5}) {
    for (int16_t depth : {16, 32}) {
      SCOPED_TRACE(std::to_string(depth) + "-bit, " + std::to_string(channels) + " channels");
      TestDocument deep, eight;
      deep.width = eight.width = width;
      deep.height = eight.height = height;
      deep.mode = eight.mode = 4;
      deep.channels = eight.channels = channels;
      deep.depth = depth;
      for (int16_t k = 0; k < channels; ++k) {
        deep.planes.push_back(deepSamples(depth, k, width * height));
        Bytes reduced;
        for (int i = 0; i < width * height; ++i) {
          // 32-bit samples go through 16 bits first, as the composite takes them.
          size_t j = size_t(i + k + 1) % 8;
          reduced.push_back(depth == 16 ? reduce16(kWords[j]) : reduce16(float16(kFloats[j])));
        }
        eight.planes.push_back(reduced);
      }
      LoadOutcome got = loadComposite(file(deep));
      LoadOutcome expected = loadComposite(writeFile("eight.psd", build(eight).bytes));
      expectKernelAccountEmpty();
      ASSERT_EQ(got.infoStatus, kStatusSuccess);
      EXPECT_EQ(got.info.bitsPerPixel, channels == 5 ? 32 : 24);
      ASSERT_EQ(got.status, kStatusSuccess);
      ASSERT_EQ(expected.status, kStatusSuccess);
      EXPECT_EQ(got.rows, expected.rows);
    }
  }
}

TEST_F(DocumentMapTest, LayersOfLabDuotoneAndIndexedDocuments) {
  const int width = 3, height = 2;
  LayerSpec grey;
  grey.bottom = height, grey.right = width;
  for (int16_t id : {-1, 0}) grey.channels.push_back({id, 0, deepSamples(8, id, width * height)});

  // Duotone layers are their grey channel.
  LayerLoadOutcome duotone = loadLayer(file(document({grey}, 8)), 0, {.width = width});
  LayerLoadOutcome asGrey = loadLayer(writeFile("grey.psd", build(document({grey}, 1)).bytes), 0, {.width = width});
  expectKernelAccountEmpty();
  ASSERT_EQ(duotone.status, kStatusSuccess);
  ASSERT_EQ(asGrey.status, kStatusSuccess);
  EXPECT_EQ(duotone.rgba(width), asGrey.rgba(width));

  // Indexed layers go through the document's colour table.
  TestDocument indexed = document({grey}, 2);
  indexed.colorModeData.assign(768, 0);
  for (int i = 0; i < 256; ++i) {
    indexed.colorModeData[size_t(i)] = uint8_t(255 - i);
    indexed.colorModeData[size_t(256 + i)] = uint8_t(i / 3);
    indexed.colorModeData[size_t(512 + i)] = uint8_t(i * 7);
  }
  auto indexedPath = file(indexed);
  InfoOutcome info = queryInfo(indexedPath, 0);
  EXPECT_EQ(info.info.bitsPerPixel, 32);
  LayerLoadOutcome got = loadLayer(indexedPath, 0, {.width = width});
  expectKernelAccountEmpty();
  ASSERT_EQ(got.status, kStatusSuccess);
  std::vector<uint8_t> expected;
  for (int i = 0; i < width * height; ++i) {
    uint8_t index = deepExpected(8, 0, i);
    expected.insert(expected.end(), {uint8_t(255 - index), uint8_t(index / 3), uint8_t(index * 7),
                                     deepExpected(8, -1, i)});
  }
  EXPECT_EQ(got.rgba(width), expected);

  // Lab layers through the colour converter, as the Lab composite of the
  // same channels.
  LayerSpec lab;
  lab.bottom = height, lab.right = width;
  TestDocument composite;
  composite.width = width, composite.height = height, composite.mode = 9, composite.channels = 3;
  for (int16_t id : {0, 1, 2}) {
    lab.channels.push_back({id, 0, deepSamples(8, id, width * height)});
    composite.planes.push_back(deepSamples(8, id, width * height));
  }
  LoadOutcome labComposite = loadComposite(writeFile("lab.psd", build(composite).bytes));
  LayerLoadOutcome labLayer = loadLayer(file(document({lab}, 9)), 0, {.bitsPerPixel = 24, .width = width});
  expectKernelAccountEmpty();
  ASSERT_EQ(labComposite.status, kStatusSuccess);
  ASSERT_EQ(labLayer.status, kStatusSuccess);
  std::vector<uint8_t> layerRgba = labLayer.rgba(width);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(layerRgba[size_t(4 * (y * width + x) + k)], labComposite.rows[size_t(y)][size_t(3 * x + k)])
            << x << "," << y << " sample " << k;
      }
    }
  }
}

}  // namespace
}  // namespace psdtest
