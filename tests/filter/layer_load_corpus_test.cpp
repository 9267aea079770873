// Every layer of the corpus that a host can select, loaded the way a host
// loads it and compared with psd-tools: pixels, alpha, user mask, bounds,
// opacity, clipping, blend key and name.
#include <cstdlib>

#include "filter_harness.h"
#include "layer_harness.h"
#include "oracle.h"

namespace psdtest {
namespace {

class LayerLoadCorpusTest : public FilterTest {};

// CMYK goes through the host's formula here and through Pillow's conversion
// in the oracle; they differ by rounding only.
constexpr int kCmykTolerance = 1;

TEST_F(LayerLoadCorpusTest, AgreesWithPsdTools) {
  if (!corpusAvailable() || !oracleAvailable()) {
    if (isCi()) FAIL() << "corpus or psd-tools missing under CI";
    GTEST_SKIP() << "corpus or psd-tools not available";
  }
  int compared = 0, masks = 0, cmyk = 0, grey = 0, refused = 0;
  int worstCmyk = 0;
  for (const auto& file : corpusFiles()) {
    SCOPED_TRACE(file.string());
    OracleLayers expected = oracleLayers(file);
    ASSERT_TRUE(expected.ok) << expected.error;
    if (expected.layers.empty() || expected.depth == 32) continue;
    bool decoded = expected.depth == 8 && (expected.mode == 1 || expected.mode == 3 || expected.mode == 4);

    int32_t hostIndex = 0;
    for (const OracleLayerRecord& r : expected.layers) {
      if (r.right == 0 || r.bottom == 0) continue;  // not one the host counts
      SCOPED_TRACE("layer " + std::to_string(r.index));
      InfoOutcome info;
      LayerLoadOutcome got = loadHostLayer(file, hostIndex++, {.withMask = true}, &info);
      expectKernelAccountEmpty();
      ASSERT_EQ(info.load.layerIndex, r.index);
      if (!decoded) {
        // Lab and duotone layers are not composed.
        EXPECT_EQ(got.status, kStatusBadStructure);
        ++refused;
        continue;
      }
      ASSERT_EQ(got.status, kStatusSuccess);
      EXPECT_EQ(got.layer.size, kLayerInfoSize);
      EXPECT_EQ(got.layer.left, r.left);
      EXPECT_EQ(got.layer.top, r.top);
      EXPECT_EQ(got.layer.opacity, r.opacity);
      EXPECT_EQ(got.layer.clipping, r.clipping);
      EXPECT_EQ(std::string(got.layer.blendKey, 4), r.blendKey);
      EXPECT_EQ(got.name(), r.name);

      int32_t width = r.right - r.left, height = r.bottom - r.top;
      ASSERT_EQ(got.rows.size(), size_t(height));
      std::vector<uint8_t> pixels = got.rgba(width);
      ASSERT_EQ(pixels.size(), r.rgba.size());
      if (expected.mode == 4) {
        for (size_t i = 0; i < pixels.size(); ++i) {
          int difference = std::abs(int(pixels[i]) - int(r.rgba[i]));
          worstCmyk = std::max(worstCmyk, difference);
          ASSERT_LE(difference, kCmykTolerance) << "byte " << i;
        }
        ++cmyk;
      } else {
        EXPECT_TRUE(pixels == r.rgba) << "pixels differ";
        grey += expected.mode == 1;
      }
      EXPECT_EQ(got.maskHasStorage, r.hasMask);
      if (r.hasMask) {
        EXPECT_EQ(got.maskWidth, width);
        EXPECT_EQ(got.maskHeight, height);
        EXPECT_TRUE(got.maskPixels == r.mask) << "user mask differs";
        ++masks;
      }
      ++compared;
    }
  }
  RecordProperty("layers", compared);
  RecordProperty("worstCmykDifference", worstCmyk);
  RecordProperty("masks", masks);
  RecordProperty("refused", refused);
  EXPECT_GE(compared, 40);
  EXPECT_GE(masks, 8);
  EXPECT_GE(cmyk, 1);
  EXPECT_GE(grey, 4);
  EXPECT_GE(refused, 2);
}

}  // namespace
}  // namespace psdtest
