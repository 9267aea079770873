// fltSave with layers: the layer records byte by byte, the channel data
// behind them, and the names in both forms.
#include <cstring>

#include "filter_harness.h"
#include "platform/platform.h"
#include "psd_filter.h"
#include "save_host.h"
#include "zvkrn.h"

namespace psdtest {
namespace {

class SaveLayersTest : public FilterTest {
 protected:
  // Saves a small composite of `depth` with the layers; the document read back.
  SavedDocument save(int32_t depth, TestLayers& layers, bool withRecords = true,
                     StatusCode* status = nullptr, SaveRequest* after = nullptr) {
    SaveHost host(patternImage(depth, 4, 3));
    SaveRequest request = host.request(dir_ / "layers.psd");
    layers.attach(&request, withRecords);
    StatusCode result = fltSave(&request);
    if (status != nullptr) {
      *status = result;
    } else {
      EXPECT_EQ(result, kStatusSuccess);
    }
    if (after != nullptr) *after = request;
    file_ = readFile(dir_ / "layers.psd");
    return readSaved(file_);
  }
  Bytes file_;
};

// One sample per pixel of a layer's stored pixels: byte `offset` of each.
Bytes channelOf(const LayerPixels& layer, int offset) {
  Bytes out;
  size_t step = size_t(layer.depth / 8);
  for (size_t i = size_t(offset); i < layer.pixels.size(); i += step) out.push_back(layer.pixels[i]);
  return out;
}

Bytes bytesOf(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(uint8_t(v));
  return out;
}

// What every record carries whatever its layer.
void expectFixedFields(const SavedLayer& l) {
  EXPECT_EQ(l.signature, "8BIM");
  EXPECT_EQ(l.flags, 9);
  EXPECT_EQ(l.filler, 0);
  EXPECT_EQ(l.maskLength, 0u);
  EXPECT_EQ(l.rangesLength, 40u);
  Bytes ranges;
  for (int i = 0; i < 10; ++i) ranges.insert(ranges.end(), {0, 0, 0xFF, 0xFF});
  EXPECT_EQ(l.ranges, ranges);
  EXPECT_EQ(l.luniKey, "8BIMluni");
  EXPECT_EQ(l.extraLength, 65 + 3u * l.nameLength + l.namePad);
  EXPECT_EQ(l.luniLength, 2u * l.nameLength + 4);
  EXPECT_EQ(l.luniCount, l.nameLength);
}

TEST_F(SaveLayersTest, RecordNames) {
  const struct {
    const char* what;
    std::u16string name;
    Bytes legacy;  // the length-prefixed name's bytes
    size_t pad;
    std::u16string unicode;
    uint32_t extraLength;
  } cases[] = {
      {"Top", u"Top", bytesOf({'T', 'o', 'p'}), 0, u"Top", 74},
      {"Layer", u"Layer", bytesOf({'L', 'a', 'y', 'e', 'r'}), 2, u"Layer", 82},
      {"empty name at index 0", u"", bytesOf({'Z', 'O', 'V', 'A', ' ', ' ', '0'}), 0, u"ZOVA  0", 86},
      {"Windows-1252 letters", u"Caf\u00E9 \u20AC", bytesOf({'C', 'a', 'f', 0xE9, ' ', 0x80}), 1,
       u"Caf\u00E9 \u20AC", 0},
      // Outside the code page: one '?' per character, a pair being one; the
      // rest of the L bytes stays zero.
      {"Cyrillic and emoji", u"\u0418\u043C\u044F\U0001F600", bytesOf({'?', '?', '?', '?', 0}), 2,
       u"\u0418\u043C\u044F\U0001F600", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestLayers layers;
    LayerInfo& info = layers.add(patternLayer(24, 2, 2), 1, 1, c.name);
    info.opacity = 128;
    info.clipping = 1;
    std::memcpy(info.blendKey, "mul ", 4);
    SavedDocument doc = save(24, layers);
    ASSERT_TRUE(doc.ok) << doc.error;
    ASSERT_EQ(doc.layers.size(), 1u);
    const SavedLayer& l = doc.layers[0];
    expectFixedFields(l);
    EXPECT_EQ(l.nameLength, c.legacy.size());
    EXPECT_EQ(l.nameBytes, c.legacy);
    EXPECT_EQ(l.namePad, c.pad);
    EXPECT_EQ(l.unicodeName, c.unicode);
    if (c.extraLength != 0) {
      EXPECT_EQ(l.extraLength, c.extraLength);
    }
    EXPECT_EQ(l.blendKey, "mul ");
    EXPECT_EQ(l.opacity, 128);
    EXPECT_EQ(l.clipping, 1);
  }
}

// Names longer than the length byte can say are cut to 255 units, never
// between the halves of a pair; the legacy name takes as many bytes.
TEST_F(SaveLayersTest, LongNamesAreCut) {
  const std::u16string pair = u"\U0001F600";
  const struct {
    const char* what;
    std::u16string name;
    size_t units;
  } cases[] = {
      {"300 letters", std::u16string(300, u'a'), 255},
      {"a pair across the cut", std::u16string(254, u'a') + pair + u"bc", 254},
      {"a pair just inside", std::u16string(253, u'a') + pair + u"bc", 255},
      {"259 units, the whole field", std::u16string(259, u'x'), 255},
      {"260 units, no terminator", std::u16string(260, u'y'), 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestLayers layers;
    layers.add(patternLayer(8, 1, 1), 0, 0, c.name);
    SavedDocument doc = save(8, layers);
    ASSERT_TRUE(doc.ok) << doc.error;
    const SavedLayer& l = doc.layers[0];
    expectFixedFields(l);
    EXPECT_EQ(l.nameLength, c.units);
    EXPECT_EQ(l.unicodeName, c.name.substr(0, c.units));
    ASSERT_EQ(l.nameBytes.size(), c.units);
  }
}

// Layers without a name are named after their place in the list. Empty
// layers also carry channels of the compression word alone.
TEST_F(SaveLayersTest, DefaultNamesAndEmptyLayers) {
  TestLayers layers;
  for (int i = 0; i <= 1000; ++i) layers.add(patternLayer(8, 0, 0), 0, 0, u"");
  SavedDocument doc = save(8, layers);
  ASSERT_TRUE(doc.ok) << doc.error;
  ASSERT_EQ(doc.layers.size(), 1001u);
  const struct {
    size_t index;
    std::u16string name;
  } cases[] = {{0, u"ZOVA  0"}, {7, u"ZOVA  7"}, {42, u"ZOVA 42"}, {999, u"ZOVA999"}, {1000, u"ZOVA1000"}};
  for (const auto& c : cases) {
    const SavedLayer& l = doc.layers[c.index];
    EXPECT_EQ(l.unicodeName, c.name) << c.index;
    EXPECT_EQ(std::string(l.nameBytes.begin(), l.nameBytes.end()), toUtf8(c.name)) << c.index;
    ASSERT_EQ(l.channels.size(), 2u);
    for (const SavedChannel& ch : l.channels) {
      EXPECT_EQ(ch.length, 2u);
      EXPECT_EQ(ch.compression, 0);
    }
  }
}

// Bounds by orientation, channel identifiers, lengths patched to what was
// written, and channels in red, green, blue order whatever the memory order.
TEST_F(SaveLayersTest, BoundsChannelsAndLengths) {
  const struct {
    const char* what;
    int32_t orientation;
    int32_t colorOrder;
    int32_t bottom, right;
  } cases[] = {
      {"upright", 1, kColorOrderBgr, 11, 15},
      {"bottom-up", 4, kColorOrderBgr, 11, 15},
      {"turned", 6, kColorOrderBgr, 17, 9},
      {"rotated half a turn", 3, kColorOrderBgr, 11, 15},
      {"red first in memory", 1, kColorOrderRgb, 11, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LayerPixels pixels = patternLayer(24, 10, 4);
    pixels.orientation = c.orientation;
    pixels.colorOrder = c.colorOrder;
    TestLayers layers;
    layers.add(pixels, 5, 7);
    SavedDocument doc = save(24, layers);
    ASSERT_TRUE(doc.ok) << doc.error;
    const SavedLayer& l = doc.layers[0];
    EXPECT_EQ(l.top, 7);
    EXPECT_EQ(l.left, 5);
    EXPECT_EQ(l.bottom, c.bottom);
    EXPECT_EQ(l.right, c.right);
    ASSERT_EQ(l.channels.size(), 4u);
    // The displayed image, as the kernel turns it.
    BitmapHandle shown{};
    BitmapHandle stored{};
    krnBitmapCreate(&stored, kBitmapHandleSize, 1, 10, 4, 24, c.colorOrder, nullptr, 1, nullptr, 0);
    for (int y = 0; y < 4; ++y) krnBitmapPutRowAt(&stored, pixels.pixels.data() + 30 * y, y, 0, 30);
    stored.orientation = c.orientation;
    ASSERT_EQ(krnBitmapReorient(&shown, &stored, kBitmapHandleSize, 1), kStatusSuccess);
    LayerPixels upright{shown.width, shown.height, 24, 1, c.colorOrder, {}};
    for (int y = 0; y < shown.height; ++y) {
      Bytes row(size_t(shown.width) * 3);
      krnBitmapGetRow(&shown, row.data(), y, int32_t(row.size()));
      upright.pixels.insert(upright.pixels.end(), row.begin(), row.end());
    }
    krnBitmapFree(&shown);
    krnBitmapFree(&stored);
    int red = c.colorOrder == kColorOrderRgb ? 0 : 2;
    const Bytes expected[] = {Bytes(upright.pixels.size() / 3, 255), channelOf(upright, red),
                              channelOf(upright, 1), channelOf(upright, 2 - red)};
    for (int k = 0; k < 4; ++k) {
      const SavedChannel& ch = l.channels[size_t(k)];
      EXPECT_EQ(ch.id, k - 1);
      EXPECT_EQ(ch.compression, 1);
      uint32_t sum = 0;
      for (uint32_t n : ch.counts) sum += n;
      EXPECT_EQ(ch.length, 2 + 2 * ch.counts.size() + sum) << k;
      EXPECT_EQ(ch.samples, expected[k]) << k;
    }
  }
}

// Counts of tall channels go out in blocks; each channel's table is its own.
TEST_F(SaveLayersTest, TallLayers) {
  TestLayers layers;
  LayerPixels tall = patternLayer(32, 3, 700, 31);
  layers.add(tall);
  layers.add(patternLayer(24, 1, 257, 32), 2, 0);
  SavedDocument doc = save(24, layers);
  ASSERT_TRUE(doc.ok) << doc.error;
  ASSERT_EQ(doc.layers.size(), 2u);
  EXPECT_EQ(doc.layers[0].channels[0].samples, channelOf(tall, 3));
  EXPECT_EQ(doc.layers[0].channels[3].samples, channelOf(tall, 0));
  EXPECT_EQ(doc.layers[1].bottom, 257);
}

// Where the transparency channel comes from: the mask bitmap when it holds
// storage (cut or padded with opaque samples to the layer's size, widened
// to a byte per pixel), else a 32-bit layer's own alpha, else opaque.
TEST_F(SaveLayersTest, TransparencySources) {
  LayerPixels grey = patternLayer(8, 5, 3, 11);
  LayerPixels rgba = patternLayer(32, 5, 3, 12);
  LayerPixels sameMask = patternLayer(8, 5, 3, 13);
  LayerPixels smallMask = patternLayer(8, 3, 2, 14);
  LayerPixels largeMask = patternLayer(8, 7, 4, 15);
  LayerPixels bitMask{5, 3, 1, 1, 1, bytesOf({0xA8, 0x50, 0xF8})};  // 10101, 01010, 11111
  LayerPixels bottomUpMask = sameMask;
  bottomUpMask.orientation = 4;

  Bytes smallPadded, largeCut, bitWidened, bottomUpShown;
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) {
      smallPadded.push_back(y < 2 && x < 3 ? smallMask.pixels[size_t(3 * y + x)] : 255);
      largeCut.push_back(largeMask.pixels[size_t(7 * y + x)]);
      bitWidened.push_back((bitMask.pixels[size_t(y)] << x & 0x80) ? 255 : 0);
      bottomUpShown.push_back(sameMask.pixels[size_t(5 * (2 - y) + x)]);
    }
  }
  const struct {
    const char* what;
    int depth;
    const LayerPixels* layer;
    const LayerPixels* mask;
    bool maskWithoutStorage;
    Bytes expected;
  } cases[] = {
      {"8-bit layer, no mask", 8, &grey, nullptr, false, Bytes(15, 255)},
      {"24-bit layer, no mask", 24, &rgba, nullptr, false, channelOf(rgba, 3)},
      {"mask of the layer's size", 8, &grey, &sameMask, false, sameMask.pixels},
      {"mask smaller than the layer", 24, &rgba, &smallMask, false, smallPadded},
      {"mask larger than the layer", 8, &grey, &largeMask, false, largeCut},
      {"1-bit mask", 8, &grey, &bitMask, false, bitWidened},
      {"bottom-up mask", 24, &rgba, &bottomUpMask, false, bottomUpShown},
      {"mask record without storage", 24, &rgba, &sameMask, true, channelOf(rgba, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestLayers layers;
    LayerInfo& info = layers.add(*c.layer);
    if (c.mask != nullptr) {
      info.mask = layers.mask(*c.mask);
      if (c.maskWithoutStorage) krnBitmapFree(info.mask);
    }
    SavedDocument doc = save(c.depth, layers);
    ASSERT_TRUE(doc.ok) << doc.error;
    const SavedLayer& l = doc.layers[0];
    ASSERT_EQ(l.channels[0].id, -1);
    EXPECT_EQ(l.channels[0].samples, c.expected);
    EXPECT_EQ(l.channels[1].samples, c.depth == 8 ? grey.pixels : channelOf(rgba, 2));
  }
}

// The layer information is padded with zeros to a multiple of 4 bytes and
// the global layer mask information follows it: its length, 0, the last
// four bytes of the section, just in front of the composite.
TEST_F(SaveLayersTest, SectionLengthsPadAndGlobalMaskInfo) {
  const struct {
    const char* what;
    std::u16string name;
    Bytes row;  // a one-row 8-bit layer
    size_t pad;
    uint32_t infoLength;
  } cases[] = {
      // 126 bytes after the section length up to the channels with the name
      // "Top" (a name one longer takes 6 more); channel -1 of four opaque
      // samples takes 2 + 2 + 2, channel 0 2 + 2 and its encoded row.
      {"literal row", u"Top", bytesOf({1, 2, 3, 4}), 3, 140},   // 141 bytes
      {"repeat row", u"Top", bytesOf({1, 1, 1, 1}), 2, 136},    // 138
      {"repeat and literal", u"Top", bytesOf({1, 1, 1, 2}), 0, 136},  // 140
      {"longer name", u"Tops", bytesOf({1, 2, 3, 4}), 1, 144},  // 147
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestLayers layers;
    layers.add(LayerPixels{4, 1, 8, 1, 1, c.row}, 0, 0, c.name);
    SavedDocument doc = save(8, layers);
    ASSERT_TRUE(doc.ok) << doc.error;
    EXPECT_EQ(doc.infoPad, c.pad);
    EXPECT_EQ(doc.infoLength, c.infoLength);
    EXPECT_EQ(doc.sectionLength, c.infoLength + 8);
    size_t globalMask = doc.layerSectionAt + 8 + c.infoLength;
    EXPECT_EQ(doc.globalMaskAt, globalMask);
    ASSERT_GE(file_.size(), globalMask + 4);
    EXPECT_EQ(Bytes(file_.begin() + long(globalMask), file_.begin() + long(globalMask + 4)),
              bytesOf({0, 0, 0, 0}));
    EXPECT_EQ(doc.compressionAt, globalMask + 4);
  }
}

// A 32-bit document's fourth channel is its transparency: its layer count is
// stored negative; 8- and 24-bit documents keep a positive one.
TEST_F(SaveLayersTest, LayerCountIsNegativeForTransparentDocuments) {
  for (int32_t depth : {8, 24, 32}) {
    SCOPED_TRACE(depth);
    TestLayers layers;
    layers.add(patternLayer(depth == 8 ? 8 : 32, 2, 2), 0, 0, u"One");
    layers.add(patternLayer(depth == 8 ? 8 : 24, 3, 1), 1, 1, u"Two");
    SavedDocument doc = save(depth, layers);
    ASSERT_TRUE(doc.ok) << doc.error;
    EXPECT_EQ(doc.layerCount, depth == 32 ? -2 : 2);
    EXPECT_EQ(doc.layers.size(), 2u);
  }
}

// Without records from the host, each layer gets one for the call: "Layer",
// "norm", opaque, at 0,0. They are gone again when the save returns.
TEST_F(SaveLayersTest, DefaultRecords) {
  TestLayers layers;
  layers.add(patternLayer(24, 3, 2), 9, 9, u"ignored");
  layers.add(patternLayer(32, 2, 5), 4, 4, u"ignored");
  SaveRequest after{};
  SavedDocument doc = save(24, layers, false, nullptr, &after);
  ASSERT_TRUE(doc.ok) << doc.error;
  EXPECT_EQ(after.layerInfos, nullptr);
  EXPECT_EQ(after.layerCount, 2);
  ASSERT_EQ(doc.layers.size(), 2u);
  const int32_t sizes[][2] = {{3, 2}, {2, 5}};
  for (size_t i = 0; i < 2; ++i) {
    const SavedLayer& l = doc.layers[i];
    expectFixedFields(l);
    EXPECT_EQ(l.unicodeName, u"Layer");
    EXPECT_EQ(l.nameBytes, bytesOf({'L', 'a', 'y', 'e', 'r'}));
    EXPECT_EQ(l.blendKey, "norm");
    EXPECT_EQ(l.opacity, 255);
    EXPECT_EQ(l.clipping, 0);
    EXPECT_EQ(l.top, 0);
    EXPECT_EQ(l.left, 0);
    EXPECT_EQ(l.right, sizes[i][0]);
    EXPECT_EQ(l.bottom, sizes[i][1]);
  }
}

// The legacy name's code page: every byte comes back as itself through the
// reader's conversion, and what the code page lacks becomes '?'.
TEST_F(SaveLayersTest, LegacyCodePage) {
  for (int b = 0; b < 256; ++b) {
    uint8_t byte = uint8_t(b), units[2], back = 0;
    ASSERT_EQ(platformAnsiToUtf16(&byte, 1, units, 1), 1);
    ASSERT_EQ(platformUtf16ToAnsi(units, 1, &back, 1), 1);
    EXPECT_EQ(back, byte) << b;
  }
  const struct {
    std::u16string text;
    int32_t capacity;
    Bytes expected;
  } cases[] = {
      {u"\u0080\u0100\u4E2D", 8, bytesOf({'?', '?', '?'})},
      {u"\U0001F600x", 8, bytesOf({'?', 'x'})},
      {u"a\xD83D", 8, bytesOf({'a', '?'})},   // a high half at the end
      {u"\xDE00z", 8, bytesOf({'?', 'z'})},   // a low half alone
      {u"abcdef", 3, bytesOf({'a', 'b', 'c'})},
      {u"\U0001F600\U0001F600", 1, bytesOf({'?'})},
  };
  for (const auto& c : cases) {
    Bytes field;
    for (char16_t u : c.text) field.insert(field.end(), {uint8_t(u), uint8_t(u >> 8)});
    Bytes out(16, 0xEE);
    int32_t written = platformUtf16ToAnsi(field.data(), int32_t(c.text.size()), out.data(), c.capacity);
    ASSERT_EQ(written, int32_t(c.expected.size()));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + written), c.expected);
    EXPECT_EQ(out[size_t(written)], 0xEE) << "written past the end";
  }
}

}  // namespace
}  // namespace psdtest
