// Services of the host's image-colour library (Zvimgclr15x): merging, splitting
// and inverting 8-bit colour planes.
#pragma once

#include <cstdint>

#include "host_records.h"

// Merge modes of imgMergePlanes.
constexpr int32_t kImgMergeRgb = 0;   // planes red, green, blue
constexpr int32_t kImgMergeCmyk = 1;  // planes yellow, magenta, cyan, black, as ink (255 full)

extern "C" {

// Makes `destination` a 24-bit bitmap (blue, green, red in memory) from the
// 8-bit planes of `planes` (3 for RGB, 4 for CMYK); a null slot counts as a
// plane of zeros. Every plane present must have the size of the first.
StatusCode imgMergePlanes(BitmapHandle* destination, BitmapHandle* const* planes,
                          int32_t structSize, int32_t mode);
// Splits a 24- or 32-bit bitmap into three 8-bit planes, written to
// planes[0..2] in the bitmap's memory byte order (blue, green, red for the
// kernel's own bitmaps).
StatusCode imgSplitPlanes(const BitmapHandle* source, BitmapHandle* planes, int32_t structSize,
                          int32_t mode);
// Every sample v of an 8-bit bitmap becomes 255 - v.
StatusCode imgInvert(BitmapHandle* bitmap);

}  // extern "C"
