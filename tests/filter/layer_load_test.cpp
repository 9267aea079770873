// Loading one layer through fltLoad: delivery, composition by colour mode,
// the user mask's placement, names, and every failure's status with nothing
// left behind.
#include <algorithm>
#include <cstring>

#include "fault_sweep.h"
#include "filter_harness.h"
#include "krn_host.h"
#include "layer_harness.h"
#include "psd_builder.h"

namespace psdtest {
namespace {

class LayerLoadTest : public FilterTest {
 protected:
  LayerLoadOutcome load(const TestDocument& doc, int32_t index, LayerLoadOptions options = {}) {
    return loadLayer(writeFile("case.psd", build(doc).bytes), index, options);
  }
  LayerLoadOutcome load(const Bytes& bytes, int32_t index, LayerLoadOptions options = {}) {
    return loadLayer(writeFile("case.psd", bytes), index, options);
  }
};

// Sample of channel `id` at (x, y) of its rectangle: distinct per channel.
uint8_t sampleOf(int16_t id, int x, int y) { return uint8_t(40 * (id + 2) + 7 * x + 3 * y); }

Bytes samplesOf(int16_t id, int width, int height) {
  Bytes out;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) out.push_back(sampleOf(id, x, y));
  return out;
}

LayerSpec layerAt(int32_t top, int32_t left, int32_t height, int32_t width,
                  std::initializer_list<int16_t> ids, uint16_t compression = 0) {
  LayerSpec layer;
  layer.top = top, layer.left = left, layer.bottom = top + height, layer.right = left + width;
  for (int16_t id : ids) layer.channels.push_back({id, compression, samplesOf(id, width, height)});
  layer.name = "layer";
  return layer;
}

TestDocument document(std::vector<LayerSpec> layers, int16_t mode = 3, int16_t depth = 8) {
  TestDocument doc;
  doc.width = doc.height = 10;
  doc.mode = mode;
  doc.depth = depth;
  doc.channels = mode == 4 ? 4 : mode == 3 ? 3 : 1;
  doc.layers = std::move(layers);
  return doc;
}

bool untouched(const LayerInfo& info, size_t from, size_t to) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
  for (size_t i = from; i < to; ++i)
    if (bytes[i] != kHostFill) return false;
  return true;
}

TEST_F(LayerLoadTest, RgbRowsComeInKernelOrderWithTheTransparencyAsAlpha) {
  const struct {
    const char* what;
    std::initializer_list<int16_t> ids;
    uint16_t compression;
    int32_t bitsPerPixel;
  } cases[] = {
      {"raw, transparency first", {-1, 0, 1, 2}, 0, 32},
      {"PackBits, slots follow identifiers", {2, 1, 0, -1}, 1, 32},
      {"without transparency", {0, 1, 2}, 1, 24},
      {"transparency dropped by a 24-bit host", {-1, 0, 1, 2}, 0, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LayerSpec layer = layerAt(3, 5, 3, 4, c.ids, c.compression);
    layer.opacity = 128;
    layer.clipping = 1;
    layer.blendKey = "lddg";
    LayerLoadOutcome got = load(document({layer}), 0, {.bitsPerPixel = c.bitsPerPixel, .width = 4});
    ASSERT_EQ(got.status, kStatusSuccess);
    EXPECT_EQ(got.rowFlags, (std::vector<int32_t>{7, 3, 11}));
    EXPECT_EQ(got.rowNumbers, (std::vector<int32_t>{0, 1, 2}));
    bool alpha = std::find(c.ids.begin(), c.ids.end(), -1) != c.ids.end();
    int step = c.bitsPerPixel / 8;
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 4; ++x) {
        const uint8_t* p = got.rows[y].data() + step * x;
        EXPECT_EQ(p[0], sampleOf(2, x, y));
        EXPECT_EQ(p[1], sampleOf(1, x, y));
        EXPECT_EQ(p[2], sampleOf(0, x, y));
        if (step == 4) {
          EXPECT_EQ(p[3], alpha ? sampleOf(-1, x, y) : 255);
        }
      }
    }
    EXPECT_EQ(got.layer.size, kLayerInfoSize);
    EXPECT_EQ(got.layer.left, 5);
    EXPECT_EQ(got.layer.top, 3);
    EXPECT_EQ(got.layer.opacity, 128);
    EXPECT_EQ(got.layer.clipping, 1);
    EXPECT_EQ(std::string(got.layer.blendKey, 4), "lddg");
    EXPECT_EQ(got.name(), u"layer");
    EXPECT_TRUE(got.targetHasStorage);
  }
}

