// The composite load on damaged documents: every prefix and hostile lengths
// and counts of every small corpus file and of synthetic ones that cover the
// layouts, random bytes changed in a few, and every allocation failing.
// Each ends in a status code with nothing left in the kernel and no more
// memory than a few rows; the sanitizer build shows any access outside a
// buffer.
#include <random>

#include "damage.h"
#include "fault_sweep.h"
#include "filter_harness.h"
#include "krn_host.h"
#include "load_harness.h"
#include "psd.h"
#include "psd_builder.h"
#include "psd_render.h"
#include "sweep.h"
#include "work_bounds.h"

namespace psdtest {
namespace {

Bytes synthetic(int16_t mode, int16_t depth, int16_t channels, uint16_t compression,
                uint16_t version = 1) {
  TestDocument doc;
  doc.version = version;
  doc.mode = mode;
  doc.depth = depth;
  doc.channels = channels;
  doc.width = 9;
  doc.height = 4;
  std::mt19937 random(uint32_t(mode * 100 + depth + channels));
  size_t planeBytes = (size_t(depth) * doc.width + 7) / 8 * doc.height;
  for (int16_t k = 0; k < channels; ++k) {
    Bytes plane(planeBytes);
    for (size_t i = 0; i < planeBytes; ++i) plane[i] = uint8_t(random() % 4 == 0 ? random() : 7);
    doc.planes.push_back(plane);
  }
  if (mode == kModeIndexed) doc.colorModeData = Bytes(768, 9);
  doc.compression = compression;
  return build(doc).bytes;
}

// Whether the filter renders the document's layers for its composite.
bool rendersLayers(const std::filesystem::path& path) {
  KrnFile file = krnFileOpen(path.u16string().c_str(), kKrnOpenReadOnly, kKrnPermissionRead);
  if (file == kKrnInvalidFile) return false;
  CompositePlan plan = {};
  bool rendered = psdPlanComposite(file, 0, &plan) == kStatusSuccess && plan.rendered == 1;
  psdReleaseCompositePlan(&plan);
  krnFileClose(file);
  return rendered;
}

std::vector<Sample> syntheticSamples() {
  return {
      {"cmyk 8, five channels, PackBits", synthetic(kModeCmyk, 8, 5, 1)},
      {"rgb 16, PackBits", synthetic(kModeRgb, 16, 4, 1)},
      {"lab 16, PackBits", synthetic(kModeLab, 16, 4, 1)},
      {"indexed, PackBits", synthetic(kModeIndexed, 8, 1, 1)},
      {"bitmap, PackBits", synthetic(kModeBitmap, 1, 1, 1)},
      {"rgb 8, raw", synthetic(kModeRgb, 8, 3, 0)},
      {"rgb 16, PackBits, version 2", synthetic(kModeRgb, 16, 4, 1, 2)},
      {"cmyk 8, PackBits, version 2", synthetic(kModeCmyk, 8, 5, 1, 2)},
      {"rgb 8, raw, version 2", synthetic(kModeRgb, 8, 3, 0, 2)},
  };
}

// The synthetic documents, then every corpus file under 64 KB.
std::vector<Sample> samples() {
  std::vector<Sample> out = syntheticSamples();
  for (const auto& file : corpusFilesUnder(64 * 1024)) {
    out.push_back({std::filesystem::relative(file, corpusDir()).string(), readBytes(file)});
  }
  return out;
}

uint32_t widthOf(const Bytes& b) {
  return b.size() < 22 ? 0 : uint32_t(b[18]) << 24 | uint32_t(b[19]) << 16 | uint32_t(b[20]) << 8 | b[21];
}

class LoadDamageTest : public FilterTest, public ::testing::WithParamInterface<Sample> {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    copies_.emplace();
    sample_ = GetParam();
    document_.set(sample_.bytes);
    intact_ = queryInfo(document_.path());
  }

