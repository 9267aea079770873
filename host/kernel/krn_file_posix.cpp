// POSIX system calls behind the kernel's file services.

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "krn_file_os.h"

namespace krn::os {

int64_t open(const char16_t*, const std::string& utf8Path, const OpenMode& mode) {
  int flags = O_CLOEXEC;
  switch (mode.access) {
    case Access::kRead: flags |= O_RDONLY; break;
    case Access::kWrite: flags |= O_WRONLY; break;
    case Access::kReadWrite: flags |= O_RDWR; break;
  }
  if (mode.create) flags |= O_CREAT;
  if (mode.truncate) flags |= O_TRUNC;
  if (mode.exclusive) flags |= O_EXCL;
  if (mode.append) flags |= O_APPEND;
  // The umask still applies, as it does to any program's files.
  const mode_t permission = mode.writePermission ? 0666 : 0444;
  // A document is read from regular files only (or a link to one): a FIFO
  // without a writer would block the open, and it or a device the reads,
  // for ever. Opened without blocking, then checked on what was opened, not
  // on a name that could change in between.
  const bool reading = mode.access == Access::kRead;
  if (reading) flags |= O_NONBLOCK;
  int fd;
  do {
    fd = ::open(utf8Path.c_str(), flags, permission);
  } while (fd < 0 && errno == EINTR);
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
  uint64_t done = 0;
  while (done < length) {
    const ssize_t got = ::read(int(handle), bytes + done, length - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += uint64_t(got);
  }
  return int64_t(done);
}

int64_t write(int64_t handle, const void* buffer, uint64_t length) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  uint64_t done = 0;
  while (done < length) {
    const ssize_t put = ::write(int(handle), bytes + done, length - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (put == 0) break;
    done += uint64_t(put);
  }
  return int64_t(done);
}

int64_t seek(int64_t handle, int64_t offset, int origin) {
  static_assert(sizeof(off_t) == 8, "64-bit file offsets");
  int whence;
  switch (origin) {
    case 0: whence = SEEK_SET; break;
    case 1: whence = SEEK_CUR; break;
    case 2: whence = SEEK_END; break;
    default: return -1;
  }
  const off_t position = ::lseek(int(handle), off_t(offset), whence);
  return position < 0 ? -1 : int64_t(position);
}

bool close(int64_t handle) {
  // Linux releases the descriptor even when close reports EINTR; retrying
  // could close a descriptor that another thread has just been given.
  return ::close(int(handle)) == 0 || errno == EINTR;
}

}  // namespace krn::os
