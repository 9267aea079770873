// psdfilter load: the PNG it writes, read back and compared with psd-tools'
// decode of the stored composite; the raw rows of "-"; exit codes.
#include <fstream>
#include <map>

#include "composite_oracle.h"
#include "oracle.h"
#include "png_io.h"
#include "tool_harness.h"

namespace psdtest {
namespace {

constexpr const char* kGhostscriptCmyk = "/usr/share/color/icc/ghostscript/default_cmyk.icc";

using LoadCliTest = ToolTest;

const char* const kDocuments[] = {
    "colormodes/4x4_1bit_bitmap.psd",     "colormodes/4x4_8bit_grayscale.psd",
    "colormodes/4x4_16bit_grayscale.psd", "colormodes/4x4_8bit_duotone.psd",
    "colormodes/4x4_8bit_index_color.psd", "colormodes/4x4_8bit_rgb.psd",
    "colormodes/4x4_16bit_rgb.psd",       "colormodes/4x4_8bit_rgba.psd",
    "transparentbg-gimp.psd",             "16bit5x5.psd",
    "colormodes/4x4_8bit_cmyk.psd",       "colormodes/4x4_16bit_lab.psd",
    "cmyk-spot.psd",                      "gray1.psd",
};

// The rows as a PNG stores them: 16-bit RGB samples most significant byte
// first, where the filter delivers the least significant first.
std::vector<Bytes> pngLayout(std::vector<Bytes> rows, int64_t depth, int64_t mode) {
  if (depth == 16 && mode == 3) {
    for (Bytes& row : rows) {
      for (size_t i = 0; i + 1 < row.size(); i += 2) std::swap(row[i], row[i + 1]);
    }
  }
  return rows;
}

std::vector<Bytes> pngRows(const PngImage& image) {
  std::vector<Bytes> rows;
  for (uint32_t y = 0; y < image.format.height; ++y) {
    auto begin = image.pixels.begin() + long(y * image.rowBytes);
    rows.emplace_back(begin, begin + long(image.rowBytes));
  }
  return rows;
}

int worstDifference(const std::vector<Bytes>& a, const std::vector<Bytes>& b) {
  int worst = a.size() == b.size() ? 0 : 256;
  for (size_t y = 0; y < a.size() && y < b.size(); ++y) {
    if (a[y].size() != b[y].size()) return 256;
    for (size_t i = 0; i < a[y].size(); ++i) worst = std::max(worst, std::abs(int(a[y][i]) - int(b[y][i])));
  }
  return worst;
}

TEST_F(LoadCliTest, PngAgreesWithPsdTools) {
  if (!PSD_TOOL_PNG) GTEST_SKIP() << "this build's psdfilter writes no PNG";
  std::vector<std::filesystem::path> files;
  for (const char* name : kDocuments) files.push_back(corpus(name));
  auto oracle = oracleComposites(files, dir_);
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    const OracleComposite& expected = oracle[file.string()];
    ASSERT_TRUE(expected.ok) << expected.error;
    std::string png = (dir_ / "out.png").string();
    // The oracle converts CMYK by Pillow's formula, the filter's without a
    // profile; the embedded profiles have their own tests.
    Run run = tool("load " + shellQuote(file.string()) + " " + shellQuote(png) + " --no-profile");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.empty());
    PngImage image;
    std::string error;
    ASSERT_TRUE(readPng(png, PngPixels::kStored, &image, &error)) << error;

    int64_t mode = expected.at("mode"), depth = expected.at("depth"), channels = expected.at("channels");
    EXPECT_EQ(image.format.width, uint32_t(expected.at("width")));
    EXPECT_EQ(image.format.height, uint32_t(expected.at("height")));
    uint8_t colourType = mode == 0 || mode == 2              ? kPngPalette
                         : mode == 1 || mode == 8            ? kPngGrey
                         : mode == 4 ? (channels >= 5 ? kPngRgba : kPngRgb)
                         : mode == 9 ? (channels >= 4 ? kPngRgba : kPngRgb)
                         : channels >= 4                     ? kPngRgba
                                                             : kPngRgb;
    EXPECT_EQ(image.format.colourType, colourType);
    EXPECT_EQ(image.format.bitDepth, mode == 4 || mode == 9 ? 8 : depth);
    if (mode == 0) {
      EXPECT_EQ(image.format.palette, (Bytes{255, 255, 255, 0, 0, 0})) << "0 white, 1 black";
    } else if (mode == 2) {
      ASSERT_EQ(image.format.palette.size(), 768u);
      for (size_t i = 0; i < 256; ++i) {
        for (size_t k = 0; k < 3; ++k) EXPECT_EQ(image.format.palette[3 * i + k], expected.palette[256 * k + i]);
      }
    }
    std::vector<Bytes> rows = pngLayout(expectedRows(expected), depth, mode);
    EXPECT_LE(worstDifference(pngRows(image), rows), mode == 9 ? 1 : 0);
  }
}

