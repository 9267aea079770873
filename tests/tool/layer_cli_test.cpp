// psdfilter load --layer, info's layer records and extract, run as a person
// runs them: the PNGs read back and the JSON read by Python's parser, both
// compared with psd-tools' reading of the same corpus files.
#include <fstream>

#include "composite_oracle.h"
#include "layer_harness.h"
#include "oracle.h"
#include "png_io.h"
#include "psd_builder.h"
#include "tool_harness.h"

namespace psdtest {
namespace {

constexpr int kCmykTolerance = 1;

using LayerCliTest = ToolTest;

// One layer of the tool's JSON (info --json, manifest.json) as Python's
// json module reads it; strings travel as UTF-16 hex, so that nothing of
// the name is lost on the way.
struct JsonLayer {
  int64_t index = 0, left = 0, top = 0, width = 0, height = 0;
  std::optional<int64_t> opacity, clipping;
  std::optional<std::u16string> blendKey, name, file, mask, error;
};
struct JsonDocument {
  bool ok = false;
  std::optional<std::u16string> compositeFile, compositeError;
  std::vector<JsonLayer> layers;
};

constexpr const char* kJsonReader = R"(
import json, sys
d = json.load(sys.stdin)
def text(x):
    if x is None: return "-"
    return x.encode("utf-16-be", "surrogatepass").hex() or "="
def number(x): return "-" if x is None else str(x)
for l in d.get("layers", []):
    print("layer", *(number(l[k]) for k in ("index", "left", "top", "width", "height", "opacity", "clipping")),
          *(text(l.get(k)) for k in ("blendKey", "name", "file", "mask", "error")))
c = d.get("composite")
if c is not None: print("composite", text(c["file"]), text(c["error"]))
print("ok")
)";

std::optional<std::u16string> fromHexText(const std::string& hex) {
  if (hex == "-") return std::nullopt;
  std::u16string out;
  for (size_t i = 0; hex != "=" && i + 4 <= hex.size(); i += 4) {
    out.push_back(char16_t(std::stoul(hex.substr(i, 4), nullptr, 16)));
  }
  return out;
}

std::optional<int64_t> fromNumber(const std::string& text) {
  if (text == "-") return std::nullopt;
  return std::stoll(text);
}

JsonDocument readJson(const std::filesystem::path& file) {
  int status = 0;
  std::string output = runCommand(shellQuote(PSD_ORACLE_PYTHON) + " -c " + shellQuote(kJsonReader) +
                                      " < " + shellQuote(nativePath(file)) + " 2>&1",
                                  &status);
  JsonDocument d;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "ok") {
      d.ok = status == 0;
    } else if (key == "composite") {
      std::string file, error;
      words >> file >> error;
      d.compositeFile = fromHexText(file);
      d.compositeError = fromHexText(error);
    } else if (key == "layer") {
      std::string f[12];
      for (std::string& w : f) words >> w;
      JsonLayer l;
      l.index = std::stoll(f[0]), l.left = std::stoll(f[1]), l.top = std::stoll(f[2]);
      l.width = std::stoll(f[3]), l.height = std::stoll(f[4]);
      l.opacity = fromNumber(f[5]), l.clipping = fromNumber(f[6]);
      l.blendKey = fromHexText(f[7]), l.name = fromHexText(f[8]), l.file = fromHexText(f[9]);
      l.mask = fromHexText(f[10]), l.error = fromHexText(f[11]);
      d.layers.push_back(l);
    }
  }
  EXPECT_TRUE(d.ok) << "not JSON: " << output;
  return d;
}

// The layers a host counts, in its order.
std::vector<OracleLayerRecord> hostLayers(const OracleLayers& oracle) {
  std::vector<OracleLayerRecord> out;
  for (const OracleLayerRecord& r : oracle.layers) {
    if (r.right != 0 && r.bottom != 0) out.push_back(r);
  }
  return out;
}

Bytes readRgba(const std::filesystem::path& file, PngFormat* format = nullptr) {
  PngImage image;
  std::string error;
  EXPECT_TRUE(readPng(file.string(), PngPixels::kRgba8, &image, &error)) << error;
  if (format != nullptr) *format = image.format;
  return image.pixels;
}

