// What every test of the filter needs: files on disk, the kernel's account,
// the corpus, and calls of the entry points the way a host makes them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_records.h"
#include "system.h"

namespace psdtest {

std::u16string toUtf16(const std::string& utf8);
std::string toUtf8(std::u16string_view utf16);
// The NUL-terminated UTF-16 contents of a host name field.
std::u16string nameField(const uint8_t* field, size_t units);

// The corpus of real documents, read in place. Missing: a skip, or a failure
// when CI=true (REQUIRE_CORPUS).
std::filesystem::path corpusDir();
bool corpusAvailable();
std::vector<std::filesystem::path> corpusFiles();
// The documents of every real writer the corpus holds: psd-tools', ag-psd's
// and kimageformats' test files (PSD, not PSB), in a stable order; those of
// directories beside corpusDir() that are missing are left out.
std::vector<std::filesystem::path> realDocuments();
bool isCi();

// Ends the test (or the SetUp) when what it reads is not there: under CI,
// where everything is installed, that is a failure; elsewhere a skip.
// `what` names it in the message ("corpus", "corpus or psd-tools").
#define REQUIRE_AVAILABLE(available, what)                          \
  do {                                                              \
    if (!(available)) {                                             \
      if (::psdtest::isCi()) FAIL() << what << " missing under CI"; \
      GTEST_SKIP() << what << " not available";                     \
    }                                                               \
  } while (0)
#define REQUIRE_CORPUS() REQUIRE_AVAILABLE(::psdtest::corpusAvailable(), "corpus")

// Fails the current test when the kernel holds blocks or open files.
void expectKernelAccountEmpty();

// Base of every test of the filter: a private directory for files, another
// that the temporary directory names for the test, and the kernel's account
// checked empty at the end. What the filter, the standard library and the
// programs the test starts put in the temporary directory is then the
// test's own: tests running beside it neither see it nor put theirs there.
class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path writeFile(const std::string& name, std::span<const uint8_t> bytes);
  std::filesystem::path dir_;

 private:
  std::filesystem::path temporary_;
  // Restored when the fixture ends, after any fixture built on this one has
  // restored what it set the variable to.
  std::optional<ScopedEnv> temporaryVariable_;
};

// fltInfo on a file opened the way the host opens it. The FileInfo starts
// filled with kHostFill so that untouched fields can be told apart.
constexpr uint8_t kHostFill = 0xA5;
struct InfoOutcome {
  StatusCode status = 0;
  FileInfo info{};
  LoadRequest load{};
  LayerInfo layer{};
  int64_t peakBytes = 0;  // most the call held at once in the kernel's account
};
InfoOutcome queryInfo(const std::filesystem::path& file, std::optional<int32_t> layerIndex = {});
int32_t hostFillInt32();

}  // namespace psdtest
