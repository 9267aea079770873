#include "filter_harness.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "krn_host.h"
#include "psd_filter.h"
#include "system.h"
#include "text.h"
#include "zvkrn.h"

namespace psdtest {

std::u16string toUtf16(const std::string& utf8) { return utf8ToUtf16(utf8); }
std::string toUtf8(std::u16string_view utf16) { return utf16ToUtf8(utf16); }
std::u16string nameField(const uint8_t* field, size_t units) { return readNameField(field, units); }

bool isCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

std::filesystem::path corpusDir() {
  // Both name a native path.
  if (const char* dir = std::getenv("PSD_CORPUS_DIR")) return fromNativePath(dir);
  return fromNativePath(std::string(PSD_SOURCE_DIR) + "/../shared/corpus/psd-tools");
}

bool corpusAvailable() { return std::filesystem::is_directory(corpusDir()); }

std::vector<std::filesystem::path> corpusFiles() {
  std::vector<std::filesystem::path> files;
  if (!corpusAvailable()) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(corpusDir())) {
    if (entry.is_regular_file() && entry.path().extension() == ".psd") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::filesystem::path> realDocuments() {
  std::vector<std::filesystem::path> files = corpusFiles();
  for (const char* writer : {"ag-psd", "kimageformats"}) {
    std::filesystem::path dir = corpusDir().parent_path() / writer;
    if (!std::filesystem::is_directory(dir)) continue;
    std::vector<std::filesystem::path> more;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      const auto extension = entry.path().extension();
      if (entry.is_regular_file() && (extension == ".psd" || extension == ".psb")) {
        more.push_back(entry.path());
      }
    }
    std::sort(more.begin(), more.end());
    files.insert(files.end(), more.begin(), more.end());
  }
  return files;
}

void expectKernelAccountEmpty() {
  KrnAccount account = krnAccountGet();
  if (account.liveBlocks != 0 || account.openFiles != 0) krnAccountReport();
  EXPECT_EQ(account.liveBlocks, 0) << "kernel blocks left behind";
  EXPECT_EQ(account.openFiles, 0) << "kernel files left open";
}

void FilterTest::SetUp() {
  krnFaultReset();
  useUserLocale();
  dir_ = makeTempDirectory("psdfilter-test-");
  ASSERT_FALSE(dir_.empty());
  temporary_ = makeTempDirectory("psdfilter-tmp-");
  ASSERT_FALSE(temporary_.empty());
  temporaryVariable_.emplace(kTemporaryDirectoryVariable, toUtf8(temporary_.u16string()));
}

void FilterTest::TearDown() {
  krnFaultReset();
  expectKernelAccountEmpty();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
  if (!temporary_.empty()) std::filesystem::remove_all(temporary_, ignored);
}

std::filesystem::path FilterTest::writeFile(const std::string& name, std::span<const uint8_t> bytes) {
  std::filesystem::path path = dir_ / name;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return path;
}

int32_t hostFillInt32() {
  int32_t value;
  std::memset(&value, kHostFill, sizeof value);
  return value;
}

InfoOutcome queryInfo(const std::filesystem::path& file, std::optional<int32_t> layerIndex) {
  InfoOutcome outcome;
  std::memset(&outcome.info, kHostFill, sizeof outcome.info);
  std::memset(&outcome.layer, kHostFill, sizeof outcome.layer);
  outcome.layer.size = kLayerInfoSize;
  std::u16string path = toUtf16(file.string());
  KrnFile handle = krnFileOpen(path.c_str(), kKrnOpenReadOnly, kKrnPermissionRead);
  EXPECT_NE(handle, kKrnInvalidFile) << file;
  InfoRequest request{};
  request.fileHandle = handle;
  request.fileInfo = &outcome.info;
  if (layerIndex) {
    outcome.load.layerIndex = *layerIndex;
    outcome.load.layerInfo = &outcome.layer;
    request.loadRequest = &outcome.load;
  }
  krnAccountResetPeak();
  int64_t before = krnAccountGet().liveBytes;
  outcome.status = fltInfo(&request);
  outcome.peakBytes = krnAccountGet().peakBytes - before;
  krnFileClose(handle);
  return outcome;
}

}  // namespace psdtest
