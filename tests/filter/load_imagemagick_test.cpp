// Documents written by ImageMagick decode to the pixels of ImageMagick's own
// decode of their composite, raw and RLE alike, at widths around the PackBits
// record limits.
//
// ImageMagick writes its documents with alpha with a negative layer count,
// which says that the merged colour is stored on white: the filter takes it
// off that ground, and so does ImageMagick's own reader of RGB (its
// psd:alpha-unblend, on by default), within a level. Its CMYK is read as stored (it does not
// unblend CMYK, nor does the filter) and comes out as ink (255 full ink); the
// expected row is the built-in CMYK formula applied to the same samples as
// the file stores them, 16-bit ones reduced to 8 bits first.
#include <cstdlib>
#include <sstream>

#include "filter_harness.h"
#include "load_harness.h"
#include "oracle.h"

namespace psdtest {
namespace {

struct Variant {
  const char* name;
  const char* arguments;  // colour space and alpha, for convert
  int depth;
  const char* format;  // ImageMagick's raw output format
  int bitsPerPixel;    // what the filter delivers
};

// ImageMagick stores its images' colour as it is, but a negative layer count
// says it is on white; the images with alpha are put onto white first, as
// the format's editor stores them, so that taking them off again gives
// colours in range (ImageMagick's reader wraps those out of range around).
constexpr const char* kMattedAlpha =
    "-alpha set -channel A -fx '(i+j)/(w+h)' -channel RGB -fx 'u*u.a+1-u.a' +channel";

const Variant kVariants[] = {
    {"grey8", "-colorspace Gray", 8, "gray", 8},
    {"grey16", "-colorspace Gray", 16, "gray", 16},
    {"rgb8", "", 8, "rgb", 24},
    {"rgb16", "", 16, "rgb", 48},
    {"rgba8", kMattedAlpha, 8, "rgba", 32},
    {"rgba16", kMattedAlpha, 16, "rgba", 64},
    {"cmyk8", "-colorspace CMYK", 8, "cmyk", 24},
    {"cmyk16", "-colorspace CMYK", 16, "cmyk", 24},
    {"cmyka8", "-colorspace CMYK -alpha set -channel A -fx '(i+j)/(w+h)' +channel", 8, "cmyka", 32},
};
const uint32_t kWidths[] = {1, 7, 33, 130};
constexpr uint32_t kHeight = 5;

class LoadImageMagickTest : public FilterTest {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    int status = 0;
    runCommand("convert -version >/dev/null 2>&1", &status);
    REQUIRE_AVAILABLE(status == 0, "ImageMagick's convert");
  }

  std::string path(const Variant& v, uint32_t width, const char* compression) {
    return (dir_ / (std::string(v.name) + "-" + std::to_string(width) + "-" + compression + ".psd")).string();
  }

