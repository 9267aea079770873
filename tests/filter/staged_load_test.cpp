// fltLoad of documents that lie on removable media: the load reads a private
// copy in the temporary directory, which is there while rows arrive and gone
// after every exit, and the source is read and nothing else. The media answer
// is the tests' double; the documents, the copy and the temporary directory
// are real, and watches on both directories see every file that is made,
// written or deleted during a load, even one gone before a test could list it.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>

#include "fault_sweep.h"
#include "filter_harness.h"
#include "krn_host.h"
#include "load_harness.h"
#include "media_seam.h"
#include "platform/platform.h"
#include "psd.h"
#include "psd_builder.h"
#include "temp_files.h"

namespace psdtest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSourceName = "source.psd";

TestDocument document(int16_t mode, int16_t depth, uint32_t width, uint32_t height, size_t channels,
                      uint16_t compression = 0) {
  TestDocument doc;
  doc.mode = mode;
  doc.depth = depth;
  doc.width = width;
  doc.height = height;
  doc.channels = int16_t(channels);
  doc.compression = compression;
  std::mt19937 random(uint32_t(mode * 100 + depth + compression));
  for (size_t c = 0; c < channels; ++c) {
    Bytes plane(size_t(depth / 8) * width * height);
    for (uint8_t& sample : plane) sample = uint8_t(random() % 4 == 0 ? random() : 7);
    doc.planes.push_back(plane);
  }
  if (mode == kModeIndexed) doc.colorModeData = Bytes(768, 0x33);
  return doc;
}

Bytes cutAt(const Bytes& bytes, size_t length) { return Bytes(bytes.begin(), bytes.begin() + long(length)); }

struct ExitCase {
  const char* what;
  Bytes bytes;
  LoadOptions options;
  StatusCode status;
  size_t rows;
  std::optional<int32_t> layerInfoSize;  // a layer load with a LayerInfo of this size
};

// One load, and what it did to the temporary directory and the source.
struct Observed {
  LoadOutcome outcome;
  DirectoryChanges temporary;
  DirectoryChanges sourceDir;
  int32_t queries = 0;
  std::u16string queried;
  std::vector<std::set<std::string>> duringRows;  // the temporary directory at each row
  bool firstCopyHeldTheSource = false;  // at the first row: a private regular file of the source's bytes
  Bytes sourceAfter;
  bool sourceTimeKept = false;
};