Bytes readGrey(const std::filesystem::path& file) {
  PngImage image;
  std::string error;
  EXPECT_TRUE(readPng(file.string(), PngPixels::kGrey8, &image, &error)) << error;
  return image.pixels;
}

void expectPixels(const Bytes& got, const Bytes& expected, int tolerance) {
  ASSERT_EQ(got.size(), expected.size());
  int worst = 0;
  for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(int(got[i]) - int(expected[i])));
  EXPECT_LE(worst, tolerance);
}

std::string layerFile(size_t index, const char* suffix = "") {
  char name[32];
  std::snprintf(name, sizeof name, "layer-%03zu%s.png", index, suffix);
  return name;
}

// Layers at and away from the origin, user masks with parameters and a
// real user mask, Cyrillic names, grey layers with and without
// transparency, and CMYK.
const char* const kLayered[] = {"layer_mask_data.psd", "2layers.psd", "gray1.psd",
                                "colormodes/4x4_8bit_cmyk.psd"};

TEST_F(LayerCliTest, LoadLayerAgreesWithPsdTools) {
  if (!PSD_TOOL_PNG) GTEST_SKIP() << "this build's psdfilter writes no PNG";
  int masks = 0, withoutMask = 0, grey = 0;
  for (const char* name : kLayered) {
    std::string file = corpus(name);
    SCOPED_TRACE(file);
    OracleLayers oracle = oracleLayers(file);
    OracleInfo records = oracleInfo(file);
    ASSERT_TRUE(oracle.ok && records.ok) << oracle.error << records.error;
    std::vector<OracleLayerRecord> layers = hostLayers(oracle);
    ASSERT_FALSE(layers.empty());
    for (size_t n = 0; n < layers.size(); ++n) {
      const OracleLayerRecord& r = layers[n];
      SCOPED_TRACE("layer " + std::to_string(n));
      std::filesystem::path png = dir_ / "layer.png", mask = dir_ / "mask.png";
      std::filesystem::remove(mask);
      // CMYK by the formula, as the oracle converts it.
      Run run = tool("load " + shellQuote(file) + " " + shellQuote(png.string()) + " --layer " +
                     std::to_string(n) + " --mask " + shellQuote(mask.string()) + " --no-profile");
      ASSERT_EQ(run.status, 0) << run.err;
      PngFormat format;
      Bytes rgba = readRgba(png, &format);
      EXPECT_EQ(format.width, uint32_t(r.right - r.left));
      EXPECT_EQ(format.height, uint32_t(r.bottom - r.top));
      const std::vector<int>& ids = records.layers[size_t(r.index)].channelIds;
      bool transparent = std::find(ids.begin(), ids.end(), -1) != ids.end();
      bool greyPng = oracle.mode == 1 && !transparent;
      // The Imaging Component writes grey with alpha as colour with alpha.
      uint8_t greyWithAlpha = PSD_TOOL_LIBSPNG ? kPngGreyAlpha : kPngRgba;
      EXPECT_EQ(format.colourType, oracle.mode == 1 ? (transparent ? greyWithAlpha : kPngGrey) : kPngRgba);
      grey += greyPng;
      expectPixels(rgba, r.rgba, oracle.mode == 4 ? kCmykTolerance : 0);
      if (r.hasMask) {
        EXPECT_EQ(readGrey(mask), r.mask) << "user mask differs";
        ++masks;
      } else {
        EXPECT_FALSE(std::filesystem::exists(mask));
        EXPECT_NE(run.err.find("has no user mask"), std::string::npos) << run.err;
        ++withoutMask;
      }
    }
  }
  EXPECT_GE(masks, 4);
  EXPECT_GE(withoutMask, 2);
  EXPECT_GE(grey, 1);
}