// The resolution of the file becomes the PNG's pHYs.
TEST_F(LoadCliTest, PngCarriesTheResolution) {
  if (!PSD_TOOL_PNG) GTEST_SKIP() << "this build's psdfilter writes no PNG";
  std::string file = corpus("colormodes/4x4_8bit_rgb.psd");
  InfoOutcome info = queryInfo(file);
  ASSERT_EQ(info.status, kStatusSuccess);
  ASSERT_GT(info.info.xResolution, 0);
  std::string png = (dir_ / "out.png").string();
  ASSERT_EQ(tool("load " + shellQuote(file) + " " + shellQuote(png)).status, 0);
  PngImage image;
  std::string error;
  ASSERT_TRUE(readPng(png, PngPixels::kStored, &image, &error)) << error;
  EXPECT_EQ(image.format.pixelsPerInch, uint32_t(info.info.xResolution));
}

// "-" writes the rows as delivered: (bits per pixel x width + 7) / 8 bytes
// each, 16-bit RGB least significant byte first.
TEST_F(LoadCliTest, DashWritesTheDeliveredRows) {
  std::vector<std::filesystem::path> files;
  for (const char* name : {"colormodes/4x4_1bit_bitmap.psd", "colormodes/4x4_16bit_grayscale.psd",
                           "colormodes/4x4_16bit_rgb.psd", "transparentbg-gimp.psd", "colormodes/4x4_8bit_cmyk.psd"}) {
    files.push_back(corpus(name));
  }
  auto oracle = oracleComposites(files, dir_);
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    Run run = tool("load " + shellQuote(file.string()) + " - --no-profile");
    ASSERT_EQ(run.status, 0) << run.err;
    Bytes expected;
    for (const Bytes& row : expectedRows(oracle[file.string()])) putBytes(expected, row);
    EXPECT_EQ(Bytes(run.out.begin(), run.out.end()), expected);
  }
}

// --png-compression changes the file's size, never its pixels or its
// layout: every level reads back as the default does (which the test above
// holds against psd-tools), level 0 stores the rows unpacked, and extract
// takes the option as load does.
TEST_F(LoadCliTest, CompressionLevelsKeepThePixels) {
  if (!PSD_TOOL_PNG) GTEST_SKIP() << "this build's psdfilter writes no PNG";
  for (const char* name : {"layer_mask_data.psd", "transparentbg-gimp.psd", "gray0.psd"}) {
    SCOPED_TRACE(name);
    const std::string file = shellQuote(corpus(name));
    auto read = [&](const std::filesystem::path& png, PngImage* image) {
      std::string error;
      ASSERT_TRUE(readPng(png.string(), PngPixels::kStored, image, &error)) << error;
    };
    PngImage expected;
    const std::filesystem::path standard = dir_ / "default.png";
    ASSERT_EQ(tool("load " + file + " " + shellQuote(standard.string())).status, 0);
    read(standard, &expected);
    std::map<std::string, uintmax_t> sizes;
    for (const char* level : {"0", "1", "9"}) {
      SCOPED_TRACE(level);
      const std::filesystem::path png = dir_ / (std::string("level") + level + ".png");
      Run run = tool("load --png-compression " + std::string(level) + " " + file + " " + shellQuote(png.string()));
      ASSERT_EQ(run.status, 0) << run.err;
      PngImage image;
      read(png, &image);
      EXPECT_EQ(image.format.colourType, expected.format.colourType);
      EXPECT_EQ(image.format.bitDepth, expected.format.bitDepth);
      EXPECT_EQ(image.format.iccProfile, expected.format.iccProfile);
      EXPECT_TRUE(image.pixels == expected.pixels);
      sizes[level] = std::filesystem::file_size(png);
    }
    if (PSD_TOOL_LIBSPNG) {
      EXPECT_GE(sizes["0"], expected.rowBytes * expected.format.height) << "level 0 stores the rows";
      EXPECT_LE(sizes["9"], sizes["1"]);
    }
    const std::filesystem::path directory = dir_ / "extracted";
    Run run = tool("extract --png-compression=0 " + file + " " + shellQuote(directory.string()));
    ASSERT_EQ(run.status, 0) << run.err;
    PngImage composite;
    read(directory / "composite.png", &composite);
    EXPECT_TRUE(composite.pixels == expected.pixels);
  }
  for (const char* bad : {"10", "-1", "x", "", "4.5"}) {
    SCOPED_TRACE(bad);
    for (const char* command : {"load", "extract"}) {
      Run run = tool(std::string(command) + " --png-compression=" + shellQuote(bad) + " " +
                     shellQuote(corpus("1layer.psd")) + " " + shellQuote((dir_ / "bad.png").string()));
      EXPECT_EQ(run.status, 2);
      EXPECT_NE(run.err.find("--png-compression takes a level from 0 to 9"), std::string::npos) << run.err;
    }
  }
}

