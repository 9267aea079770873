// The built-in CMYK to RGB conversion, used when no CMYK profile is selected.
// The colour library's converters and the CMYK plane merge share it, so that a
// composite and its layers come out alike.
#pragma once

#include <cstdint>

namespace clr {

// x * y / 255 rounded to nearest. 2xy is never an odd multiple of 255, so
// there are no ties and the +127 bias is exact.
constexpr uint8_t clrScale255(uint32_t x, uint32_t y) {
  return static_cast<uint8_t>((x * y + 127) / 255);
}

// One channel from its ink and the black ink, both 0..255 with 255 full ink:
// (255 - ink)(255 - black) / 255.
constexpr uint8_t clrInkToChannel(uint8_t ink, uint8_t black) {
  return clrScale255(255u - ink, 255u - black);
}

static_assert(clrInkToChannel(0, 0) == 255);
static_assert(clrInkToChannel(255, 0) == 0 && clrInkToChannel(0, 255) == 0);
static_assert(clrInkToChannel(128, 128) == 63);  // 127 * 127 / 255 = 63.25

}  // namespace clr
