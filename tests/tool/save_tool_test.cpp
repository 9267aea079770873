// psdfilter save, run as a person runs it: PNGs in, a document out, and
// psd-tools' reading of that document compared with the PNGs.
#include <cstring>

#include "filter_harness.h"
#include "oracle.h"
#include "oracle_saved.h"
#include "png_io.h"

namespace psdtest {
namespace {

class SaveToolTest : public FilterTest {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    if (!PSD_TOOL_PNG) GTEST_SKIP() << "this build's psdfilter reads no PNG";
    REQUIRE_AVAILABLE(oracleAvailable(), "psd-tools");
  }

  // Writes a PNG whose rows are `rows` in PNG layout.
  std::filesystem::path png(const std::string& name, PngFormat format, const Bytes& rows) {
    std::filesystem::path path = dir_ / name;
    if (format.colourType == kPngGreyAlpha) return pillowPng(path, format, rows);
    PngWriter writer;
    std::string error;
    EXPECT_TRUE(writer.open(path.string(), format, &error)) << error;
    size_t rowBytes = pngRowBytes(format);
    for (uint32_t y = 0; y < format.height; ++y) EXPECT_TRUE(writer.writeRow(rows.data() + y * rowBytes, &error));
    EXPECT_TRUE(writer.finish(&error)) << error;
    return path;
  }

  // Grey with alpha, which the tool itself never writes (nor can the
  // Windows build's encoder), comes from Pillow.
  std::filesystem::path pillowPng(const std::filesystem::path& path, const PngFormat& format, const Bytes& rows) {
    std::filesystem::path raw = writeFile("rows.raw", rows);
    int status = 0;
    std::string program = "import sys\nfrom PIL import Image\n"
                          "Image.frombytes('LA', (int(sys.argv[1]), int(sys.argv[2])), open(sys.argv[3], 'rb').read())"
                          ".save(sys.argv[4])\n";
    std::string out = runCommand(shellQuote(PSD_ORACLE_PYTHON) + " -c " + shellQuote(program) + " " +
                                     std::to_string(format.width) + " " + std::to_string(format.height) + " " +
                                     shellQuote(nativePath(raw)) + " " + shellQuote(nativePath(path)) + " 2>&1",
                                 &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(format.bitDepth, 8);
    return path;
  }

  int run(const std::string& arguments) {
    int status = 0;
    runCommand(toolCommand() + " save " + arguments + " >/dev/null 2>&1", &status);
    return status;
  }
};

PngFormat format(uint32_t width, uint32_t height, uint8_t type, uint8_t depth = 8) {
  PngFormat f;
  f.width = width;
  f.height = height;
  f.colourType = type;
  f.bitDepth = depth;
  return f;
}

Bytes pattern(size_t count, uint32_t seed) {
  Bytes out(count);
  for (size_t i = 0; i < count; ++i) {
    uint32_t x = uint32_t(i) * 2654435761u + seed * 97u;
    out[i] = i % 9 < 3 ? uint8_t(seed * 40) : uint8_t(x >> 11);
  }
  return out;
}

// Every `step`-th sample from `offset`.
Bytes every(const Bytes& bytes, size_t step, size_t offset) {
  Bytes out;
  for (size_t i = offset; i < bytes.size(); i += step) out.push_back(bytes[i]);
  return out;
}

TEST_F(SaveToolTest, FlattenedImageByPngType) {
  const uint32_t w = 24, h = 5;
  Bytes bits = pattern(w / 8 * h, 1);
  Bytes grey = pattern(w * h, 2);
  Bytes rgb = pattern(w * h * 3, 3);
  PngFormat palette = format(w, h, kPngPalette, 4);
  for (int i = 0; i < 16; ++i) palette.palette.insert(palette.palette.end(), {uint8_t(i * 16), uint8_t(255 - i), uint8_t(i * 5)});
  Bytes nibbles = pattern(w / 2 * h, 4);

  Bytes bitsShown, greyAsRgb, paletteShown, thresholded;
  for (size_t i = 0; i < size_t(w) * h; ++i) bitsShown.push_back((bits[i / 8] << (i % 8) & 0x80) ? 255 : 0);
  for (uint8_t g : grey) greyAsRgb.insert(greyAsRgb.end(), {g, g, g});
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    int index = (nibbles[i / 2] >> (i % 2 ? 0 : 4)) & 15;
    paletteShown.insert(paletteShown.end(), palette.palette.begin() + 3 * index,
                        palette.palette.begin() + 3 * index + 3);
    thresholded.push_back(grey[i] >= 128 ? 255 : 0);
  }
  PngFormat withResolution = format(w, h, kPngRgb);
  withResolution.pixelsPerInch = 150;

  const struct {
    const char* what;
    std::filesystem::path input;
    std::string options;
    int mode;
    Bytes composite;
    int resolution;
  } cases[] = {
      {"1-bit grey", png("bits.png", format(w, h, kPngGrey, 1), bits), "", 0, bitsShown, 72},
      {"grey", png("grey.png", format(w, h, kPngGrey), grey), "", 2, greyAsRgb, 72},
      {"grey to 1 bit", dir_ / "grey.png", "--depth 1", 0, thresholded, 72},
      {"palette", png("palette.png", palette, nibbles), "--resolution 300", 2, paletteShown, 300},
      {"RGB", png("rgb.png", withResolution, rgb), "", 3, rgb, 150},
      {"RGB, stated resolution", dir_ / "rgb.png", "--resolution 96", 3, rgb, 96},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::path out = dir_ / "out.psd";
    ASSERT_EQ(run(shellQuote(c.input.string()) + " " + shellQuote(out.string()) + " " + c.options), 0);
    OracleSaved got = oracleSaved(out);
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.width, int(w));
    EXPECT_EQ(got.height, int(h));
    EXPECT_EQ(got.mode, c.mode);
    EXPECT_EQ(got.composite, c.composite);
    EXPECT_EQ(got.xResolution, c.resolution);
    EXPECT_TRUE(got.layers.empty());
  }
}

