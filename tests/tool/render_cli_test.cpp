// psdfilter and the rendered composite: info tells whether the composite is
// stored or rendered and what the rendering leaves out (text and JSON);
// load --flatten and extract --flatten render any layered document; a
// document whose composite is only a placeholder is written with a warning.
#include "oracle.h"
#include "psd_builder.h"
#include "sweep.h"
#include "tool_harness.h"

namespace psdtest {
namespace {

using RenderCliTest = ToolTest;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(RenderCliTest, InfoTellsWhereTheCompositeComesFrom) {
  const struct {
    const char* document;
    const char* options;
    const char* text;  // a line of the text output
    const char* json;  // a part of the JSON output
  } cases[] = {
      {"masks/2.psd", "", "composite     rendered from the layers (the document holds no merged image)",
       "\"compositeSource\": {\"source\": \"rendered\", \"mergedImage\": false"},
      {"group.psd", "", "composite     stored\n",
       "\"compositeSource\": {\"source\": \"stored\", \"mergedImage\": true, \"leftOut\": []}"},
      {"group.psd", "--flatten", "composite     rendered from the layers\n",
       "\"compositeSource\": {\"source\": \"rendered\", \"mergedImage\": true"},
      {"layer_mask_data.psd", "--flatten", "left out      layer 1: vector mask not applied",
       "{\"record\": 1, \"layer\": 1, \"note\": \"vector mask not applied\"}"},
      {"colormodes/4x4_8bit_rgb.psd", "", "composite     stored\n", "\"source\": \"stored\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.document) + " " + c.options);
    Run text = tool(std::string("info ") + c.options + " --no-profile " + shellQuote(corpus(c.document)));
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(contains(text.out, c.text)) << text.out;
    Run json = tool(std::string("info --json ") + c.options + " --no-profile " + shellQuote(corpus(c.document)));
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_TRUE(contains(json.out, c.json)) << json.out;
  }
}

TEST_F(RenderCliTest, FlattenRendersTheLayers) {
  // Without a merged image the composite is rendered anyway: --flatten
  // changes nothing.
  const std::string noMerged = shellQuote(corpus("masks/2.psd"));
  Run plain = tool("load --no-profile " + noMerged + " -");
  Run flat = tool("load --flatten --no-profile " + noMerged + " -");
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(flat.status, 0) << flat.err;
  EXPECT_EQ(plain.out, flat.out);

  // With one, --flatten renders: the layers of group.psd give the editor's
  // merged image (within a level), and extract writes the same rows.
  const std::string merged = shellQuote(corpus("group.psd"));
  Run stored = tool("load --no-profile " + merged + " -");
  Run rendered = tool("load --flatten --no-profile " + merged + " -");
  ASSERT_EQ(stored.status, 0);
  ASSERT_EQ(rendered.status, 0);
  ASSERT_EQ(stored.out.size(), rendered.out.size());
  for (size_t i = 0; i < stored.out.size(); ++i) {
    ASSERT_LE(std::abs(int(uint8_t(stored.out[i])) - int(uint8_t(rendered.out[i]))), 2) << "byte " << i;
  }
  const std::filesystem::path out = dir_ / "flat.png";
  Run png = tool("load --flatten --no-profile " + merged + " " + shellQuote(out.string()));
  ASSERT_EQ(png.status, 0) << png.err;
  Run extract = tool("extract --flatten --no-profile " + merged + " " + shellQuote((dir_ / "x").string()));
  ASSERT_EQ(extract.status, 0) << extract.err;
  EXPECT_EQ(readBytes(out), readBytes(dir_ / "x" / "composite.png"));

  Run layer = tool("load --flatten --layer 0 " + merged + " -");
  EXPECT_EQ(layer.status, 2);
  EXPECT_TRUE(contains(layer.err, "--flatten is for the composite")) << layer.err;
}

TEST_F(RenderCliTest, APlaceholderIsWrittenWithAWarning) {
  // No merged image and no layers to render it from.
  TestDocument doc;
  doc.width = doc.height = 2;
  doc.resources = versionInfoBlock(false);
  for (int k = 0; k < 3; ++k) doc.planes.push_back(Bytes(4, 255));
  const std::filesystem::path file = writeFile("placeholder.psd", build(doc).bytes);
  Run load = tool("load --no-profile " + shellQuote(file.string()) + " -");
  EXPECT_EQ(load.status, 0);
  EXPECT_TRUE(contains(load.err, "holds no merged image and its layers cannot be rendered")) << load.err;
  Run info = tool("info --no-profile " + shellQuote(file.string()));
  EXPECT_TRUE(contains(info.out, "composite     stored, a placeholder")) << info.out;
  Run extract = tool("extract --no-profile " + shellQuote(file.string()) + " " + shellQuote((dir_ / "p").string()));
  EXPECT_EQ(extract.status, 0);
  EXPECT_TRUE(contains(extract.err, "holds no merged image")) << extract.err;
  // A document with a real merged image gets no warning.
  Run quiet = tool("load --no-profile " + shellQuote(corpus("group.psd")) + " -");
  EXPECT_EQ(quiet.err, "");
}

}  // namespace
}  // namespace psdtest
