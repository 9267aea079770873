#include "fuzz_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "krn_host.h"
#include "zvkrn.h"

namespace fuzz {

namespace {

// Names no file system holds: the kernel serves them from memory.
std::u16string memoryName(const char* what) {
  std::string name = "memory:/psdfuzz/" + std::to_string(getpid()) + "/" + what + ".psd";
  return std::u16string(name.begin(), name.end());
}

// Temporary copies go to a directory of this process's own, made before the
// first input and removed at exit.
struct TemporaryDirectory {
  std::string path;
  TemporaryDirectory() {
    path = "/dev/shm/psdfuzz-" + std::to_string(getpid());
    mkdir(path.c_str(), 0700);
    setenv("TMPDIR", path.c_str(), 1);
  }
  ~TemporaryDirectory() { rmdir(path.c_str()); }
};
TemporaryDirectory temporaryDirectory;

// Where saved documents go, beside the temporary directory; made with the
// first Output, so that only the targets that save make it.
struct OutputDirectory {
  std::string path;
  OutputDirectory() {
    path = "/dev/shm/psdfuzz-out-" + std::to_string(getpid());
    mkdir(path.c_str(), 0700);
  }
  ~OutputDirectory() { rmdir(path.c_str()); }
};
const std::string& outputDirectory() {
  static OutputDirectory directory;
  return directory.path;
}

// The names in `directory` other than `keep`; empty when it cannot be read.
std::string firstOtherEntry(const std::string& directory, const std::string& keep) {
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) fail("no directory %s", directory.c_str());
  std::string found;
  while (dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != ".." && name != keep) {
      found = name;
      break;
    }
  }
  closedir(listing);
  return found;
}

}  // namespace

void requireNoTemporaryFiles(const char* what) {
  std::string name = firstOtherEntry(temporaryDirectory.path, "");
  if (!name.empty()) fail("%s left the temporary file %s", what, name.c_str());
}

void fail(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::fprintf(stderr, "fuzz check failed: ");
  std::vfprintf(stderr, format, arguments);
  std::fprintf(stderr, "\n");
  va_end(arguments);
  krnAccountReport();
  std::abort();
}

Document::Document(const uint8_t* data, size_t size) : name_(memoryName("in")), size_(size) {
  if (krnMemoryFileSet(name_.c_str(), data, size) != kStatusSuccess) fail("no memory file");
}

Document::~Document() { krnMemoryFileRemove(name_.c_str()); }

Output::Output() : path_(outputDirectory() + "/out.psd"), name_(path_.begin(), path_.end()) {}

Output::~Output() { unlink(path_.c_str()); }

std::string Output::contents() const {
  std::string bytes;
  if (FILE* file = std::fopen(path_.c_str(), "rb")) {
    char block[65536];
    size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) bytes.append(block, got);
    std::fclose(file);
  }
  return bytes;
}

void Output::requireAlone(const char* what) const {
  std::string name = firstOtherEntry(outputDirectory(), "out.psd");
  if (!name.empty()) fail("%s left %s beside its document", what, name.c_str());
}

void requireAccountEmpty(const char* what) {
  KrnAccount account = krnAccountGet();
  if (account.liveBlocks != 0 || account.openFiles != 0) {
    fail("%s left %lld blocks (%lld bytes) and %d files", what, (long long)account.liveBlocks,
         (long long)account.liveBytes, account.openFiles);
  }
}

void requirePeakWithin(uint64_t bound, const char* what) {
  KrnAccount account = krnAccountGet();
  if (account.peakBytes < 0 || uint64_t(account.peakBytes) > bound) {
    fail("%s peaked at %lld bytes, more than the %llu its input justifies; the largest block, "
         "%lld bytes, came from %s:%d",
         what, (long long)account.peakBytes, (unsigned long long)bound,
         (long long)account.largestBytes, account.largestTag, account.largestLine);
  }
}

bool isFilterStatus(StatusCode status) {
  switch (status) {
    case kStatusSuccess: case kStatusIncomplete: case kStatusNoMemory: case kStatusSeekFailed:
    case kStatusWriteFailed: case kStatusReadFailed: case kStatusNoFileName:
    case kStatusBadStructure: case kStatusOpenFailed: case kStatusUnsupportedMode:
    case kStatusBadLayer: case kStatusCreateFailed: case kStatusBadCompression:
    case kStatusBadBitsPerPixel: case kStatusNoSuchLayer:
      return true;
    default:
      return false;
  }
}

int32_t sinkRow(void* context, BitmapHandle*, uint8_t* row, int32_t flags, int32_t number,
                int32_t lines, void*) {
  RowSink* sink = static_cast<RowSink*>(context);
  bool known = sink->height >= 0;
  if (number != sink->delivered || (known && number >= sink->height) || sink->lastSeen ||
      lines != 1) {
    fail("row %d of %d delivered as row %d (%d lines)", sink->delivered, sink->height, number,
         lines);
  }
  int32_t expected = kRowFlagsAlways | (number == 0 ? kRowFlagFirst : 0);
  if (known && number == sink->height - 1) expected |= kRowFlagLast;
  if (!known) expected |= flags & kRowFlagLast;
  if (flags != expected) fail("row %d has flags %#x, not %#x", number, flags, expected);
  sink->lastSeen = (flags & kRowFlagLast) != 0;
  for (int32_t i = 0; i < sink->bytesPerRow; ++i) sink->checksum = sink->checksum * 31 + row[i];
  ++sink->delivered;
  return number == sink->stopAt ? sink->stopWith : kStatusSuccess;
}

}  // namespace fuzz
