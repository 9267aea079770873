// Row codec between the stored layouts of krn_pixels.h and 16-bit RGBA.

#include "krn_pixels.h"

namespace krn {
namespace {

// BT.601 weights scaled to sum to 65536.
constexpr uint64_t kWeightRed = 19595;
constexpr uint64_t kWeightGreen = 38470;
constexpr uint64_t kWeightBlue = 7471;
static_assert(kWeightRed + kWeightGreen + kWeightBlue == 65536);

uint64_t weighted(const Rgba16& p) {
  return kWeightRed * p.r + kWeightGreen * p.g + kWeightBlue * p.b;
}

inline uint16_t load16le(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline void store16le(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

// Samples of 24- to 64-bit pixels: one byte each, or two, least significant
// first.
template <int kBytes>
uint16_t loadSample(const uint8_t* p) {
  if constexpr (kBytes == 1) return widen(p[0]);
  return load16le(p);
}

template <int kBytes>
void storeSample(uint8_t* p, uint16_t v) {
  if constexpr (kBytes == 1) {
    p[0] = narrow(v);
  } else {
    store16le(p, v);
  }
}

// Three colour samples per pixel, then alpha when `withAlpha`; red first
// when `rgb`, else blue first.
template <int kBytes>
void decodeColour(const uint8_t* src, int32_t width, bool withAlpha, bool rgb, Rgba16* out) {
  const int64_t step = (withAlpha ? 4 : 3) * kBytes;
  for (int32_t x = 0; x < width; ++x) {
    const uint8_t* p = src + x * step;
    const uint16_t first = loadSample<kBytes>(p), second = loadSample<kBytes>(p + kBytes),
                   third = loadSample<kBytes>(p + 2 * kBytes);
    const uint16_t alpha = withAlpha ? loadSample<kBytes>(p + 3 * kBytes) : 0xFFFF;
    out[x] = rgb ? Rgba16{first, second, third, alpha} : Rgba16{third, second, first, alpha};
  }
}

template <int kBytes>
void encodeColour(const Rgba16* in, int32_t width, bool withAlpha, bool rgb, uint8_t* out) {
  const int64_t step = (withAlpha ? 4 : 3) * kBytes;
  for (int32_t x = 0; x < width; ++x) {
    uint8_t* p = out + x * step;
    storeSample<kBytes>(p, rgb ? in[x].r : in[x].b);
    storeSample<kBytes>(p + kBytes, in[x].g);
    storeSample<kBytes>(p + 2 * kBytes, rgb ? in[x].b : in[x].r);
    if (withAlpha) storeSample<kBytes>(p + 3 * kBytes, in[x].a);
  }
}

uint16_t greyRamp(uint32_t index, int32_t bitsPerPixel) {
  switch (bitsPerPixel) {
    case 1: return index ? 0xFFFF : 0;
    case 4: return uint16_t(index * 17 * 257);
    default: return uint16_t(index * 257);
  }
}

}  // namespace

uint8_t luma8(const Rgba16& pixel) {
  constexpr uint64_t scale = 65536ull * 257ull;
  return uint8_t((weighted(pixel) + scale / 2) / scale);
}

uint16_t luma16(const Rgba16& pixel) { return uint16_t((weighted(pixel) + 32768) >> 16); }

void decodeRow(const BitmapHandle& bitmap, const BitmapState& state, int32_t row, Rgba16* out) {
  const int32_t width = bitmap.width;
  const int32_t depth = bitmap.bitsPerPixel;
  const uint8_t* src = state.storage + int64_t(row) * bitmap.bytesPerLine;
  const bool rgb = bitmap.colorOrder == kColorOrderRgb;
  switch (depth) {
    case 1:
    case 4:
    case 8: {
      const int32_t entries = paletteEntries(bitmap);
      for (int32_t x = 0; x < width; ++x) {
        const uint32_t index = readIndex(src, x, depth);
        if (index < uint32_t(entries)) {
          const uint8_t* e = bitmap.palette + index * kPaletteEntryBytes;
          out[x] = {widen(e[2]), widen(e[1]), widen(e[0]), 0xFFFF};
        } else {
          const uint16_t v = greyRamp(index, depth);
          out[x] = {v, v, v, 0xFFFF};
        }
      }
      break;
    }
    case 16:
      for (int32_t x = 0; x < width; ++x) {
        const uint16_t v = uint16_t((src[2 * x] << 8) | src[2 * x + 1]);
        out[x] = {v, v, v, 0xFFFF};
      }
      break;
    case 24:
    case 32:
      decodeColour<1>(src, width, depth == 32, rgb, out);
      break;
    case 48:
    case 64:
      decodeColour<2>(src, width, depth == 64, rgb, out);
      break;
    default:
      break;
  }
  if (!hasAlphaSamples(depth)) {
    if (const uint8_t* plane = alphaPlane(bitmap, state)) {
      const uint8_t* a = plane + int64_t(row) * width;
      for (int32_t x = 0; x < width; ++x) out[x].a = widen(a[x]);
    }
  }
}

void encodeRow(const Rgba16* in, int32_t width, int32_t bitsPerPixel, int32_t colorOrder,
               uint8_t* out) {
  const bool rgb = colorOrder == kColorOrderRgb;
  switch (bitsPerPixel) {
    case 1:
      for (int32_t x = 0; x < width; ++x) writeIndex(out, x, 1, luma8(in[x]) >= 128 ? 1 : 0);
      break;
    case 4:
      for (int32_t x = 0; x < width; ++x) writeIndex(out, x, 4, (luma8(in[x]) + 8u) / 17u);
      break;
    case 8:
      for (int32_t x = 0; x < width; ++x) out[x] = luma8(in[x]);
      break;
    case 16:
      for (int32_t x = 0; x < width; ++x) {
        const uint16_t v = luma16(in[x]);
        out[2 * x] = uint8_t(v >> 8);
        out[2 * x + 1] = uint8_t(v);
      }
      break;
    case 24:
    case 32:
      encodeColour<1>(in, width, bitsPerPixel == 32, rgb, out);
      break;
    case 48:
    case 64:
      encodeColour<2>(in, width, bitsPerPixel == 64, rgb, out);
      break;
    default:
      break;
  }
}

}  // namespace krn
