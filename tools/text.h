// UTF-8 and UTF-16 for paths and names that cross into the host's records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline std::u16string utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    uint32_t c = uint8_t(utf8[i]);
    // The lead byte tells how many bytes follow: 0xE2 is below 0xF0, so two more are read.
    int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    c &= extra == 0 ? 0x7F : extra == 1 ? 0x1F : extra == 2 ? 0x0F : 0x07;
    // The size check keeps a sequence cut off at the end of the input from being read past it.
    for (int k = 1; k <= extra && i + size_t(k) < utf8.size(); ++k) {
      c = c << 6 | (uint8_t(utf8[i + size_t(k)]) & 0x3F);
    }
    i += size_t(extra) + 1;
    if (c >= 0x10000) {
      // Code points above 0xFFFF need two units: 0x1F600 leaves 0xF600, whose upper bits give
      // 0xD83D and low ten bits 0xDE00.
      c -= 0x10000;
      out.push_back(char16_t(0xD800 + (c >> 10)));
      out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(char16_t(c));
    }
  }
  return out;
}

// Unpaired surrogates become U+FFFD.
inline std::string utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  for (size_t i = 0; i < utf16.size(); ++i) {
    uint32_t c = utf16[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] < 0xE000) {
      // The increment consumes the low surrogate too, so the loop does not meet it again as an
      // unpaired one.
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[++i] - 0xDC00);
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | c >> 6);
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // For example, 0x20AC becomes E2 82 AC.
      out += char(0xE0 | c >> 12);
      out += char(0x80 | (c >> 6 & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | c >> 18);
      out += char(0x80 | (c >> 12 & 0x3F));
      out += char(0x80 | (c >> 6 & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The NUL-terminated contents of a little-endian UTF-16 field of a host record.
inline std::u16string readNameField(const uint8_t* field, size_t units) {
  std::u16string out;
  for (size_t i = 0; i < units; ++i) {
    // Joining single bytes, low one first, works on any host byte order and needs no alignment.
    char16_t unit = char16_t(field[2 * i] | field[2 * i + 1] << 8);
    if (unit == 0) break;
    out.push_back(unit);
  }
  return out;
}
