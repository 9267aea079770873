// Every layer of the corpus that a host can select, loaded the way a host
// loads it and compared with psd-tools: pixels, alpha, user mask, bounds,
// opacity, clipping, blend key and name. Layers of the layer info and of
// Lr16/Lr32 blocks alike, of every depth and of every mode but multichannel.
#include <cstdlib>

#include "filter_harness.h"
#include "layer_harness.h"
#include "oracle.h"

namespace psdtest {
namespace {

class LayerLoadCorpusTest : public FilterTest {};

// CMYK goes through the host's formula here and through Pillow's conversion
// in the oracle; they differ by rounding only. Lab goes through LittleCMS on
// both sides, from profiles that encode 8-bit Lab alike.
constexpr int kCmykTolerance = 1;
constexpr int kLabTolerance = 1;

// Whether the filter decodes ZIP channel data. Until it does, the layers
// that use it are listed and their test is skipped with that list.
constexpr bool kZipChannelsDecoded = true;

bool usesZip(const OracleLayerRecord& r) {
  for (int32_t code : r.codes) {
    if (code == 2 || code == 3) return true;
  }
  return false;
}

struct Tally {
  int compared = 0, masks = 0, cmyk = 0, lab = 0, grey = 0, deep = 0, undecoded = 0;
  int worst = 0;
  std::vector<std::string> zipPending;
};

// Loads and compares every layer the host counts; `zipLayers` selects the
// layers that use ZIP channel data, or all the others.
void compareCorpusLayers(bool zipLayers, Tally* tally) {
  for (const auto& file : realDocuments()) {
    SCOPED_TRACE(file.string());
    OracleLayers expected = oracleLayers(file);
    // Only what psd-tools can decode is compared; multichannel layers are
    // not composed.
    if (!expected.ok) {
      ++tally->undecoded;
      continue;
    }
    if (expected.layers.empty() || expected.mode == 7) continue;

    int32_t hostIndex = 0;
    for (const OracleLayerRecord& r : expected.layers) {
      if (r.right == 0 || r.bottom == 0) continue;  // not one the host counts
      int32_t thisIndex = hostIndex++;
      if (usesZip(r) != zipLayers) continue;
      SCOPED_TRACE("layer " + std::to_string(r.index));
      InfoOutcome info;
      LayerLoadOutcome got;
      if (expected.depth == 8) {
        got = loadHostLayer(file, thisIndex, {.withMask = true}, &info);
      } else {
        // Layers of deeper documents are reported at 16 bits per channel
        // and composed at 8; a host of 32 bits per pixel gets them as they are.
        info = queryInfo(file, thisIndex);
        EXPECT_EQ(info.info.bitsPerPixel % 16, 0);
        got = loadLayer(file, info.load.layerIndex, {.withMask = true, .width = r.right - r.left});
      }
      expectKernelAccountEmpty();
      ASSERT_EQ(info.status, kStatusSuccess);
      ASSERT_EQ(info.load.layerIndex, r.index);
      if (zipLayers && !kZipChannelsDecoded) {
        EXPECT_EQ(got.status, kStatusBadCompression);
        tally->zipPending.push_back(std::filesystem::relative(file, corpusDir()).string() + " #" +
                                    std::to_string(r.index));
        continue;
      }
      ASSERT_EQ(got.status, kStatusSuccess);
      int32_t width = r.right - r.left, height = r.bottom - r.top;
      if (width == 0 || height == 0) {
        // Counted by the host, but without pixels: nothing is delivered and
        // the LayerInfo is left as it was.
        EXPECT_TRUE(got.rows.empty());
        EXPECT_EQ(got.layer.size, kLayerInfoSize);
        continue;
      }
      EXPECT_EQ(got.layer.size, kLayerInfoSize);
      EXPECT_EQ(got.layer.left, r.left);
      EXPECT_EQ(got.layer.top, r.top);
      EXPECT_EQ(got.layer.opacity, r.opacity);
      EXPECT_EQ(got.layer.clipping, r.clipping);
      EXPECT_EQ(std::string(got.layer.blendKey, 4), r.blendKey);
      EXPECT_EQ(got.name(), r.name);

      ASSERT_EQ(got.rows.size(), size_t(height));
      std::vector<uint8_t> pixels = got.rgba(width);
      ASSERT_EQ(pixels.size(), r.rgba.size());
      int tolerance = expected.mode == 4 ? kCmykTolerance : expected.mode == 9 ? kLabTolerance : 0;
      // CMYK and Lab layers are reported without their transparency (as
      // their colour channels only), so a host gets no alpha for them.
      bool alpha = got.bitsPerPixel == 32 || got.bitsPerPixel == 8;
      for (size_t i = 0; i < pixels.size(); ++i) {
        if (i % 4 == 3 && !alpha) continue;
        int difference = std::abs(int(pixels[i]) - int(r.rgba[i]));
        // Alpha is never converted.
        int allowed = i % 4 == 3 ? 0 : tolerance;
        tally->worst = std::max(tally->worst, difference);
        ASSERT_LE(difference, allowed) << "byte " << i;
      }
      tally->cmyk += expected.mode == 4;
      tally->lab += expected.mode == 9;
      tally->grey += expected.mode == 1 || expected.mode == 8;
      tally->deep += expected.depth != 8;
      EXPECT_EQ(got.maskHasStorage, r.hasMask);
      if (r.hasMask) {
        EXPECT_EQ(got.maskWidth, width);
        EXPECT_EQ(got.maskHeight, height);
        EXPECT_TRUE(got.maskPixels == r.mask) << "user mask differs";
        ++tally->masks;
      }
      ++tally->compared;
    }
  }
}

TEST_F(LayerLoadCorpusTest, AgreesWithPsdTools) {
  REQUIRE_AVAILABLE(corpusAvailable() && oracleAvailable(), "corpus or psd-tools");
  Tally tally;
  compareCorpusLayers(false, &tally);
  RecordProperty("layers", tally.compared);
  RecordProperty("worstDifference", tally.worst);
  RecordProperty("masks", tally.masks);
  RecordProperty("notDecodedByPsdTools", tally.undecoded);
  EXPECT_LE(tally.undecoded, 2);
  EXPECT_GE(tally.compared, 300);
  EXPECT_GE(tally.masks, 8);
  EXPECT_GE(tally.cmyk, 1);
  EXPECT_GE(tally.lab, 1);
  EXPECT_GE(tally.grey, 4);
}

// Layers whose channels are ZIP compressed (all layers of the 16- and 32-bit
// documents that the format's own editor writes, and some of other writers).
TEST_F(LayerLoadCorpusTest, ZipLayersAgreeWithPsdTools) {
  REQUIRE_AVAILABLE(corpusAvailable() && oracleAvailable(), "corpus or psd-tools");
  Tally tally;
  compareCorpusLayers(true, &tally);
  if (!kZipChannelsDecoded) {
    std::string list;
    for (const std::string& layer : tally.zipPending) list += "\n  " + layer;
    GTEST_SKIP() << tally.zipPending.size()
                 << " ZIP layers refused with -15 until ZIP channel data is decoded:" << list;
  }
  RecordProperty("layers", tally.compared);
  EXPECT_GE(tally.compared, 20);
  EXPECT_GE(tally.deep, 10);
}

}  // namespace
}  // namespace psdtest