class StagedLoadTest : public FilterTest {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    tmp_ = dir_ / "tmp";
    fs::create_directory(tmp_);
    tmpdir_.emplace("TMPDIR", tmp_.string());
  }
  void TearDown() override {
    tmpdir_.reset();
    FilterTest::TearDown();
  }

  // Writes `bytes` as the source and loads it with the media answering `media`.
  Observed load(const Bytes& bytes, int32_t media, LoadOptions options = {}) {
    const fs::path source = writeFile(kSourceName, bytes);
    // Written an hour ago, so that any write would show in its time.
    fs::last_write_time(source, fs::last_write_time(source) - std::chrono::hours(1));
    return loadFile(source, bytes, media, std::move(options));
  }

  // Loads the document `source`, which holds `bytes`.
  Observed loadFile(const fs::path& source, const Bytes& bytes, int32_t media, LoadOptions options = {}) {
    Observed seen;
    source_ = source;
    const fs::file_time_type time = fs::last_write_time(source_);
    const std::function<void(int32_t)> chained = options.onRow;
    options.onRow = [&](int32_t row) {
      const std::set<std::string> now = listing(tmp_);
      if (seen.duringRows.empty() && now.size() == 1) {
        // A private directory that holds nothing but the copy.
        const fs::path directory = tmp_ / *now.begin();
        struct stat info {};
        const bool privateDirectory = lstat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
                                      (info.st_mode & 07777) == 0700 && info.st_uid == geteuid();
        const std::set<std::string> inside = privateDirectory ? listing(directory) : std::set<std::string>{};
        const fs::path copy = inside.size() == 1 ? directory / *inside.begin() : fs::path();
        seen.firstCopyHeldTheSource = !copy.empty() && lstat(copy.c_str(), &info) == 0 &&
                                      S_ISREG(info.st_mode) && (info.st_mode & 07777) == 0600 &&
                                      info.st_uid == geteuid() && readAll(copy) == bytes;
      }
      seen.duringRows.push_back(now);
      if (chained) chained(row);
    };
    DirectoryWatch temporary(tmp_);
    DirectoryWatch sourceDir(source_.parent_path());
    EXPECT_TRUE(temporary.watching() && sourceDir.watching());
    {
      MediaAnswer answer(media);
      seen.outcome = loadComposite(source_, options);
      seen.queries = mediaQueryCount();
      seen.queried = lastMediaQuery();
    }
    seen.temporary = temporary.take();
    seen.sourceDir = sourceDir.take();
    EXPECT_TRUE(seen.temporary.complete && seen.sourceDir.complete);
    seen.sourceAfter = readAll(source_);
    seen.sourceTimeKept = fs::last_write_time(source_) == time;
    expectKernelAccountEmpty();
    return seen;
  }

  // Only read: not written, not opened for writing, not touched, still there.
  void expectSourceOnlyRead(const Observed& seen, const Bytes& bytes) {
    EXPECT_EQ(seen.sourceAfter, bytes) << "source changed";
    EXPECT_TRUE(seen.sourceTimeKept);
    EXPECT_EQ(seen.sourceDir.written.count(source_.filename()), 0u);
    EXPECT_EQ(seen.sourceDir.touched.count(source_.filename()), 0u);
    EXPECT_TRUE(seen.sourceDir.deleted.empty());
  }

  // One private directory, named PSD..., made in the temporary directory,
  // there at every row with the copy of the source's bytes inside, and
  // deleted with the copy before fltLoad returned.
  void expectStaged(const Observed& seen, const Bytes& bytes) {
    EXPECT_EQ(seen.queries, 1);
    EXPECT_EQ(seen.queried, toUtf16(source_.string()));
    ASSERT_EQ(seen.temporary.created.size(), 1u);
    const std::string copy = seen.temporary.created[0];
    EXPECT_EQ(copy.rfind("PSD", 0), 0u) << copy;
    EXPECT_EQ(seen.temporary.deleted, seen.temporary.created);
    for (const auto& now : seen.duringRows) EXPECT_EQ(now, std::set<std::string>{copy});
    if (!seen.duringRows.empty()) {
      EXPECT_TRUE(seen.firstCopyHeldTheSource);
    }
    EXPECT_TRUE(listing(tmp_).empty());
    expectSourceOnlyRead(seen, bytes);
  }

  // Nothing was ever made in the temporary directory.
  void expectInPlace(const Observed& seen, const Bytes& bytes) {
    EXPECT_TRUE(seen.temporary.created.empty());
    EXPECT_TRUE(seen.temporary.written.empty());
    for (const auto& now : seen.duringRows) EXPECT_TRUE(now.empty());
    expectSourceOnlyRead(seen, bytes);
  }

  void expectSameExitEverywhere(const ExitCase& c);

  fs::path tmp_;
  fs::path source_;
  std::optional<ScopedEnv> tmpdir_;
};

// Loads `c` staged, then in place (fixed disk, no answer): each run ends as
// the case says and as the others do, with the copy made and deleted only
// when staged.
void StagedLoadTest::expectSameExitEverywhere(const ExitCase& c) {
  std::vector<Observed> runs;
  std::vector<LayerInfo> layerInfos;
  for (int32_t media : {kPlatformMediaOther, kPlatformMediaFixed, kPlatformMediaUnknown}) {
    SCOPED_TRACE(media);
    LayerInfo info{};
    info.size = c.layerInfoSize.value_or(0);
    LoadOptions options = c.options;
    if (c.layerInfoSize) options.layerInfo = &info;
    Observed seen = load(c.bytes, media, options);
    layerInfos.push_back(info);
    if (media == kPlatformMediaOther) {
      expectStaged(seen, c.bytes);
    } else {
      expectInPlace(seen, c.bytes);
    }
    EXPECT_EQ(seen.outcome.status, c.status);
    EXPECT_EQ(seen.outcome.rows.size(), c.rows);
    runs.push_back(std::move(seen));
  }
  const LoadOutcome& staged = runs[0].outcome;
  for (size_t i = 1; i < runs.size(); ++i) {
    const LoadOutcome& direct = runs[i].outcome;
    EXPECT_EQ(staged.rows, direct.rows);
    EXPECT_EQ(staged.flags, direct.flags);
    EXPECT_EQ(staged.storageReleased, direct.storageReleased);
    EXPECT_EQ(std::memcmp(&layerInfos[0], &layerInfos[i], sizeof(LayerInfo)), 0);
  }
}

