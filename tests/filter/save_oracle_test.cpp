// Documents the filter writes, read by independent readers: psd-tools for
// the header, the flattened image and every layer, ImageMagick and
// stb_image for the flattened image.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "filter_harness.h"
#include "load_harness.h"
#include "oracle.h"
#include "oracle_saved.h"
#include "psd_filter.h"
#include "save_host.h"
#include "stb_oracle.h"

namespace psdtest {
namespace {

class SaveOracleTest : public FilterTest {};

// What a layer of a case is made of, and what its record says.
struct LayerCase {
  LayerPixels pixels;
  int32_t left = 0, top = 0;
  std::u16string name;
  uint8_t opacity = 255;
  uint8_t clipping = 0;
  const char* blendKey = "norm";
  const LayerPixels* mask = nullptr;
};

struct DocumentCase {
  const char* what;
  SaveImage image;
  std::vector<LayerCase> layers;
  // Readers that cannot take the document: psd-tools decodes 1-bit rows of a
  // width that is not a multiple of 8 short by one byte; ImageMagick reads
  // no indexed document at all, not even its own.
  bool psdTools = true;
  bool imageMagick = true;
};

SaveImage withColourPalette(SaveImage image) {
  for (int i = 0; i < 256; ++i) {
    uint8_t* e = image.palette.entries + 4 * i;
    e[0] = uint8_t(i * 7 + 3), e[1] = uint8_t(255 - i), e[2] = uint8_t(i * 13);
  }
  return image;
}

SaveImage withGreyPalette(SaveImage image) {
  setGreyPalette(&image.palette);
  return image;
}

// The flattened image as a reader renders it: 0 or 255 per pixel for a
// bitmap (bit 1 of these hosts is white), palette colours, or the rows.
Bytes rendered(const SaveImage& image) {
  Bytes out;
  if (image.depth == 1) {
    for (int32_t y = 0; y < image.height; ++y) {
      for (int32_t x = 0; x < image.width; ++x) {
        uint8_t byte = image.rows[size_t(y) * image.rowBytes() + size_t(x) / 8];
        out.push_back((byte << (x % 8) & 0x80) ? 255 : 0);
      }
    }
  } else if (image.depth == 8) {
    for (uint8_t index : image.rows) {
      const uint8_t* e = image.palette.entries + 4 * index;
      out.insert(out.end(), {e[2], e[1], e[0]});
    }
  } else {
    out = image.rows;
  }
  return out;
}

// A transparent document's merged colour as the format stores it: composited
// onto white, c x a + 255 x (1 - a), rounded.
uint8_t onWhite(uint8_t colour, uint8_t alpha) {
  double a = alpha / 255.0;
  return uint8_t(std::lround(colour * a + 255.0 * (1.0 - a)));
}

// The flattened image's planes as stored: bits with 1 for black, indices, or
// one plane per sample; a 32-bit image's colour on white, its alpha last.
std::vector<Bytes> storedPlanes(const SaveImage& image) {
  if (image.depth == 1) {
    Bytes bits = image.rows;
    for (uint8_t& b : bits) b = uint8_t(~b);
    return {bits};
  }
  if (image.depth == 8) return {image.rows};
  size_t step = size_t(image.depth / 8);
  std::vector<Bytes> planes(step);
  for (size_t i = 0; i < image.rows.size(); ++i) {
    uint8_t sample = image.rows[i];
    if (step == 4 && i % 4 != 3) sample = onWhite(sample, image.rows[i - i % 4 + 3]);
    planes[i % step].push_back(sample);
  }
  return planes;
}

// What a reader that takes the merged colour off its white ground gives for
// a 32-bit image, as 8-bit red, green, blue, alpha: the alpha exact, the
// colour within 2 levels where the alpha is 128 or more (below, matting at 8
// bits keeps too little of it). Pixels of alpha 0 have no colour to compare.
void expectUnmatted(const Bytes& got, const SaveImage& image, const char* reader) {
  SCOPED_TRACE(reader);
  ASSERT_EQ(got.size(), image.rows.size());
  int worst = 0;
  for (size_t i = 0; i < got.size(); i += 4) {
    uint8_t alpha = image.rows[i + 3];
    ASSERT_EQ(got[i + 3], alpha) << "alpha of pixel " << i / 4;
    if (alpha < 128) continue;
    for (size_t k = 0; k < 3; ++k) worst = std::max(worst, std::abs(int(got[i + k]) - int(image.rows[i + k])));
  }
  EXPECT_LE(worst, 2);
}

// An RGBA image whose alpha takes every value from 0 to 255.
SaveImage everyAlpha(int32_t width, int32_t height) {
  SaveImage image = patternImage(32, width, height, 12);
  for (size_t i = 3; i < image.rows.size(); i += 4) image.rows[i] = uint8_t(i / 4);
  return image;
}

Bytes sampleOf(const LayerPixels& layer, size_t offset) {
  Bytes out;
  size_t step = size_t(layer.depth / 8);
  for (size_t i = offset; i < layer.pixels.size(); i += step) out.push_back(layer.pixels[i]);
  return out;
}

// A layer's channels in file order: transparency, then red, green, blue (or
// the one 8-bit channel) from the kernel's blue-first memory order.
std::vector<std::pair<int, Bytes>> expectedChannels(const LayerCase& l) {
  const LayerPixels& p = l.pixels;
  size_t pixels = size_t(p.width) * size_t(p.height);
  Bytes alpha = l.mask != nullptr ? l.mask->pixels : p.depth == 32 ? sampleOf(p, 3) : Bytes(pixels, 255);
  if (p.depth == 8) return {{-1, alpha}, {0, p.pixels}};
  return {{-1, alpha}, {0, sampleOf(p, 2)}, {1, sampleOf(p, 1)}, {2, sampleOf(p, 0)}};
}

std::vector<DocumentCase> documentCases() {
  static const LayerPixels kMask = patternLayer(8, 6, 4, 21);
  std::vector<DocumentCase> cases;
  cases.push_back({"bitmap", patternImage(1, 24, 5)});
  cases.push_back({"bitmap of odd width", patternImage(1, 21, 5), {}, false, true});
  cases.push_back({"grey palette", withGreyPalette(patternImage(8, 13, 7)), {}, true, false});
  cases.push_back({"colour palette", withColourPalette(patternImage(8, 13, 7)), {}, true, false});
  cases.push_back({"RGB", patternImage(24, 17, 6)});
  cases.push_back({"RGB with layers",
                   patternImage(24, 17, 6),
                   {{patternLayer(24, 9, 5, 3), 2, 1, u"\u0421\u043B\u043E\u0439 1", 128, 1, "mul "},
                    {patternLayer(32, 6, 4, 4), -3, -2, u"\U0001F47D alien", 200, 0, "scrn"},
                    {patternLayer(24, 6, 4, 5), 12, 3, u"masked", 255, 0, "norm", &kMask},
                    {patternLayer(24, 17, 6, 6), 0, 0, u""}}});
  cases.push_back({"RGBA with layers",
                   everyAlpha(16, 17),
                   {{patternLayer(32, 11, 9, 8), 0, 0, u"Top"}, {patternLayer(24, 3, 2, 9), 7, 8, u"Layer"}}});
  cases.push_back({"indexed with layers",
                   withColourPalette(patternImage(8, 10, 4)),
                   {{patternLayer(8, 10, 4, 10), 0, 0, u"\u0424\u043E\u043D"},
                    {patternLayer(8, 6, 4, 11), 4, 0, u"masked", 255, 0, "norm", &kMask}},
                   true,
                   false});
  // Version 2: an image, then a layer, beyond version 1's 30,000 pixels.
  cases.push_back({"RGB 40,000 wide with layers (version 2)",
                   patternImage(24, 40000, 3),
                   {{patternLayer(32, 40000, 2, 12), 0, 1, u"Wide \u0441\u043B\u043E\u0439", 180, 0, "mul "},
                    {patternLayer(24, 6, 4, 13), 39994, 0, u"Corner", 255, 1, "norm", &kMask},
                    {patternLayer(24, 1, 1, 14), 3, 2, u""}},
                   true,
                   false});
  cases.push_back({"a layer 30,001 tall in a small image (version 2)",
                   patternImage(8, 4, 3),
                   {{patternLayer(8, 2, 30001, 15), 1, -100, u"Tall"}},
                   true,
                   false});
  return cases;
}

StatusCode saveCase(const DocumentCase& c, const std::filesystem::path& path) {
  SaveHost host(c.image);
  SaveRequest request = host.request(path);
  TestLayers layers;
  for (const LayerCase& l : c.layers) {
    LayerInfo& info = layers.add(l.pixels, l.left, l.top, l.name);
    info.opacity = l.opacity;
    info.clipping = l.clipping;
    std::memcpy(info.blendKey, l.blendKey, 4);
    if (l.mask != nullptr) info.mask = layers.mask(*l.mask);
  }
  if (!c.layers.empty()) layers.attach(&request);
  return fltSave(&request);
}

TEST_F(SaveOracleTest, PsdToolsReadsWhatWasSaved) {
  REQUIRE_AVAILABLE(oracleAvailable(), "psd-tools");
  for (const DocumentCase& c : documentCases()) {
    if (!c.psdTools) continue;
    SCOPED_TRACE(c.what);
    std::filesystem::path path = dir_ / "case.psd";
    ASSERT_EQ(saveCase(c, path), kStatusSuccess);
    OracleSaved got = oracleSaved(path);
    ASSERT_TRUE(got.ok) << got.error;
    const SaveImage& image = c.image;
    EXPECT_EQ(got.width, image.width);
    EXPECT_EQ(got.height, image.height);
    EXPECT_EQ(got.channels, (image.depth + 7) / 8);
    EXPECT_EQ(got.depth, image.depth == 1 ? 1 : 8);
    EXPECT_EQ(got.mode, image.depth == 1 ? 0 : image.depth == 8 ? 2 : 3);
    EXPECT_EQ(got.xResolution, image.xResolution);
    EXPECT_EQ(got.yResolution, image.yResolution);
    EXPECT_EQ(got.planes, storedPlanes(image));
    // With alpha psd-tools takes the colour off its white ground.
    if (image.depth == 32) {
      EXPECT_EQ(got.compositeMode, "RGBA");
      expectUnmatted(got.composite, image, "psd-tools");
    } else {
      EXPECT_EQ(got.composite, rendered(image));
    }

    ASSERT_EQ(got.layers.size(), c.layers.size());
    for (size_t i = 0; i < c.layers.size(); ++i) {
      SCOPED_TRACE(i);
      const LayerCase& want = c.layers[i];
      const OracleSavedLayer& l = got.layers[i];
      EXPECT_EQ(l.top, want.top);
      EXPECT_EQ(l.left, want.left);
      EXPECT_EQ(l.bottom, want.top + want.pixels.height);
      EXPECT_EQ(l.right, want.left + want.pixels.width);
      EXPECT_EQ(l.opacity, want.opacity);
      EXPECT_EQ(l.clipping, want.clipping);
      EXPECT_EQ(l.blendKey, Bytes(want.blendKey, want.blendKey + 4));
      EXPECT_EQ(l.flags, 9);
      std::u16string name = want.name.empty() ? u"ZOVA  " + toUtf16(std::to_string(i)) : want.name;
      EXPECT_EQ(l.name, name);
      EXPECT_EQ(l.legacyName.size(), name.size());
      EXPECT_EQ(l.channels, expectedChannels(want));
    }
  }
}

TEST_F(SaveOracleTest, ImageMagickReadsTheFlattenedImage) {
  REQUIRE_AVAILABLE(imageMagickAvailable(), "ImageMagick");
  int checked = 0;
  for (const DocumentCase& c : documentCases()) {
    if (!c.imageMagick) continue;
    SCOPED_TRACE(c.what);
    std::filesystem::path path = dir_ / "case.psd";
    ASSERT_EQ(saveCase(c, path), kStatusSuccess);
    // The negative layer count of a 32-bit document makes the fourth
    // channel its transparency, which ImageMagick takes off the white ground.
    if (c.image.depth == 32) {
      expectUnmatted(imageMagickComposite(path, "rgba"), c.image, "ImageMagick");
    } else {
      EXPECT_EQ(imageMagickComposite(path, c.image.depth == 1 ? "gray" : "rgb"), rendered(c.image));
    }
    ++checked;
  }
  EXPECT_EQ(checked, 5);
}

// stb_image reads version-1 RGB documents only; it and the filter's own
// composite load see the transparency of the 32-bit one.
TEST_F(SaveOracleTest, StbImageAndTheFilterReadTheFlattenedImage) {
  int checked = 0;
  for (const DocumentCase& c : documentCases()) {
    if (c.image.depth < 24) continue;
    SCOPED_TRACE(c.what);
    std::filesystem::path path = dir_ / "case.psd";
    ASSERT_EQ(saveCase(c, path), kStatusSuccess);
    Bytes saved = readFile(path);
    ASSERT_GE(saved.size(), 6u);
    if ((saved[4] << 8 | saved[5]) != 1) continue;
    Bytes stb = stbComposite(path);
    LoadOutcome loaded = loadComposite(path);
    ASSERT_EQ(loaded.status, kStatusSuccess);
    Bytes ours;
    for (const Bytes& row : loaded.rows) ours.insert(ours.end(), row.begin(), row.end());
    if (c.image.depth == 32) {
      expectUnmatted(stb, c.image, "stb_image");
      expectUnmatted(ours, c.image, "the filter");
    } else {
      Bytes rgba;
      for (size_t i = 0; i < c.image.rows.size(); ++i) {
        rgba.push_back(c.image.rows[i]);
        if (i % 3 == 2) rgba.push_back(255);
      }
      EXPECT_EQ(stb, rgba);
      EXPECT_EQ(ours, c.image.rows);
    }
    ++checked;
  }
  EXPECT_EQ(checked, 3);
}

}  // namespace
}  // namespace psdtest