// A path outside ASCII reaches the filter whole: on Windows through the
// UTF-16 command line, elsewhere as UTF-8 bytes.
TEST_F(LoadCliTest, NonAsciiPaths) {
  const std::string original = corpus("colormodes/4x4_8bit_rgb.psd");
  std::ifstream in(original, std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), {});
  const std::filesystem::path copy = dir_ / std::filesystem::path(u8"\u0421\u043B\u043E\u0439 caf\u00E9 \U0001F600.psd");
  std::ofstream(copy, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  const Run expected = tool("load " + shellQuote(original) + " -");
  const Run run = tool("load " + shellQuote(toUtf8(copy.u16string())) + " -");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(run.out.empty());
  EXPECT_EQ(run.out, expected.out);
}

TEST_F(LoadCliTest, ExitCodes) {
  // Without PNG files the failures come the same way through raw output.
  std::string png = PSD_TOOL_PNG ? (dir_ / "out.png").string() : "-";
  Bytes document;
  {
    std::ifstream in(corpus("transparentbg-gimp.psd"), std::ios::binary);
    document.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto cut = writeFile("cut.psd", Bytes(document.begin(), document.end() - 40));
  const struct {
    std::string arguments;
    int status;
    const char* message;
  } cases[] = {
      {"", 2, "usage"},
      {shellQuote(corpus("1layer.psd")), 2, "usage"},
      {shellQuote(corpus("1layer.psd")) + " a.png b.png", 2, "usage"},
      {shellQuote(corpus("1layer.psd")) + " " + shellQuote(png) + " --colour", 2, "unknown option '--colour'"},
      {shellQuote(corpus("1layer.psd")) + " " + shellQuote(png) + " --cmyk-profile", 2, "option '--cmyk-profile' needs a value"},
      {shellQuote((dir_ / "missing.psd").string()) + " " + shellQuote(png), 1, "cannot open"},
      {shellQuote(corpus("colormodes/4x4_16bit_multichannel.psd")) + " " + shellQuote(png), 1,
       "StatusUnsupportedMode (-12)"},
      {shellQuote(cut.string()) + " " + shellQuote(png), 1, "StatusReadFailed (-7)"},
      {shellQuote(corpus("1layer.psd")) + " " + shellQuote(png) + " --cmyk-profile " +
           shellQuote((dir_ / "none.icc").string()),
       1, "CMYK profile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    Run run = tool("load " + c.arguments);
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(png)) << "no PNG is left after a failure";
  }
}

TEST_F(LoadCliTest, CmykProfileSelectsTheConversion) {
  if (!PSD_TOOL_PNG || !PSD_COLOUR_PROFILES) GTEST_SKIP() << "this build has no PNG or no CMYK profiles";
  REQUIRE_AVAILABLE(std::filesystem::exists(kGhostscriptCmyk), kGhostscriptCmyk << " (libgs-common)");
  std::string file = corpus("colormodes/4x4_8bit_cmyk.psd");
  auto withProfile = oracleComposites({file}, dir_, kGhostscriptCmyk)[file];
  auto formula = oracleComposites({file}, dir_)[file];
  ASSERT_TRUE(withProfile.ok && formula.ok);
  std::string png = (dir_ / "out.png").string();
  Run run = tool("load " + shellQuote(file) + " " + shellQuote(png) + " --cmyk-profile " + shellQuote(kGhostscriptCmyk));
  ASSERT_EQ(run.status, 0) << run.err;
  PngImage image;
  std::string error;
  ASSERT_TRUE(readPng(png, PngPixels::kStored, &image, &error)) << error;
  EXPECT_LE(worstDifference(pngRows(image), expectedRows(withProfile)), 1);
  EXPECT_GT(worstDifference(pngRows(image), expectedRows(formula)), 10) << "the profile is not the formula";
}

}  // namespace
}  // namespace psdtest
