// What the damage sweeps share: documents served from the kernel's memory
// (a sweep makes hundreds of thousands of them), the corpus files small
// enough to sweep, and a watchdog that fails a hang without timing cases.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "damage.h"
#include "psd_builder.h"

namespace psdtest {

// A document under a name that the kernel serves from memory, for the life
// of the object; set() replaces its bytes.
class MemoryDocument {
 public:
  explicit MemoryDocument(const std::string& name);
  ~MemoryDocument();
  MemoryDocument(const MemoryDocument&) = delete;
  MemoryDocument& operator=(const MemoryDocument&) = delete;
  void set(const uint8_t* bytes, size_t size);
  void set(const Bytes& bytes) { set(bytes.data(), bytes.size()); }
  const std::filesystem::path& path() const { return path_; }
  size_t size() const { return size_; }

 private:
  std::filesystem::path path_;
  std::u16string name_;
  size_t size_ = 0;
};

// A test name of letters, digits and underscores made from any text.
std::string testName(const std::string& text);

// A document a sweep runs on, named in the test's name and in failures.
struct Sample {
  std::string name;
  Bytes bytes;
};
inline std::string sampleName(const ::testing::TestParamInfo<Sample>& info) { return testName(info.param.name); }
inline void PrintTo(const Sample& sample, std::ostream* out) { *out << sample.name; }

// Runs `probe` on the document with each field (that lies inside it) set to
// each hostile value in turn, every case traced; stops at the first failure.
template <typename Probe>
void sweepHostileValues(const Bytes& document, const std::vector<Field>& fields, Probe probe) {
  for (const Field& field : fields) {
    if (field.at + size_t(field.width) > document.size()) continue;
    auto run = [&](uint64_t value) {
      SCOPED_TRACE(std::string(field.what) + " = " + std::to_string(value));
      probe(withField(document, field, value));
    };
    if (field.width == 8) {
      for (uint64_t value : kHostileLongValues) {
        run(value);
        if (::testing::Test::HasFailure()) return;
      }
      continue;
    }
    for (uint32_t value : kHostileValues) {
      run(value);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Corpus files of fewer than `limit` bytes, in a stable order.
std::vector<std::filesystem::path> corpusFilesUnder(uintmax_t limit);
Bytes readBytes(const std::filesystem::path& file);

// The filter's temporary copies (named PSD...) in the temporary directory
// as it is now, the test's own (FilterTest); leftOver() gives those made
// there since and still there.
class TemporaryCopies {
 public:
  TemporaryCopies();
  std::vector<std::string> leftOver() const;

 private:
  std::filesystem::path directory_;
  std::vector<std::string> before_;
};

// Fails the whole run when one case has run for more than `limit`: a case
// takes milliseconds, so only a hang gets near it, however slow the machine.
// Each case calls next(); the watchdog's thread only looks at a counter.
class Watchdog {
 public:
  explicit Watchdog(std::string what, std::chrono::seconds limit = std::chrono::seconds(120));
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  void next() { cases_.fetch_add(1, std::memory_order_relaxed); }

 private:
  void watch();
  std::string what_;
  std::chrono::seconds limit_;
  std::atomic<uint64_t> cases_{0};
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace psdtest
