// The composite of a transparent document: its merged colour is stored on
// white, and the load takes it off again, c' = (c - W (1 - a)) / a rounded
// to nearest and clamped, for RGB at 8 and 16 bits and for Lab. What says a
// document is transparent (a negative layer count, or for 16- and 32-bit
// documents a merged-transparency block or a negative "Lr16" / "Lr32"
// count) and what does not, on documents built byte for byte.
#include <array>

#include "filter_harness.h"
#include "load_harness.h"
#include "psd.h"
#include "psd_builder.h"

namespace psdtest {
namespace {

class LoadUnmatteTest : public FilterTest {
 protected:
  LoadOutcome load(const TestDocument& doc) { return loadComposite(writeFile("case.psd", build(doc).bytes)); }
};

// How the document's layer section says (or does not say) that the fourth
// channel is the merged image's transparency.
enum class Section {
  kNone,              // no layer section
  kNegativeCount,     // one layer, count -1
  kPositiveCount,     // one layer, count 1
  kLr16Negative,      // empty layer information, "Lr16" with count -1
  kLr16Positive,      // "Lr16" with count 1, nothing else
  kMt16,              // "Mt16" and "Lr16" with count 1, as the format's editor writes
  kMt32,              // "Mt32" alone
  kMtrnAfterUnknown,  // an unknown block, then "Mtrn"
  kBadSignature,      // a block without its signature, then "Mt16": the walk stops
};

Bytes taggedBlock(const char* key, const Bytes& data) {
  Bytes out;
  putText(out, "8BIM");
  putText(out, key);
  putU32(out, uint32_t(data.size()));
  putBytes(out, data);
  return out;
}

// "Lr16" data: a count and no records behind it.
// A count and as many records as it says: empty layers without channels,
// so that the records are there for the document map to check.
Bytes layerCountData(int16_t count) {
  Bytes out;
  putU16(out, uint16_t(count));
  for (int i = 0; i < (count < 0 ? -count : count); ++i) {
    out.resize(out.size() + 16, 0);  // bounds
    putU16(out, 0);                  // no channels
    out.insert(out.end(), {'8', 'B', 'I', 'M', 'n', 'o', 'r', 'm', 255, 0, 0, 0});
    putU32(out, 12);                 // extra data: no mask, no blending ranges, empty name
    out.resize(out.size() + 12, 0);
  }
  return out;
}

void setSection(TestDocument* doc, Section section) {
  Bytes body;
  putU32(body, 0);  // empty layer information
  putU32(body, 0);  // empty global mask information
  switch (section) {
    case Section::kNone:
      return;
    case Section::kNegativeCount:
    case Section::kPositiveCount: {
      LayerSpec layer;
      layer.bottom = layer.right = 1;
      for (int16_t id : {-1, 0, 1, 2}) layer.channels.push_back({id, 0, Bytes{uint8_t(id + 100)}});
      layer.name = "Layer";
      doc->layers.push_back(layer);
      doc->negativeLayerCount = section == Section::kNegativeCount;
      return;
    }
    case Section::kLr16Negative:
      putBytes(body, taggedBlock("Lr16", layerCountData(-1)));
      break;
    case Section::kLr16Positive:
      putBytes(body, taggedBlock("Lr16", layerCountData(1)));
      break;
    case Section::kMt16:
      putBytes(body, taggedBlock("Mt16", {}));
      putBytes(body, taggedBlock("Lr16", layerCountData(1)));
      break;
    case Section::kMt32:
      putBytes(body, taggedBlock("Mt32", {}));
      break;
    case Section::kMtrnAfterUnknown:
      putBytes(body, taggedBlock("Xyzw", Bytes(8, 7)));
      putBytes(body, taggedBlock("Mtrn", {}));
      break;
    case Section::kBadSignature: {
      Bytes damaged = taggedBlock("Xyzw", {});
      damaged[0] = 'X';
      putBytes(body, damaged);
      putBytes(body, taggedBlock("Mt16", {}));
      break;
    }
  }
  doc->layerSection = body;
}

// One row of pixels, R, G, B, A per pixel, as planes.
std::vector<Bytes> planesOf(const std::vector<std::array<uint16_t, 4>>& pixels, int16_t depth) {
  std::vector<Bytes> planes(4);
  for (const auto& p : pixels) {
    for (size_t k = 0; k < 4; ++k) {
      if (depth == 16) putU16(planes[k], p[k]);
      else planes[k].push_back(uint8_t(p[k]));
    }
  }
  return planes;
}

// The delivered row: samples in order, 16-bit ones least significant byte first.
Bytes rowOf(const std::vector<std::array<uint16_t, 4>>& pixels, int16_t depth) {
  Bytes out;
  for (const auto& p : pixels) {
    for (uint16_t v : p) {
      out.push_back(uint8_t(v));
      if (depth == 16) out.push_back(uint8_t(v >> 8));
    }
  }
  return out;
}

TestDocument rgbaDocument(int16_t depth, const std::vector<std::array<uint16_t, 4>>& pixels, uint16_t compression) {
  TestDocument doc;
  doc.depth = depth;
  doc.channels = 4;
  doc.width = uint32_t(pixels.size());
  doc.planes = planesOf(pixels, depth);
  doc.compression = compression;
  return doc;
}

// Stored pixels and what the formula makes of them.
const std::vector<std::array<uint16_t, 4>> kStored8 = {
    {255, 170, 170, 85},   // red at a third, stored on white
    {10, 20, 30, 0},       // alpha 0: no colour to take off
    {10, 20, 30, 255},     // opaque
    {200, 100, 0, 128},    // green and blue below the ground: 0
    {254, 255, 253, 1},    // alpha 1: 0, 255, 0
    {128, 128, 128, 254},  // 127.5 rounds up
};
const std::vector<std::array<uint16_t, 4>> kUnmatted8 = {
    {255, 0, 0, 85}, {10, 20, 30, 0}, {10, 20, 30, 255}, {145, 0, 0, 128}, {0, 255, 0, 1}, {128, 128, 128, 254},
};
const std::vector<std::array<uint16_t, 4>> kStored16 = {
    {65535, 43690, 43690, 21845}, {30000, 65535, 40000, 40000}, {1, 2, 3, 0}, {1, 2, 3, 65535},
};
const std::vector<std::array<uint16_t, 4>> kUnmatted16 = {
    {65535, 0, 0, 21845}, {7315, 65535, 23699, 40000}, {1, 2, 3, 0}, {1, 2, 3, 65535},
};

TEST_F(LoadUnmatteTest, RgbColourComesOffWhiteWhenTheDocumentSaysSo) {
  const struct {
    const char* what;
    Section section;
    bool transparent;
  } cases[] = {
      {"no layer section", Section::kNone, false},
      {"count -1", Section::kNegativeCount, true},
      {"count 1: an extra channel", Section::kPositiveCount, false},
      {"Lr16 count -1", Section::kLr16Negative, true},
      {"Lr16 count 1", Section::kLr16Positive, false},
      {"Mt16 beside Lr16 count 1", Section::kMt16, true},
      {"Mt32", Section::kMt32, true},
      {"Mtrn behind another block", Section::kMtrnAfterUnknown, true},
      {"a block without its signature", Section::kBadSignature, false},
  };
  for (const auto& c : cases) {
    for (int16_t depth : {8, 16}) {
      for (uint16_t compression : {0, 1}) {
        SCOPED_TRACE(std::string(c.what) + ", depth " + std::to_string(depth) + ", compression " +
                     std::to_string(compression));
        const auto& stored = depth == 8 ? kStored8 : kStored16;
        const auto& unmatted = depth == 8 ? kUnmatted8 : kUnmatted16;
        TestDocument doc = rgbaDocument(depth, stored, compression);
        setSection(&doc, c.section);
        LoadOutcome got = load(doc);
        ASSERT_EQ(got.status, kStatusSuccess);
        ASSERT_EQ(got.rows.size(), 1u);
        EXPECT_EQ(got.rows[0], rowOf(c.transparent ? unmatted : stored, depth));
      }
    }
  }
}

// Lab is taken off its own white, L 255 with a and b 128, before the
// conversion: the same row as a document that stores the colour un-matted.
// Documents whose rows carry no alpha (grey, RGB with three channels) and
// CMYK keep their rows whatever the count says.
TEST_F(LoadUnmatteTest, LabComesOffItsWhiteAndOtherModesKeepTheirRows) {
  const struct {
    const char* what;
    int16_t mode;
    std::vector<Bytes> stored;  // one row each
    std::vector<Bytes> same;    // the planes of a document without layers that loads the same
  } cases[] = {
      {"Lab", kModeLab, {{245, 252, 10}, {130, 129, 128}, {130, 129, 128}, {255, 75, 0}},
       {{245, 245, 10}, {130, 131, 128}, {130, 131, 128}, {255, 75, 0}}},
      {"grey", kModeGrayscale, {{200, 10}, {128, 0}}, {{200, 10}, {128, 0}}},
      {"RGB without alpha", kModeRgb, {{200}, {100}, {50}}, {{200}, {100}, {50}}},
      {"CMYK", kModeCmyk, {{200, 9}, {100, 9}, {50, 9}, {0, 9}, {128, 1}},
       {{200, 9}, {100, 9}, {50, 9}, {0, 9}, {128, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestDocument doc;
    doc.mode = c.mode;
    doc.channels = int16_t(c.stored.size());
    doc.width = uint32_t(c.stored[0].size());
    doc.planes = c.stored;
    setSection(&doc, Section::kNegativeCount);
    LoadOutcome got = load(doc);
    ASSERT_EQ(got.status, kStatusSuccess);
    TestDocument twin = doc;
    twin.layers.clear();
    twin.negativeLayerCount = false;
    twin.planes = c.same;
    LoadOutcome expected = load(twin);
    ASSERT_EQ(expected.status, kStatusSuccess);
    EXPECT_EQ(got.rows, expected.rows);
  }
}

}  // namespace
}  // namespace psdtest
