// POSIX system calls behind the kernel's file services.

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "krn_file_os.h"

namespace krn::os {

namespace {

// Repeats a system call that a signal interrupted before it did anything.
template <typename Call>
auto retried(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

}  // namespace

int64_t open(const char16_t*, const std::string& utf8Path, const OpenMode& mode) {
  int flags = O_CLOEXEC | openFlags(mode, {O_RDONLY, O_WRONLY, O_RDWR, O_CREAT, O_TRUNC, O_EXCL,
                                           O_APPEND});
  // The umask still applies, as it does to any program's files.
  const mode_t permission = mode.writePermission ? 0666 : 0444;
  // A document is read from regular files only (or a link to one): a FIFO
  // without a writer would block the open, and it or a device the reads,
  // for ever. Opened without blocking, then checked on what was opened, not
  // on a name that could change in between.
  const bool reading = mode.access == Access::kRead;
  if (reading) flags |= O_NONBLOCK;
  const int fd = retried([&] { return ::open(utf8Path.c_str(), flags, permission); });
  if (fd < 0) return -1;
  if (reading) {
    struct stat info {};
    const int keep = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || keep < 0 ||
        ::fcntl(fd, F_SETFL, keep & ~O_NONBLOCK) != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

int64_t read(int64_t handle, void* buffer, uint64_t length) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  return transferAll(length, [&](uint64_t done, uint64_t left) -> int64_t {
    return retried([&] { return ::read(int(handle), bytes + done, left); });
  });
}

int64_t write(int64_t handle, const void* buffer, uint64_t length) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  return transferAll(length, [&](uint64_t done, uint64_t left) -> int64_t {
    return retried([&] { return ::write(int(handle), bytes + done, left); });
  });
}

int64_t seek(int64_t handle, int64_t offset, int origin) {
  static_assert(sizeof(off_t) == 8, "64-bit file offsets");
  int whence;
  if (!seekWhence(origin, &whence)) return -1;
  const off_t position = ::lseek(int(handle), off_t(offset), whence);
  return position < 0 ? -1 : int64_t(position);
}

bool close(int64_t handle) {
  // Linux releases the descriptor even when close reports EINTR; retrying
  // could close a descriptor that another thread has just been given.
  return ::close(int(handle)) == 0 || errno == EINTR;
}

}  // namespace krn::os
