// Loading layers of damaged documents: every prefix and hostile lengths,
// counts, rectangles and row counts of layered files (every small corpus
// file and a synthetic one), and every allocation failing. Each load ends in
// a status code with nothing left in the kernel and no more memory than the
// file's bytes justify; the sanitizer build shows any access outside a
// buffer.
#include "damage.h"
#include "fault_sweep.h"
#include "filter_harness.h"
#include "krn_host.h"
#include "layer_harness.h"
#include "psd_builder.h"
#include "sweep.h"
#include "work_bounds.h"

namespace psdtest {
namespace {

// Records loaded per document: each load walks the records in front of it.
constexpr int32_t kMostRecords = 12;

uint32_t readU32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Layers with masks inside, across and beside their bounds, both
// compressions, a real user mask and names.
Bytes layeredSample(uint16_t version = 1) {
  TestDocument doc;
  doc.version = version;
  doc.width = 8;
  doc.height = 6;
  LayerSpec a;
  a.top = 1, a.left = -2, a.bottom = 5, a.right = 6;
  for (int16_t id : {-1, 0, 1, 2}) a.channels.push_back({id, 1, Bytes(32, uint8_t(id + 10))});
  a.mask = MaskSpec{0, 0, 3, 4, 255, 0, 36};
  a.channels.push_back({-2, 1, Bytes(12, 7)});
  a.channels.push_back({-3, 0, {}, Bytes{}});
  a.unicodeName = u"first";
  LayerSpec b;
  b.top = 2, b.left = 3, b.bottom = 4, b.right = 6;
  for (int16_t id : {0, 1, 2}) b.channels.push_back({id, 0, Bytes(6, 3)});
  b.mask = MaskSpec{1, 2, 5, 4, 0};
  b.channels.push_back({-2, 0, Bytes(8, 128)});
  b.blendingRanges = Bytes(40, 0xFF);
  b.name = "second";
  if (version == 2) {
    // Blocks with 8-byte lengths in this version: one in front of the
    // Unicode name, one in the global information.
    b.extraBlocks = taggedBlock("lnk2", Bytes(10, 4), 2);
    Bytes name = {0, 0, 0, 2, 0, 'b', 0, '2'};
    Bytes luni = taggedBlock("luni", name, 2);
    b.extraBlocks.insert(b.extraBlocks.end(), luni.begin(), luni.end());
    doc.globalBlocks = taggedBlock("FMsk", Bytes(4, 1), 2, "8B64");
  }
  doc.layers = {a, b};
  return build(doc).bytes;
}

// The synthetic document, then every layered corpus file under 64 KB.
std::vector<Sample> samples() {
  std::vector<Sample> out = {{"synthetic layered", layeredSample()},
                             {"synthetic layered, version 2", layeredSample(2)}};
  for (const auto& file : corpusFilesUnder(64 * 1024)) {
    Bytes bytes = readBytes(file);
    if (layerRecords(bytes) > 0) {
      out.push_back({std::filesystem::relative(file, corpusDir()).string(), std::move(bytes)});
    }
  }
  return out;
}

class LayerLoadDamageTest : public FilterTest, public ::testing::WithParamInterface<Sample> {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    copies_.emplace();
    sample_ = GetParam();
    records_ = std::min(layerRecords(sample_.bytes), kMostRecords);
  }

  // Every record of the document and one beyond, with a user mask asked for.
  void probe(const Bytes& bytes) {
    document_.set(bytes);
    for (int32_t index = 0; index <= records_; ++index) {
      watchdog_.next();
      LayerLoadOutcome got = loadLayer(document_.path(), index, {.withMask = true});
      EXPECT_LE(got.status, kStatusSuccess) << "layer " << index;
      EXPECT_LE(uint64_t(got.peakBytes), psdbounds::layerPeak(bytes.size())) << "layer " << index;
      expectKernelAccountEmpty();
    }
  }

  void TearDown() override {
    EXPECT_TRUE(copies_->leftOver().empty()) << "a temporary copy was left behind";
    FilterTest::TearDown();
  }