// A staged load ends exactly as the same load in place does, whichever exit
// it takes, and the copy is gone after each.
TEST_F(StagedLoadTest, EveryExitDeletesTheCopy) {
  TestDocument rgb = document(kModeRgb, 8, 5, 6, 3);
  rgb.resources = resourceBlock(1005, resolutionData(72u << 16, 1, 72u << 16, 1));
  const Built plain = build(rgb);
  TestDocument packedDoc = rgb;
  packedDoc.compression = 1;
  const Built packed = build(packedDoc);
  TestDocument indexed = document(kModeIndexed, 8, 2, 2, 1);
  indexed.colorModeData.clear();  // the colour table runs past the end of the file
  TestDocument badSignature = rgb;
  badSignature.signature = "8BPX";
  TestDocument damagedRows = document(kModeGrayscale, 8, 6, 2, 1, 1);
  damagedRows.imageData = Bytes{0, 2, 0, 2, 0xFB, 1, 0xFD, 2};  // the second row ends early
  LoadOptions wider, stopFirst, stopMiddle, stopLast;
  wider.width = 6;
  stopFirst.stopAtRow = 0;
  stopFirst.stopWith = 0;
  stopMiddle.stopAtRow = 3;
  stopMiddle.stopWith = 2;
  stopLast.stopAtRow = 5;
  stopLast.stopWith = -3;

  const ExitCase cases[] = {
      {"raw rows", plain.bytes, {}, kStatusSuccess, 6, {}},
      {"PackBits rows", packed.bytes, {}, kStatusSuccess, 6, {}},
      {"a file of 29 bytes", cutAt(plain.bytes, 29), {}, kStatusReadFailed, 0, {}},
      {"no image resources length", cutAt(plain.bytes, plain.resourcesLengthAt + 3), {}, kStatusReadFailed, 0, {}},
      {"no layer section length", cutAt(plain.bytes, plain.layerSectionAt + 2), {}, kStatusReadFailed, 0, {}},
      {"no compression word", cutAt(plain.bytes, plain.compressionAt + 1), {}, kStatusReadFailed, 0, {}},
      {"indexed: short colour table", build(indexed).bytes, {}, kStatusReadFailed, 0, {}},
      {"not a document", build(badSignature).bytes, {}, kStatusBadStructure, 0, {}},
      {"lab with 2 channels", build(document(kModeLab, 8, 2, 2, 2)).bytes, {}, kStatusUnsupportedMode, 0, {}},
      {"target wider than the document", plain.bytes, wider, kStatusBadBitsPerPixel, 0, {}},
      {"raw rows cut", cutAt(plain.bytes, plain.bytes.size() - 5), {}, kStatusReadFailed, 5, {}},
      {"PackBits records end early", build(damagedRows).bytes, {}, kStatusReadFailed, 1, {}},
      {"callback stops with 0 at the first row", plain.bytes, stopFirst, 0, 1, {}},
      {"callback stops with 2 in the middle", packed.bytes, stopMiddle, 2, 4, {}},
      {"callback stops with -3 at the last row", plain.bytes, stopLast, -3, 6, {}},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.what);
    expectSameExitEverywhere(c);
  }
}

LayerSpec layerAt(int32_t top, int32_t left, int32_t height, int32_t width, uint16_t compression) {
  LayerSpec layer;
  layer.top = top;
  layer.left = left;
  layer.bottom = top + height;
  layer.right = left + width;
  for (int16_t id : {-1, 0, 1, 2}) {
    Bytes samples(size_t(width * height));
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t(50 * (id + 2) + 7 * i);
    layer.channels.push_back({id, compression, samples, {}});
  }
  layer.name = "layer";
  return layer;
}

