// The composite image of every corpus document against psd-tools' decode of
// the stored composite: exact for bitmap, grey, duotone, indexed and RGB;
// CMYK and Lab within a stated tolerance of an independent conversion of the
// same channels.
#include <cstdlib>

#include "composite_oracle.h"
#include "clr_host.h"
#include "filter_harness.h"
#include "load_harness.h"
#include "oracle.h"

namespace psdtest {
namespace {

constexpr const char* kGhostscriptCmyk = "/usr/share/color/icc/ghostscript/default_cmyk.icc";

// Largest difference of a converted sample from the oracle's, in levels of
// 255. Pillow's CMYK formula rounds as ours does. For Lab and profiles both
// sides run LittleCMS on the same 8-bit pixels without its precalculated
// table (ours from a v4 Lab profile, Pillow's from v2, which encode 8-bit
// Lab alike); they agree exactly today, one level leaves room for another
// LittleCMS release.
constexpr int kCmykFormulaTolerance = 0;
constexpr int kLabTolerance = 1;
constexpr int kCmykProfileTolerance = 1;

class LoadCorpusTest : public FilterTest {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    if (!corpusAvailable() || !oracleAvailable()) {
      if (isCi()) FAIL() << "corpus or psd-tools missing under CI";
      GTEST_SKIP() << "corpus or psd-tools not available";
    }
  }
  void TearDown() override {
    clrHostSetCmykProfile(nullptr);
    FilterTest::TearDown();
  }
};

bool isConverted(const OracleComposite& c) { return c.at("mode") == 4 || c.at("mode") == 9; }

// Rows equal, or within `tolerance` for the converted colour bytes (the
// alpha byte of a four-byte pixel stays exact).
void expectRows(const std::vector<Bytes>& got, const std::vector<Bytes>& expected, int tolerance,
                bool alpha) {
  ASSERT_EQ(got.size(), expected.size());
  int worst = 0;
  for (size_t y = 0; y < got.size(); ++y) {
    ASSERT_EQ(got[y].size(), expected[y].size()) << "row " << y;
    size_t pixel = alpha ? 4 : 3;
    for (size_t i = 0; i < got[y].size(); ++i) {
      int difference = std::abs(int(got[y][i]) - int(expected[y][i]));
      if (alpha && i % pixel == 3) {
        ASSERT_EQ(difference, 0) << "alpha, row " << y << " byte " << i;
      } else {
        worst = std::max(worst, difference);
      }
    }
  }
  EXPECT_LE(worst, tolerance);
}

TEST_F(LoadCorpusTest, StoredCompositeAgreesWithPsdTools) {
  std::vector<std::filesystem::path> files = corpusFiles();
  auto oracle = oracleComposites(files, dir_);
  int exact = 0, converted = 0;
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    const OracleComposite& expected = oracle[file.string()];
    LoadOutcome got = loadComposite(file);
    expectKernelAccountEmpty();
    if (got.infoStatus != kStatusSuccess) {
      // Documents the info query refuses (multichannel, 32-bit samples) are
      // refused by the load too.
      EXPECT_LT(got.status, 0);
      continue;
    }
    if (!expected.ok) {
      // psd-tools cannot read this one's layer section; the filter skips it.
      EXPECT_EQ(got.status, kStatusSuccess) << expected.error;
      continue;
    }
    ASSERT_EQ(got.status, kStatusSuccess);
    EXPECT_EQ(got.info.width, expected.at("width"));
    EXPECT_EQ(got.info.height, expected.at("height"));
    std::vector<Bytes> rows = expectedRows(expected);
    int64_t mode = expected.at("mode");
    if (isConverted(expected)) {
      bool alpha = got.info.bitsPerPixel == 32;
      expectRows(got.rows, rows, mode == 4 ? kCmykFormulaTolerance : kLabTolerance, alpha);
      ++converted;
    } else {
      EXPECT_EQ(got.rows, rows);
      ++exact;
    }
    if (mode == 2) {
      // Palette entries are blue, green, red, 0 from the file's colour table.
      ASSERT_EQ(got.palette.size(), 1024u);
      ASSERT_EQ(expected.palette.size(), 768u);
      for (size_t i = 0; i < 256; ++i) {
        EXPECT_EQ(got.palette[4 * i], expected.palette[512 + i]);
        EXPECT_EQ(got.palette[4 * i + 1], expected.palette[256 + i]);
        EXPECT_EQ(got.palette[4 * i + 2], expected.palette[i]);
        EXPECT_EQ(got.palette[4 * i + 3], 0);
      }
    }
    EXPECT_TRUE(got.storageReleased);
  }
  EXPECT_GE(exact, 30);
  EXPECT_GE(converted, 5);
}

// With a CMYK profile selected, CMYK documents convert through it, as
// LittleCMS does for Pillow from the same profile.
TEST_F(LoadCorpusTest, CmykThroughAProfileAgreesWithPillow) {
  if (!PSD_COLOUR_PROFILES) GTEST_SKIP() << "this build's colour library takes no CMYK profiles";
  if (!std::filesystem::exists(kGhostscriptCmyk)) {
    if (isCi()) FAIL() << kGhostscriptCmyk << " missing under CI (libgs-common)";
    GTEST_SKIP() << kGhostscriptCmyk << " not installed";
  }
  std::vector<std::filesystem::path> files;
  for (const auto& file : corpusFiles()) {
    if (queryInfo(file).info.colorSpace == kColorSpaceCmyk) files.push_back(file);
  }
  ASSERT_GE(files.size(), 3u);
  auto oracle = oracleComposites(files, dir_, kGhostscriptCmyk);
  ASSERT_EQ(clrHostSetCmykProfile(kGhostscriptCmyk), kStatusSuccess);
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    const OracleComposite& expected = oracle[file.string()];
    ASSERT_TRUE(expected.ok) << expected.error;
    LoadOutcome got = loadComposite(file);
    ASSERT_EQ(got.status, kStatusSuccess);
    expectRows(got.rows, expectedRows(expected), kCmykProfileTolerance, got.info.bitsPerPixel == 32);
  }
}

}  // namespace
}  // namespace psdtest