  // Loads the damaged document with the target fltInfo reports for it, or,
  // when it refuses it, with the intact document's.
  void probe(const Bytes& bytes) {
    watchdog_.next();
    document_.set(bytes);
    InfoOutcome info = queryInfo(document_.path());
    FileInfo geometry = info.status == kStatusSuccess ? info.info : intact_.info;
    if (info.status != kStatusSuccess && intact_.status != kStatusSuccess) {
      geometry.width = 1;
      geometry.height = 1;
      geometry.bitsPerPixel = 8;
    }
    LoadOptions options;
    options.width = int32_t(geometry.width);
    options.height = int32_t(geometry.height);
    options.bitsPerPixel = int32_t(geometry.bitsPerPixel);
    LoadOutcome got = loadComposite(document_.path(), options);
    EXPECT_TRUE(got.status == kStatusSuccess || got.status < 0) << got.status;
    EXPECT_LE(got.rows.size(), size_t(geometry.height < 0 ? 0 : geometry.height));
    BitmapHandle target{};
    target.bytesPerLine = int32_t(pixelBytes(geometry.bitsPerPixel, geometry.width) + 3) / 4 * 4;
    // A document without a merged image has its layers rendered.
    const uint64_t rendering = rendersLayers(document_.path()) ? psdbounds::renderPeak(bytes.size(), widthOf(bytes)) : 0;
    EXPECT_LE(uint64_t(got.peakBytes), psdbounds::compositePeak(target, widthOf(bytes)) + rendering);
    expectKernelAccountEmpty();
  }

  void TearDown() override {
    EXPECT_TRUE(copies_->leftOver().empty()) << "a temporary copy was left behind";
    FilterTest::TearDown();
  }