TEST_F(SaveToolTest, Layers) {
  const uint32_t w = 12, h = 6;
  Bytes rgba = pattern(5 * 4 * 4, 5);
  Bytes rgb = pattern(w * h * 3, 6);
  Bytes greyAlpha = pattern(3 * 2 * 2, 7);
  std::filesystem::path colour = png("colour.png", format(w, h, kPngRgb), rgb);
  std::filesystem::path translucent = png("translucent.png", format(5, 4, kPngRgba), rgba);
  std::filesystem::path grey = png("grey.png", format(w, h, kPngGrey), pattern(w * h, 8));
  std::filesystem::path greyTranslucent = png("grey-alpha.png", format(3, 2, kPngGreyAlpha), greyAlpha);
  // '@' and ':' may stand in directory names and in layer names.
  std::filesystem::create_directory(dir_ / "odd@dir:x");
  std::filesystem::path odd = png("odd@dir:x/b.png", format(w, h, kPngRgb), rgb);

  std::filesystem::path out = dir_ / "out.psd";
  ASSERT_EQ(run(shellQuote(colour.string()) + " " + shellQuote(out.string()) + " --depth 32" +
                " --layer " + shellQuote(translucent.string() + "@3,-2:\u0421\u043B\u043E\u0439 \U0001F600") +
                " --layer " + shellQuote(odd.string() + "@0,1:a:b@c") + " --layer " + shellQuote(colour.string() + ":")),
            0);
  OracleSaved got = oracleSaved(out);
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.channels, 4);
  EXPECT_EQ(got.planes[0], every(rgb, 3, 0));
  EXPECT_EQ(got.planes[3], Bytes(w * h, 255));
  ASSERT_EQ(got.layers.size(), 3u);
  const OracleSavedLayer& first = got.layers[0];
  EXPECT_EQ(first.name, u"\u0421\u043B\u043E\u0439 \U0001F600");
  EXPECT_EQ((std::vector<int>{first.top, first.left, first.bottom, first.right}), (std::vector<int>{-2, 3, 2, 8}));
  ASSERT_EQ(first.channels.size(), 4u);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(first.channels[size_t(k)].first, k - 1);
    EXPECT_EQ(first.channels[size_t(k)].second, every(rgba, 4, size_t(k == 0 ? 3 : k - 1))) << k;
  }
  EXPECT_EQ(got.layers[1].name, u"a:b@c");
  EXPECT_EQ(got.layers[1].top, 1);
  EXPECT_EQ(got.layers[1].channels[0].second, Bytes(w * h, 255));
  EXPECT_EQ(got.layers[1].channels[3].second, every(rgb, 3, 2));
  EXPECT_EQ(got.layers[2].name, u"ZOVA  2");

  // In an indexed document a grey layer's alpha becomes its transparency.
  ASSERT_EQ(run(shellQuote(grey.string()) + " " + shellQuote(out.string()) + " --layer " +
                shellQuote(greyTranslucent.string() + "@4,4") + " --layer " + shellQuote(grey.string())),
            0);
  got = oracleSaved(out);
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.mode, 2);
  ASSERT_EQ(got.layers.size(), 2u);
  EXPECT_EQ(got.layers[0].name, u"grey-alpha");
  EXPECT_EQ(got.layers[0].channels[0].second, every(greyAlpha, 2, 1));
  EXPECT_EQ(got.layers[0].channels[1].second, every(greyAlpha, 2, 0));
  EXPECT_EQ(got.layers[1].channels[0].second, Bytes(w * h, 255));
}

TEST_F(SaveToolTest, Refusals) {
  std::filesystem::path rgb = png("rgb.png", format(4, 2, kPngRgb), pattern(24, 1));
  std::filesystem::path bits = png("bits.png", format(8, 2, kPngGrey, 1), pattern(2, 2));
  std::string in = shellQuote(rgb.string());
  std::string out = shellQuote((dir_ / "out.psd").string());
  const struct {
    const char* what;
    std::string arguments;
    int exit;
  } cases[] = {
      {"nothing", "", 2},
      {"no output", in, 2},
      {"three files", in + " " + out + " " + out, 2},
      {"depth 16", in + " " + out + " --depth 16", 2},
      {"depth 32 without layers", in + " " + out + " --depth 32", 2},
      {"layers at 1 bit", shellQuote(bits.string()) + " " + out + " --depth 1 --layer " + in, 2},
      {"resolution 0", in + " " + out + " --resolution 0", 2},
      {"a place without its second number", in + " " + out + " --layer " + shellQuote(rgb.string() + "@3"), 2},
      {"an unknown option", in + " " + out + " --fast", 2},
      {"a missing input", shellQuote((dir_ / "none.png").string()) + " " + out, 1},
      {"an RGB PNG at 8 bits", in + " " + out + " --depth 8", 1},
      {"an output the filter cannot create", in + " " + shellQuote((dir_ / "no" / "out.psd").string()), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run(c.arguments), c.exit);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out.psd"));
  }
}

}  // namespace
}  // namespace psdtest
