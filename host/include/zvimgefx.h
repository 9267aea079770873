// Services of the host's image-effects library (Zvimgefx15x).
#pragma once

#include <cstdint>

#include "host_records.h"

// Combine flags the filter passes: copy the source pixels as they are.
constexpr int32_t kEfxCombineCopy = 288;

extern "C" {

// Copies the width x height pixels of `source` that start at (sourceX,
// sourceY) into the rectangle of `destination` at (x, y), clipped to both
// bitmaps. Both bitmaps must have the same bits per pixel.
StatusCode efxCombine(BitmapHandle* destination, int32_t x, int32_t y, int32_t width,
                      int32_t height, const BitmapHandle* source, int32_t sourceX,
                      int32_t sourceY, int32_t flags);

}  // extern "C"
