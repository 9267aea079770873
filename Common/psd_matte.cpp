// The merged image of a transparent document. When the document says so
// (a negative stored layer count), the first channel after the colour is
// the merged image's transparency, and the format's editor stores the
// merged colour composited onto white: c = c' x a + W x (1 - a), W the
// document's white. The load takes it off again, so that a host that
// composites the rows with their alpha sees the layers' own colour.
#include "psd_rows.h"

namespace {

// A block of the global additional layer information: signature, key and
// the length of the data that follows.
constexpr uint32_t kTaggedBlockHead = 12;

bool isKey(const uint8_t* bytes, const char* text) {
  return bytes[0] == uint8_t(text[0]) && bytes[1] == uint8_t(text[1]) &&
         bytes[2] == uint8_t(text[2]) && bytes[3] == uint8_t(text[3]);
}

// Whether the document says its merged image is transparent: a negative
// count in the layer information; or, when that is empty (16- and 32-bit
// documents keep their layers in the global additional information), a
// merged-transparency block ("Mtrn", "Mt16", "Mt32", which the format's
// editor writes beside a positive "Lr16" or "Lr32" count) or a negative
// count in "Lr16" or "Lr32". Any read that fails (a damaged or cut section)
// gives false: the rows are then delivered as stored, as for a document
// without layers.
bool saysTransparent(KrnFile file) {
  uint32_t section = 0;
  if (psdFindLayerSection(file, &section) != kStatusSuccess) return false;
  krnFileSeek(file, section, kKrnSeekSet);
  uint32_t sectionLength = 0;
  uint32_t infoLength = 0;
  if (psdReadU32(file, &sectionLength) != kStatusSuccess || sectionLength < 4) return false;
  if (psdReadU32(file, &infoLength) != kStatusSuccess) return false;
  uint16_t count = 0;
  if (infoLength != 0) {
    if (infoLength < 2 || psdReadU16(file, &count) != kStatusSuccess) return false;
    return int16_t(count) < 0;
  }
  // Section length, empty layer information, global mask information; the
  // tagged blocks take the rest of the section.
  uint64_t end = uint64_t(section) + 4 + sectionLength;
  uint32_t maskLength = 0;
  if (psdReadU32(file, &maskLength) != kStatusSuccess) return false;
  uint64_t at = uint64_t(section) + 12 + maskLength;
  while (at + kTaggedBlockHead <= end) {
    krnFileSeek(file, int64_t(at), kKrnSeekSet);
    uint8_t head[kTaggedBlockHead];
    if (psdReadBytes(file, head, sizeof head) != kStatusSuccess) return false;
    if (!isKey(head, "8BIM") && !isKey(head, "8B64")) return false;
    const uint8_t* key = head + 4;
    if (isKey(key, "Mtrn") || isKey(key, "Mt16") || isKey(key, "Mt32")) return true;
    uint32_t length = psdGetU32(head + 8);
    if ((isKey(key, "Lr16") || isKey(key, "Lr32")) && length >= 2) {
      if (psdReadU16(file, &count) != kStatusSuccess) return false;
      if (int16_t(count) < 0) return true;
    }
    at += kTaggedBlockHead + uint64_t(length);
  }
  return false;
}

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

int32_t psdMergedAlphaIsTransparency(KrnFile file, const PsdHeader* header) {
  // RGB with a fourth channel and Lab with a fourth: their rows deliver the
  // alpha. Grey rows carry none, and a grey taken off its ground without
  // the alpha that goes with it would be wrong. CMYK is delivered as stored:
  // no document shows how its editor stores a partly transparent CMYK pixel,
  // and no independent reader takes CMYK off a ground.
  bool hasAlpha = (header->mode == kModeRgb || header->mode == kModeLab) && header->channels >= 4;
  if (!hasAlpha) return 0;
  return saysTransparent(file) ? 1 : 0;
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
