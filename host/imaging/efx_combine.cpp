// The rectangle combine: a plain copy of one bitmap's pixels into another,
// clipped to both.
#include <algorithm>
#include <cstdint>

#include "img_rows.h"
#include "zvimgefx.h"
#include "zvkrn.h"

namespace {

constexpr const char* kRowTag = "imgefx: row buffer";

bool efxIsCopyable(const BitmapHandle& bitmap) {
  return img::imgHasStorage(bitmap) && bitmap.width >= 0 && bitmap.height >= 0;
}

// Clips one axis: a destination start below zero moves the source start on by
// as much, and so does a source start below zero for the destination. False
// when nothing is left.
bool efxClipAxis(int64_t& destination, int64_t& source, int64_t& length, int64_t destinationSize,
                 int64_t sourceSize) {
  if (destination < 0) {
    source -= destination;
    length += destination;
    destination = 0;
  }
  if (source < 0) {
    destination -= source;
    length += source;
    source = 0;
  }
  length = std::min({length, destinationSize - destination, sourceSize - source});
  return length > 0;
}

}  // namespace

extern "C" {

// Whole rows go through a buffer, so a source and destination that are the
// same bitmap copy correctly when the rows are walked away from the overlap.
StatusCode efxCombine(BitmapHandle* destination, int32_t x, int32_t y, int32_t width,
                      int32_t height, const BitmapHandle* source, int32_t sourceX, int32_t sourceY,
                      int32_t flags) {
  if (flags != kEfxCombineCopy || destination == nullptr || source == nullptr)
    return kKrnStatusBadArgument;
  const int32_t depth = destination->bitsPerPixel;
  // Only whole-byte pixels: a column of a 1- or 4-bit row is not addressable
  // through the kernel's row calls.
  if (source->bitsPerPixel != depth || depth < 8 || depth % 8 != 0 ||
      !efxIsCopyable(*destination) || !efxIsCopyable(*source))
    return kKrnStatusBadArgument;

  int64_t toX = x, toY = y, fromX = sourceX, fromY = sourceY, columns = width, rows = height;
  if (columns <= 0 || rows <= 0) return kStatusSuccess;
  if (!efxClipAxis(toX, fromX, columns, destination->width, source->width) ||
      !efxClipAxis(toY, fromY, rows, destination->height, source->height))
    return kStatusSuccess;

  const int64_t bytes = columns * (depth / 8);
  if (bytes > INT32_MAX) return kKrnStatusBadArgument;
  img::RowBuffer row(uint64_t(bytes), kRowTag);
  if (!row) return kStatusNoMemory;

  // Copying within one bitmap downwards must start from the bottom row.
  const bool bottomFirst = source == destination && toY > fromY;
  StatusCode status = kStatusSuccess;
  for (int64_t i = 0; i < rows && status == kStatusSuccess; ++i) {
    const int64_t r = bottomFirst ? rows - 1 - i : i;
    status = img::imgRowStatus(
        krnBitmapGetRowAt(source, row.get(), int32_t(fromY + r), int32_t(fromX), int32_t(bytes)),
        bytes);
    if (status == kStatusSuccess)
      status = img::imgRowStatus(
          krnBitmapPutRowAt(destination, row.get(), int32_t(toY + r), int32_t(toX), int32_t(bytes)),
          bytes);
  }
  return status;
}

}  // extern "C"
