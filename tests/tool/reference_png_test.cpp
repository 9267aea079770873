// The composites of kimageformats' test documents against the PNG that
// kimageformats keeps beside each as its reference decode: grey, indexed and
// RGB at 8, 16 and 32 bits (32-bit samples as 16-bit ones).
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "filter_harness.h"
#include "load_harness.h"
#include "png_io.h"

namespace psdtest {
namespace {

class ReferencePngTest : public FilterTest {};

// kimageformats' float to 16-bit conversion rounds a few samples the other way.
constexpr int kFloatTolerance = 1;

struct Header {
  int channels = 0, depth = 0, mode = 0;
};
Header headerOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  uint8_t b[26] = {};
  in.read(reinterpret_cast<char*>(b), sizeof b);
  return {b[12] << 8 | b[13], b[22] << 8 | b[23], b[24] << 8 | b[25]};
}

// Colour sample k of pixel x of a delivered row: grey and RGB samples as
// the host receives them (16-bit ones as values), indexed through the palette.
int deliveredSample(const Bytes& row, const LoadOutcome& got, const Header& h, int x, int k) {
  if (h.mode == 2) {
    // Palette entries are blue, green, red, 0.
    return got.palette[size_t(4 * row[size_t(x)] + (2 - k))];
  }
  size_t bytesPerPixel = size_t(got.info.bitsPerPixel / 8);
  if (h.depth == 8) return row[size_t(x) * bytesPerPixel + size_t(k)];
  // One grey plane most significant byte first; interleaved samples least
  // significant byte first.
  if (h.mode == 1) return row[size_t(2 * x)] << 8 | row[size_t(2 * x + 1)];
  size_t at = size_t(x) * bytesPerPixel + size_t(2 * k);
  return row[at] | row[at + 1] << 8;
}

int pngSample(const PngImage& png, int x, int y, int k) {
  const uint8_t* row = png.pixels.data() + size_t(y) * png.rowBytes;
  if (png.format.colourType == kPngPalette) return png.format.palette[size_t(3 * row[x] + k)];
  int channels = png.format.colourType == kPngGrey ? 1 : png.format.colourType == kPngRgb ? 3
               : png.format.colourType == kPngGreyAlpha ? 2 : 4;
  if (png.format.bitDepth == 16) {
    // The reader gives 16-bit samples in the machine's byte order.
    uint16_t v;
    std::memcpy(&v, row + size_t(2 * (x * channels + k)), 2);
    return v;
  }
  return row[x * channels + k];
}

TEST_F(ReferencePngTest, CompositesAgreeWithKimageformats) {
  if (!PSD_TOOL_PNG) GTEST_SKIP() << "this build reads no PNG";
  std::filesystem::path dir = corpusDir().parent_path() / "kimageformats";
  REQUIRE_AVAILABLE(std::filesystem::is_directory(dir), "kimageformats corpus");
  int compared = 0;
  for (const auto& file : realDocuments()) {
    std::filesystem::path reference = file;
    reference.replace_extension(".png");
    if (file.string().rfind(dir.string(), 0) != 0 || !std::filesystem::exists(reference)) continue;
    SCOPED_TRACE(file.string());
    LoadOutcome got = loadComposite(file);
    expectKernelAccountEmpty();
    if (got.infoStatus != kStatusSuccess || got.status != kStatusSuccess) continue;
    Header h = headerOf(file);
    if (h.mode != 1 && h.mode != 2 && h.mode != 3) continue;
    int colours = h.mode == 1 ? 1 : 3;
    PngImage png;
    std::string error;
    ASSERT_TRUE(readPng(reference.string(), PngPixels::kStored, &png, &error)) << error;
    // Where the document has transparency, the reference's colour is matted
    // by it; only documents of colour channels alone are compared.
    bool pngAlpha = png.format.colourType == kPngRgba || png.format.colourType == kPngGreyAlpha;
    if (pngAlpha && h.channels > (h.mode == 3 ? 3 : 1)) continue;
    bool deep = h.depth != 8;
    bool floats = h.depth == 32;
    ASSERT_EQ(png.format.width, uint32_t(got.info.width));
    ASSERT_EQ(png.format.height, uint32_t(got.info.height));
    int worst = 0;
    for (int y = 0; y < got.info.height; ++y) {
      for (int x = 0; x < got.info.width; ++x) {
        for (int k = 0; k < colours; ++k) {
          int ours = deliveredSample(got.rows[size_t(y)], got, h, x, k);
          int theirs = pngSample(png, x, y, png.format.colourType == kPngGrey || png.format.colourType == kPngGreyAlpha ? 0 : k);
          if (deep && png.format.bitDepth == 8) ours = (ours + 128) / 257;
          if (!deep && png.format.bitDepth == 16) theirs = (theirs + 128) / 257;
          worst = std::max(worst, std::abs(ours - theirs));
        }
      }
    }
    EXPECT_LE(worst, floats ? kFloatTolerance : 0);
    ++compared;
  }
  RecordProperty("documents", compared);
  EXPECT_GE(compared, 9);
}

}  // namespace
}  // namespace psdtest
