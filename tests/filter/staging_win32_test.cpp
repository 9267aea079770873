// Documents on removable media under Windows' own calls: the copy is made by
// GetTempFileNameW, named "PSD....tmp", in a directory of the load's own in
// GetTempPathW's directory, and both are deleted after every exit of fltLoad. The media answer is
// the tests' double; the temporary directory is a private one, named by TMP
// as GetTempPathW reads it.
#include <windows.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "fault_sweep.h"
#include "filter_harness.h"
#include "krn_host.h"
#include "load_harness.h"
#include "media_seam.h"
#include "platform/platform.h"
#include "psd.h"
#include "psd_builder.h"
#include "psd_load.h"

namespace psdtest {
namespace {

namespace fs = std::filesystem;

Bytes readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// GetTempFileNameW's names: the prefix, up to four hexadecimal digits (Wine
// writes them in lower case), ".tmp".
bool isCopyName(const std::string& name) {
  return std::regex_match(name, std::regex("PSD[0-9A-Fa-f]{1,4}\\.tmp"));
}

// The private directory that holds the copy: the prefix and eight digits.
bool isDirectoryName(const std::string& name) {
  return std::regex_match(name, std::regex("PSD[0-9A-F]{8}"));
}

// The temporary directory holds one private directory, which holds one copy.
bool holdsOneCopy(const fs::path& tmp) {
  const std::set<std::string> names = listing(tmp);
  if (names.size() != 1 || !isDirectoryName(*names.begin())) return false;
  const fs::path directory = tmp / *names.begin();
  if (!fs::is_directory(directory)) return false;
  const std::set<std::string> inside = listing(directory);
  return inside.size() == 1 && isCopyName(*inside.begin());
}

TestDocument rgbDocument(uint16_t compression) {
  TestDocument doc;
  doc.width = 7;
  doc.height = 5;
  doc.compression = compression;
  for (int plane = 0; plane < 3; ++plane) {
    Bytes samples(doc.width * doc.height);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t(i * (plane + 3) + i / 4);
    doc.planes.push_back(samples);
  }
  return doc;
}

class StagingWin32Test : public FilterTest {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    tmp_ = dir_ / "tmp";
    fs::create_directory(tmp_);
    setTemporaryDirectory(tmp_.wstring());
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"TMP", previous_.empty() ? nullptr : previous_.c_str());
    FilterTest::TearDown();
  }
  void setTemporaryDirectory(const std::wstring& directory) {
    if (!saved_) {
      wchar_t old[MAX_PATH + 1] = {};
      if (GetEnvironmentVariableW(L"TMP", old, MAX_PATH + 1) > 0) previous_ = old;
      saved_ = true;
    }
    SetEnvironmentVariableW(L"TMP", directory.c_str());
  }

  fs::path tmp_;
  std::wstring previous_;
  bool saved_ = false;
};

// The copy lies in GetTempPathW's directory under a name of GetTempFileNameW,
// holds the source's bytes, is open for reading and writing, and is gone
// once the source is closed; the source is never written.
TEST_F(StagingWin32Test, CopyInTheTemporaryDirectory) {
  wchar_t system[MAX_PATH + 1];
  ASSERT_GT(GetTempPathW(MAX_PATH + 1, system), 0u);
  EXPECT_EQ(fs::path(system), fs::path(tmp_.wstring() + L"\\")) << "TMP names the directory";
  char16_t directory[kFileNameUnits];
  ASSERT_EQ(platformTempDirectory(directory, kFileNameUnits), 1);
  EXPECT_EQ(fs::path(std::wstring(reinterpret_cast<wchar_t*>(directory))), tmp_) << "no trailing separator";
  EXPECT_EQ(platformTempDirectory(directory, int32_t(tmp_.wstring().size())), 0) << "no room for the terminator";

  const Bytes bytes = build(rgbDocument(0)).bytes;
  const fs::path source = writeFile("source.psd", bytes);
  MediaAnswer answer(kPlatformMediaOther);
  LoadContext load{};
  const std::u16string name = toUtf16(source.string());
  std::copy(name.begin(), name.end(), load.name);
  ASSERT_EQ(psdOpenSource(&load), kStatusSuccess);
  EXPECT_EQ(load.isStaged, 1);
  const fs::path copy(std::wstring(reinterpret_cast<wchar_t*>(load.name)));
  EXPECT_EQ(copy.parent_path().parent_path(), tmp_);
  EXPECT_TRUE(isCopyName(copy.filename().string())) << copy;
  EXPECT_TRUE(isDirectoryName(copy.parent_path().filename().string())) << copy;
  EXPECT_EQ(listing(tmp_), std::set<std::string>{copy.parent_path().filename().string()});
  EXPECT_EQ(listing(copy.parent_path()), std::set<std::string>{copy.filename().string()});
  EXPECT_EQ(readAll(copy), bytes);
  EXPECT_EQ(krnFileSeek(load.file, 0, kKrnSeekSet), 0);
  EXPECT_EQ(krnFileWrite(load.file, "x", 1), 1) << "open for reading and writing";
  psdCloseSource(&load);
  EXPECT_TRUE(listing(tmp_).empty());
  EXPECT_EQ(readAll(source), bytes);
}