TEST_F(LayerCliTest, InfoShowsEachLayersRecord) {
  int cyrillic = 0, astral = 0, clipped = 0;
  for (const char* name : {"2layers.psd", "layer-name-emoji.psd", "clipping-mask3.psd", "layer_mask_data.psd"}) {
    std::string file = corpus(name);
    SCOPED_TRACE(file);
    OracleLayers oracle = oracleLayers(file);
    ASSERT_TRUE(oracle.ok) << oracle.error;
    std::vector<OracleLayerRecord> layers = hostLayers(oracle);

    Run json = tool("info " + shellQuote(file) + " --json");
    ASSERT_EQ(json.status, 0) << json.err;
    JsonDocument d = readJson(writeFile("info.json", Bytes(json.out.begin(), json.out.end())));
    Run text = tool("info " + shellQuote(file));
    ASSERT_EQ(text.status, 0) << text.err;
    ASSERT_EQ(d.layers.size(), layers.size());
    for (size_t n = 0; n < layers.size(); ++n) {
      const OracleLayerRecord& r = layers[n];
      const JsonLayer& l = d.layers[n];
      SCOPED_TRACE("layer " + std::to_string(n));
      EXPECT_EQ(l.index, int64_t(n));
      EXPECT_EQ(l.name, r.name);
      EXPECT_EQ(l.opacity, r.opacity);
      EXPECT_EQ(l.clipping, r.clipping);
      EXPECT_EQ(l.blendKey, toUtf16(r.blendKey));
      EXPECT_EQ(l.left, r.left);
      EXPECT_EQ(l.top, r.top);
      std::string line = "opacity " + std::to_string(r.opacity) + "  blend " + r.blendKey + "  clipping " +
                         std::to_string(r.clipping) + "  \"" + toUtf8(r.name) + "\"";
      EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
      cyrillic += std::any_of(r.name.begin(), r.name.end(), [](char16_t c) { return c >= 0x400 && c < 0x500; });
      astral += std::any_of(r.name.begin(), r.name.end(), [](char16_t c) { return c >= 0xD800 && c < 0xDC00; });
      clipped += r.clipping == 1;
    }
  }
  EXPECT_GE(cyrillic, 2);
  EXPECT_GE(astral, 1);
  EXPECT_GE(clipped, 1);
}

TEST_F(LayerCliTest, ExtractAgreesWithPsdTools) {
  if (!PSD_TOOL_PNG) GTEST_SKIP() << "this build's psdfilter writes no PNG";
  std::vector<std::filesystem::path> files = {corpus("layer_mask_data.psd"), corpus("2layers.psd"),
                                              corpus("clipping-mask3.psd")};
  auto composites = oracleComposites(files, dir_);
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    OracleLayers oracle = oracleLayers(file);
    ASSERT_TRUE(oracle.ok) << oracle.error;
    std::vector<OracleLayerRecord> layers = hostLayers(oracle);
    // Missing directories are made; a second run overwrites what the first wrote.
    std::filesystem::path out = dir_ / file.stem() / "layers";
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      if (pass == 1) {
        writeFile((file.stem() / "layers" / layerFile(0)).string(), Bytes{1, 2, 3});
        writeFile((file.stem() / "layers" / "manifest.json").string(), Bytes{'x'});
      }
      Run run = tool("extract " + shellQuote(file.string()) + " " + shellQuote(out.string()));
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_TRUE(run.err.empty()) << run.err;

      JsonDocument d = readJson(out / "manifest.json");
      EXPECT_EQ(d.compositeFile, std::u16string(u"composite.png"));
      EXPECT_FALSE(d.compositeError.has_value());
      PngImage composite;
      std::string error;
      ASSERT_TRUE(readPng((out / "composite.png").string(), PngPixels::kStored, &composite, &error)) << error;
      Bytes expectedComposite;
      for (const Bytes& row : expectedRows(composites[file.string()])) putBytes(expectedComposite, row);
      EXPECT_EQ(composite.pixels, expectedComposite);

      ASSERT_EQ(d.layers.size(), layers.size());
      for (size_t n = 0; n < layers.size(); ++n) {
        const OracleLayerRecord& r = layers[n];
        const JsonLayer& l = d.layers[n];
        SCOPED_TRACE("layer " + std::to_string(n));
        EXPECT_EQ(l.index, int64_t(n));
        EXPECT_EQ(l.name, r.name);
        EXPECT_EQ(l.left, r.left);
        EXPECT_EQ(l.top, r.top);
        EXPECT_EQ(l.width, r.right - r.left);
        EXPECT_EQ(l.height, r.bottom - r.top);
        EXPECT_EQ(l.opacity, r.opacity);
        EXPECT_EQ(l.blendKey, toUtf16(r.blendKey));
        EXPECT_EQ(l.clipping, r.clipping);
        EXPECT_FALSE(l.error.has_value());
        ASSERT_EQ(l.file, toUtf16(layerFile(n)));
        EXPECT_EQ(readRgba(out / layerFile(n)), r.rgba);
        if (r.hasMask) {
          ASSERT_EQ(l.mask, toUtf16(layerFile(n, "-mask")));
          EXPECT_EQ(readGrey(out / layerFile(n, "-mask")), r.mask);
        } else {
          EXPECT_FALSE(l.mask.has_value());
          EXPECT_FALSE(std::filesystem::exists(out / layerFile(n, "-mask")));
        }
      }
    }
  }
}

