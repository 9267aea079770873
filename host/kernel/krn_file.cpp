// The kernel's file services: the host's flag encoding, UTF-16 paths, the
// account of open handles and the write budget. System calls are in
// krn_file_<platform>.cpp, memory files in krn_file_memory.cpp.

#include <cstdint>
#include <optional>
#include <string>

#include "krn_file_os.h"
#include "zvkrn.h"

namespace krn {
namespace {

constexpr int32_t kAccessMask = 0x0003;
constexpr int32_t kOpenWriteOnly = 0x0001;
constexpr int32_t kOpenAppend = 0x0008;
constexpr int32_t kOpenExclusive = 0x0400;
constexpr int32_t kKnownFlags = kAccessMask | kOpenAppend | kKrnOpenCreate | kKrnOpenTruncate |
                                kOpenExclusive | kKrnOpenBinary;

// Null on an unpaired surrogate: such a name cannot be spelt on the disk.
std::optional<std::string> utf8FromUtf16(const char16_t* path) {
  std::string out;
  for (const char16_t* p = path; *p; ++p) {
    uint32_t code = *p;
    if (code >= 0xD800 && code <= 0xDBFF) {
      const uint32_t low = p[1];
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      ++p;
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      return std::nullopt;
    }
    if (code < 0x80) {
      out += char(code);
    } else if (code < 0x800) {
      out += char(0xC0 | (code >> 6));
      out += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += char(0xE0 | (code >> 12));
      out += char(0x80 | ((code >> 6) & 0x3F));
      out += char(0x80 | (code & 0x3F));
    } else {
      out += char(0xF0 | (code >> 18));
      out += char(0x80 | ((code >> 12) & 0x3F));
      out += char(0x80 | ((code >> 6) & 0x3F));
      out += char(0x80 | (code & 0x3F));
    }
  }
  return out;
}

// Unknown bits and access code 3 are refused rather than guessed at.
std::optional<os::OpenMode> decodeOpen(int32_t flags, int32_t permission) {
  if (flags & ~kKnownFlags) return std::nullopt;
  os::OpenMode mode;
  switch (flags & kAccessMask) {
    case kKrnOpenReadOnly: mode.access = os::Access::kRead; break;
    case kOpenWriteOnly: mode.access = os::Access::kWrite; break;
    case kKrnOpenReadWrite: mode.access = os::Access::kReadWrite; break;
    default: return std::nullopt;
  }
  mode.create = flags & kKrnOpenCreate;
  mode.truncate = flags & kKrnOpenTruncate;
  mode.exclusive = flags & kOpenExclusive;
  mode.append = flags & kOpenAppend;
  mode.writePermission = permission & kKrnPermissionWrite;
  return mode;
}

int64_t writeBudgeted(KrnFile file, const void* buffer, uint64_t length) {
  if (!isOpenFile(file) || (!buffer && length)) return -1;
  const uint64_t granted = reserveWrite(length);
  if (granted == 0) return 0;
  const int64_t written =
      memory::isHandle(file) ? memory::write(file, buffer, granted) : os::write(file, buffer, granted);
  returnWrite(written < 0 ? granted : granted - uint64_t(written));
  return written;
}

}  // namespace
}  // namespace krn

extern "C" {

KrnFile krnFileOpen(const char16_t* path, int32_t flags, int32_t permission) {
  if (!path) return kKrnInvalidFile;
  const auto utf8 = krn::utf8FromUtf16(path);
  const auto mode = krn::decodeOpen(flags, permission);
  if (!utf8 || !mode) return kKrnInvalidFile;
  if (!krn::takeSystemCall()) return kKrnInvalidFile;
  const std::optional<int64_t> memoryFile = krn::memory::open(path, *mode);
  const int64_t handle = memoryFile ? *memoryFile : krn::os::open(path, *utf8, *mode);
  if (handle < 0) return kKrnInvalidFile;
  krn::noteFileOpened(handle, *utf8);
  return handle;
}

int32_t krnFileClose(KrnFile file) {
  // Only handles of krnFileOpen: closing anything else could take a
  // descriptor from under its owner.
  if (!krn::noteFileClosed(file)) return -1;
  // A close the fault budget fails still releases the file, as a system
  // that reports a late write error on close does.
  const bool allowed = krn::takeSystemCall();
  const bool closed =
      krn::memory::isHandle(file) ? krn::memory::close(file) : krn::os::close(file);
  return closed && allowed ? 1 : -1;
}

// The 32-bit calls cannot report more than INT32_MAX bytes.
int32_t krnFileRead(KrnFile file, void* buffer, uint32_t length) {
  if (!krn::isOpenFile(file) || (!buffer && length) || length > INT32_MAX) return -1;
  if (krn::memory::isHandle(file)) return int32_t(krn::memory::read(file, buffer, length));
  return int32_t(krn::os::read(file, buffer, length));
}

int32_t krnFileWrite(KrnFile file, const void* buffer, uint32_t length) {
  if (length > INT32_MAX) return -1;
  return int32_t(krn::writeBudgeted(file, buffer, length));
}

int64_t krnFileWriteEx(KrnFile file, const void* buffer, uint64_t length) {
  if (length > uint64_t(INT64_MAX)) return -1;
  return krn::writeBudgeted(file, buffer, length);
}

int64_t krnFileSeek(KrnFile file, int64_t offset, int32_t origin) {
  if (!krn::isOpenFile(file) || !krn::takeSeek()) return -1;
  if (krn::memory::isHandle(file)) return krn::memory::seek(file, offset, origin);
  return krn::os::seek(file, offset, origin);
}

}  // extern "C"