// A host's bitmap of the layer's size, 32 bits per pixel.
LoadOptions layerTarget(int32_t index, int32_t width, int32_t height) {
  LoadOptions options;
  options.layerIndex = index;
  options.width = width;
  options.height = height;
  options.bitsPerPixel = 32;
  return options;
}

// The single-layer branch ends through the same release as the composite:
// its successes, its refusals, its damaged data and its stopped loads.
TEST_F(StagedLoadTest, EveryLayerExitDeletesTheCopy) {
  TestDocument layered = document(kModeRgb, 8, 10, 10, 3);
  layered.layers = {layerAt(1, 1, 2, 3, 1), layerAt(4, 2, 3, 4, 0), layerAt(5, 5, 0, 4, 0)};
  const Bytes bytes = build(layered).bytes;
  TestDocument zipped = layered;
  zipped.layers[0].channels[1].compression = 7;
  zipped.layers[0].channels[1].body = Bytes(8, 0);
  TestDocument badMask = layered;
  badMask.layers[1].mask = MaskSpec{4, 2, 5, 3, 0, 0, 12};
  TestDocument cut = layered;
  cut.layers.pop_back();
  Bytes cutBytes = build(cut).bytes;
  cutBytes.resize(cutBytes.size() - 3 * 10 * 10 - 10);  // into the last layer's channels

  LoadOptions first = layerTarget(0, 3, 2), second = layerTarget(1, 4, 3);
  LoadOptions stopFirst = first, stopMiddle = second, stopLast = second;
  stopFirst.stopAtRow = 0;
  stopFirst.stopWith = 0;
  stopMiddle.stopAtRow = 1;
  stopMiddle.stopWith = 2;
  stopLast.stopAtRow = 2;
  stopLast.stopWith = -3;

  const ExitCase cases[] = {
      {"the first layer, PackBits", bytes, first, kStatusSuccess, 2, kLayerInfoSize},
      {"the second layer, raw, past the first", bytes, second, kStatusSuccess, 3, kLayerInfoSize},
      {"an empty layer", bytes, layerTarget(2, 4, 1), kStatusSuccess, 0, kLayerInfoSize},
      {"index past the records", bytes, layerTarget(3, 1, 1), kStatusNoSuchLayer, 0, kLayerInfoSize},
      {"no layer section", build(document(kModeRgb, 8, 4, 3, 3)).bytes, layerTarget(0, 1, 1),
       kStatusBadLayer, 0, kLayerInfoSize},
      {"layer info of 545 bytes", bytes, first, kStatusBadLayer, 0, 545},
      {"a layer before with a compression it cannot read, passed over", build(zipped).bytes, second,
       kStatusSuccess, 3, kLayerInfoSize},
      {"mask data too short for its rectangle", build(badMask).bytes, second, kStatusBadStructure, 0,
       kLayerInfoSize},
      {"layer rows cut short", cutBytes, second, kStatusReadFailed, 0, kLayerInfoSize},
      {"callback stops with 0 at the first row", bytes, stopFirst, 0, 1, kLayerInfoSize},
      {"callback stops with 2 in the middle", bytes, stopMiddle, 2, 2, kLayerInfoSize},
      {"callback stops with -3 at the last row", bytes, stopLast, -3, 3, kLayerInfoSize},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.what);
    expectSameExitEverywhere(c);
  }
}

// Real documents, read where they lie (read-only files): staged, each gives
// what it gives in place, and leaves nothing behind.
TEST_F(StagedLoadTest, CorpusDocumentsLoadFromTheirCopy) {
  REQUIRE_CORPUS();
  const std::vector<fs::path> files = corpusFiles();
  ASSERT_FALSE(files.empty());
  int delivered = 0;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    const Bytes bytes = readAll(file);
    const Observed direct = loadFile(file, bytes, kPlatformMediaFixed);
    expectInPlace(direct, bytes);
    const Observed staged = loadFile(file, bytes, kPlatformMediaOther);
    expectStaged(staged, bytes);
    EXPECT_EQ(staged.outcome.status, direct.outcome.status);
    EXPECT_EQ(staged.outcome.rows, direct.outcome.rows);
    if (staged.outcome.status == kStatusSuccess && !staged.outcome.rows.empty()) ++delivered;
  }
  EXPECT_GE(delivered, 30);
}

