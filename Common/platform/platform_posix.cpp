// Operating-system services on POSIX systems: text, temporary files and
// deletion. The media query is in platform_media_posix.cpp.
//
// Legacy layer names are Windows-1252 in both directions: the code page of
// most files that carry them, and one byte per character, so a name never
// needs more bytes than it has UTF-16 units.
#include "platform.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "platform_posix.h"
#include "psd.h"

namespace {

// Without a system ANSI code page, legacy names are read as Windows-1252, the
// code page of most files that carry them. Bytes 0x80 to 0x9F differ from
// Latin-1; the five that Windows-1252 leaves undefined keep their value.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

int32_t platformAnsiToUtf16(const uint8_t* text, int32_t length, uint8_t* field, int32_t capacity) {
  int32_t units = length < capacity ? length : capacity;
  for (int32_t i = 0; i < units; ++i) {
    uint8_t byte = text[i];
    char16_t unit = byte >= 0x80 && byte < 0xA0 ? kWindows1252High[byte - 0x80] : char16_t(byte);
    psdPutUnit(field, i, unit);
  }
  return units < 0 ? 0 : units;
}

int32_t platformUtf16ToAnsi(const uint8_t* field, int32_t length, uint8_t* text, int32_t capacity) {
  int32_t written = 0;
  for (int32_t i = 0; i < length && written < capacity; ++i) {
    char16_t unit = char16_t(field[2 * i] | field[2 * i + 1] << 8);
    uint8_t byte = '?';
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A pair is one character outside the code page; its low half goes too.
      char16_t next = i + 1 < length ? char16_t(field[2 * i + 2] | field[2 * i + 3] << 8) : 0;
      if (next >= 0xDC00 && next <= 0xDFFF) ++i;
    } else if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) {
      byte = uint8_t(unit);
    } else {
      // The inverse of the reader's table, so that what it reads back is the
      // same character.
      for (int32_t k = 0; k < 32; ++k) {
        if (kWindows1252High[k] == unit) {
          byte = uint8_t(0x80 + k);
          break;
        }
      }
    }
    text[written++] = byte;
  }
  return written;
}

int32_t posixPathFromUtf16(const char16_t* path, int32_t units, char* out, int32_t capacity) {
  int32_t length = 0;
  for (int32_t i = 0;; ++i) {
    if (i >= units) return -1;
    uint32_t code = path[i];
    if (code == 0) break;
    if (code >= 0xD800 && code <= 0xDBFF) {
      const uint32_t low = i + 1 < units ? path[i + 1] : 0;
      if (low < 0xDC00 || low > 0xDFFF) return -1;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      return -1;
    }
    const int32_t bytes = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
    if (length + bytes >= capacity) return -1;
    if (bytes == 1) {
      out[length++] = char(code);
      continue;
    }
    const uint32_t lead = bytes == 2 ? 0xC0 : bytes == 3 ? 0xE0 : 0xF0;
    out[length++] = char(lead | code >> (6 * (bytes - 1)));
    for (int32_t k = bytes - 2; k >= 0; --k) {
      out[length++] = char(0x80 | ((code >> (6 * k)) & 0x3F));
    }
  }
  if (length >= capacity) return -1;
  out[length] = '\0';
  return length;
}

int32_t posixPathToUtf16(const char* path, char16_t* out, int32_t units) {
  const auto* p = reinterpret_cast<const uint8_t*>(path);
  int32_t length = 0;
  while (*p != 0) {
    uint32_t code = *p;
    int32_t extra = 0;
    uint32_t smallest = 0;
    if (code >= 0xF0 && code <= 0xF4) {
      extra = 3;
      smallest = 0x10000;
    } else if (code >= 0xE0 && code <= 0xEF) {
      extra = 2;
      smallest = 0x800;
    } else if (code >= 0xC2 && code <= 0xDF) {
      extra = 1;
      smallest = 0x80;
    } else if (code >= 0x80) {
      return -1;
    }
    if (extra != 0) code &= 0x7Fu >> (extra + 1);  // the lead byte's payload
    // A terminator is no continuation byte, so nothing past it is read.
    for (int32_t k = 1; k <= extra; ++k) {
      if ((p[k] & 0xC0) != 0x80) return -1;
      code = code << 6 | (p[k] & 0x3F);
    }
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return -1;
    p += extra + 1;
    const int32_t needed = code >= 0x10000 ? 2 : 1;
    if (length + needed >= units) return -1;
    if (needed == 2) {
      out[length++] = char16_t(0xD800 + ((code - 0x10000) >> 10));
      out[length++] = char16_t(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      out[length++] = char16_t(code);
    }
  }
  if (length >= units) return -1;
  out[length] = 0;
  return length;
}

int32_t platformTempDirectory(char16_t* directory, int32_t units) {
  // As the C library's own temporary files do: TMPDIR when it names an
  // absolute path, /tmp otherwise; never the environment of a set-user-ID
  // program.
#if defined(__GLIBC__)
  const char* chosen = secure_getenv("TMPDIR");
#else
  const char* chosen = getenv("TMPDIR");
#endif
  if (chosen == nullptr || chosen[0] != '/') chosen = "/tmp";
  size_t length = strlen(chosen);
  while (length > 1 && chosen[length - 1] == '/') --length;
  char trimmed[posixPathBytes(kFileNameUnits)];
  if (length >= sizeof trimmed) return 0;
  memcpy(trimmed, chosen, length);
  trimmed[length] = '\0';
  return posixPathToUtf16(trimmed, directory, units) < 0 ? 0 : 1;
}

int32_t platformCreateTempFile(const char16_t* directory, const char* prefix, char16_t* name,
                               int32_t units) {
  constexpr const char kUnique[] = "XXXXXX";
  char path[posixPathBytes(kFileNameUnits) + 8];
  int32_t length = posixPathFromUtf16(directory, units, path, int32_t(sizeof path));
  if (length <= 0) return 0;
  const bool separator = path[length - 1] != '/';
  const size_t added = (separator ? 1 : 0) + strlen(prefix) + strlen(kUnique);
  // The name must fit the caller's buffer before anything is created; what
  // is added is ASCII, one unit per byte.
  int32_t directoryUnits = 0;
  while (directory[directoryUnits] != 0) ++directoryUnits;
  if (size_t(directoryUnits) + added >= size_t(units) || size_t(length) + added >= sizeof path) {
    return 0;
  }
  if (separator) path[length++] = '/';
  strcpy(path + length, prefix);
  strcat(path + length, kUnique);
  // mkostemp creates the file exclusively with mode 0600, whatever the
  // umask, and never through a link that someone else left under the name.
  const int descriptor = mkostemp(path, O_CLOEXEC);
  if (descriptor < 0) return 0;
  close(descriptor);
  if (posixPathToUtf16(path, name, units) < 0) {
    unlink(path);
    return 0;
  }
  return 1;
}

int32_t platformDeleteFile(const char16_t* path, int32_t units) {
  char bytes[posixPathBytes(kFileNameUnits)];
  if (posixPathFromUtf16(path, units, bytes, int32_t(sizeof bytes)) < 0) return 0;
  return unlink(bytes) == 0 ? 1 : 0;
}
