// How the kernel lays out pixels, and the row codec that depth conversion,
// fill and alpha work through.
//
// Stored rows are bytesPerLine apart, padded to 32 bits; row 0 is the first
// in storage (which row is displayed on top is the orientation's business).
//   1 bpp   palette index, 8 pixels a byte, most significant bit first
//   4 bpp   palette index, 2 pixels a byte, high nibble first
//   8 bpp   palette index; without a palette the byte is a grey level
//  16 bpp   one 16-bit grey sample, most significant byte first
//  24 bpp   3 bytes in colour order: 0 red, green, blue; 1 blue, green, red
//  32 bpp   as 24, then an alpha byte (byte 3)
//  48 bpp   3 16-bit samples in colour order, least significant byte first
//  64 bpp   as 48, then a 16-bit alpha sample
// Palette entries are 4 bytes: blue, green, red, 0. An index past the
// palette (or any index without one) reads as the grey ramp of its depth.
// Any bitmap may carry an attached alpha plane: 8 bits, width x height bytes
// without padding, owned by the kernel, in the same stored layout as the
// pixels. 32- and 64-bit bitmaps keep their alpha in the samples instead.
#pragma once

#include <cstdint>

#include "host_records.h"
#include "krn_internal.h"

namespace krn {

// A pixel on its way between depths.
struct Rgba16 {
  uint16_t r, g, b, a;
};

inline uint16_t widen(uint8_t v) { return uint16_t(v * 257u); }
// Exact rounding of v / 257.
inline uint8_t narrow(uint16_t v) { return uint8_t((uint32_t(v) + 128) / 257); }

inline bool hasAlphaSamples(int32_t bitsPerPixel) {
  return bitsPerPixel == 32 || bitsPerPixel == 64;
}

// Palette index of a 1-, 4- or 8-bit pixel.
inline uint32_t readIndex(const uint8_t* row, int64_t x, int32_t bitsPerPixel) {
  switch (bitsPerPixel) {
    case 1: return (row[x >> 3] >> (7 - (x & 7))) & 1u;
    case 4: return (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0xFu;
    default: return row[x];
  }
}

inline void writeIndex(uint8_t* row, int64_t x, int32_t bitsPerPixel, uint32_t index) {
  switch (bitsPerPixel) {
    case 1: {
      const uint8_t bit = uint8_t(0x80u >> (x & 7));
      row[x >> 3] = uint8_t(index & 1u ? row[x >> 3] | bit : row[x >> 3] & ~bit);
      break;
    }
    case 4: {
      const int shift = (x & 1) ? 0 : 4;
      row[x >> 1] = uint8_t((row[x >> 1] & ~(0xFu << shift)) | ((index & 0xFu) << shift));
      break;
    }
    default: row[x] = uint8_t(index); break;
  }
}

// BT.601 luma with one rounding, to 8 and to 16 bits.
uint8_t luma8(const Rgba16& pixel);
uint16_t luma16(const Rgba16& pixel);

// Decodes stored row `row` of a bitmap that hasPixels(), `width` pixels.
void decodeRow(const BitmapHandle& bitmap, const BitmapState& state, int32_t row, Rgba16* out);

// Encodes `width` pixels at a depth. Colour targets use `colorOrder`;
// 1-, 4- and 8-bit targets write the index of the grey palette of
// greyLevels(bitsPerPixel) entries; alpha goes only where there are samples.
void encodeRow(const Rgba16* in, int32_t width, int32_t bitsPerPixel, int32_t colorOrder,
               uint8_t* out);

}  // namespace krn