TEST_F(LayerLoadTest, GreyLayers) {
  LayerSpec layer = layerAt(0, 0, 2, 3, {-1, 0});
  LayerLoadOutcome got = load(document({layer}, 1), 0, {.bitsPerPixel = 32, .width = 3});
  ASSERT_EQ(got.status, kStatusSuccess);
  std::vector<uint8_t> rgba = got.rgba(3);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      const uint8_t* p = rgba.data() + 4 * (y * 3 + x);
      EXPECT_EQ(p[0], sampleOf(0, x, y));
      EXPECT_EQ(p[1], sampleOf(0, x, y));
      EXPECT_EQ(p[3], sampleOf(-1, x, y));
    }
  }
  // An 8-bit host takes the grey bytes as composed, without conversion.
  got = load(document({layerAt(0, 0, 1, 5, {0}, 1)}, 1), 0, {.bitsPerPixel = 8, .width = 5});
  ASSERT_EQ(got.status, kStatusSuccess);
  EXPECT_EQ(got.rowFlags, std::vector<int32_t>{15});
  EXPECT_EQ(got.rows[0], samplesOf(0, 5, 1));
}

TEST_F(LayerLoadTest, CmykInksBecomeTheirColours) {
  // One pixel per ink at full strength; the file stores 255 - ink.
  const uint8_t expected[][3] = {{255, 255, 255}, {0, 255, 255}, {255, 0, 255}, {255, 255, 0}, {0, 0, 0}};
  LayerSpec layer = layerAt(1, 1, 1, 5, {});
  for (int16_t ink = 0; ink < 4; ++ink) {
    Bytes stored(5, 255);
    stored[size_t(ink) + 1] = 0;
    layer.channels.push_back({ink, 1, stored});
  }
  layer.channels.push_back({-1, 0, Bytes{10, 20, 30, 40, 50}});
  LayerLoadOutcome got = load(document({layer}, 4), 0, {.bitsPerPixel = 32, .width = 5});
  ASSERT_EQ(got.status, kStatusSuccess);
  std::vector<uint8_t> rgba = got.rgba(5);
  for (int x = 0; x < 5; ++x) {
    SCOPED_TRACE(x);
    EXPECT_EQ(rgba[4 * x], expected[x][0]);
    EXPECT_EQ(rgba[4 * x + 1], expected[x][1]);
    EXPECT_EQ(rgba[4 * x + 2], expected[x][2]);
    EXPECT_EQ(rgba[4 * x + 3], 10 * (x + 1));
  }
}

TEST_F(LayerLoadTest, SixteenBitSamplesAreReducedToEightBits) {
  // Each sample's high and low bytes differ, so reading bytes as samples
  // would show; v x 255 / 65535 truncated.
  const uint16_t values[] = {0x0000, 0x00FF, 0x0101, 0x1234, 0x8000, 0xFFFE, 0xFFFF};
  const uint8_t reduced[] = {0, 0, 1, 0x12, 127, 254, 255};
  const int width = 7;
  for (uint16_t compression : {0, 1}) {
    SCOPED_TRACE(compression);
    LayerSpec layer;
    layer.bottom = 1, layer.right = width;
    for (int16_t id : {-1, 0, 1, 2}) {
      Bytes row;
      for (int x = 0; x < width; ++x) putU16(row, uint16_t(values[(x + id + 1) % width]));
      ChannelSpec channel{id, compression, row};
      if (compression == 1) {
        Bytes body, packed = packBits(row);
        putU16(body, uint16_t(packed.size()));
        putBytes(body, packed);
        channel.body = body;
      }
      layer.channels.push_back(channel);
    }
    // A 16-bit RGBA layer is 64 bits per pixel to the host.
    LayerLoadOutcome got = load(document({layer}, 3, 16), 0, {.bitsPerPixel = 64, .width = width});
    ASSERT_EQ(got.status, kStatusSuccess);
    for (int x = 0; x < width; ++x) {
      // Blue, green, red, alpha; 16 bits each, least significant byte first.
      const uint8_t* p = got.rows[0].data() + 8 * x;
      const int16_t order[] = {2, 1, 0, -1};
      for (int k = 0; k < 4; ++k) {
        uint8_t v = reduced[(x + order[k] + 1) % width];
        EXPECT_EQ(p[2 * k], v) << x << " " << k;
        EXPECT_EQ(p[2 * k + 1], v) << x << " " << k;
      }
    }
  }
}

