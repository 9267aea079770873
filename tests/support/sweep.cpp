/*
 * Supports tests that run many cases in one process. MemoryDocument keeps a kernel memory file
 * registered for its lifetime, and set() replaces its content between cases. TemporaryCopies
 * compares the temporary directory with a listing taken at construction. Watchdog aborts the
 * process from its own thread when the case counter stands still too long.
 */
#include "sweep.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "filter_harness.h"
#include "krn_host.h"

namespace psdtest {

MemoryDocument::MemoryDocument(const std::string& name)
    : path_("memory:/sweep/" + std::to_string(getpid()) + "/" + name),
      name_(toUtf16(path_.string())) {
  krnMemoryFileSet(name_.c_str(), nullptr, 0);
}

MemoryDocument::~MemoryDocument() { krnMemoryFileRemove(name_.c_str()); }

void MemoryDocument::set(const uint8_t* bytes, size_t size) {
  krnMemoryFileSet(name_.c_str(), bytes, size);
  size_ = size;
}

// Replaces characters other than letters and digits: "a-b.psd" becomes "a_b_psd". Different texts
// can therefore end up with the same name.
std::string testName(const std::string& text) {
  std::string name;
  for (char c : text) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

std::vector<std::filesystem::path> corpusFilesUnder(uintmax_t limit) {
  std::vector<std::filesystem::path> small;
  for (const auto& file : corpusFiles()) {
    if (std::filesystem::file_size(file) < limit) small.push_back(file);
  }
  return small;
}

Bytes readBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

namespace {

std::vector<std::string> temporaryCopies(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  std::error_code error;
  // With the error code, a directory that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("PSD", 0) == 0) names.push_back(name);
  }
  // std::set_difference in leftOver() needs both lists sorted.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TemporaryCopies::TemporaryCopies()
    : directory_(std::filesystem::temp_directory_path()), before_(temporaryCopies(directory_)) {}

std::vector<std::string> TemporaryCopies::leftOver() const {
  std::vector<std::string> now = temporaryCopies(directory_);
  std::vector<std::string> added;
  std::set_difference(now.begin(), now.end(), before_.begin(), before_.end(), std::back_inserter(added));
  return added;
}

Watchdog::Watchdog(std::string what, std::chrono::seconds limit)
    : what_(std::move(what)), limit_(limit), thread_([this] { watch(); }) {}

Watchdog::~Watchdog() {
  {
    // Setting the flag under the mutex keeps the wake-up from slipping in between the watcher's
    // test of it and its wait.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  thread_.join();
}

void Watchdog::watch() {
  std::unique_lock lock(mutex_);
  uint64_t seen = cases_.load();
  auto since = std::chrono::steady_clock::now();
  // Wakes about once a second. A changed counter restarts the clock, so the limit applies to one
  // case, not to the whole run.
  while (!stop_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) {
    uint64_t now = cases_.load();
    if (now != seen) {
      seen = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since > limit_) {
      std::fprintf(stderr, "%s: case %llu has run for more than %lld seconds\n", what_.c_str(),
                   static_cast<unsigned long long>(seen), static_cast<long long>(limit_.count()));
      std::abort();
    }
  }
}

}  // namespace psdtest
