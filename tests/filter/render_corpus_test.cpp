// The renderer on the real documents of the corpus: against the editor's own
// merged image wherever a document holds one and uses only what the
// renderer renders, and against psd-tools' rendering where a document holds
// none. Each document's figures (share of samples within 2 levels, mean
// difference) go into the test's properties; the documents that miss are
// listed below with the reason.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "filter_harness.h"
#include "load_harness.h"
#include "oracle.h"
#include "psd_render.h"
#include "psd_rows.h"

namespace psdtest {
namespace {

// The bound: within 2 levels on 99% of samples, mean difference under 0.5.
constexpr double kWithinShare = 0.99;
constexpr double kMeanBound = 0.5;
constexpr double kDocumentShare = 0.95;

// The notes that leave a document out of the comparison with the editor:
// what the renderer does not draw as the editor does. Text counts too: the
// editor draws the text anew for its merged image (its edges lighter than
// the layer's stored pixels by up to 40 levels), where the renderer takes
// the stored pixels. Smart objects stay: their stored pixels are what the
// editor shows, their filters applied.
constexpr uint32_t kNotRendered =
    kNoteEffects | kNoteAdjustment | kNoteFill | kNoteVectorMask | kNoteText |
    kNoteUnknownBlend | kNoteBlendRanges | kNoteUnreadable |
    kNoteDissolve | kNoteLooseClipping | kNoteBlendMode | kNoteKnockout | kNoteArtboard |
    kNoteSpecialFill;

struct Plan {
  bool ok = false;
  int32_t mergedData = -1;
  bool rendered = false;
  uint32_t notes = 0;  // of the visible records
  int16_t depth = 0;
  bool alphaIsTransparency = false;  // of the stored image's fourth plane
};

Plan planOf(const std::filesystem::path& path, bool fromLayers) {
  Plan out;
  KrnFile file = krnFileOpen(path.u16string().c_str(), kKrnOpenReadOnly, kKrnPermissionRead);
  if (file == kKrnInvalidFile) return out;
  CompositePlan plan = {};
  if (psdPlanComposite(file, fromLayers ? 1 : 0, &plan) == kStatusSuccess) {
    out.ok = true;
    out.mergedData = plan.mergedData;
    out.rendered = plan.rendered == 1;
    out.depth = plan.map.header.depth;
    out.alphaIsTransparency = psdMergedAlphaIsTransparency(&plan.map) == 1;
    for (int32_t i = 0; i < plan.render.stack.layerCount && plan.render.stack.layers; ++i) {
      const StackLayer& layer = plan.render.stack.layers[i];
      if (layer.visible) out.notes |= layer.notes;
    }
  }
  psdReleaseCompositePlan(&plan);
  krnFileClose(file);
  return out;
}

// Delivered rows as 8-bit RGB on white: grey spread to three samples,
// 16-bit samples reduced (rounded), an alpha byte applied when it is the
// image's transparency (an extra channel of the stored image is not).
Bytes rgbOnWhite(const LoadOutcome& got, bool alphaIsTransparency = true) {
  Bytes out;
  const int32_t bits = got.info.bitsPerPixel;
  const bool wide = bits == 48 || bits == 64 || bits == 16;
  const int channels = bits == 8 || bits == 16 ? 1 : bits == 32 || bits == 64 ? 4 : 3;
  for (const Bytes& row : got.rows) {
    for (int32_t x = 0; x < got.info.width; ++x) {
      double v[4] = {0, 0, 0, 255};
      for (int k = 0; k < channels; ++k) {
        size_t i = size_t(x) * channels + k;
        if (!wide) {
          v[k] = row[i];
        } else if (channels == 1) {
          v[k] = (row[2 * i] << 8 | row[2 * i + 1]) / 257.0;  // grey: most significant first
        } else {
          v[k] = (row[2 * i + 1] << 8 | row[2 * i]) / 257.0;
        }
      }
      if (channels == 1) v[1] = v[2] = v[0];
      const double a = channels == 4 && alphaIsTransparency ? v[3] / 255.0 : 1.0;
      for (int k = 0; k < 3; ++k) out.push_back(uint8_t(std::floor(v[k] * a + 255.0 * (1 - a) + 0.5)));
    }
  }
  return out;
}

struct Figures {
  double within = 0;
  double mean = 0;
  bool meets() const { return within >= kWithinShare && mean < kMeanBound; }
};

Figures compare(const Bytes& got, const Bytes& expected) {
  Figures f;
  if (got.size() != expected.size() || got.empty()) return {0, 255};
  size_t close = 0;
  double total = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    int d = std::abs(int(got[i]) - int(expected[i]));
    close += d <= 2;
    total += d;
  }
  f.within = double(close) / double(got.size());
  f.mean = total / double(got.size());
  return f;
}

std::string figureText(const Figures& f) {
  char text[64];
  std::snprintf(text, sizeof text, "%.4f/%.3f", f.within, f.mean);
  return text;
}

std::string corpusName(const std::filesystem::path& file) {
  return std::filesystem::relative(file, corpusDir().parent_path()).generic_string();
}

class RenderCorpusTest : public FilterTest {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    REQUIRE_AVAILABLE(corpusAvailable() && oracleAvailable(), "corpus or psd-tools");
  }
};