TEST_F(LayerCliTest, ExitCodes) {
  // Without PNG files the failures come the same way through raw output.
  std::string png = PSD_TOOL_PNG ? (dir_ / "out.png").string() : "-";
  std::string layered = shellQuote(corpus("2layers.psd"));
  // A layer whose channel has a compression word the format does not define.
  TestDocument doc;
  LayerSpec layer;
  layer.bottom = layer.right = 1;
  layer.blendKey = "norm";
  for (int16_t id : {0, 1, 2}) layer.channels.push_back({id, uint16_t(id == 1 ? 7 : 0), Bytes(1, 9)});
  doc.layers = {layer};
  doc.planes = {Bytes(1, 1), Bytes(1, 2), Bytes(1, 3)};
  std::string undecodable = shellQuote(writeFile("undecodable.psd", build(doc).bytes).string());
  auto notADirectory = writeFile("file", Bytes{1});
  const struct {
    std::string arguments;
    int status;
    const char* message;
  } cases[] = {
      {"load " + layered + " " + shellQuote(png) + " --layer 2", 1, "there is no layer 2; the document has 2"},
      {"load " + shellQuote(corpus("colormodes/4x4_8bit_index_color.psd")) + " " + shellQuote(png) + " --layer 0", 1,
       "the document has no layers"},
      {"load " + layered + " " + shellQuote(png) + " --layer one", 2, "--layer takes a layer number"},
      {"load " + layered + " " + shellQuote(png) + " --layer -1", 2, "--layer takes a layer number"},
      {"load " + layered + " " + shellQuote(png) + " --layer", 2, "option '--layer' needs a value"},
      {"load " + layered + " " + shellQuote(png) + " --mask m.png", 2, "--mask needs --layer"},
      {"load " + undecodable + " " + shellQuote(png) + " --layer 0", 1, "StatusBadCompression (-15)"},
      {"extract " + layered, 2, "usage"},
      {"extract " + layered + " a b", 2, "usage"},
      {"extract " + layered + " " + shellQuote((dir_ / "x").string()) + " --frames", 2, "unknown option '--frames'"},
      {"extract " + shellQuote((dir_ / "missing.psd").string()) + " " + shellQuote((dir_ / "never").string()), 1,
       "cannot open"},
      {"extract " + layered + " " + shellQuote(notADirectory.string()), 1, "cannot create the directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    Run run = tool(c.arguments);
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(png)) << "no PNG is left after a failure";
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "never"));

  // A layer that cannot be decoded fails the extraction, but the rest is
  // written and the manifest names the failure.
  if (!PSD_TOOL_PNG) return;
  std::filesystem::path out = dir_ / "undecodable";
  Run run = tool("extract " + undecodable + " " + shellQuote(out.string()));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("layer 0: the filter failed with StatusBadCompression (-15)"), std::string::npos) << run.err;
  EXPECT_TRUE(std::filesystem::exists(out / "composite.png"));
  EXPECT_FALSE(std::filesystem::exists(out / layerFile(0)));
  JsonDocument d = readJson(out / "manifest.json");
  ASSERT_EQ(d.layers.size(), 1u);
  EXPECT_FALSE(d.layers[0].file.has_value());
  EXPECT_EQ(d.layers[0].error, std::u16string(u"the filter failed with StatusBadCompression (-15)"));
  // The record was read before the channels were refused.
  EXPECT_EQ(d.layers[0].blendKey, std::u16string(u"norm"));
}

}  // namespace
}  // namespace psdtest
