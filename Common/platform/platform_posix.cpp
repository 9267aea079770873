// Operating-system services on POSIX systems.
//
// Legacy layer names are Windows-1252 in both directions: the code page of
// most files that carry them, and one byte per character, so a name never
// needs more bytes than it has UTF-16 units.
#include "platform.h"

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