// Documents whose rendering misses the editor's merged image, and why. The
// renderer's figure is shown beside psd-tools' (composite(force=True)).
const std::map<std::string, std::string> kEditorMisses = {
    {"psd-tools/passthrough_fill_blendmode.psd",
     "lighter colour in a pass-through group of fill opacity 120 over a soft red shape: where "
     "the layer's cyan is the lighter (coverage above 110 of 255) the editor's pixels are ours; "
     "where the backdrop is the lighter, lighter colour keeps it and so do we, but the editor "
     "still moves it towards the cyan by about fill x s x (1 - s), s = coverage x fill (up to 17 "
     "levels of red), as if the group's layers were partly composited on their own; one "
     "document cannot tell the rule; psd-tools misses too (0.7536/2.103)"},
};

TEST_F(RenderCorpusTest, RenderingMatchesTheEditorsMergedImage) {
  int compared = 0, meeting = 0;
  for (const auto& file : realDocuments()) {
    // ag-psd's own saves hold ag-psd's merged image, not the editor's.
    if (file.filename() == "expected.psd") continue;
    Plan plan = planOf(file, true);
    // Documents that say they hold a real merged image.
    if (!plan.ok || plan.mergedData != 1 || !plan.rendered || plan.depth != 8) continue;
    if ((plan.notes & kNotRendered) != 0) continue;
    const std::string name = corpusName(file);
    SCOPED_TRACE(name);
    LoadOutcome stored = loadComposite(file);
    LoadOptions options;
    options.fromLayers = true;
    LoadOutcome rendered = loadComposite(file, options);
    ASSERT_EQ(stored.status, kStatusSuccess);
    ASSERT_EQ(rendered.status, kStatusSuccess);
    expectKernelAccountEmpty();
    Figures f = compare(rgbOnWhite(rendered), rgbOnWhite(stored, plan.alphaIsTransparency));
    RecordProperty(name, figureText(f));
    ++compared;
    if (f.meets()) {
      ++meeting;
    } else {
      EXPECT_EQ(kEditorMisses.count(name), 1u) << "misses the merged image: " << figureText(f);
    }
  }
  RecordProperty("compared", compared);
  RecordProperty("meeting", meeting);
  EXPECT_GE(compared, 25);
  EXPECT_GE(double(meeting), kDocumentShare * compared) << meeting << " of " << compared;
}

// Documents without a merged image whose rendering differs from psd-tools',
// and why (the figure beside psd-tools' is ours against it).
const std::map<std::string, std::string> kPsdToolsDifferences = {
    {"ag-psd/test/read-write/animation-effects/src.psd", "psd-tools draws the layer effects"},
    {"ag-psd/test/read-write/animation-effects/expected.psd", "psd-tools draws the layer effects"},
    {"ag-psd/test/read-write/animation-timeline/src.psd", "psd-tools draws the layer effects"},
    {"ag-psd/test/read-write/animation-timeline/expected.psd", "psd-tools draws the layer effects"},
    {"ag-psd/test/read-write/stroke/src.psd", "psd-tools draws the stroke effect"},
    {"ag-psd/test/read-write/stroke/expected.psd", "psd-tools draws the stroke effect"},
    {"ag-psd/test/read/psb-test/src.psb",
     "psd-tools leaves the visible grey layers out (its composite is black where they are); "
     "ImageMagick's flattening of the same layers equals ours on every sample"},
    {"psd-tools/masks/2.psd", "psd-tools draws the shape layer from its vector data"},
    {"ag-psd/test/read/smart-filter-blur/Ellipse 1.psb",
     "psd-tools draws the shape layer from its vector data; the layer has no pixels"},
};

TEST_F(RenderCorpusTest, DocumentsWithoutAMergedImageAgreeWithPsdTools) {
  std::vector<std::filesystem::path> files;
  for (const auto& file : realDocuments()) {
    Plan plan = planOf(file, false);
    if (plan.ok && plan.rendered) files.push_back(file);
  }
  ASSERT_GE(files.size(), 25u);
  std::map<std::string, std::string> dumps;
  for (auto& [file, fields] : oracleFields("rendered " + shellQuote(nativePath(dir_)), files)) {
    if (fields.count("dump") != 0) dumps[file] = fields["dump"];
  }
  int agreeing = 0;
  for (const auto& file : files) {
    const std::string name = corpusName(file);
    SCOPED_TRACE(name);
    LoadOutcome got = loadComposite(file);
    ASSERT_EQ(got.status, kStatusSuccess);
    expectKernelAccountEmpty();
    if (dumps.count(file.string()) == 0) {
      RecordProperty(name, "psd-tools cannot render it");
      continue;
    }
    std::ifstream in(dumps[file.string()], std::ios::binary);
    Bytes expected((std::istreambuf_iterator<char>(in)), {});
    Figures f = compare(rgbOnWhite(got), expected);
    RecordProperty(name, figureText(f));
    if (f.meets()) {
      ++agreeing;
      EXPECT_EQ(kPsdToolsDifferences.count(name), 0u) << "listed as differing, but agrees";
    } else {
      EXPECT_EQ(kPsdToolsDifferences.count(name), 1u) << "differs from psd-tools: " << figureText(f);
    }
  }
  RecordProperty("agreeing", agreeing);
  EXPECT_GE(agreeing, 20);
}

}  // namespace
}  // namespace psdtest
