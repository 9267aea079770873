// The large document format (version 2): documents built in both versions
// read alike (version 1 is compared with psd-tools on the corpus, version 2
// is the corpus's PSB files there too); what only version 2 can hold (rows
// that encode to more than 65,535 bytes, blocks with 8-byte lengths); version
// 1 documents with sides above 30,000; row counts that lie; and what fltSave
// writes at version 2 read back by the filter.
#include <cstring>

#include "filter_harness.h"
#include "layer_harness.h"
#include "load_harness.h"
#include "psd.h"
#include "psd_builder.h"
#include "psd_filter.h"
#include "save_host.h"

namespace psdtest {
namespace {

class LargeDocumentTest : public FilterTest {
 protected:
  std::filesystem::path write(const std::string& name, const Bytes& bytes) {
    return writeFile(name, bytes);
  }
};

Bytes pattern(size_t n, uint32_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = i % 5 < 2 ? uint8_t(seed) : uint8_t(i * 29 + seed * 7);
  return out;
}

// A layered document of `mode` with a composite, a layer with a user mask
// and a Unicode name behind a block whose length is 8 bytes in version 2,
// and one plain layer; in version 2 the global information has an "8B64"
// block too.
TestDocument layered(int16_t mode, int16_t depth, int16_t channels, uint16_t compression,
                     uint16_t version) {
  TestDocument doc;
  doc.version = version;
  doc.mode = mode;
  doc.depth = depth;
  doc.channels = channels;
  doc.width = 9;
  doc.height = 5;
  doc.compression = compression;
  const size_t sample = size_t(depth / 8);
  for (int16_t c = 0; c < channels; ++c) doc.planes.push_back(pattern(45 * sample, uint32_t(c + 1)));
  std::vector<int16_t> ids = {-1};
  for (int16_t c = 0; c < (mode == 1 ? 1 : mode == 4 ? 4 : 3); ++c) ids.push_back(c);
  LayerSpec a;
  a.top = 1, a.left = -1, a.bottom = 4, a.right = 6;
  for (int16_t id : ids) a.channels.push_back({id, compression, pattern(21 * sample, uint32_t(id + 5))});
  a.mask = MaskSpec{0, 0, 2, 3, 255, 0, 20};
  a.channels.push_back({-2, compression, pattern(6 * sample, 9)});
  a.name = "first";
  Bytes units = {0, 0, 0, 5, 0, 'F', 0, 'i', 0, 'r', 0, 0xDF, 0, 't'};
  a.extraBlocks = taggedBlock("lnk2", pattern(10, 3), version);
  Bytes luni = taggedBlock("luni", units, version);
  a.extraBlocks.insert(a.extraBlocks.end(), luni.begin(), luni.end());
  LayerSpec b;
  b.top = 0, b.left = 0, b.bottom = 5, b.right = 9;
  for (int16_t id : ids) b.channels.push_back({id, compression, pattern(45 * sample, uint32_t(id + 11))});
  b.unicodeName = u"second";
  doc.layers = {a, b};
  if (version == 2) doc.globalBlocks = taggedBlock("FMsk", pattern(4, 1), 2, "8B64");
  return doc;
}

// Whatever the version, the same document reads the same: info, composite,
// and each layer with its record and user mask.
TEST_F(LargeDocumentTest, BothVersionsReadAlike) {
  const struct {
    const char* what;
    int16_t mode, depth, channels;
    uint16_t compression;
  } cases[] = {{"RGB 8, PackBits", 3, 8, 3, 1}, {"RGB 8, raw", 3, 8, 4, 0},
               {"grey 8, PackBits", 1, 8, 1, 1}, {"CMYK 8, PackBits", 4, 8, 4, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto small = write("v1.psd", build(layered(c.mode, c.depth, c.channels, c.compression, 1)).bytes);
    const auto large = write("v2.psb", build(layered(c.mode, c.depth, c.channels, c.compression, 2)).bytes);
    LoadOutcome one = loadComposite(small);
    LoadOutcome two = loadComposite(large);
    ASSERT_EQ(one.status, kStatusSuccess);
    ASSERT_EQ(two.status, kStatusSuccess);
    EXPECT_EQ(std::memcmp(&one.info, &two.info, sizeof(FileInfo)), 0);
    EXPECT_EQ(two.rows, one.rows);
    EXPECT_EQ(two.info.layerCount, 2);
    for (int32_t index = 0; index < 2; ++index) {
      SCOPED_TRACE(index);
      LayerLoadOptions options;
      options.withMask = true;
      options.width = index == 0 ? 7 : 9;
      LayerLoadOutcome first = loadLayer(small, index, options);
      LayerLoadOutcome second = loadLayer(large, index, options);
      ASSERT_EQ(first.status, kStatusSuccess);
      ASSERT_EQ(second.status, kStatusSuccess);
      EXPECT_EQ(second.rows, first.rows);
      EXPECT_EQ(second.maskPixels, first.maskPixels);
      EXPECT_EQ(std::memcmp(&first.layer, &second.layer, sizeof(LayerInfo)), 0);
      EXPECT_EQ(second.name(), index == 0 ? u"Fir\u00DFt" : u"second");
    }
    expectKernelAccountEmpty();
  }
}

// Rows of a version 2 document may encode to more than a 16-bit count can
// say; a version 1 document may be wider than 30,000 pixels (some writers
// make them) and is read as it is.
TEST_F(LargeDocumentTest, WideRows) {
  const uint32_t width = 70000;
  TestDocument wide;
  wide.version = 2;
  wide.mode = 1;
  wide.channels = 1;
  wide.width = width;
  wide.height = 2;
  wide.compression = 1;
  Bytes noise(size_t(width) * 2);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = uint8_t(i % 2 ? i * 7 : i * 3 + 1);
  wide.planes = {noise};
  LoadOutcome got = loadComposite(write("wide.psb", build(wide).bytes));
  ASSERT_EQ(got.status, kStatusSuccess);
  ASSERT_EQ(got.rows.size(), 2u);
  EXPECT_EQ(got.rows[0], Bytes(noise.begin(), noise.begin() + width));
  EXPECT_EQ(got.rows[1], Bytes(noise.begin() + width, noise.end()));

  TestDocument old = wide;
  old.version = 1;
  old.width = 30001;
  old.planes = {Bytes(size_t(old.width) * 2, 7)};
  got = loadComposite(write("wide.psd", build(old).bytes));
  ASSERT_EQ(got.status, kStatusSuccess);
  EXPECT_EQ(got.info.width, 30001);
  EXPECT_EQ(got.rows, std::vector<Bytes>(2, Bytes(30001, 7)));
}

// A 4-byte row count that lies ends the load with a status code, never a
// block of the size it states.
TEST_F(LargeDocumentTest, RowCountsThatLie) {
  TestDocument doc;
  doc.version = 2;
  doc.mode = 1;
  doc.channels = 1;
  doc.width = 40;
  doc.height = 3;
  doc.compression = 1;
  doc.planes = {pattern(120, 4)};
  const Built intact = build(doc);
  const size_t table = intact.compressionAt + 2;
  const struct {
    const char* what;
    size_t row;
    uint32_t count;
  } cases[] = {{"0xFFFFFFFF", 0, 0xFFFFFFFF},      {"2^31", 1, 0x80000000},
               {"beyond twice the row", 2, 81},    {"larger than the data", 2, 60},
               {"zero", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes damaged = intact.bytes;
    patchU32(damaged, table + 4 * c.row, c.count);
    LoadOutcome got = loadComposite(write("lying.psb", damaged));
    EXPECT_EQ(got.status, kStatusReadFailed);
    EXPECT_LE(got.rows.size(), c.row);
    EXPECT_LT(got.peakBytes, 128 * 1024);
    expectKernelAccountEmpty();
  }
  // The same in a layer's channel.
  TestDocument withLayer = layered(3, 8, 3, 1, 2);
  Built built = build(withLayer);
  const size_t channel = built.channelDataAt[1][1];
  for (uint32_t count : {0xFFFFFFFFu, 0x80000000u, 19u}) {
    SCOPED_TRACE(count);
    Bytes damaged = built.bytes;
    patchU32(damaged, channel + 2, count);
    LayerLoadOutcome got = loadLayer(write("lying-layer.psb", damaged), 1);
    EXPECT_LT(got.status, 0);
    EXPECT_LT(got.peakBytes, 1024 * 1024);
    expectKernelAccountEmpty();
  }
}

// What fltSave writes at version 2 the filter reads back: the composite
// and every layer with its name.
TEST_F(LargeDocumentTest, SavedVersion2ReadsBack) {
  SaveHost host(patternImage(24, 40000, 3));
  SaveRequest request = host.request(dir_ / "saved.psb");
  TestLayers layers;
  LayerPixels wide = patternLayer(32, 40000, 2, 7);
  LayerPixels small = patternLayer(24, 5, 3, 8);
  layers.add(wide, 0, 1, u"Wide");
  layers.add(small, 39990, 0, u"Small \u0421");
  layers.attach(&request);
  ASSERT_EQ(fltSave(&request), kStatusSuccess);
  const Bytes file = readFile(dir_ / "saved.psb");
  ASSERT_GE(file.size(), 6u);
  EXPECT_EQ(file[5], 2);

  LoadOutcome composite = loadComposite(dir_ / "saved.psb");
  ASSERT_EQ(composite.status, kStatusSuccess);
  ASSERT_EQ(composite.rows.size(), 3u);
  // The planes as written (the save tests compare them with the host's
  // rows), put into a version 1 document of the same width, read alike.
  SavedDocument saved = readSaved(file);
  ASSERT_TRUE(saved.ok) << saved.error;
  TestDocument same;
  same.width = 40000;
  same.height = 3;
  same.compression = 1;
  same.planes = saved.planes;
  EXPECT_EQ(composite.rows, loadComposite(write("same.psd", build(same).bytes)).rows);
  for (int32_t index = 0; index < 2; ++index) {
    SCOPED_TRACE(index);
    LayerLoadOptions options;
    options.width = index == 0 ? 40000 : 5;
    LayerLoadOutcome got = loadLayer(dir_ / "saved.psb", index, options);
    ASSERT_EQ(got.status, kStatusSuccess);
    EXPECT_EQ(got.name(), index == 0 ? u"Wide" : u"Small \u0421");
    EXPECT_EQ(got.layer.left, index == 0 ? 0 : 39990);
    EXPECT_EQ(got.rows.size(), index == 0 ? 2u : 3u);
  }
}

}  // namespace
}  // namespace psdtest