// fltLoad ends as it does in place, whichever exit it takes, and leaves no
// copy; while rows arrive the copy is there.
TEST_F(StagingWin32Test, EveryExitDeletesTheCopy) {
  const Built plain = build(rgbDocument(0));
  const Built packed = build(rgbDocument(1));
  TestDocument badSignature = rgbDocument(0);
  badSignature.signature = "8BPX";
  LoadOptions stopMiddle;
  stopMiddle.stopAtRow = 2;
  stopMiddle.stopWith = -3;
  const struct {
    const char* what;
    Bytes bytes;
    LoadOptions options;
    StatusCode status;
    size_t rows;
  } cases[] = {
      {"raw rows", plain.bytes, {}, kStatusSuccess, 5},
      {"PackBits rows", packed.bytes, {}, kStatusSuccess, 5},
      {"header cut short", Bytes(plain.bytes.begin(), plain.bytes.begin() + 20), {}, kStatusReadFailed, 0},
      {"not a document", build(badSignature).bytes, {}, kStatusBadStructure, 0},
      {"rows cut short", Bytes(plain.bytes.begin(), plain.bytes.end() - 9), {}, kStatusReadFailed, 3},
      {"callback stops", packed.bytes, stopMiddle, -3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path source = writeFile("source.psd", c.bytes);
    LoadOutcome inPlace;
    {
      MediaAnswer answer(kPlatformMediaFixed);
      inPlace = loadComposite(source, c.options);
    }
    EXPECT_TRUE(listing(tmp_).empty()) << "in place, nothing is copied";
    std::vector<bool> duringRows;
    LoadOptions options = c.options;
    options.onRow = [&](int32_t) { duringRows.push_back(holdsOneCopy(tmp_)); };
    LoadOutcome staged;
    {
      MediaAnswer answer(kPlatformMediaOther);
      staged = loadComposite(source, options);
      EXPECT_EQ(mediaQueryCount(), 1);
    }
    EXPECT_EQ(staged.status, c.status);
    EXPECT_EQ(staged.rows.size(), c.rows);
    EXPECT_EQ(staged.status, inPlace.status);
    EXPECT_EQ(staged.rows, inPlace.rows);
    ASSERT_EQ(duringRows.size(), c.rows);
    for (bool held : duringRows) EXPECT_TRUE(held);
    EXPECT_TRUE(listing(tmp_).empty()) << "the copy is gone";
    EXPECT_EQ(readAll(source), c.bytes);
    expectKernelAccountEmpty();
  }
  // Each allocation of a staged load failing in turn, the copy's block
  // among them, until the load needs no more than it is given.
  const fs::path source = writeFile("source.psd", packed.bytes);
  MediaAnswer answer(kPlatformMediaOther);
  forEachAllocationFailure(100, [&](int64_t budget) {
    LoadOptions options;
    options.allocationBudget = budget;
    const LoadOutcome outcome = loadComposite(source, options);
    EXPECT_TRUE(listing(tmp_).empty());
    expectKernelAccountEmpty();
    if (outcome.status != kStatusSuccess) {
      EXPECT_TRUE(outcome.status == kStatusNoMemory || outcome.status == kStatusReadFailed) << outcome.status;
    }
    return outcome.status;
  });
}

// The single-layer branch deletes the copy too, on success and on refusal.
TEST_F(StagingWin32Test, LayerLoadsDeleteTheCopy) {
  TestDocument doc = rgbDocument(0);
  LayerSpec layer;
  layer.bottom = 3;
  layer.right = 4;
  for (int16_t id : {-1, 0, 1, 2}) layer.channels.push_back({id, 1, Bytes(12, uint8_t(40 * (id + 2))), {}});
  layer.name = "layer";
  doc.layers.push_back(layer);
  const fs::path source = writeFile("layered.psd", build(doc).bytes);
  MediaAnswer answer(kPlatformMediaOther);
  for (const int32_t index : {0, 5}) {
    SCOPED_TRACE(index);
    LayerInfo info{};
    info.size = kLayerInfoSize;
    LoadOptions options;
    options.layerInfo = &info;
    options.layerIndex = index;
    options.width = 4;
    options.height = 3;
    options.bitsPerPixel = 32;
    size_t copiesSeen = 0;
    options.onRow = [&](int32_t) { copiesSeen += holdsOneCopy(tmp_) ? 1 : 0; };
    const LoadOutcome loaded = loadComposite(source, options);
    EXPECT_EQ(loaded.status, index == 0 ? kStatusSuccess : kStatusNoSuchLayer);
    EXPECT_EQ(loaded.rows.size(), index == 0 ? 3u : 0u);
    EXPECT_EQ(copiesSeen, loaded.rows.size()) << "the copy is there at every row";
    if (index == 0) {
      EXPECT_EQ(nameField(reinterpret_cast<const uint8_t*>(info.name), kLayerNameUnits), u"layer");
    }
    EXPECT_TRUE(listing(tmp_).empty());
  }
}

// Staging that cannot be done is -7 before anything is delivered: no copy,
// no open handle, the source in place.
TEST_F(StagingWin32Test, FailuresLeaveNothingBehind) {
  const Bytes bytes = build(rgbDocument(0)).bytes;
  const fs::path source = writeFile("source.psd", bytes);
  MediaAnswer answer(kPlatformMediaOther);
  LoadContext load{};
  std::u16string name = toUtf16((dir_ / "missing.psd").string());
  std::copy(name.begin(), name.end(), load.name);
  EXPECT_EQ(psdOpenSource(&load), kStatusReadFailed);
  EXPECT_EQ(load.file, kKrnInvalidFile);
  EXPECT_TRUE(listing(tmp_).empty());

  // GetTempFileNameW cannot create a file in a directory that is not there.
  setTemporaryDirectory((dir_ / "gone").wstring());
  load = LoadContext{};
  name = toUtf16(source.string());
  std::copy(name.begin(), name.end(), load.name);
  EXPECT_EQ(psdOpenSource(&load), kStatusReadFailed);
  EXPECT_EQ(load.file, kKrnInvalidFile);
  EXPECT_EQ(load.isStaged, 0);
  EXPECT_EQ(std::u16string(load.name), name) << "the name still names the source";
  EXPECT_EQ(readAll(source), bytes);
  EXPECT_EQ(listing(dir_), (std::set<std::string>{"source.psd", "tmp"}));
  expectKernelAccountEmpty();
}

// Deletion and temporary names take only paths that end inside their buffer.
TEST_F(StagingWin32Test, UnterminatedPathsNameNoFile) {
  const fs::path kept = writeFile("kept.psd", Bytes{1, 2, 3});
  const std::u16string name = toUtf16(kept.string());
  EXPECT_EQ(platformDeleteFile(name.c_str(), int32_t(name.size())), 0);
  EXPECT_TRUE(fs::exists(kept));
  char16_t made[kFileNameUnits];
  const std::u16string directory = toUtf16(tmp_.string());
  EXPECT_EQ(platformCreateTempFile(directory.c_str(), "PSD", made, int32_t(directory.size())), 0);
  EXPECT_EQ(platformCreateTempFile(directory.c_str(), "PSD", made, int32_t(directory.size()) + 4), 0)
      << "a name that does not fit is not created";
  EXPECT_EQ(platformCreatePrivateFile(directory.c_str(), "PSD", made, int32_t(directory.size())), 0);
  EXPECT_TRUE(listing(tmp_).empty());
  EXPECT_EQ(platformDeleteFile(name.c_str(), int32_t(name.size()) + 1), 1);
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace psdtest
