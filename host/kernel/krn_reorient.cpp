// Brings a bitmap's storage to orientation 1 (row 0 on top, left to right).
//
// For a stored image S of w x h pixels, the displayed image D is:
//   2  D(x, y) = S(w-1-x, y)          mirrored left to right
//   3  D(x, y) = S(w-1-x, h-1-y)      rotated 180 degrees
//   4  D(x, y) = S(x, h-1-y)          rows stored bottom-up
//   5  D(x, y) = S(y, x)              transposed
//   6  D(x, y) = S(y, h-1-x)          needs 90 degrees clockwise
//   7  D(x, y) = S(w-1-y, h-1-x)      transverse
//   8  D(x, y) = S(w-1-y, x)          needs 90 degrees counter-clockwise
// For 5 to 8, D is h x w. The attached alpha plane goes the same way.

#include <cstring>

#include "krn_internal.h"
#include "krn_pixels.h"
#include "zvkrn.h"

namespace krn {
namespace {

struct Point {
  int64_t x, y;
};

Point sourceOf(int32_t orientation, int64_t x, int64_t y, int64_t w, int64_t h) {
  switch (orientation) {
    case 2: return {w - 1 - x, y};
    case 3: return {w - 1 - x, h - 1 - y};
    case 4: return {x, h - 1 - y};
    case 5: return {y, x};
    case 6: return {y, h - 1 - x};
    case 7: return {w - 1 - y, h - 1 - x};
    case 8: return {w - 1 - y, x};
    default: return {x, y};
  }
}

// Rearranges pixels of `bitsPerPixel` from a stored w x h image with rows
// `sourceStride` apart into the displayed one.
void transform(const uint8_t* source, int64_t sourceStride, uint8_t* target,
               int64_t targetStride, int32_t bitsPerPixel, int32_t orientation, int64_t w,
               int64_t h) {
  const bool exchanged = orientation >= 5;
  const int64_t targetWidth = exchanged ? h : w, targetHeight = exchanged ? w : h;
  if (orientation == 4) {  // the common case: whole rows
    for (int64_t y = 0; y < h; ++y)
      std::memcpy(target + y * targetStride, source + (h - 1 - y) * sourceStride,
                  (w * bitsPerPixel + 7) / 8);
    return;
  }
  const int64_t step = bitsPerPixel / 8;
  for (int64_t y = 0; y < targetHeight; ++y) {
    uint8_t* row = target + y * targetStride;
    for (int64_t x = 0; x < targetWidth; ++x) {
      const Point s = sourceOf(orientation, x, y, w, h);
      const uint8_t* from = source + s.y * sourceStride;
      if (bitsPerPixel < 8)
        writeIndex(row, x, bitsPerPixel, readIndex(from, s.x, bitsPerPixel));
      else
        std::memcpy(row + x * step, from + s.x * step, step);
    }
  }
}

StatusCode reorientInPlace(BitmapHandle* bitmap, int32_t /*unused*/) {
  const int32_t orientation = bitmap->orientation;
  // 1, 0 and codes the kernel does not know are taken as already upright.
  if (orientation < 2 || orientation > 8) {
    bitmap->orientation = kOrientationTopDown;
    return kStatusSuccess;
  }
  const BitmapState state = loadState(bitmap);
  if (!hasPixels(*bitmap, state) || state.borrowed()) return kKrnStatusBadArgument;
  const int32_t w = bitmap->width, h = bitmap->height, depth = bitmap->bitsPerPixel;
  const bool exchanged = orientation >= 5;
  const int32_t targetWidth = exchanged ? h : w, targetHeight = exchanged ? w : h;
  const int64_t bytesPerLine = rowBytes(targetWidth, depth);
  if (bytesPerLine < 0) return kKrnStatusBadArgument;

  Block storage = KRN_BLOCK(uint64_t(bytesPerLine) * uint64_t(targetHeight), kStorageTag);
  if (!storage) return kStatusNoMemory;
  const uint8_t* plane = alphaPlane(*bitmap, state);
  Block turnedPlane;
  if (plane) {
    turnedPlane = KRN_BLOCK(pixelCount(*bitmap), kAlphaTag);
    if (!turnedPlane) return kStatusNoMemory;
  }

  transform(state.storage, bitmap->bytesPerLine, storage.get(), bytesPerLine, depth,
            orientation, w, h);
  if (plane) transform(plane, w, turnedPlane.get(), targetWidth, 8, orientation, w, h);

  commitStorage(bitmap, std::move(storage));
  if (plane) commitAlpha(bitmap, std::move(turnedPlane));
  bitmap->width = targetWidth;
  bitmap->height = targetHeight;
  bitmap->bytesPerLine = int32_t(bytesPerLine);
  bitmap->orientation = kOrientationTopDown;
  return kStatusSuccess;
}

}  // namespace
}  // namespace krn

using namespace krn;

extern "C" {

StatusCode krnBitmapReorient(BitmapHandle* destination, const BitmapHandle* source,
                             int32_t structSize, int32_t orientation) {
  if (!isRecord(destination, structSize) || !source || orientation != kOrientationTopDown)
    return kKrnStatusBadArgument;
  return inPlaceOrThroughCopy(destination, source, reorientInPlace, 0);
}

}  // extern "C"