// The copy's block is the load's first allocation: without it staging fails
// with nothing made. Every later allocation (converter blocks, row buffers)
// that fails ends the load as it would in place, one allocation earlier, and
// the copy is deleted.
TEST_F(StagedLoadTest, EachAllocationFailureDeletesTheCopy) {
  TestDocument layered = document(kModeRgb, 8, 10, 10, 3);
  layered.layers = {layerAt(1, 1, 2, 3, 1), layerAt(4, 2, 3, 4, 1)};
  layered.layers[1].mask = MaskSpec{4, 2, 6, 4, 255};
  layered.layers[1].channels.push_back({-2, 0, Bytes(4, 9), {}});
  const struct {
    const char* what;
    Bytes bytes;
    LoadOptions options;
    bool layer;
  } documents[] = {
      {"cmyk with its fifth plane, PackBits", build(document(kModeCmyk, 8, 3, 2, 5, 1)).bytes, {}, false},
      {"lab 16, raw", build(document(kModeLab, 16, 3, 2, 3)).bytes, {}, false},
      {"indexed, PackBits", build(document(kModeIndexed, 8, 3, 2, 1, 1)).bytes, {}, false},
      {"the second layer, with a user mask", build(layered).bytes, layerTarget(1, 4, 3), true},
  };
  for (const auto& d : documents) {
    SCOPED_TRACE(d.what);
    forEachAllocationFailure(100, [&](int64_t k) {
      LayerInfo stagedInfo{}, directInfo{};
      stagedInfo.size = directInfo.size = kLayerInfoSize;
      LoadOptions options = d.options;
      if (d.layer) options.layerInfo = &stagedInfo;
      options.allocationBudget = k;
      Observed staged = load(d.bytes, kPlatformMediaOther, options);
      if (k == 0) {
        EXPECT_EQ(staged.outcome.status, kStatusReadFailed);
        EXPECT_TRUE(staged.outcome.rows.empty());
        EXPECT_TRUE(staged.temporary.created.empty());
        expectSourceOnlyRead(staged, d.bytes);
        return staged.outcome.status;
      }
      expectStaged(staged, d.bytes);
      if (d.layer) options.layerInfo = &directInfo;
      options.allocationBudget = k - 1;
      Observed direct = load(d.bytes, kPlatformMediaFixed, options);
      EXPECT_EQ(staged.outcome.status, direct.outcome.status);
      EXPECT_EQ(staged.outcome.rows, direct.outcome.rows);
      EXPECT_EQ(staged.outcome.storageReleased, direct.outcome.storageReleased);
      EXPECT_EQ(std::memcmp(&stagedInfo, &directInfo, sizeof(LayerInfo)), 0);
      if (staged.outcome.status == kStatusSuccess) {
        EXPECT_FALSE(staged.outcome.rows.empty());
      } else {
        EXPECT_EQ(staged.outcome.status, kStatusNoMemory);
      }
      return staged.outcome.status;
    });
  }
}

struct OpenCase {
  const char* what;
  std::optional<fs::path> fileName;  // none: the source itself
  int32_t media;
  StatusCode status;
  bool copyMade;  // a copy was made and deleted again
  int32_t queries;
  std::function<void()> fault;
  std::optional<int32_t> bitsPerPixel;
};

