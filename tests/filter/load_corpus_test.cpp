// The composite image of every corpus document against psd-tools' decode of
// the stored composite: exact for bitmap, grey, duotone, indexed and RGB;
// CMYK and Lab within a stated tolerance of an independent conversion of the
// same channels; the colour of transparent RGB documents within a level of
// psd-tools' un-matted composite.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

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
// psd-tools takes a transparent document's colour off white in 32-bit
// floating point; the filter rounds the same quotient in whole numbers. At
// 16 bits a sample the floats' precision gives up to 2 levels of 65535 where
// the alpha is small (2 at alpha 270 in the corpus).
constexpr int kUnmattedTolerance = 1;
constexpr int kUnmattedTolerance16 = 2;

class LoadCorpusTest : public FilterTest {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    REQUIRE_AVAILABLE(corpusAvailable() && oracleAvailable(), "corpus or psd-tools");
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

// RGBA rows of 8-bit samples, or of 16-bit ones least significant byte
// first: the alpha exact, the colour within `tolerance`.
void expectRgbaRows(const std::vector<Bytes>& got, const std::vector<Bytes>& expected, int depth,
                    int tolerance) {
  ASSERT_EQ(got.size(), expected.size());
  size_t sampleBytes = depth == 16 ? 2 : 1;
  int worst = 0;
  for (size_t y = 0; y < got.size(); ++y) {
    ASSERT_EQ(got[y].size(), expected[y].size()) << "row " << y;
    for (size_t i = 0; i < got[y].size(); i += sampleBytes) {
      int a = got[y][i], b = expected[y][i];
      if (sampleBytes == 2) a |= got[y][i + 1] << 8, b |= expected[y][i + 1] << 8;
      if (i / sampleBytes % 4 == 3) {
        ASSERT_EQ(a, b) << "alpha, row " << y << " byte " << i;
      } else {
        worst = std::max(worst, std::abs(a - b));
      }
    }
  }
  EXPECT_LE(worst, tolerance);
}

TEST_F(LoadCorpusTest, StoredCompositeAgreesWithPsdTools) {
  std::vector<std::filesystem::path> files = realDocuments();
  auto oracle = oracleComposites(files, dir_);
  int exact = 0, converted = 0, unmatted = 0, rendered = 0;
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
    if (expected.at("mergedImage") == 0 && got.info.layerCount > 0) {
      // The stored image is a placeholder and the load renders the layers
      // instead (the renderer's corpus test).
      ++rendered;
      continue;
    }
    EXPECT_EQ(got.info.width, expected.at("width"));
    EXPECT_EQ(got.info.height, expected.at("height"));
    std::vector<Bytes> rows = expectedRows(expected);
    int64_t mode = expected.at("mode");
    if (isConverted(expected)) {
      bool alpha = got.info.bitsPerPixel == 32;
      expectRows(got.rows, rows, mode == 4 ? kCmykFormulaTolerance : kLabTolerance, alpha);
      ++converted;
    } else if (expected.values.count("unmatted") != 0) {
      // A transparent document's colour taken off its white ground, against
      // psd-tools' own un-matted composite.
      int depth = int(expected.at("depth"));
      expectRgbaRows(got.rows, rows, depth, depth == 16 ? kUnmattedTolerance16 : kUnmattedTolerance);
      ++unmatted;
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
  RecordProperty("exact", exact);
  RecordProperty("converted", converted);
  RecordProperty("unmatted", unmatted);
  RecordProperty("rendered", rendered);
  EXPECT_GE(exact + rendered, 130);
  EXPECT_GE(rendered, 25);
  EXPECT_GE(converted, 10);
}

// Version-1 documents of every corpus set (psd-tools, ag-psd,
// kimageformats) whose composite may carry a transparency: RGB and Lab with
// a fourth channel.
std::vector<std::filesystem::path> fourChannelDocuments() {
  std::filesystem::path root = corpusDir();
  if (root.filename() == "psd-tools") root = root.parent_path();
  std::vector<std::filesystem::path> files;
  for (const char* set : {"psd-tools", "ag-psd", "kimageformats"}) {
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(root / set, error), end; !error && it != end;
         it.increment(error)) {
      if (!it->is_regular_file() || it->path().extension() != ".psd") continue;
      uint8_t header[26] = {};
      std::ifstream(it->path(), std::ios::binary).read(reinterpret_cast<char*>(header), sizeof header);
      int version = header[4] << 8 | header[5], channels = header[12] << 8 | header[13];
      int mode = header[24] << 8 | header[25];
      if (std::memcmp(header, "8BPS", 4) == 0 && version == 1 && (mode == 3 || mode == 9) && channels >= 4) {
        files.push_back(it->path());
      }
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Transparent documents store their merged colour on white; the load takes
// it off, within a level of psd-tools' un-matted composite (RGB) or of an
// independent un-matting and conversion (Lab), the alpha exact. The others
// (a positive layer count: the fourth channel is an extra channel) keep
// their rows exactly.
TEST_F(LoadCorpusTest, TransparentCompositesOfEveryCorpusSet) {
  std::vector<std::filesystem::path> files = fourChannelDocuments();
  auto oracle = oracleComposites(files, dir_);
  int unmatted = 0, asStored = 0, sixteen = 0, lab = 0;
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    const OracleComposite& expected = oracle[file.string()];
    LoadOutcome got = loadComposite(file);
    ASSERT_EQ(got.status, kStatusSuccess);
    if (!expected.ok) continue;  // psd-tools cannot read it (one written by ag-psd itself)
    std::vector<Bytes> rows = expectedRows(expected);
    int64_t depth = expected.at("depth");
    bool transparent = expected.values.count("unmatted") != 0;
    if (expected.at("mode") == 9) {
      expectRows(got.rows, rows, kLabTolerance, true);
      lab += transparent;
    } else if (transparent) {
      expectRgbaRows(got.rows, rows, int(depth), depth == 16 ? kUnmattedTolerance16 : kUnmattedTolerance);
      sixteen += depth == 16;
    } else {
      EXPECT_EQ(got.rows, rows);
    }
    (transparent ? unmatted : asStored) += 1;
  }
  EXPECT_GE(unmatted, 60);
  EXPECT_GE(asStored, 5);
  EXPECT_GE(sixteen, 1);
  EXPECT_GE(lab, 2);
}

// With a CMYK profile selected, CMYK documents convert through it, as
// LittleCMS does for Pillow from the same profile.
TEST_F(LoadCorpusTest, CmykThroughAProfileAgreesWithPillow) {
  if (!PSD_COLOUR_PROFILES) GTEST_SKIP() << "this build's colour library takes no CMYK profiles";
  REQUIRE_AVAILABLE(std::filesystem::exists(kGhostscriptCmyk), kGhostscriptCmyk << " (libgs-common)");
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
