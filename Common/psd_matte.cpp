// The merged image of a transparent document. When the document says so
// (a negative stored layer count), the first channel after the colour is
// the merged image's transparency, and the format's editor stores the
// merged colour composited onto white: c = c' x a + W x (1 - a), W the
// document's white. The load takes it off again, so that a host that
// composites the rows with their alpha sees the layers' own colour.
#include "psd_rows.h"

namespace {

// c' = (c - W x (1 - a)) / a with a = alpha / most, in whole numbers:
// (most x c - W x (most - alpha)) / alpha, rounded to nearest and clamped.
// Only for 0 < alpha < most.
inline uint32_t unmatte(uint32_t colour, uint32_t alpha, uint32_t white, uint32_t most) {
  int64_t numerator = int64_t(most) * colour - int64_t(white) * (most - alpha);
  if (numerator <= 0) return 0;
  uint64_t value = (uint64_t(numerator) + alpha / 2) / alpha;
  return value > most ? most : uint32_t(value);
}

}  // namespace

int32_t psdMergedAlphaIsTransparency(const PsdMap* map) {
  const PsdHeader* header = &map->header;
  // RGB with a fourth channel and Lab with a fourth: their rows deliver the
  // alpha. Grey rows carry none, and a grey taken off its ground without
  // the alpha that goes with it would be wrong. CMYK is delivered as stored:
  // no document shows how its editor stores a partly transparent CMYK pixel,
  // and no independent reader takes CMYK off a ground.
  bool hasAlpha = (header->mode == kModeRgb || header->mode == kModeLab) && header->channels >= 4;
  if (!hasAlpha) return 0;
  // A negative count where the records are; for 16- and 32-bit documents,
  // whose layer information is empty, also a merged-transparency block
  // ("Mtrn", "Mt16", "Mt32"), which the format's editor writes beside a
  // positive "Lr16" or "Lr32" count.
  return map->storedLayerCount < 0 || map->mergedTransparencyBlock ? 1 : 0;
}

void psdUnmatteRow(const CompositeRows* rows) {
  uint8_t* p = rows->pixelRow;
  const uint32_t width = rows->width;
  if (rows->mode == kModeLab) {
    // Before conversion: L, a, b bytes (16-bit samples already reduced), the
    // alpha in its own row. Lab's white is L 255 with a and b 128 (no colour).
    if (rows->alphaPlane == 0) return;
    for (uint32_t x = 0; x < width; ++x, p += rows->pixelStride) {
      uint32_t alpha = rows->alphaRow[x];
      if (alpha == 0 || alpha == 255) continue;
      p[0] = uint8_t(unmatte(p[0], alpha, 255, 255));
      p[1] = uint8_t(unmatte(p[1], alpha, 128, 255));
      p[2] = uint8_t(unmatte(p[2], alpha, 128, 255));
    }
    return;
  }
  if (rows->mode != kModeRgb || rows->colourPlanes < 4) return;
  if (rows->pixelStride == 4) {
    // Red, green, blue, alpha bytes.
    for (uint32_t x = 0; x < width; ++x, p += 4) {
      uint32_t alpha = p[3];
      if (alpha == 0 || alpha == 255) continue;
      for (uint32_t k = 0; k < 3; ++k) p[k] = uint8_t(unmatte(p[k], alpha, 255, 255));
    }
  } else if (rows->pixelStride == 8) {
    // 16-bit samples, least significant byte first.
    for (uint32_t x = 0; x < width; ++x, p += 8) {
      uint32_t alpha = uint32_t(p[6] | p[7] << 8);
      if (alpha == 0 || alpha == 65535) continue;
      for (uint32_t k = 0; k < 3; ++k) {
        uint32_t value = unmatte(uint32_t(p[2 * k] | p[2 * k + 1] << 8), alpha, 65535, 65535);
        p[2 * k] = uint8_t(value);
        p[2 * k + 1] = uint8_t(value >> 8);
      }
    }
  }
}
