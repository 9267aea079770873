// The info query on damaged documents: every prefix, hostile lengths and
// counts, and every allocation failing, of every small corpus file and a
// synthetic one. Each ends in a status code with nothing left in the kernel
// and no more memory than the file justifies; the sanitizer build shows any
// read outside a buffer.
#include <filesystem>
#include <fstream>

#include "damage.h"
#include "fault_sweep.h"
#include "filter_harness.h"
#include "krn_host.h"
#include "platform/platform.h"
#include "psd_builder.h"
#include "sweep.h"
#include "work_bounds.h"

namespace psdtest {
namespace {

// A layered document with masks, names and both compressions.
Bytes layeredSample(uint16_t version = 1) {
  TestDocument doc;
  doc.version = version;
  doc.width = 6;
  doc.height = 4;
  doc.resources = resourceBlock(1005, resolutionData(72u << 16, 1, 72u << 16, 1));
  LayerSpec a;
  a.top = 0, a.left = 0, a.bottom = 4, a.right = 6;
  for (int16_t id : {-1, 0, 1, 2}) a.channels.push_back({id, 1, Bytes(24, uint8_t(id + 10))});
  a.name = "first";
  a.unicodeName = u"first";
  LayerSpec b;
  b.top = 1, b.left = 2, b.bottom = 3, b.right = 5;
  b.mask = MaskSpec{1, 2, 2, 4, 255, 0, 20};
  for (int16_t id : {0, 1, 2}) b.channels.push_back({id, 0, Bytes(6, 3)});
  b.channels.push_back({-2, 0, Bytes(2, 128)});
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
  doc.planes = {Bytes(24, 1), Bytes(24, 2), Bytes(24, 3)};
  doc.compression = 1;
  return build(doc).bytes;
}

// The synthetic document, then every corpus file under 64 KB.
std::vector<Sample> samples() {
  std::vector<Sample> out = {{"synthetic layered", layeredSample()},
                             {"synthetic layered, version 2", layeredSample(2)}};
  for (const auto& file : corpusFilesUnder(64 * 1024)) {
    out.push_back({std::filesystem::relative(file, corpusDir()).string(), readBytes(file)});
  }
  return out;
}

class InfoDamageTest : public FilterTest, public ::testing::WithParamInterface<Sample> {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    copies_.emplace();
    sample_ = GetParam();
  }

  // fltInfo on the document and on each of its first layers.
  void probe(const Bytes& bytes) {
    document_.set(bytes);
    for (std::optional<int32_t> index : {std::optional<int32_t>{}, std::optional<int32_t>{0},
                                         std::optional<int32_t>{1}, std::optional<int32_t>{-1}}) {
      watchdog_.next();
      InfoOutcome got = queryInfo(document_.path(), index);
      EXPECT_TRUE(got.status == kStatusSuccess || got.status < 0) << got.status;
      EXPECT_LE(uint64_t(got.peakBytes), psdbounds::infoPeak(bytes.size()));
    }
    expectKernelAccountEmpty();
  }

  void TearDown() override {
    EXPECT_TRUE(copies_->leftOver().empty()) << "a temporary copy was left behind";
    FilterTest::TearDown();
  }

  Sample sample_;
  MemoryDocument document_{"info-damage.psd"};
  std::optional<TemporaryCopies> copies_;  // made in the test's own temporary directory
  Watchdog watchdog_{"info damage sweep"};
};

TEST_P(InfoDamageTest, EveryPrefix) {
  SCOPED_TRACE(sample_.name);
  for (size_t length = 0; length < sample_.bytes.size(); ++length) {
    probe(Bytes(sample_.bytes.begin(), sample_.bytes.begin() + long(length)));
    if (HasFailure()) return;
  }
}

TEST_P(InfoDamageTest, HostileLengthsAndCounts) {
  SCOPED_TRACE(sample_.name);
  std::vector<Field> fields = lengthFields(sample_.bytes);
  EXPECT_GT(fields.size(), 6u);
  sweepHostileValues(sample_.bytes, fields, [this](const Bytes& damaged) { probe(damaged); });
}

INSTANTIATE_TEST_SUITE_P(Samples, InfoDamageTest, ::testing::ValuesIn(samples()), sampleName);

// The sweeps take their documents from the corpus: without it, CI fails.
TEST(DamageSweep, CorpusIsThereUnderCi) { REQUIRE_CORPUS(); }

// The sweeps judge left copies in the test's own temporary directory, where
// the filter stages: a copy that a test running beside it leaves in the
// shared one is not counted, one left in the test's own is.
TEST_F(FilterTest, LeftCopiesAreJudgedInTheTestsOwnDirectory) {
  namespace fs = std::filesystem;
  fs::path own = fs::temp_directory_path();
  if (own.filename().empty()) own = own.parent_path();  // Windows names it with a separator at the end
  ASSERT_TRUE(fs::is_empty(own)) << own;
  char16_t staging[kFileNameUnits] = {};
  ASSERT_EQ(platformTempDirectory(staging, kFileNameUnits), 1);
  EXPECT_EQ(fs::path(std::u16string(staging)), own);

  TemporaryCopies copies;
  const fs::path beside = own.parent_path() / ("PSD" + dir_.filename().string());
  const fs::path left = own / "PSDleft";
  std::ofstream(beside) << "another test's copy";
  std::ofstream(left) << "this test's copy";
  const std::vector<std::string> leftOver = copies.leftOver();
  std::error_code ignored;
  fs::remove(beside, ignored);
  EXPECT_EQ(leftOver, std::vector<std::string>{"PSDleft"});
}

// Every allocation of a layer query fails in turn: the query reports -1.
TEST_F(FilterTest, InfoEveryAllocationFailure) {
  REQUIRE_CORPUS();
  for (const char* name : {"2layers.psd", "masks/2.psd", "group.psd"}) {
    SCOPED_TRACE(name);
    auto path = corpusDir() / name;
    InfoOutcome whole = queryInfo(path, 1);
    ASSERT_EQ(whole.status, kStatusSuccess);
    forEachAllocationFailure(10, [&](int64_t k) {
      krnFaultSetAllocBudget(k);
      InfoOutcome got = queryInfo(path, 1);
      krnFaultReset();
      expectKernelAccountEmpty();
      if (got.status == kStatusSuccess) {
        EXPECT_EQ(got.info.bitsPerPixel, whole.info.bitsPerPixel);
      } else {
        EXPECT_EQ(got.status, kStatusNoMemory);
      }
      return got.status;
    });
  }
}

}  // namespace
}  // namespace psdtest