// Loads that end before the first byte of the document is read: nothing is
// delivered and nothing is left in the temporary directory.
TEST_F(StagedLoadTest, OpenAndStagingFailures) {
  const Bytes bytes = build(document(kModeGrayscale, 8, 3, 3, 1)).bytes;
  const fs::path folder = dir_ / "folder.psd";
  fs::create_directory(folder);
  const std::string base = (dir_ / "").string();
  const fs::path longName = base + std::string(kFileNameUnits - base.size() - 4, 'n') + ".psd";
  ASSERT_EQ(toUtf16(longName.string()).size(), size_t(kFileNameUnits));
  const OpenCase cases[] = {
      {"missing source, removable", dir_ / "missing.psd", kPlatformMediaOther, kStatusReadFailed, false, 1, {}, {}},
      {"missing source, fixed", dir_ / "missing.psd", kPlatformMediaFixed, kStatusOpenFailed, false, 1, {}, {}},
      {"missing source, no answer", dir_ / "missing.psd", kPlatformMediaUnknown, kStatusOpenFailed, false, 1, {}, {}},
      {"source that cannot be read", folder, kPlatformMediaOther, kStatusReadFailed, false, 1, {}, {}},
      {"network name on removable media is opened in place", fs::path("\\\\server\\share\\a.psd"),
       kPlatformMediaOther, kStatusOpenFailed, false, 1, {}, {}},
      {"copy cannot be written", {}, kPlatformMediaOther, kStatusReadFailed, true, 1,
       [] { krnFaultSetWriteBudget(10); }, {}},
      {"name of 260 units", longName, kPlatformMediaOther, kStatusOpenFailed, false, 0, {}, {}},
      {"target of 2 bits", {}, kPlatformMediaOther, kStatusBadBitsPerPixel, false, 0, {}, 2},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.what);
    LoadOptions options;
    options.fileName = c.fileName;
    options.bitsPerPixel = c.bitsPerPixel;
    if (c.fault) c.fault();
    Observed seen = load(bytes, c.media, options);
    krnFaultReset();
    EXPECT_EQ(seen.outcome.status, c.status);
    EXPECT_TRUE(seen.outcome.rows.empty());
    EXPECT_EQ(seen.queries, c.queries);
    EXPECT_EQ(seen.temporary.created.size(), c.copyMade ? 1u : 0u);
    EXPECT_EQ(seen.temporary.deleted, seen.temporary.created);
    EXPECT_TRUE(listing(tmp_).empty());
    EXPECT_TRUE(fs::is_directory(folder));
    expectSourceOnlyRead(seen, bytes);
  }

  // A temporary directory that cannot take the copy fails staging; it is not
  // replaced by another.
  ScopedEnv gone("TMPDIR", (dir_ / "gone").string());
  Observed seen = load(bytes, kPlatformMediaOther);
  EXPECT_EQ(seen.outcome.status, kStatusReadFailed);
  EXPECT_TRUE(seen.outcome.rows.empty());
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
  expectSourceOnlyRead(seen, bytes);
}

// The point of the copy: once it is made, the load no longer needs the
// source. A card pulled out after the first row (here: the source cut to
// nothing) ends a load in place, while a staged load delivers every row.
TEST_F(StagedLoadTest, TheCopyOutlivesTheSource) {
  for (uint16_t compression : {0, 1}) {
    SCOPED_TRACE(compression);
    // Rows wide enough that a plane's data is more than a load reads ahead,
    // so that cutting the source after the first row shows in place.
    const uint32_t kHeight = 5;
    const Bytes bytes = build(document(kModeRgb, 8, 20000, kHeight, 3, compression)).bytes;
    const Observed intact = load(bytes, kPlatformMediaFixed);
    ASSERT_EQ(intact.outcome.status, kStatusSuccess);
    LoadOptions pulled;
    pulled.onRow = [this](int32_t row) {
      if (row == 0) fs::resize_file(source_, 0);
    };
    const Observed staged = load(bytes, kPlatformMediaOther, pulled);
    EXPECT_EQ(staged.outcome.status, kStatusSuccess);
    EXPECT_EQ(staged.outcome.rows, intact.outcome.rows);
    EXPECT_EQ(staged.temporary.deleted.size(), 1u);
    EXPECT_TRUE(listing(tmp_).empty());
    const Observed direct = load(bytes, kPlatformMediaFixed, pulled);
    EXPECT_EQ(direct.outcome.status, kStatusReadFailed);
    EXPECT_GE(direct.outcome.rows.size(), 1u);
    EXPECT_LT(direct.outcome.rows.size(), size_t(kHeight));
  }
}

}  // namespace
}  // namespace psdtest