  // Every document in one run of the shell.
  void writeDocuments() {
    std::ostringstream script;
    script << "set -e\n";
    for (uint32_t width : kWidths) {
      std::string source = (dir_ / ("source-" + std::to_string(width) + ".png")).string();
      script << "convert -size " << width << "x" << kHeight << " -seed " << width << " plasma:fractal "
             << shellQuote(nativePath(source)) << "\n";
      for (const Variant& v : kVariants) {
        for (const char* compression : {"RLE", "None"}) {
          script << "convert " << shellQuote(nativePath(source)) << " " << v.arguments << " -depth " << v.depth
                 << " -compress " << compression << " " << shellQuote(nativePath(path(v, width, compression)))
                 << "\n";
        }
      }
    }
    int status = 0;
    std::string output = runCommand("bash -c " + shellQuote(script.str()) + " 2>&1", &status);
    ASSERT_EQ(status, 0) << output;
  }
};

// ImageMagick's samples of the composite, `depth` bits each; 16-bit ones in
// the byte order the filter delivers for the format.
Bytes imageMagickDecode(const std::string& file, const Variant& v) {
  std::string endian = v.depth == 16 && std::string(v.format).rfind("rgb", 0) == 0 ? "LSB" : "MSB";
  int status = 0;
  std::string out = runCommand("convert " + shellQuote(nativePath(file) + "[0]") +
                                   " -depth " + std::to_string(v.depth) + " -endian " + endian + " " +
                                   v.format + ":- 2>/dev/null",
                               &status);
  EXPECT_EQ(status, 0) << file;
  return Bytes(out.begin(), out.end());
}

// Rows the filter is to deliver, from ImageMagick's samples.
std::vector<Bytes> expectedRows(const Bytes& samples, const Variant& v, uint32_t width) {
  std::vector<Bytes> rows(kHeight);
  std::string format = v.format;
  if (format.rfind("cmyk", 0) != 0) {
    size_t rowBytes = pixelBytes(v.bitsPerPixel, int32_t(width));
    for (uint32_t y = 0; y < kHeight && (y + 1) * rowBytes <= samples.size(); ++y) {
      rows[y].assign(samples.begin() + long(y * rowBytes), samples.begin() + long((y + 1) * rowBytes));
    }
    return rows;
  }
  size_t channels = format.size();
  size_t sampleBytes = size_t(v.depth / 8);
  auto stored = [&](size_t pixel, size_t channel) {
    size_t at = (pixel * channels + channel) * sampleBytes;
    if (v.depth == 16) return uint8_t((65535u - (samples[at] << 8 | samples[at + 1])) / 257u);
    return uint8_t(255 - samples[at]);
  };
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      size_t pixel = size_t(y) * width + x;
      if ((pixel + 1) * channels * sampleBytes > samples.size()) return rows;
      uint8_t black = stored(pixel, 3);
      for (size_t k = 0; k < 3; ++k) rows[y].push_back(uint8_t((stored(pixel, k) * black + 127) / 255));
      // The alpha sample is not ink: ImageMagick gives it as stored.
      if (channels == 5) rows[y].push_back(uint8_t(255 - stored(pixel, 4)));
    }
  }
  return rows;
}

// The largest difference of a colour sample between two rows of RGBA
// pixels (8-bit samples, or 16-bit least significant byte first); -1 when
// the sizes or an alpha sample differ.
int worstColourDifference(const std::vector<Bytes>& got, const std::vector<Bytes>& expected, int depth) {
  if (got.size() != expected.size()) return -1;
  size_t sampleBytes = size_t(depth / 8);
  int worst = 0;
  for (size_t y = 0; y < got.size(); ++y) {
    if (got[y].size() != expected[y].size()) return -1;
    for (size_t i = 0; i < got[y].size(); i += sampleBytes) {
      int a = got[y][i], b = expected[y][i];
      if (sampleBytes == 2) a |= got[y][i + 1] << 8, b |= expected[y][i + 1] << 8;
      if (i / sampleBytes % 4 == 3) {
        if (a != b) return -1;
      } else {
        worst = std::max(worst, std::abs(a - b));
      }
    }
  }
  return worst;
}

TEST_F(LoadImageMagickTest, CompositeMatchesImageMagicksDecode) {
  writeDocuments();
  if (HasFatalFailure()) return;
  int checked = 0;
  for (const Variant& v : kVariants) {
    for (uint32_t width : kWidths) {
      SCOPED_TRACE(std::string(v.name) + ", width " + std::to_string(width));
      std::vector<Bytes> rle, raw;
      for (const char* compression : {"RLE", "None"}) {
        SCOPED_TRACE(compression);
        std::string file = path(v, width, compression);
        LoadOutcome got = loadComposite(file);
        ASSERT_EQ(got.status, kStatusSuccess);
        ASSERT_EQ(got.info.bitsPerPixel, v.bitsPerPixel);
        std::vector<Bytes> expected = expectedRows(imageMagickDecode(file, v), v, width);
        if (std::string(v.format) == "rgba") {
          // Both take the colour off white, ImageMagick at 16 bits a sample.
          int worst = worstColourDifference(got.rows, expected, v.depth);
          EXPECT_GE(worst, 0) << "the sizes or an alpha sample differ";
          EXPECT_LE(worst, 1) << "worst colour difference";
        } else {
          EXPECT_EQ(got.rows, expected);
        }
        (std::string(compression) == "RLE" ? rle : raw) = got.rows;
        ++checked;
      }
      EXPECT_EQ(rle, raw) << "an RLE document and its raw twin";
    }
  }
  EXPECT_EQ(checked, int(std::size(kVariants) * std::size(kWidths) * 2));
}

}  // namespace
}  // namespace psdtest
