// The layer directory and layer names, read directly.
#include "filter_harness.h"
#include "layer.h"
#include "oracle.h"
#include "psd_builder.h"

namespace psdtest {
namespace {

class LayerDirectoryTest : public FilterTest {};

// A name field as the host hands it over: filled with a marker.
struct NameField {
  uint8_t bytes[2 * kLayerNameUnits];
  NameField() { std::fill(std::begin(bytes), std::end(bytes), 0xEE); }
  std::u16string text() const { return nameField(bytes, kLayerNameUnits); }
  bool untouched() const {
    return std::all_of(std::begin(bytes), std::end(bytes), [](uint8_t b) { return b == 0xEE; });
  }
};

Bytes luni(std::u16string_view name, int64_t countOverride = -1) {
  Bytes out;
  putText(out, "8BIMluni");
  putU32(out, uint32_t(4 + 2 * name.size()));
  putU32(out, countOverride >= 0 ? uint32_t(countOverride) : uint32_t(name.size()));
  for (char16_t unit : name) putU16(out, unit);
  return out;
}

// An additional block of `length` bytes; a declared length beyond that is a
// damaged one.
Bytes otherBlock(std::string_view key, size_t length, uint32_t declared = 0) {
  Bytes out;
  putText(out, "8BIM");
  putText(out, key);
  putU32(out, declared != 0 ? declared : uint32_t(length));
  out.resize(out.size() + length, 0x42);
  return out;
}

// The bytes after a length-prefixed name's length byte: its text, padding,
// then the additional blocks.
Bytes afterLengthByte(std::string_view text, size_t pad, std::initializer_list<Bytes> blocks) {
  Bytes out(text.begin(), text.end());
  out.resize(out.size() + pad, 0);
  for (const Bytes& b : blocks) out.insert(out.end(), b.begin(), b.end());
  return out;
}

struct NameCase {
  const char* what;
  Bytes data;
  std::u16string expected;  // ignored when `untouched`
  bool untouched = false;
};

TEST_F(LayerDirectoryTest, ResolveName) {
  const std::u16string cyrillic = u"\u0421\u043B\u043E\u0439 1";
  const std::u16string emoji = u"\U0001F47D layer";
  const NameCase cases[] = {
      {"luni after another block", afterLengthByte("Legacy", 1, {otherBlock("lyid", 4), luni(u"Unicode")}), u"Unicode"},
      {"luni count 0 is an empty name", afterLengthByte("Legacy", 1, {luni(u"", 0)}), u""},
      {"Cyrillic luni name", afterLengthByte("x", 2, {luni(cyrillic)}), cyrillic},
      {"emoji luni name keeps its surrogate pair", afterLengthByte("x", 2, {luni(emoji)}), emoji},
      {"six letters and one pad byte", afterLengthByte("Layer1", 1, {otherBlock("lyid", 4)}), u"Layer1"},
      {"three letters run straight into a block", afterLengthByte("Top", 0, {otherBlock("lyid", 4)}), u"Top"},
      {"legacy bytes are Windows-1252", afterLengthByte("\x80 \xE9", 0, {}), u"\u20AC \u00E9"},
      {"empty legacy name leaves the field", afterLengthByte("", 3, {otherBlock("lyid", 4)}), u"", true},
      {"a block length that runs past the data", afterLengthByte("Name", 3, {otherBlock("lyid", 4, 0xFFFFFF00)}), u"Name"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.what);
    NameField field;
    layerResolveName(c.data.data(), int32_t(c.data.size()), field.bytes, 1);
    if (c.untouched) {
      EXPECT_TRUE(field.untouched());
    } else {
      EXPECT_EQ(field.text(), c.expected);
    }
  }
}

TEST_F(LayerDirectoryTest, DamagedUnicodeNamesStayInsideTheirBuffers) {
  std::u16string longName(400, u'w');
  struct Case {
    const char* what;
    Bytes data;
    size_t units;
  } cases[] = {
      {"negative count", luni(u"abc", 0x80000000u), 0},
      {"count larger than the block", luni(u"abc", 1000), 3},
      {"count past the end of the data",
       [] {
         Bytes b = luni(u"abcdef");
         b.resize(b.size() - 6);
         patchU32(b, 8, 0xFFFF);
         return b;
       }(),
       3},
      {"more units than the name field holds", luni(longName), kLayerNameUnits - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The data sits exactly at the end of its allocation so that a read past
    // it shows up under the address sanitizer.
    std::vector<uint8_t> exact(c.data.begin(), c.data.end());
    NameField field;
    EXPECT_EQ(layerFindUnicodeName(field.bytes, exact.data(), int32_t(exact.size()), 1), 1);
    EXPECT_EQ(field.text().size(), c.units);
  }
  // A legacy name longer than the field is cut to 259 units.
  Bytes longLegacy(300, 'n');
  NameField field;
  layerResolveName(longLegacy.data(), int32_t(longLegacy.size()), field.bytes, 1);
  EXPECT_EQ(field.text(), std::u16string(kLayerNameUnits - 1, u'n'));
  // A "luni" signature without room for its count is not a name.
  Bytes cut = {'8', 'B', 'I', 'M', 'l', 'u', 'n', 'i', 0, 0, 0, 8, 0};
  EXPECT_EQ(layerFindUnicodeName(field.bytes, cut.data(), int32_t(cut.size()), 1), 0);
}

TEST_F(LayerDirectoryTest, DirectoryReadsBoundsAndMasks) {
  TestDocument doc;
  LayerSpec plain;
  plain.top = 1, plain.left = 2, plain.bottom = 3, plain.right = 4;
  plain.channels = {{0, 0, Bytes(4, 0)}};
  LayerSpec short20 = plain;
  short20.mask = MaskSpec{5, 6, 7, 8, 255, 0, 20};
  short20.channels.push_back({-2, 0, Bytes(4, 0)});
  LayerSpec long36 = plain;
  long36.mask = MaskSpec{-1, -2, 10, 20, 0, 1, 36};
  long36.channels.push_back({-2, 0, Bytes(22 * 11, 0)});
  doc.layers = {plain, short20, long36};
  doc.negativeLayerCount = true;
  Built built = build(doc);
  auto path = writeFile("masks.psd", built.bytes);

  KrnFile file = krnFileOpen(toUtf16(path.string()).c_str(), kKrnOpenReadOnly, kKrnPermissionRead);
  ASSERT_NE(file, kKrnInvalidFile);
  PsdMap map = {};
  ASSERT_EQ(psdMapRead(file, &map, kMapKeepLayers), kStatusSuccess);
  EXPECT_EQ(map.storedLayerCount, -3);
  EXPECT_EQ(map.layerSource, kLayersInfo);
  EXPECT_EQ(map.layerSection.position, int64_t(built.layerSectionAt) + 4);
  EXPECT_EQ(map.layerSection.length, built.bytes.size() - built.layerSectionAt - 4 - 2);
  EXPECT_EQ(map.imageData.position, int64_t(built.bytes.size()));
  EXPECT_EQ(map.nonEmptyCount, 3);
  ASSERT_EQ(map.channelTotal, 5u);
  const LayerEntry* entries = map.layers;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(entries[i].recordPos, int64_t(built.recordAt[i]));
  // Each channel starts where the one before ends, the last one at the end
  // of the layer info.
  EXPECT_EQ(map.channels[0].position, entries[0].channelDataPos);
  for (uint32_t c = 1; c < map.channelTotal; ++c) {
    EXPECT_EQ(map.channels[c].position, map.channels[c - 1].position + int64_t(map.channels[c - 1].length));
  }
  EXPECT_EQ(map.channelDataEnd, map.channels[4].position + int64_t(map.channels[4].length));
  EXPECT_EQ(map.channels[4].id, -2);
  EXPECT_EQ(map.channels[4].length, 2u + 22 * 11);
  EXPECT_EQ(entries[0].hasMask, 0);
  EXPECT_EQ(entries[0].maskRight, 0);
  EXPECT_EQ(entries[1].hasMask, 1);
  EXPECT_EQ((std::array{entries[1].maskTop, entries[1].maskLeft, entries[1].maskBottom, entries[1].maskRight}),
            (std::array{5, 6, 7, 8}));
  EXPECT_EQ(entries[2].hasMask, 1);
  EXPECT_EQ((std::array{entries[2].maskTop, entries[2].maskLeft, entries[2].maskBottom, entries[2].maskRight}),
            (std::array{-1, -2, 10, 20}));
  EXPECT_EQ(entries[2].channelCount, 2);
  psdMapRelease(&map);
  krnFileClose(file);
}

// The names of every layer record of the corpus, resolved from the record's
// extra data, against psd-tools' names.
TEST_F(LayerDirectoryTest, CorpusNamesAgreeWithPsdTools) {
  REQUIRE_AVAILABLE(corpusAvailable() && oracleAvailable(), "corpus or psd-tools");
  int names = 0;
  for (const auto& path : corpusFiles()) {
    OracleInfo expected = oracleInfo(path);
    if (!expected.ok || expected.layers.empty()) continue;
    SCOPED_TRACE(path.string());
    KrnFile file = krnFileOpen(toUtf16(path.string()).c_str(), kKrnOpenReadOnly, kKrnPermissionRead);
    PsdMap map = {};
    ASSERT_EQ(psdMapRead(file, &map, kMapKeepLayers), kStatusSuccess);
    std::vector<LayerEntry> entries(map.layers, map.layers + map.layerCount);
    psdMapRelease(&map);
    ASSERT_EQ(entries.size(), expected.layers.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      const LayerEntry& e = entries[i];
      EXPECT_EQ(e.top, expected.layers[i].top);
      EXPECT_EQ(e.left, expected.layers[i].left);
      EXPECT_EQ(e.bottom, expected.layers[i].bottom);
      EXPECT_EQ(e.right, expected.layers[i].right);
      EXPECT_EQ(e.channelCount, expected.layers[i].channelIds.size());
      // Extra data: mask data, blending ranges, then the name's length byte.
      EXPECT_EQ(e.extraPos, e.recordPos + 18 + 6 * e.channelCount + 16);
      krnFileSeek(file, e.recordPos + 18 + 6 * e.channelCount + 12, kKrnSeekSet);
      uint8_t word[4];
      ASSERT_EQ(krnFileRead(file, word, 4), 4);
      uint32_t extra = uint32_t(word[0]) << 24 | word[1] << 16 | word[2] << 8 | word[3];
      std::vector<uint8_t> data(extra);
      ASSERT_EQ(krnFileRead(file, data.data(), extra), int32_t(extra));
      auto u32 = [&](size_t at) { return uint32_t(data[at]) << 24 | data[at + 1] << 16 | data[at + 2] << 8 | data[at + 3]; };
      size_t at = 4 + u32(0);
      at += 4 + u32(at);
      at += 1;
      std::vector<uint8_t> rest(data.begin() + long(at), data.end());
      NameField field;
      layerResolveName(rest.data(), int32_t(rest.size()), field.bytes, 1);
      EXPECT_EQ(toUtf8(field.text()), toUtf8(expected.layers[i].name)) << "layer " << i;
      ++names;
    }
    krnFileClose(file);
  }
  EXPECT_GT(names, 40);
}

}  // namespace
}  // namespace psdtest