TEST_F(LayerLoadTest, CallbackResultsOtherThanOneEndTheLoad) {
  TestDocument doc = document({layerAt(0, 0, 3, 2, {0, 1, 2})});
  for (int32_t result : {0, 2, -3}) {
    SCOPED_TRACE(result);
    LayerLoadOutcome got = load(doc, 0, {.bitsPerPixel = 24, .stopAtRow = 1, .stopResult = result, .width = 2});
    EXPECT_EQ(got.status, result);
    EXPECT_EQ(got.rows.size(), 2u);
    EXPECT_FALSE(got.targetHasStorage);
    EXPECT_TRUE(untouched(got.layer, offsetof(LayerInfo, left), offsetof(LayerInfo, opacity)));
  }
}

// The user mask covers the layer's bounds: its default colour, with the mask
// channel where the mask rectangle lies in document coordinates.
std::vector<uint8_t> expectedMask(const LayerSpec& layer, const MaskSpec& mask) {
  std::vector<uint8_t> out;
  for (int y = layer.top; y < layer.bottom; ++y) {
    for (int x = layer.left; x < layer.right; ++x) {
      bool inside = y >= mask.top && y < mask.bottom && x >= mask.left && x < mask.right;
      out.push_back(inside ? sampleOf(-2, x - mask.left, y - mask.top) : mask.defaultColour);
    }
  }
  return out;
}

