// The composite rendered from the layers: every blend mode against its
// formula (an independent numpy reading of the W3C formulas over psd-tools'
// decode of the layers), the stack's structure (visibility, opacity, fill,
// masks, clipping, groups) against values worked out by hand, hostile
// stacks, and when the load renders at all.
#include <cmath>
#include <fstream>
#include <sstream>

#include "filter_harness.h"
#include "load_harness.h"
#include "oracle.h"
#include "psd_builder.h"
#include "psd_render.h"

namespace psdtest {
namespace {

// Samples of `depth` bits, big-endian.
void putSample(Bytes& out, int16_t depth, uint32_t value) {
  if (depth == 16) {
    putU16(out, uint16_t(value));
  } else {
    putU8(out, uint8_t(value));
  }
}

ChannelSpec channel(int16_t id, uint16_t compression, Bytes samples) {
  ChannelSpec c;
  c.id = id;
  c.compression = compression;
  c.samples = std::move(samples);
  return c;
}

// A document without a merged image (its composite white) and these layers.
TestDocument placeholderDocument(int16_t mode, int16_t depth, uint32_t width, uint32_t height,
                                 std::vector<LayerSpec> layers, bool mergedData = false) {
  TestDocument doc;
  doc.mode = mode;
  doc.depth = depth;
  doc.channels = mode == 3 ? 3 : 1;
  doc.width = width;
  doc.height = height;
  doc.resources = versionInfoBlock(mergedData);
  doc.layers = std::move(layers);
  doc.compression = 1;
  for (int k = 0; k < doc.channels; ++k) {
    doc.planes.push_back(Bytes(size_t(width) * height * (depth / 8), 0xFF));
  }
  return doc;
}

// ---- Blend modes ----------------------------------------------------------------

// The grid of a blend document: columns are 8 backdrop values x 8 source
// values (each colour channel takes them in another order, so that the
// non-separable modes see real colours), rows 4 source coverages x 2
// backdrop coverages.
constexpr uint32_t kGridWidth = 64;
constexpr uint32_t kGridHeight = 8;
constexpr uint32_t kValues8[8] = {0, 32, 64, 100, 128, 160, 223, 255};
constexpr uint32_t kValues16[8] = {0, 8000, 16448, 25700, 32768, 41120, 57311, 65535};
constexpr uint32_t kSourceAlpha[4] = {255, 200, 77, 0};
constexpr uint32_t kBackdropAlpha[2] = {255, 128};

uint32_t gridValue(int16_t depth, uint32_t index) {
  return depth == 16 ? kValues16[index % 8] : kValues8[index % 8];
}
uint32_t full(int16_t depth) { return depth == 16 ? 65535 : 255; }

LayerSpec gridLayer(int16_t depth, int colours, bool source, const std::string& key,
                    uint8_t opacity) {
  // 8-bit channels in PackBits, 16-bit ones in ZIP with prediction: both readers run.
  const uint16_t compression = depth == 16 ? 3 : 1;
  LayerSpec layer;
  layer.bottom = int32_t(kGridHeight);
  layer.right = int32_t(kGridWidth);
  layer.blendKey = key;
  layer.opacity = opacity;
  layer.name = source ? "source" : "backdrop";
  Bytes alpha;
  for (uint32_t y = 0; y < kGridHeight; ++y) {
    uint32_t a = source ? kSourceAlpha[y % 4] : kBackdropAlpha[y / 4];
    for (uint32_t x = 0; x < kGridWidth; ++x) putSample(alpha, depth, a * full(depth) / 255);
  }
  layer.channels.push_back(channel(-1, compression, alpha));
  static const uint32_t kShift[3][2] = {{0, 0}, {3, 5}, {6, 2}};
  for (int k = 0; k < colours; ++k) {
    Bytes samples;
    for (uint32_t y = 0; y < kGridHeight; ++y) {
      for (uint32_t x = 0; x < kGridWidth; ++x) {
        uint32_t index = source ? x % 8 + kShift[k][1] : x / 8 + kShift[k][0];
        putSample(samples, depth, gridValue(depth, index));
      }
    }
    layer.channels.push_back(channel(int16_t(k), compression, samples));
  }
  return layer;
}

struct BlendCase {
  std::string name;
  std::filesystem::path file;
  int16_t mode, depth;
};

// Delivered rows as channel planes of the document's samples.
std::vector<uint32_t> deliveredSamples(const LoadOutcome& got, int colours, int16_t depth) {
  std::vector<uint32_t> planes(size_t(colours) * kGridWidth * kGridHeight);
  for (uint32_t y = 0; y < got.rows.size() && y < kGridHeight; ++y) {
    const Bytes& row = got.rows[y];
    for (uint32_t x = 0; x < kGridWidth; ++x) {
      for (int k = 0; k < colours; ++k) {
        size_t i = size_t(x) * colours + k;
        uint32_t v = 0;
        if (depth == 8) {
          v = row[i];
        } else if (colours == 1) {
          v = uint32_t(row[2 * i]) << 8 | row[2 * i + 1];  // grey: most significant first
        } else {
          v = uint32_t(row[2 * i + 1]) << 8 | row[2 * i];  // RGB: least significant first
        }
        planes[(size_t(k) * kGridHeight + y) * kGridWidth + x] = v;
      }
    }
  }
  return planes;
}

class RenderTest : public FilterTest {
 protected:
  // Renders every case's document and compares it with the numpy reading
  // of the formulas: within a level at 8 bits, two at 16 (single precision
  // against double).
  void expectTheFormulas(const std::vector<BlendCase>& cases) {
    std::vector<std::filesystem::path> files;
    for (const BlendCase& c : cases) files.push_back(c.file);
    std::map<std::string, std::string> dumps;
    for (auto& [file, fields] : oracleFields("blend " + shellQuote(nativePath(dir_)), files)) {
      if (fields.count("error") != 0) ADD_FAILURE() << file << ": " << fields["error"];
      if (fields.count("dump") != 0) dumps[file] = fields["dump"];
    }
    int compared = 0;
    for (const BlendCase& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(dumps.count(c.file.string()), 1u);
      std::ifstream in(dumps[c.file.string()], std::ios::binary);
      Bytes dump((std::istreambuf_iterator<char>(in)), {});
      LoadOutcome got = loadComposite(c.file);
      ASSERT_EQ(got.status, kStatusSuccess);
      ASSERT_EQ(got.rows.size(), kGridHeight);
      const int colours = c.mode == 3 ? 3 : 1;
      std::vector<uint32_t> planes = deliveredSamples(got, colours, c.depth);
      ASSERT_EQ(dump.size(), planes.size() * (c.depth / 8));
      const uint32_t tolerance = c.depth == 16 ? 2 : 1;
      int wrong = 0;
      for (size_t i = 0; i < planes.size(); ++i) {
        uint32_t expected = c.depth == 16 ? uint32_t(dump[2 * i]) << 8 | dump[2 * i + 1] : dump[i];
        uint32_t difference = planes[i] > expected ? planes[i] - expected : expected - planes[i];
        if (difference > tolerance && wrong++ < 3) {
          size_t x = i % kGridWidth, y = i / kGridWidth % kGridHeight, k = i / (kGridWidth * kGridHeight);
          ADD_FAILURE() << "channel " << k << " at " << x << "," << y << ": " << planes[i]
                        << ", formula " << expected;
        }
      }
      EXPECT_EQ(wrong, 0);
      ++compared;
    }
    RecordProperty("documents", compared);
  }
};

TEST_F(RenderTest, EveryBlendModeAgreesWithItsFormula) {
  REQUIRE_AVAILABLE(oracleAvailable(), "psd-tools");
  const char* const kModes[] = {"norm", "dark", "mul ", "idiv", "lbrn", "dkCl", "lite",
                                "scrn", "div ", "lddg", "lgCl", "over", "sLit", "hLit",
                                "vLit", "lLit", "pLit", "hMix", "diff", "smud", "fsub",
                                "fdiv", "hue ", "sat ", "colr", "lum "};
  const struct {
    int16_t mode, depth;
  } kinds[] = {{3, 8}, {3, 16}, {1, 8}, {1, 16}};
  const uint8_t kOpacities[] = {255, 153};
  std::vector<BlendCase> cases;
  for (const auto& kind : kinds) {
    const int colours = kind.mode == 3 ? 3 : 1;
    for (const char* key : kModes) {
      for (uint8_t opacity : kOpacities) {
        std::string name = std::string(key) + (kind.mode == 3 ? " rgb " : " grey ") +
                           std::to_string(kind.depth) + " opacity " + std::to_string(opacity);
        std::string fileName = "blend-" + std::to_string(cases.size()) + ".psd";
        TestDocument doc = placeholderDocument(
            kind.mode, kind.depth, kGridWidth, kGridHeight,
            {gridLayer(kind.depth, colours, false, "norm", 255),
             gridLayer(kind.depth, colours, true, key, opacity)});
        cases.push_back({name, writeFile(fileName, build(doc).bytes), kind.mode, kind.depth});
      }
    }
  }
  expectTheFormulas(cases);
}

// A base that does not blend its clipped layers as a group ("clbl" 0): its
// mode is its own, and each clipped layer blends with its own mode with all
// that lies below, inside the base's shape and at its opacity. The base's
// coverage changes along the grid, so that soft and empty base pixels are
// there beside opaque ones.
TEST_F(RenderTest, ClippedLayersBlendedOneByOneAgreeWithTheirReading) {
  if (!oracleAvailable()) {
    if (isCi()) FAIL() << "psd-tools missing under CI";
    GTEST_SKIP() << "psd-tools not available";
  }
  const struct {
    const char *base, *clipped;
    uint8_t baseOpacity, clippedOpacity;
  } kinds[] = {{"mul ", "scrn", 255, 255}, {"scrn", "dark", 200, 153}, {"norm", "diff", 128, 255},
               {"over", "lgCl", 255, 153}, {"hLit", "norm", 153, 200}};
  std::vector<BlendCase> cases;
  for (int16_t depth : {int16_t(8), int16_t(16)}) {
    for (const auto& kind : kinds) {
      LayerSpec base;
      base.bottom = int32_t(kGridHeight);
      base.right = int32_t(kGridWidth);
      base.blendKey = kind.base;
      base.opacity = kind.baseOpacity;
      base.name = "base";
      const uint32_t kBaseColour[3] = {160, 64, 223};
      Bytes alpha;
      for (uint32_t y = 0; y < kGridHeight; ++y) {
        for (uint32_t x = 0; x < kGridWidth; ++x) {
          putSample(alpha, depth, kSourceAlpha[(x + y) % 4] * full(depth) / 255);
        }
      }
      base.channels.push_back(channel(-1, 0, alpha));
      for (int16_t k = 0; k < 3; ++k) {
        Bytes samples;
        for (uint32_t i = 0; i < kGridWidth * kGridHeight; ++i) {
          putSample(samples, depth, kBaseColour[k] * full(depth) / 255);
        }
        base.channels.push_back(channel(k, 0, samples));
      }
      base.extraBlocks = taggedBlock("clbl", Bytes{0, 0, 0, 0});
      LayerSpec clippedLayer = gridLayer(depth, 3, true, kind.clipped, kind.clippedOpacity);
      clippedLayer.clipping = 1;
      std::string name = std::string(kind.base) + " base, " + kind.clipped + " clipped, " +
                         std::to_string(depth) + " bits";
      std::string fileName = "clip-" + std::to_string(cases.size()) + ".psd";
      TestDocument doc = placeholderDocument(3, depth, kGridWidth, kGridHeight,
                                             {gridLayer(depth, 3, false, "norm", 255), base, clippedLayer});
      cases.push_back({name, writeFile(fileName, build(doc).bytes), 3, depth});
    }
  }
  expectTheFormulas(cases);
}

// Dissolve draws each pixel whole or not at all, about as often as its
// coverage says.
TEST_F(RenderTest, DissolveDrawsWholePixelsAsOftenAsTheirCoverage) {
  const uint32_t side = 64;
  LayerSpec red;
  red.bottom = red.right = int32_t(side);
  red.channels = {channel(0, 1, Bytes(side * side, 255)), channel(1, 1, Bytes(side * side, 0)),
                  channel(2, 1, Bytes(side * side, 0))};
  LayerSpec blue = red;
  blue.blendKey = "diss";
  blue.opacity = 128;
  blue.channels = {channel(0, 1, Bytes(side * side, 0)), channel(1, 1, Bytes(side * side, 0)),
                   channel(2, 1, Bytes(side * side, 255))};
  LoadOutcome got = loadComposite(writeFile("dissolve.psd", build(placeholderDocument(3, 8, side, side, {red, blue})).bytes));
  ASSERT_EQ(got.status, kStatusSuccess);
  int drawn = 0;
  for (const Bytes& row : got.rows) {
    for (uint32_t x = 0; x < side; ++x) {
      const uint8_t* p = &row[3 * x];
      bool isBlue = p[0] == 0 && p[2] == 255, isRed = p[0] == 255 && p[2] == 0;
      ASSERT_TRUE(isBlue || isRed) << int(p[0]) << "," << int(p[1]) << "," << int(p[2]);
      drawn += isBlue;
    }
  }
  EXPECT_NEAR(double(drawn) / (side * side), 128.0 / 255.0, 0.05);
}

// ---- The stack's structure --------------------------------------------------------

// One-pixel layers: colour, and optionally transparency.
LayerSpec pixel(uint8_t r, uint8_t g, uint8_t b, int alpha = -1) {
  LayerSpec layer;
  layer.bottom = layer.right = 1;
  if (alpha >= 0) layer.channels.push_back(channel(-1, 0, Bytes{uint8_t(alpha)}));
  layer.channels.push_back(channel(0, 0, Bytes{r}));
  layer.channels.push_back(channel(1, 0, Bytes{g}));
  layer.channels.push_back(channel(2, 0, Bytes{b}));
  layer.name = "pixel";
  return layer;
}

Bytes blockOf(const std::string& key, Bytes data) { return taggedBlock(key, data); }

// A section divider block: its type and, for a folder, its blend key.
Bytes section(uint32_t type, const std::string& key = "") {
  Bytes data;
  putU32(data, type);
  if (!key.empty()) {
    putText(data, "8BIM");
    putText(data, key);
  }
  return blockOf("lsct", data);
}

LayerSpec divider() {
  LayerSpec layer;
  layer.name = "</Layer group>";
  layer.extraBlocks = section(3);
  return layer;
}

LayerSpec folder(const std::string& key, uint8_t opacity = 255) {
  LayerSpec layer;
  layer.name = "group";
  layer.opacity = opacity;
  layer.extraBlocks = section(1, key);
  return layer;
}

LayerSpec withMask(LayerSpec layer, uint8_t value, uint8_t defaultColour, uint8_t flags = 0,
                   bool inside = true) {
  MaskSpec mask;
  mask.top = inside ? 0 : 5;
  mask.left = inside ? 0 : 5;
  mask.bottom = mask.top + 1;
  mask.right = mask.left + 1;
  mask.defaultColour = defaultColour;
  mask.flags = flags;
  layer.mask = mask;
  layer.channels.push_back(channel(-2, 0, Bytes{value}));
  return layer;
}

LayerSpec hidden(LayerSpec layer) {
  layer.flags |= 0x02;
  return layer;
}

LayerSpec clipped(LayerSpec layer) {
  layer.clipping = 1;
  return layer;
}

LayerSpec withFill(LayerSpec layer, uint8_t fill) {
  Bytes block = blockOf("iOpa", Bytes{fill, 0, 0, 0});
  layer.extraBlocks.insert(layer.extraBlocks.end(), block.begin(), block.end());
  return layer;
}

// A base whose clipped layers are not blended as a group ("clbl" 0).
LayerSpec blendingClippedAlone(LayerSpec layer) {
  Bytes block = blockOf("clbl", Bytes{0, 0, 0, 0});
  layer.extraBlocks.insert(layer.extraBlocks.end(), block.begin(), block.end());
  return layer;
}

LayerSpec withMode(LayerSpec layer, const std::string& key, uint8_t opacity = 255) {
  layer.blendKey = key;
  layer.opacity = opacity;
  return layer;
}

TEST_F(RenderTest, StackStructureAsWorkedOutByHand) {
  const LayerSpec red = pixel(255, 0, 0);
  const LayerSpec green = pixel(0, 255, 0);
  const LayerSpec grey = pixel(128, 128, 128);
  const LayerSpec white = pixel(255, 255, 255);
  // c x a + b x (1 - a) with a = 128 / 255, rounded.
  const Bytes greenOverRedHalf = {127, 128, 0};
  const struct {
    const char* what;
    std::vector<LayerSpec> layers;
    Bytes expected;
  } cases[] = {
      {"the top layer covers", {red, green}, {0, 255, 0}},
      {"a hidden layer is skipped", {red, hidden(green)}, {255, 0, 0}},
      {"opacity", {red, withMode(green, "norm", 128)}, greenOverRedHalf},
      {"fill opacity", {red, withFill(green, 128)}, greenOverRedHalf},
      {"transparency", {red, pixel(0, 255, 0, 128)}, greenOverRedHalf},
      {"a transparent pixel over white paper", {pixel(0, 255, 0, 128)}, {127, 255, 127}},
      {"user mask", {red, withMask(green, 0, 255)}, {255, 0, 0}},
      {"user mask at half", {red, withMask(green, 128, 0)}, greenOverRedHalf},
      {"disabled user mask", {red, withMask(green, 0, 0, 0x02)}, {0, 255, 0}},
      {"mask default outside its rectangle, 0", {red, withMask(green, 255, 0, 0, false)}, {255, 0, 0}},
      {"mask default outside its rectangle, 255", {red, withMask(green, 0, 255, 0, false)}, {0, 255, 0}},
      {"clipped to an opaque base", {red, pixel(0, 0, 255), clipped(green)}, {0, 255, 0}},
      {"clipped to a transparent base", {red, pixel(0, 0, 255, 0), clipped(green)}, {255, 0, 0}},
      {"clipped to a half-covered base", {red, pixel(0, 0, 255, 128), clipped(green)}, greenOverRedHalf},
      {"the base's opacity fades its clipped layers", {red, withMode(pixel(0, 0, 255), "norm", 128), clipped(green)}, greenOverRedHalf},
      {"a hidden base hides its clipped layers", {red, hidden(pixel(0, 0, 255)), clipped(green)}, {255, 0, 0}},
      {"clipped without a base is drawn", {clipped(green)}, {0, 255, 0}},
      // Multiply with white changes nothing: blended as a group, the
      // clipped green is multiplied with the grey below; one by one, the
      // base multiplies alone and the green covers.
      {"clipped layers take the base's mode as a group", {grey, withMode(white, "mul "), clipped(green)}, {0, 128, 0}},
      {"clipped layers not blended as a group keep their own", {grey, blendingClippedAlone(withMode(white, "mul ")), clipped(green)}, {0, 255, 0}},
      // Multiply with white changes nothing below it; in a group of its own
      // there is nothing below it, so the group is white.
      {"pass-through group blends with what lies below", {grey, divider(), withMode(white, "mul "), folder("pass")}, {128, 128, 128}},
      {"isolated group renders alone first", {grey, divider(), withMode(white, "mul "), folder("norm")}, {255, 255, 255}},
      {"a group's mode", {white, divider(), grey, folder("mul ")}, {128, 128, 128}},
      {"a group's opacity", {red, divider(), green, folder("norm", 128)}, greenOverRedHalf},
      {"a pass-through group's opacity", {red, divider(), green, folder("pass", 128)}, greenOverRedHalf},
      {"a group's fill opacity", {red, divider(), green, withFill(folder("pass"), 128)}, greenOverRedHalf},
      {"a hidden group", {red, divider(), green, hidden(folder("pass"))}, {255, 0, 0}},
      {"a group's mask", {red, divider(), green, withMask(folder("pass"), 0, 0)}, {255, 0, 0}},
      {"nested groups", {red, divider(), divider(), green, folder("norm", 128), folder("pass")}, greenOverRedHalf},
      {"an empty group", {red, divider(), folder("norm")}, {255, 0, 0}},
      {"a folder without its divider is passed over", {red, green, folder("norm", 0)}, {0, 255, 0}},
      {"a divider without its folder is passed over", {red, divider(), green}, {0, 255, 0}},
      {"unknown blend key drawn as normal", {red, withMode(green, "zzzz")}, {0, 255, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoadOutcome got = loadComposite(writeFile("stack.psd", build(placeholderDocument(3, 8, 1, 1, c.layers)).bytes));
    ASSERT_EQ(got.status, kStatusSuccess);
    ASSERT_EQ(got.rows.size(), 1u);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(got.rows[0][k], c.expected[k], 1) << "channel " << k;
    }
    expectKernelAccountEmpty();
  }
}

// The load renders only a layered document that says its merged image is a
// placeholder, or when the host asks; otherwise the stored image comes.
TEST_F(RenderTest, RendersOnlyWhenTheDocumentOrTheHostSays) {
  const LayerSpec green = pixel(0, 255, 0);
  const struct {
    const char* what;
    bool mergedData;
    bool resource;
    bool layers;
    bool fromLayers;
    uint8_t expectedGreen;  // the stored placeholder is white
  } cases[] = {
      {"no merged image: rendered", false, true, true, false, 0},
      {"a real merged image: stored", true, true, true, false, 255},
      {"no version resource: stored", false, false, true, false, 255},
      {"no layers: stored", false, true, false, false, 255},
      {"a real merged image, asked to render", true, true, true, true, 0},
      {"no version resource, asked to render", false, false, true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestDocument doc = placeholderDocument(3, 8, 1, 1, c.layers ? std::vector<LayerSpec>{green} : std::vector<LayerSpec>{}, c.mergedData);
    if (!c.resource) doc.resources.clear();
    LoadOptions options;
    options.fromLayers = c.fromLayers;
    LoadOutcome got = loadComposite(writeFile("choice.psd", build(doc).bytes), options);
    ASSERT_EQ(got.status, kStatusSuccess);
    EXPECT_EQ(got.rows[0][0], c.expectedGreen);
    EXPECT_EQ(got.rows[0][1], 255);
    expectKernelAccountEmpty();
  }
}

// ---- Hostile stacks ------------------------------------------------------------------

StackLayer plainLayer() {
  StackLayer layer = {};
  layer.visible = 1;
  layer.opacity = layer.fill = 255;
  layer.clipAsGroup = 1;
  return layer;
}

struct PlannedStack {
  StatusCode status;
  LayerStack stack;
};

PlannedStack plan(const std::vector<StackLayer>& layers) {
  PlannedStack out{};
  out.stack.layerCount = int32_t(layers.size());
  out.stack.layers = static_cast<StackLayer*>(PSD_ALLOC(layers.size() + 1, sizeof(StackLayer)));
  for (size_t i = 0; i < layers.size(); ++i) out.stack.layers[i] = layers[i];
  out.status = layerStackPlan(&out.stack);
  return out;
}

std::vector<StackLayer> nested(int depth, int32_t blend) {
  std::vector<StackLayer> layers;
  for (int i = 0; i < depth; ++i) {
    StackLayer d = plainLayer();
    d.section = kSectionDivider;
    layers.push_back(d);
  }
  layers.push_back(plainLayer());
  for (int i = 0; i < depth; ++i) {
    StackLayer f = plainLayer();
    f.section = kSectionOpenFolder;
    f.blend = blend;
    layers.push_back(f);
  }
  return layers;
}

TEST_F(RenderTest, HostileStacksEndInAPlanOrAStatus) {
  std::vector<StackLayer> unbased(5000, plainLayer());
  for (StackLayer& l : unbased) l.clipping = 1;
  std::vector<StackLayer> openOnly(3000, plainLayer());
  for (size_t i = 0; i < openOnly.size(); i += 2) openOnly[i].section = kSectionDivider;
  std::vector<StackLayer> closeOnly(3000, plainLayer());
  for (size_t i = 0; i < closeOnly.size(); i += 2) closeOnly[i].section = kSectionClosedFolder;
  std::vector<StackLayer> clippedGroups = nested(3, kBlendNormal);
  for (StackLayer& l : clippedGroups) l.clipping = l.section == kSectionOpenFolder ? 1 : 0;
  std::vector<StackLayer> looseClipped = clippedGroups;
  for (StackLayer& l : looseClipped) l.clipAsGroup = 0;
  // Empty groups as bases, each with one layer clipped one by one: the most
  // ops per record the plan gives.
  std::vector<StackLayer> looseBases;
  for (int i = 0; i < 2000; ++i) {
    StackLayer d = plainLayer(), f = plainLayer(), c = plainLayer();
    d.section = kSectionDivider;
    f.section = kSectionOpenFolder;
    f.clipAsGroup = 0;
    c.clipping = 1;
    looseBases.insert(looseBases.end(), {d, f, c});
  }
  const struct {
    const char* what;
    std::vector<StackLayer> layers;
    StatusCode status;
    int32_t drawn;
  } cases[] = {
      {"5000 layers clipped without a base", unbased, kStatusSuccess, 5000},
      {"1500 dividers never closed", openOnly, kStatusSuccess, 1500},
      {"1500 folders never opened", closeOnly, kStatusSuccess, 1500},
      {"groups nested as deep as the plan holds", nested(kStackMostDepth - 1, kBlendNormal), kStatusSuccess, 1},
      {"isolated groups nested too deep", nested(kStackMostDepth + 1, kBlendNormal), kStatusBadStructure, -1},
      {"pass-through groups nested too deep", nested(5000, kBlendPassThrough), kStatusBadStructure, -1},
      {"groups clipped to groups", clippedGroups, kStatusSuccess, 1},
      {"groups clipped to groups, not blended as a group", looseClipped, kStatusSuccess, 1},
      {"2000 empty groups as bases of layers clipped one by one", looseBases, kStatusSuccess, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PlannedStack p = plan(c.layers);
    EXPECT_EQ(p.status, c.status);
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(p.stack.drawn, c.drawn);
      EXPECT_LE(p.stack.depth, kStackMostDepth);
    }
    layerStackRelease(&p.stack);
    expectKernelAccountEmpty();
  }
}

// Thousands of layers and groups too deep to render: a result, and the
// stored image when the stack cannot be planned.
TEST_F(RenderTest, HostileDocumentsEndInAResult) {
  std::vector<LayerSpec> many;
  for (int i = 0; i < 3000; ++i) many.push_back(pixel(uint8_t(i), 0, 0));
  LoadOutcome got = loadComposite(writeFile("many.psd", build(placeholderDocument(3, 8, 1, 1, many)).bytes));
  ASSERT_EQ(got.status, kStatusSuccess);
  EXPECT_EQ(got.rows[0][0], uint8_t(2999));
  expectKernelAccountEmpty();

  std::vector<LayerSpec> deep;
  for (int i = 0; i < 200; ++i) deep.push_back(divider());
  deep.push_back(pixel(0, 255, 0));
  for (int i = 0; i < 200; ++i) deep.push_back(folder("norm"));
  got = loadComposite(writeFile("deep.psd", build(placeholderDocument(3, 8, 1, 1, deep)).bytes));
  ASSERT_EQ(got.status, kStatusSuccess);
  EXPECT_EQ(got.rows[0], (Bytes{255, 255, 255})) << "the stored placeholder";
  expectKernelAccountEmpty();
}

}  // namespace
}  // namespace psdtest
