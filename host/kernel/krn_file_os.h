// The kernel's file calls split in two: krn_file.cpp decodes the host's
// arguments, keeps the account and applies the write budget; one file per
// platform (krn_file_posix.cpp, krn_file_win32.cpp) does the system calls,
// and krn_file_memory.cpp serves the names of memory files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace krn {

// Account of open handles and the write budget (krn_memory.cpp).
void noteFileOpened(int64_t handle, std::string path);
bool noteFileClosed(int64_t handle);
bool isOpenFile(int64_t handle);
// Takes up to `wanted` bytes from the write budget; returnWrite gives back
// what the system did not write.
uint64_t reserveWrite(uint64_t wanted);
void returnWrite(uint64_t unused);
// Takes one call from the budget of file-system calls; false when the call
// is to fail.
bool takeSystemCall();
// False for the one seek the seek fault is to fail.
bool takeSeek();

namespace os {

enum class Access { kRead, kWrite, kReadWrite };

struct OpenMode {
  Access access = Access::kRead;
  bool create = false;
  bool truncate = false;
  bool exclusive = false;
  bool append = false;
  bool writePermission = false;  // of a file that the open creates
};

// The path comes both as the caller gave it and as UTF-8; each platform
// takes the form its system calls want. Handle, or -1.
int64_t open(const char16_t* path, const std::string& utf8Path, const OpenMode& mode);
// Loop until `length` bytes or end of file; bytes moved, or -1 on error.
int64_t read(int64_t handle, void* buffer, uint64_t length);
int64_t write(int64_t handle, const void* buffer, uint64_t length);
// New position, or -1.
int64_t seek(int64_t handle, int64_t offset, int origin);
bool close(int64_t handle);

// What the platforms' calls share.

// The platform's values of the flags an OpenMode chooses.
struct OpenFlags {
  int read, write, readWrite, create, truncate, exclusive, append;
};

inline int openFlags(const OpenMode& mode, const OpenFlags& system) {
  int flags = 0;
  switch (mode.access) {
    case Access::kRead: flags |= system.read; break;
    case Access::kWrite: flags |= system.write; break;
    case Access::kReadWrite: flags |= system.readWrite; break;
  }
  if (mode.create) flags |= system.create;
  if (mode.truncate) flags |= system.truncate;
  if (mode.exclusive) flags |= system.exclusive;
  if (mode.append) flags |= system.append;
  return flags;
}

// Repeats `step(done, left)`, which moves at most `left` bytes at offset
// `done` of the buffer and returns how many (0 at the end of the file, -1 on
// an error), until `length` bytes have moved. Bytes moved, or -1.
template <typename Step>
int64_t transferAll(uint64_t length, Step step) {
  uint64_t done = 0;
  while (done < length) {
    const int64_t moved = step(done, length - done);
    if (moved < 0) return -1;
    if (moved == 0) break;
    done += uint64_t(moved);
  }
  return int64_t(done);
}

// A seek's origin (0 start, 1 current position, 2 end) as the C library's
// SEEK_SET, SEEK_CUR or SEEK_END; false for any other.
inline bool seekWhence(int origin, int* whence) {
  switch (origin) {
    case 0: *whence = SEEK_SET; return true;
    case 1: *whence = SEEK_CUR; return true;
    case 2: *whence = SEEK_END; return true;
    default: return false;
  }
}

}  // namespace os

// Memory files (krn_file_memory.cpp): the same calls for the handles that
// krnMemoryFileSet's names open.
namespace memory {
bool isHandle(int64_t handle);
// nullopt when no memory file has that name; -1 when the open is refused.
std::optional<int64_t> open(const char16_t* path, const os::OpenMode& mode);
int64_t read(int64_t handle, void* buffer, uint64_t length);
int64_t write(int64_t handle, const void* buffer, uint64_t length);
int64_t seek(int64_t handle, int64_t offset, int origin);
bool close(int64_t handle);
}  // namespace memory
}  // namespace krn