TEST_F(LayerLoadTest, UserMaskIsPlacedRelativeToTheLayerAndClipped) {
  const struct {
    const char* what;
    MaskSpec mask;
  } cases[] = {
      {"inside the layer", {3, 4, 5, 7, 0}},
      {"starting above and left of the layer", {0, 1, 4, 6, 255}},
      {"running past the bottom right", {4, 7, 9, 12, 0}},
      {"larger than the layer all round", {0, 0, 10, 12, 255}},
      {"away from the layer", {20, 20, 22, 23, 255}},
      {"an empty rectangle", {0, 0, 0, 0, 255, 0}},
      {"the layer's own bounds, long mask data", {2, 3, 6, 9, 0, 0, 36}},
      // Photoshop writes 28 when the mask has a density and a feather.
      {"mask data with parameters", {0, 1, 4, 6, 255, 0x10, 28, {0x03, 230, 0x40, 0x18}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LayerSpec layer = layerAt(2, 3, 4, 6, {-1, 0, 1, 2});
    layer.mask = c.mask;
    int maskWidth = c.mask.right - c.mask.left, maskHeight = c.mask.bottom - c.mask.top;
    layer.channels.push_back({-2, 1, samplesOf(-2, maskWidth, maskHeight)});
    LayerLoadOutcome got = load(document({layer}), 0, {.withMask = true, .width = 6});
    ASSERT_EQ(got.status, kStatusSuccess);
    ASSERT_TRUE(got.maskHasStorage);
    EXPECT_EQ(got.maskWidth, 6);
    EXPECT_EQ(got.maskHeight, 4);
    EXPECT_EQ(got.maskPixels, expectedMask(layer, c.mask));
    EXPECT_EQ(got.rows.size(), 4u);
  }
}

// The real user mask's flags, background and rectangle as mask data holds them.
Bytes realMask(int32_t top, int32_t left, int32_t bottom, int32_t right) {
  Bytes out = {0, 255};
  for (int32_t v : {top, left, bottom, right}) putU32(out, uint32_t(v));
  return out;
}

// A mask data length is accepted exactly when it is the opening (rectangle,
// colour, flags), the real user mask when present, the parameters that flags
// bit 4 and the parameter-flags byte announce, and 0 to 3 bytes of padding.
TEST_F(LayerLoadTest, MaskDataLengthFollowsItsStructure) {
  const Bytes real = realMask(2, 3, 4, 5);
  auto with = [](Bytes a, std::initializer_list<uint8_t> b) {
    a.insert(a.end(), b);
    return a;
  };
  const struct {
    const char* what;
    uint32_t length;
    uint8_t flags;
    Bytes afterFlags;
    bool accepted;
    bool realChannel;  // the layer has the real user mask's channel
  } cases[] = {
      {"opening only", 18, 0, {}, true, false},
      {"2 bytes of padding", 20, 0, {}, true, false},
      {"3 bytes of padding", 21, 0, {}, true, false},
      {"4 bytes of padding", 22, 0, {}, false, false},
      {"24 without parameters", 24, 0, {}, false, false},
      {"shorter than the opening", 12, 0, {}, false, false},
      {"one byte short of the opening", 17, 0, {}, false, false},
      {"real user mask", 36, 0, real, true, true},
      {"real user mask and 3 bytes of padding", 39, 0, real, true, true},
      {"real user mask and 4 bytes of padding", 40, 0, real, false, true},
      {"parameters announced, none present", 19, 0x10, {0x00}, true, false},
      {"24: parameter flags without parameters, 5 bytes after", 24, 0x10, {0x00}, false, false},
      {"vector mask density", 20, 0x18, {0x04, 204}, true, false},
      {"user mask density and feather", 28, 0x10, {0x03, 230, 0x40, 0x18}, true, false},
      {"every parameter", 37, 0x10, {0x0F}, true, false},
      {"a feather that does not fit", 20, 0x10, {0x02}, false, false},
      {"no room for the parameter flags", 18, 0x10, {}, false, false},
      {"real user mask, then three parameters", 56, 0x18, with(real, {0x0B, 191, 0x40, 0x08}), true, true},
      {"56 without parameters announced", 56, 0x08, real, false, true},
      {"longer than any structure", 59, 0x10, with(real, {0x0F}), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LayerSpec layer = layerAt(2, 3, 4, 6, {});
    layer.mask = MaskSpec{3, 4, 5, 7, 255, c.flags, c.length, c.afterFlags};
    // The real user mask's channel goes first: sized by the wrong rectangle,
    // every channel after it would be read from the wrong place.
    if (c.realChannel) layer.channels.push_back({-3, 0, {}, samplesOf(-3, 2, 2)});
    for (int16_t id : {0, 1, 2}) layer.channels.push_back({id, 1, samplesOf(id, 6, 4)});
    layer.channels.push_back({-2, 0, samplesOf(-2, 3, 2)});
    // As the selected layer, and as a layer in front of it, which is passed
    // over by its channels' recorded lengths: its mask data, whatever it
    // holds, cannot move the next layer.
    for (int32_t index : {0, 1}) {
      SCOPED_TRACE(index);
      if (index == 1 && !c.realChannel) continue;
      std::vector<LayerSpec> layers = {layer};
      if (index == 1) layers.push_back(layerAt(0, 0, 1, 2, {0, 1, 2}));
      int32_t width = index == 0 ? 6 : 2, height = index == 0 ? 4 : 1;
      LayerLoadOutcome got =
          load(document(layers), index, {.bitsPerPixel = 24, .withMask = true, .width = width});
      expectKernelAccountEmpty();
      if (!c.accepted && index == 0) {
        EXPECT_EQ(got.status, kStatusBadStructure);
        EXPECT_FALSE(got.maskHasStorage);
        continue;
      }
      ASSERT_EQ(got.status, kStatusSuccess);
      const std::vector<int16_t> order = {2, 1, 0};
      ASSERT_EQ(got.rows.size(), size_t(height));
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          for (int k = 0; k < 3; ++k) EXPECT_EQ(got.rows[y][3 * x + k], sampleOf(order[k], x, y));
      if (index == 0) {
        EXPECT_EQ(got.maskPixels, expectedMask(layer, *layer.mask));
      }
    }
  }
}

TEST_F(LayerLoadTest, MaskChannelWithoutAHostMaskOrBeforeTheColours) {
  // The host wants no mask: the channel is read and left.
  LayerSpec layer = layerAt(1, 1, 2, 2, {0, 1, 2});
  layer.mask = MaskSpec{0, 0, 3, 3, 255};
  layer.channels.push_back({-2, 0, samplesOf(-2, 3, 3)});
  LayerLoadOutcome got = load(document({layer}), 0, {.bitsPerPixel = 24, .width = 2});
  ASSERT_EQ(got.status, kStatusSuccess);
  EXPECT_FALSE(got.maskHasStorage);

  // An empty mask channel ahead of the colours still has its compression
  // word; the colours after it are read from their own place.
  LayerSpec first = layerAt(1, 1, 2, 2, {});
  first.mask = MaskSpec{0, 0, 0, 0, 255};
  first.channels.push_back({-2, 0, {}});
  for (int16_t id : {0, 1, 2}) first.channels.push_back({id, 1, samplesOf(id, 2, 2)});
  got = load(document({first}), 0, {.bitsPerPixel = 24, .withMask = true, .width = 2});
  ASSERT_EQ(got.status, kStatusSuccess);
  EXPECT_EQ(got.rows[1][3], sampleOf(2, 1, 1));
  EXPECT_EQ(got.rows[1][5], sampleOf(0, 1, 1));
  EXPECT_EQ(got.maskPixels, std::vector<uint8_t>(4, 255));
}

TEST_F(LayerLoadTest, LayersBeforeTheSelectedOneAreSkippedByTheirRectangles) {
  // The first layer's mask channel is sized by its mask rectangle, the
  // second's channels by its bounds; raw and PackBits; the third is read.
  // Its real user mask channel (-3) is sized by the second rectangle of its
  // long mask data.
  LayerSpec first = layerAt(0, 0, 3, 3, {-1, 0, 1, 2}, 0);
  first.mask = MaskSpec{1, 1, 6, 8, 0, 0, 36};
  first.channels.push_back({-2, 0, samplesOf(-2, 7, 5)});
  first.channels.push_back({-3, 0, {}, samplesOf(-3, 4, 3)});
  LayerSpec second = layerAt(2, 2, 5, 4, {0, 1, 2}, 1);
  LayerSpec third = layerAt(4, 1, 2, 3, {-1, 0, 1, 2}, 1);
  TestDocument doc = document({first, second, third});
  doc.negativeLayerCount = true;
  Built built = build(doc);
  size_t realRect = built.extraLengthAt[0] + 4 + 4 + 18 + 2;
  for (uint32_t v : {2u, 2u, 5u, 6u}) {
    patchU32(built.bytes, realRect, v);
    realRect += 4;
  }
  LayerLoadOutcome got = load(built.bytes, 2, {.width = 3});
  ASSERT_EQ(got.status, kStatusSuccess);
  EXPECT_EQ(got.layer.left, 1);
  EXPECT_EQ(got.layer.top, 4);
  std::vector<uint8_t> rgba = got.rgba(3);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(rgba[4 * (3 * y + x)], sampleOf(0, x, y));
  // A stored count of -3 is three records: index 3 names none.
  EXPECT_EQ(load(built.bytes, 3).status, kStatusNoSuchLayer);
}

TEST_F(LayerLoadTest, RowCountsBeyondThreeTimesTheWidthAreRead) {
  // A valid row followed by padding that its count includes.
  LayerSpec layer = layerAt(0, 0, 1, 2, {});
  for (int16_t id : {0, 1, 2}) {
    Bytes body;
    putU16(body, 40);
    Bytes row = {0x01, uint8_t(10 + id), uint8_t(20 + id)};
    row.resize(40, 0x80);
    putBytes(body, row);
    layer.channels.push_back({id, 1, {}, body});
  }
  LayerLoadOutcome got = load(document({layer}), 0, {.bitsPerPixel = 24, .width = 2});
  ASSERT_EQ(got.status, kStatusSuccess);
  EXPECT_EQ(got.rows[0], (Bytes{12, 11, 10, 22, 21, 20}));
}

TEST_F(LayerLoadTest, Names) {
  const std::u16string cyrillic = u"\u0421\u043B\u043E\u0439 1";
  const std::u16string emoji = u"\U0001F47D";
  const std::u16string longName(300, u'n');
  const struct {
    const char* what;
    std::string legacy;
    std::optional<std::u16string> unicode;
    std::u16string expected;
  } cases[] = {
      {"Cyrillic", "x", cyrillic, cyrillic},
      {"emoji", "x", emoji, emoji},
      {"legacy, Windows-1252", "Caf\xE9", {}, u"Caf\u00E9"},
      {"longer than the field: 259 units", "x", longName, longName.substr(0, 259)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LayerSpec layer = layerAt(0, 0, 1, 1, {0, 1, 2});
    layer.name = c.legacy;
    layer.unicodeName = c.unicode;
    LayerLoadOutcome got = load(document({layer}), 0, {.bitsPerPixel = 24, .width = 1});
    ASSERT_EQ(got.status, kStatusSuccess);
    EXPECT_EQ(got.name(), c.expected);
  }
}

struct FailureCase {
  const char* what;
  Bytes file;
  int32_t index;
  StatusCode status;
  bool releasesTarget;  // the load got as far as the layer's own data
  int32_t layerInfoSize = kLayerInfoSize;
};

Bytes withExtra(LayerSpec layer, const Bytes& extra) {
  layer.extraData = extra;
  return build(document({layer})).bytes;
}

Bytes extraData(uint32_t maskLength, uint32_t blendingLength, size_t total) {
  Bytes out;
  putU32(out, maskLength);
  out.resize(4 + maskLength, 0);
  putU32(out, blendingLength);
  out.resize(total, 0);
  return out;
}

std::vector<FailureCase> failureCases() {
  std::vector<FailureCase> out;
  LayerSpec rgb = layerAt(1, 1, 2, 3, {-1, 0, 1, 2}, 1);
  TestDocument plain = document({rgb});

  out.push_back({"no layer section", build(document({})).bytes, 0, kStatusBadLayer, false});
  TestDocument noRecords = document({});
  noRecords.layerSection = Bytes{0, 0, 0, 2, 0, 0, 0, 0, 0, 0};  // a count of 0
  out.push_back({"no layer records", build(noRecords).bytes, 0, kStatusBadLayer, false});
  out.push_back({"LayerInfo of size 545", build(plain).bytes, 0, kStatusBadLayer, false, 545});
  out.push_back({"index past the records", build(document({rgb, rgb})).bytes, 2, kStatusNoSuchLayer, false});
  out.push_back({"negative index", build(plain).bytes, -1, kStatusNoSuchLayer, false});
  out.push_back({"negative index far off", build(plain).bytes, -800, kStatusNoSuchLayer, false});

  LayerSpec maskLength = rgb;
  maskLength.mask = MaskSpec{1, 1, 2, 2, 0, 0, 12};
  out.push_back({"mask data too short for its rectangle", build(document({maskLength})).bytes, 0,
                 kStatusBadStructure, true});
  maskLength.mask->length = 24;
  out.push_back({"mask length 24", build(document({maskLength})).bytes, 0, kStatusBadStructure, true});
  Built longMask = build(plain);
  patchU32(longMask.bytes, longMask.extraLengthAt[0] + 4, 0xFFFFFF00u);
  out.push_back({"mask data longer than the extra data", longMask.bytes, 0, kStatusBadStructure, true});

  LayerSpec zip3 = rgb;
  zip3.channels[2].compression = 3;
  zip3.channels[2].body = Bytes(8, 0);
  // Eight bytes that are no zlib stream.
  out.push_back({"the layer compressed with code 3", build(document({zip3})).bytes, 0, kStatusReadFailed, true});

  out.push_back({"grey layer without its grey channel", build(document({layerAt(0, 0, 1, 1, {-1})}, 1)).bytes,
                 0, kStatusBadStructure, true});

  out.push_back({"negative blending ranges length", withExtra(rgb, extraData(0, 0x80000000u, 16)), 0,
                 kStatusBadStructure, true});
  out.push_back({"extra data shorter than its parts", withExtra(rgb, extraData(20, 0, 28)), 0,
                 kStatusBadStructure, true});
  out.push_back({"extra data without a name", withExtra(rgb, extraData(0, 0, 8)), 0, kStatusBadStructure, true});
  Built past = build(plain);
  patchU32(past.bytes, past.extraLengthAt[0], 0x7FFFFFF0u);
  // Refused by the document map, before the load prepares anything.
  out.push_back({"extra data running past the file", past.bytes, 0, kStatusReadFailed, false});

  LayerSpec inverted = layerAt(0, 5, 2, 1, {0, 1, 2});
  inverted.right = 2;
  out.push_back({"right left of left", build(document({inverted})).bytes, 0, kStatusBadStructure, true});
  LayerSpec wide = layerAt(0, 0, 1, 1, {0, 1, 2});
  wide.right = 300001;
  out.push_back({"wider than the format allows", build(document({wide})).bytes, 0, kStatusBadStructure, true});
  LayerSpec badMask = rgb;
  badMask.mask = MaskSpec{5, 5, 1, 1, 0};
  badMask.channels.push_back({-2, 0, {}});
  out.push_back({"mask rectangle upside down", build(document({badMask})).bytes, 0, kStatusBadStructure, true});
  LayerSpec huge = layerAt(0, 0, 1, 1, {0, 1, 2});
  huge.bottom = huge.right = 200000;
  out.push_back({"a huge layer in a small file", build(document({huge})).bytes, 0, kStatusReadFailed, true});

  // Wide enough that its shortest encoding fits the file, so that the rows
  // themselves are read and found short.
  LayerSpec cut = layerAt(0, 0, 1, 100, {0, 1});
  cut.channels.push_back({2, 0, {}, Bytes(50, 9)});
  out.push_back({"raw rows cut short", build(document({cut})).bytes, 0, kStatusReadFailed, true});
  LayerSpec early = layerAt(0, 0, 1, 4, {0, 1, 2});
  early.channels[1] = {1, 1, {}, Bytes{0x00, 0x02, 0xFE, 0x07}};  // 3 of 4 bytes
  out.push_back({"PackBits records ending early", build(document({early})).bytes, 0, kStatusReadFailed, true});
  return out;
}

TEST_F(LayerLoadTest, FailuresGiveTheirStatusAndReleaseEverything) {
  for (const FailureCase& c : failureCases()) {
    SCOPED_TRACE(c.what);
    krnAccountResetPeak();
    LayerLoadOutcome got = load(c.file, c.index, {.withMask = true, .layerInfoSize = c.layerInfoSize});
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.targetHasStorage, !c.releasesTarget);
    EXPECT_FALSE(got.maskHasStorage && c.status != kStatusSuccess);
    if (c.status != kStatusSuccess) {
      EXPECT_TRUE(untouched(got.layer, offsetof(LayerInfo, left), offsetof(LayerInfo, opacity)));
    }
    // Nothing of a damaged size is allocated.
    EXPECT_LT(krnAccountGet().peakBytes, 1 << 20);
    expectKernelAccountEmpty();
  }
}

TEST_F(LayerLoadTest, EmptyLayerDeliversNothingAndLeavesTheLayerInfo) {
  LayerSpec empty = layerAt(10, 10, 0, 40, {-1, 0, 1, 2});
  LayerLoadOutcome got = load(document({empty}), 0, {.withMask = true});
  EXPECT_EQ(got.status, kStatusSuccess);
  EXPECT_TRUE(got.rows.empty());
  EXPECT_TRUE(untouched(got.layer, offsetof(LayerInfo, left), offsetof(LayerInfo, mask)));
  EXPECT_TRUE(got.targetHasStorage);
}

// fltLoad's common start runs before the layer branch takes over, and the
// host's storage is released only when the layer's own data failed.
TEST_F(LayerLoadTest, CommonStartRunsFirstAndTheTargetIsReleasedOnlyOnLateFailures) {
  TestDocument indexed = document({layerAt(0, 0, 2, 2, {0})}, 2);
  indexed.colorModeData = Bytes(768, 7);
  TestDocument indexedEmpty = indexed;
  indexedEmpty.layers = {layerAt(0, 0, 0, 4, {0})};
  const struct {
    const char* what;
    TestDocument doc;
    int32_t index;
    StatusCode status;
    int32_t paletteCount;  // on the target when the first row came; -1 no row
    bool released;
  } cases[] = {
      {"grey: the grey palette is set before the rows", document({layerAt(0, 0, 2, 2, {-1, 0})}, 1), 0,
       kStatusSuccess, 256, false},
      {"RGB: no palette", document({layerAt(0, 0, 2, 2, {0, 1, 2})}), 0, kStatusSuccess, 0, false},
      {"CMYK: the converter is started and stopped", document({layerAt(0, 0, 2, 2, {0, 1, 2, 3})}, 4), 0,
       kStatusSuccess, 0, false},
      {"indexed, index out of range", indexed, 1, kStatusNoSuchLayer, -1, false},
      {"indexed, empty layer", indexedEmpty, 0, kStatusSuccess, -1, false},
      {"indexed: the palette is set before the rows", indexed, 0, kStatusSuccess, 256, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes file = build(c.doc).bytes;
    LayerLoadOutcome got = load(file, c.index, {.withMask = true, .width = 2});
    expectKernelAccountEmpty();
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.targetPaletteCount, c.paletteCount);
    if (c.paletteCount >= 0) {
      EXPECT_EQ(got.targetOrientation, 1);
    }
    EXPECT_EQ(got.targetHasStorage, !c.released);
  }
}

TEST_F(LayerLoadTest, EveryAllocationFailureIsAStatus) {
  LayerSpec layer = layerAt(1, 2, 3, 4, {-1, 0, 1, 2}, 1);
  layer.mask = MaskSpec{0, 1, 3, 5, 255};
  layer.channels.push_back({-2, 0, samplesOf(-2, 4, 3)});
  layer.unicodeName = u"name";
  auto path = writeFile("case.psd", build(document({layer, layer})).bytes);
  forEachAllocationFailure(200, [&](int64_t budget) {
    krnFaultSetAllocBudget(budget);
    LayerLoadOutcome got = loadLayer(path, 1, {.withMask = true, .width = 4});
    krnFaultReset();
    expectKernelAccountEmpty();
    if (got.status != kStatusSuccess) {
      EXPECT_EQ(got.status, kStatusNoMemory);
    }
    return got.status;
  });
}

}  // namespace
}  // namespace psdtest

namespace psdtest {
namespace {

// The host counts only non-empty layers. A number that matches none of them
// must not reach some other record of the list.
TEST_F(LayerLoadTest, HostNumbersPastTheNonEmptyLayersLoadNothing) {
  TestDocument doc = document({layerAt(0, 0, 2, 2, {-1, 0, 1, 2}), layerAt(0, 0, 0, 0, {0, 1, 2}),
                               layerAt(1, 1, 3, 3, {-1, 0, 1, 2})});
  auto path = writeFile("three.psd", build(doc).bytes);
  const struct {
    int32_t hostIndex;
    StatusCode status;
    size_t rows;
  } cases[] = {{0, kStatusSuccess, 2}, {1, kStatusSuccess, 3}, {2, kStatusNoSuchLayer, 0},
               {3, kStatusNoSuchLayer, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hostIndex);
    InfoOutcome info;
    LayerLoadOutcome got = loadHostLayer(path, c.hostIndex, {}, &info);
    EXPECT_EQ(info.status, kStatusSuccess);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.rows.size(), c.rows);
  }
}

}  // namespace
}  // namespace psdtest