  Sample sample_;
  int32_t records_ = 0;
  MemoryDocument document_{"layer-damage.psd"};
  std::optional<TemporaryCopies> copies_;  // made in the test's own temporary directory
  Watchdog watchdog_{"layer damage sweep"};
};

TEST_P(LayerLoadDamageTest, EveryPrefix) {
  SCOPED_TRACE(sample_.name);
  // fltLoad's common start reads the composite's compression word behind the
  // layer section, so a prefix that cuts the section ends there. With the
  // section length shortened to end two bytes before the cut, the start
  // passes and the layer branch itself meets the end of the file.
  size_t section = 0;
  for (const Field& field : lengthFields(sample_.bytes)) {
    if (std::string(field.what) == "layer section length") section = field.at;
  }
  ASSERT_GT(section, 0u);
  size_t sectionEnd = section + 4 + readU32(sample_.bytes, section);
  for (size_t length = 0; length < sample_.bytes.size(); ++length) {
    SCOPED_TRACE(length);
    Bytes prefix(sample_.bytes.begin(), sample_.bytes.begin() + long(length));
    probe(prefix);
    if (length > section + 4 + 2 && length <= sectionEnd) {
      SCOPED_TRACE("section length fitted to the cut");
      patchU32(prefix, section, uint32_t(length - section - 4 - 2));
      probe(prefix);
    }
    if (HasFailure()) return;
  }
}

TEST_P(LayerLoadDamageTest, HostileFields) {
  SCOPED_TRACE(sample_.name);
  std::vector<Field> fields = lengthFields(sample_.bytes);
  std::vector<Field> data = layerDataFields(sample_.bytes);
  EXPECT_GT(data.size(), 2u);
  fields.insert(fields.end(), data.begin(), data.end());
  sweepHostileValues(sample_.bytes, fields, [this](const Bytes& damaged) { probe(damaged); });
}

INSTANTIATE_TEST_SUITE_P(Samples, LayerLoadDamageTest, ::testing::ValuesIn(samples()), sampleName);

// A channel of no rows needs no room however wide its rectangle: a small
// file whose mask rectangle is 300000 wide and 0 high reads through a
// buffer of the file's size, not of the rectangle's width.
TEST_F(FilterTest, ChannelOfNoRowsReservesNothing) {
  TestDocument doc;
  doc.mode = 1;
  doc.depth = 16;
  doc.channels = 1;
  LayerSpec layer;
  layer.bottom = 1, layer.right = 1;
  layer.channels = {{0, 0, Bytes(2, 9)}, {-1, 0, Bytes(2, 255)}, {-2, 0, {}, Bytes{}}};
  layer.mask = MaskSpec{0, 0, 0, 300000, 0};
  doc.layers = {layer};
  doc.planes = {Bytes(2, 1)};
  auto path = writeFile("wide-mask.psd", build(doc).bytes);
  LayerLoadOutcome got = loadLayer(path, 0, {.withMask = true, .width = 1});
  EXPECT_EQ(got.status, kStatusSuccess);
  EXPECT_EQ(got.rows.size(), 1u);
  EXPECT_LT(got.peakBytes, 32 * 1024);
}

// Every allocation of layer loads of real documents fails in turn.
TEST_F(FilterTest, LayerEveryAllocationFailure) {
  REQUIRE_CORPUS();
  const struct {
    const char* name;
    int32_t index;
  } cases[] = {{"masks/2.psd", 1}, {"colormodes/4x4_8bit_cmyk.psd", 0}, {"semi-transparent-layers.psd", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = corpusDir() / c.name;
    forEachAllocationFailure(200, [&](int64_t budget) {
      krnFaultSetAllocBudget(budget);
      LayerLoadOutcome got = loadLayer(path, c.index, {.withMask = true, .width = 1});
      krnFaultReset();
      expectKernelAccountEmpty();
      if (got.status != kStatusSuccess) {
        EXPECT_EQ(got.status, kStatusNoMemory);
      }
      return got.status;
    });
  }
}

}  // namespace
}  // namespace psdtest