  Sample sample_;
  InfoOutcome intact_;
  MemoryDocument document_{"load-damage.psd"};
  std::optional<TemporaryCopies> copies_;  // made in the test's own temporary directory
  Watchdog watchdog_{"composite damage sweep"};
};

TEST_P(LoadDamageTest, EveryPrefix) {
  SCOPED_TRACE(sample_.name);
  for (size_t length = sample_.bytes.size(); length-- > 0;) {
    probe(Bytes(sample_.bytes.begin(), sample_.bytes.begin() + long(length)));
    if (HasFailure()) return;
  }
}

TEST_P(LoadDamageTest, HostileLengthsAndCounts) {
  SCOPED_TRACE(sample_.name);
  sweepHostileValues(sample_.bytes, lengthFields(sample_.bytes),
                     [this](const Bytes& damaged) { probe(damaged); });
}

INSTANTIATE_TEST_SUITE_P(Samples, LoadDamageTest, ::testing::ValuesIn(samples()), sampleName);

uint32_t lengthAt(const Bytes& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The compression word of an intact document: after the three sections (the
// last one's length is 8 bytes in version 2).
size_t imageDataStart(const Bytes& b) {
  size_t at = kPsdHeaderBytes - 4;
  for (int section = 0; section < 2; ++section) at += 4 + lengthAt(b, at);
  if (b[4] == 0 && b[5] == 2) return at + 8 + (size_t(lengthAt(b, at)) << 32 | lengthAt(b, at + 4));
  return at + 4 + lengthAt(b, at);
}

// A few bytes changed at random, most of them in the header, the section
// lengths and the image data, where the load reads.
class LoadRandomDamageTest : public LoadDamageTest {};

TEST_P(LoadRandomDamageTest, RandomBytesChanged) {
  if (intact_.status != kStatusSuccess) GTEST_SKIP() << "the filter does not read this document";
  SCOPED_TRACE(sample_.name);
  std::mt19937 random(20261222);
  const Bytes& bytes = sample_.bytes;
  size_t imageData = imageDataStart(bytes);
  ASSERT_LT(imageData, bytes.size());
  for (int round = 0; round < 400; ++round) {
    Bytes damaged = bytes;
    int changes = 1 + int(random() % 4);
    for (int c = 0; c < changes; ++c) {
      size_t at;
      switch (random() % 4) {
        case 0: at = random() % kPsdHeaderBytes; break;
        case 1: at = random() % bytes.size(); break;
        default: at = imageData + random() % (bytes.size() - imageData); break;
      }
      damaged[at] = uint8_t(random() % 3 == 0 ? 0xFF : random());
    }
    probe(damaged);
    if (HasFailure()) return;
  }
}

// The synthetic documents and a few corpus files.
std::vector<Sample> randomSamples() {
  std::vector<Sample> out = syntheticSamples();
  for (const char* name :
       {"transparentbg-gimp.psd", "third-party-psds/cactus_top.psd", "colormodes/4x4_16bit_lab.psd"}) {
    if (std::filesystem::exists(corpusDir() / name)) out.push_back({name, readBytes(corpusDir() / name)});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Samples, LoadRandomDamageTest, ::testing::ValuesIn(randomSamples()), sampleName);

// Wide intact documents of four and five planes, PackBits at 8 and 16 bits:
// the planes read ahead side by side still hold no more than the bound that
// the sweeps above apply to small ones.
TEST_F(FilterTest, WideDocumentsStayWithinTheCompositeBound) {
  struct Case {
    int16_t mode;
    int16_t depth;
    int16_t channels;
  };
  for (Case c : {Case{kModeRgb, 8, 4}, Case{kModeRgb, 16, 4}, Case{kModeCmyk, 8, 5},
                 Case{kModeCmyk, 16, 5}}) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", depth " << c.depth);
    TestDocument doc;
    doc.mode = c.mode;
    doc.depth = c.depth;
    doc.channels = c.channels;
    doc.width = 6000;
    doc.height = 40;
    doc.compression = 1;
    std::mt19937 random(uint32_t(c.mode * 100 + c.depth));
    for (int16_t k = 0; k < c.channels; ++k) {
      Bytes plane(size_t(c.depth / 8) * doc.width * doc.height);
      for (uint8_t& b : plane) b = uint8_t(random());  // noise: rows stay literal
      doc.planes.push_back(plane);
    }
    MemoryDocument document("wide-composite.psd");
    document.set(build(doc).bytes);
    InfoOutcome info = queryInfo(document.path());
    ASSERT_EQ(info.status, kStatusSuccess);
    LoadOptions options;
    options.width = int32_t(info.info.width);
    options.height = int32_t(info.info.height);
    options.bitsPerPixel = int32_t(info.info.bitsPerPixel);
    LoadOutcome got = loadComposite(document.path(), options);
    ASSERT_EQ(got.status, kStatusSuccess);
    BitmapHandle target{};
    target.bytesPerLine =
        int32_t(pixelBytes(info.info.bitsPerPixel, info.info.width) + 3) / 4 * 4;
    EXPECT_LE(uint64_t(got.peakBytes), psdbounds::compositePeak(target, doc.width));
    expectKernelAccountEmpty();
  }
}

// Every allocation of a composite load of real documents fails in turn.
TEST_F(FilterTest, CompositeEveryAllocationFailure) {
  REQUIRE_CORPUS();
  for (const char* name : {"colormodes/4x4_8bit_index_color.psd", "colormodes/4x4_16bit_lab.psd",
                           "colormodes/4x4_8bit_cmyk.psd", "16bit5x5.psd"}) {
    SCOPED_TRACE(name);
    auto path = corpusDir() / name;
    LoadOutcome whole = loadComposite(path);
    ASSERT_EQ(whole.status, kStatusSuccess);
    forEachAllocationFailure(20, [&](int64_t k) {
      LoadOptions options;
      options.allocationBudget = k;
      LoadOutcome got = loadComposite(path, options);
      expectKernelAccountEmpty();
      if (got.status == kStatusSuccess) {
        EXPECT_EQ(got.rows, whole.rows);
      } else {
        EXPECT_EQ(got.status, kStatusNoMemory);
        EXPECT_TRUE(got.rows.empty());
      }
      return got.status;
    });
  }
}

}  // namespace
}  // namespace psdtest
