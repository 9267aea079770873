// The kernel's file calls split in two: krn_file.cpp decodes the host's
// arguments, keeps the account and applies the write budget; one file per
// platform (krn_file_posix.cpp, later one for Windows) does the system calls,
// and krn_file_memory.cpp serves the names of memory files.
#pragma once

#include <cstdint>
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
