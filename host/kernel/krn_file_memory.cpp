// Memory files: names that krnFileOpen serves from the kernel's own memory,
// with the semantics of files on a disk (shared contents, a position per
// handle, the access of the open). Hosts that hand the filter many small
// documents (tests, fuzz targets) spare the file system a round trip per
// read; their contents are the host's, outside the account of blocks.

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "krn_file_os.h"
#include "krn_host.h"
#include "zvkrn.h"

namespace krn::memory {
namespace {

using Contents = std::shared_ptr<std::vector<uint8_t>>;

struct Handle {
  Contents contents;
  uint64_t position = 0;
  os::Access access = os::Access::kRead;
  bool append = false;
};

// Handles far above any descriptor the system gives out.
constexpr int64_t kFirstHandle = int64_t(1) << 40;

struct Files {
  std::mutex mutex;
  std::map<std::u16string, Contents> names;
  std::map<int64_t, Handle> handles;
  int64_t nextHandle = kFirstHandle;
};

Files& files() {
  static Files* instance = new Files;
  return *instance;
}

}  // namespace

bool isHandle(int64_t handle) { return handle >= kFirstHandle; }

std::optional<int64_t> open(const char16_t* path, const os::OpenMode& mode) {
  Files& f = files();
  std::lock_guard lock(f.mutex);
  auto found = f.names.find(path);
  if (found == f.names.end()) return std::nullopt;
  if (mode.exclusive) return -1;
  bool writes = mode.access != os::Access::kRead;
  if (mode.truncate && writes) found->second->clear();
  const int64_t handle = f.nextHandle++;
  f.handles[handle] = Handle{found->second, 0, mode.access, mode.append};
  return handle;
}

int64_t read(int64_t handle, void* buffer, uint64_t length) {
  Files& f = files();
  std::lock_guard lock(f.mutex);
  auto found = f.handles.find(handle);
  if (found == f.handles.end() || found->second.access == os::Access::kWrite) return -1;
  Handle& h = found->second;
  const uint64_t size = h.contents->size();
  const uint64_t count = h.position >= size ? 0 : std::min(length, size - h.position);
  if (count != 0) std::memcpy(buffer, h.contents->data() + h.position, count);
  h.position += count;
  return int64_t(count);
}

int64_t write(int64_t handle, const void* buffer, uint64_t length) {
  Files& f = files();
  std::lock_guard lock(f.mutex);
  auto found = f.handles.find(handle);
  if (found == f.handles.end() || found->second.access == os::Access::kRead) return -1;
  Handle& h = found->second;
  std::vector<uint8_t>& bytes = *h.contents;
  if (h.append) h.position = bytes.size();
  // A write past the end fills the gap with zeros, as a file system does.
  if (h.position + length > bytes.size()) bytes.resize(h.position + length, 0);
  if (length != 0) std::memcpy(bytes.data() + h.position, buffer, length);
  h.position += length;
  return int64_t(length);
}

int64_t seek(int64_t handle, int64_t offset, int origin) {
  Files& f = files();
  std::lock_guard lock(f.mutex);
  auto found = f.handles.find(handle);
  if (found == f.handles.end()) return -1;
  Handle& h = found->second;
  int64_t base = 0;
  switch (origin) {
    case 0: base = 0; break;
    case 1: base = int64_t(h.position); break;
    case 2: base = int64_t(h.contents->size()); break;
    default: return -1;
  }
  int64_t target = 0;
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return -1;
  h.position = uint64_t(target);
  return target;
}

bool close(int64_t handle) {
  Files& f = files();
  std::lock_guard lock(f.mutex);
  return f.handles.erase(handle) == 1;
}

}  // namespace krn::memory

extern "C" {

StatusCode krnMemoryFileSet(const char16_t* path, const void* bytes, uint64_t size) {
  if (!path || (!bytes && size)) return kKrnStatusBadArgument;
  auto& f = krn::memory::files();
  std::lock_guard lock(f.mutex);
  const auto* begin = static_cast<const uint8_t*>(bytes);
  auto& contents = f.names[path];
  // Handles already open see the new contents, as they would on a disk.
  if (!contents) contents = std::make_shared<std::vector<uint8_t>>();
  contents->assign(begin, begin + size);
  return kStatusSuccess;
}

int64_t krnMemoryFileGet(const char16_t* path, void* buffer, uint64_t capacity) {
  if (!path || (!buffer && capacity)) return -1;
  auto& f = krn::memory::files();
  std::lock_guard lock(f.mutex);
  auto found = f.names.find(path);
  if (found == f.names.end()) return -1;
  const std::vector<uint8_t>& bytes = *found->second;
  const uint64_t count = std::min<uint64_t>(capacity, bytes.size());
  if (count != 0) std::memcpy(buffer, bytes.data(), count);
  return int64_t(bytes.size());
}

StatusCode krnMemoryFileRemove(const char16_t* path) {
  if (!path) return kKrnStatusBadArgument;
  auto& f = krn::memory::files();
  std::lock_guard lock(f.mutex);
  // Open handles keep the contents until they are closed, as on a disk.
  return f.names.erase(path) == 1 ? kStatusSuccess : kKrnStatusBadArgument;
}

}  // extern "C"
