// Windows system calls behind the kernel's file services: the C runtime's
// descriptors over UTF-16 paths.

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <sys/stat.h>

#include <climits>

#include "krn_file_os.h"

namespace krn::os {

namespace {

// One call of _read or _write moves at most INT_MAX bytes.
unsigned oneCall(uint64_t left) { return unsigned(left < uint64_t(INT_MAX) ? left : INT_MAX); }

}  // namespace

int64_t open(const char16_t* path, const std::string&, const OpenMode& mode) {
  // Always untranslated: in text mode the runtime would rewrite line ends
  // and stop reading at the first 0x1A byte of a document.
  const int flags = _O_BINARY | _O_NOINHERIT |
                    openFlags(mode, {_O_RDONLY, _O_WRONLY, _O_RDWR, _O_CREAT, _O_TRUNC, _O_EXCL,
                                     _O_APPEND});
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
  return transferAll(length, [&](uint64_t done, uint64_t left) -> int64_t {
    return _read(int(handle), bytes + done, oneCall(left));
  });
}

int64_t write(int64_t handle, const void* buffer, uint64_t length) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  return transferAll(length, [&](uint64_t done, uint64_t left) -> int64_t {
    return _write(int(handle), bytes + done, oneCall(left));
  });
}

int64_t seek(int64_t handle, int64_t offset, int origin) {
  int whence;
  if (!seekWhence(origin, &whence)) return -1;
  const __int64 position = _lseeki64(int(handle), offset, whence);
  return position < 0 ? -1 : int64_t(position);
}

bool close(int64_t handle) { return _close(int(handle)) == 0; }

}  // namespace krn::os
