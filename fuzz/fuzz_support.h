// What every fuzz target shares: the input handed to the filter as a named
// document, the checks made after each input (the kernel's account empty,
// its peak within what the input justifies), and a host that keeps rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host_records.h"

namespace fuzz {

// Stops the run with a message; libFuzzer records the input as a crash.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The input as a document that krnFileOpen finds by name, for the life of
// the object.
class Document {
 public:
  Document(const uint8_t* data, size_t size);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  const char16_t* name() const { return name_.c_str(); }
  size_t size() const { return size_; }

 private:
  std::u16string name_;
  size_t size_;
};

// A file for a document the target itself writes (fltSave), alone in a
// directory of this process's own: a save writes beside its target and
// moves the new file over it, which memory files cannot serve. Removed at
// the end of the object's life.
class Output {
 public:
  Output();
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  const char16_t* name() const { return name_.c_str(); }
  // The bytes written so far.
  std::string contents() const;
  // Nothing but the document is in its directory: a save, whatever became
  // of it, left nothing beside its target.
  void requireAlone(const char* what) const;

 private:
  std::string path_;
  std::u16string name_;
};

// After each call of an entry point: nothing the call allocated is live and
// no file is open.
void requireAccountEmpty(const char* what);

// The media query is the tests' seam (psdtest::MediaAnswer): a document on
// removable media is loaded from a temporary copy. Copies go to a directory
// of this process's own (TMPDIR), which must be empty after every load.
void requireNoTemporaryFiles(const char* what);
// The highest live byte count since the last krnAccountResetPeak is at most
// `bound`.
void requirePeakWithin(uint64_t bound, const char* what);

// Every status an entry point may return by itself (host results aside).
bool isFilterStatus(StatusCode status);

// A RowCallback host: checks that rows come in order with the right flags,
// touches every byte of each row as a host copying lines does, and stops
// the load at `stopAt` with `stopWith`.
struct RowSink {
  int32_t height = 0;         // rows the load is to deliver; -1 when not known
  bool lastSeen = false;      // a row came with the last-row flag
  int32_t bytesPerRow = 0;    // bytes the host reads of each row
  int32_t stopAt = -1;
  int32_t stopWith = 1;
  int32_t delivered = 0;
  uint32_t checksum = 0;
};
int32_t sinkRow(void* context, BitmapHandle* bitmap, uint8_t* row, int32_t flags, int32_t number,
                int32_t lines, void* userData);

// Bytes per line as the kernel lays rows out.
inline int64_t lineBytes(int64_t bitsPerPixel, int64_t width) {
  return (bitsPerPixel * width + 31) / 32 * 4;
}

constexpr int32_t kLoadDepths[] = {1, 4, 8, 16, 24, 32, 48, 64};

}  // namespace fuzz
