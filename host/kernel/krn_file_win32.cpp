// Windows system calls behind the kernel's file services: the C runtime's
// descriptors over UTF-16 paths.

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <sys/stat.h>

#include <climits>

#include "krn_file_os.h"

namespace krn::os {

// One call of _read or _write moves at most INT_MAX bytes.
constexpr uint64_t kLargestTransfer = INT_MAX;

int64_t open(const char16_t* path, const std::string&, const OpenMode& mode) {
  // Always untranslated: in text mode the runtime would rewrite line ends
  // and stop reading at the first 0x1A byte of a document.
  int flags = _O_BINARY | _O_NOINHERIT;
  switch (mode.access) {
    case Access::kRead: flags |= _O_RDONLY; break;
    case Access::kWrite: flags |= _O_WRONLY; break;
    case Access::kReadWrite: flags |= _O_RDWR; break;
  }
  if (mode.create) flags |= _O_CREAT;
  if (mode.truncate) flags |= _O_TRUNC;
  if (mode.exclusive) flags |= _O_EXCL;
  if (mode.append) flags |= _O_APPEND;
  // A file created without write permission is made read-only, as 0444 is.
  const int permission = mode.writePermission ? _S_IREAD | _S_IWRITE : _S_IREAD;
  static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wide characters");
  const int fd = _wopen(reinterpret_cast<const wchar_t*>(path), flags, permission);
  if (fd < 0) return -1;
  // A document is read from files on a disk only: a device (CON, NUL) or a
  // pipe would block the reads or give no document.
  if (mode.access == Access::kRead) {
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK) {
      _close(fd);
      return -1;
    }
  }
  return fd;
}

int64_t read(int64_t handle, void* buffer, uint64_t length) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  uint64_t done = 0;
  while (done < length) {
    const uint64_t wanted = length - done < kLargestTransfer ? length - done : kLargestTransfer;
    const int got = _read(int(handle), bytes + done, unsigned(wanted));
    if (got < 0) return -1;
    if (got == 0) break;
    done += uint64_t(got);
  }
  return int64_t(done);
}

int64_t write(int64_t handle, const void* buffer, uint64_t length) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  uint64_t done = 0;
  while (done < length) {
    const uint64_t wanted = length - done < kLargestTransfer ? length - done : kLargestTransfer;
    const int put = _write(int(handle), bytes + done, unsigned(wanted));
    if (put < 0) return -1;
    if (put == 0) break;
    done += uint64_t(put);
  }
  return int64_t(done);
}

int64_t seek(int64_t handle, int64_t offset, int origin) {
  int whence;
  switch (origin) {
    case 0: whence = SEEK_SET; break;
    case 1: whence = SEEK_CUR; break;
    case 2: whence = SEEK_END; break;
    default: return -1;
  }
  const __int64 position = _lseeki64(int(handle), offset, whence);
  return position < 0 ? -1 : int64_t(position);
}

bool close(int64_t handle) { return _close(int(handle)) == 0; }

}  // namespace krn::os
