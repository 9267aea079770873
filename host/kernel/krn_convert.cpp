// Depth conversion and alpha: every pixel goes through 16-bit RGBA, so one
// decoder and one encoder per depth serve all pairs.

#include <cstring>

#include "krn_internal.h"
#include "krn_pixels.h"
#include "zvkrn.h"

namespace krn {
namespace {

constexpr const char* kScratchTag = "kernel: conversion row";

// Where the alpha of a bitmap lives: the samples of 32- and 64-bit pixels,
// an attached plane, or nowhere (opaque).
bool carriesAlpha(const BitmapHandle& bitmap, const BitmapState& state) {
  return hasAlphaSamples(bitmap.bitsPerPixel) || alphaPlane(bitmap, state) != nullptr;
}

// Alpha of one stored row as 8-bit values.
void alphaRow(const BitmapHandle& bitmap, const BitmapState& state, int32_t row, uint8_t* out) {
  const int32_t width = bitmap.width;
  const uint8_t* pixels = state.storage + int64_t(row) * bitmap.bytesPerLine;
  if (bitmap.bitsPerPixel == 32) {
    for (int32_t x = 0; x < width; ++x) out[x] = pixels[4 * int64_t(x) + 3];
  } else if (bitmap.bitsPerPixel == 64) {
    for (int32_t x = 0; x < width; ++x) out[x] = pixels[8 * int64_t(x) + 7];
  } else if (const uint8_t* plane = alphaPlane(bitmap, state)) {
    std::memcpy(out, plane + int64_t(row) * width, width);
  } else {
    std::memset(out, 0xFF, width);
  }
}

// Target colour bitmaps keep a colour source's order; grey and palette
// sources become the kernel's own order.
int32_t targetOrder(const BitmapHandle& source) {
  return source.bitsPerPixel >= 24 ? source.colorOrder : kColorOrderBgr;
}

StatusCode convertInPlace(BitmapHandle* bitmap, int32_t bitsPerPixel) {
  if (bitmap->bitsPerPixel == bitsPerPixel) return kStatusSuccess;
  const BitmapState state = loadState(bitmap);
  if (!hasPixels(*bitmap, state) || state.borrowed()) return kKrnStatusBadArgument;
  const int32_t width = bitmap->width, height = bitmap->height;
  const int64_t bytesPerLine = rowBytes(width, bitsPerPixel);
  if (bytesPerLine < 0) return kKrnStatusBadArgument;

  // Everything new is in hand before the record changes.
  Block storage = KRN_BLOCK(uint64_t(bytesPerLine) * uint64_t(height), kStorageTag);
  if (!storage) return kStatusNoMemory;
  // Alpha moves into the samples of a 32- or 64-bit target; any other target
  // keeps it as an attached plane, so nothing is lost either way.
  const bool planeAfter = carriesAlpha(*bitmap, state) && !hasAlphaSamples(bitsPerPixel);
  Block plane;
  if (planeAfter) {
    plane = KRN_BLOCK(pixelCount(*bitmap), kAlphaTag);
    if (!plane) return kStatusNoMemory;
  }
  Block palette;
  const int32_t levels = greyLevels(bitsPerPixel);
  if (bitsPerPixel <= 8) {
    palette = newGreyPalette(levels);
    if (!palette) return kStatusNoMemory;
  }
  Block line = KRN_BLOCK(uint64_t(width) * sizeof(Rgba16), kScratchTag);
  if (!line) return kStatusNoMemory;

  const int32_t order = targetOrder(*bitmap);
  auto* pixels = reinterpret_cast<Rgba16*>(line.get());
  for (int32_t y = 0; y < height; ++y) {
    decodeRow(*bitmap, state, y, pixels);
    encodeRow(pixels, width, bitsPerPixel, order, storage.get() + y * bytesPerLine);
    if (planeAfter) {
      uint8_t* a = plane.get() + int64_t(y) * width;
      for (int32_t x = 0; x < width; ++x) a[x] = narrow(pixels[x].a);
    }
  }

  commitStorage(bitmap, std::move(storage));
  commitAlpha(bitmap, std::move(plane));
  // Palettes mean something only to 1-, 4- and 8-bit pixels.
  commitPalette(bitmap, std::move(palette), levels);
  bitmap->bitsPerPixel = bitsPerPixel;
  bitmap->bytesPerLine = int32_t(bytesPerLine);
  if (bitsPerPixel >= 24) bitmap->colorOrder = order;
  return kStatusSuccess;
}

}  // namespace
}  // namespace krn

using namespace krn;

extern "C" {

// The method and the reserved arguments are not looked at: every request
// gets the one conversion the kernel has.
StatusCode krnBitmapConvertDepth(BitmapHandle* destination, const BitmapHandle* source,
                                 int32_t structSize, int32_t bitsPerPixel, int32_t /*method*/,
                                 void*, void*, int32_t, void*, void*) {
  if (!isRecord(destination, structSize) || !source || !isDepth(bitsPerPixel) ||
      !isDepth(source->bitsPerPixel))
    return kKrnStatusBadArgument;
  return inPlaceOrThroughCopy(destination, source, convertInPlace, bitsPerPixel);
}

// The 8-bit bitmap takes the source's orientation, since its rows are laid
// out as the source's are.
StatusCode krnBitmapGetAlpha(const BitmapHandle* bitmap, BitmapHandle* alpha, int32_t structSize) {
  if (!bitmap || !isRecord(alpha, structSize) || alpha == bitmap) return kKrnStatusBadArgument;
  const BitmapState state = loadState(bitmap);
  if (!hasPixels(*bitmap, state)) return kKrnStatusBadArgument;
  const int32_t width = bitmap->width, height = bitmap->height;

  BitmapState target = loadState(alpha);
  if (!target.storage) {
    Block storage = KRN_BLOCK(uint64_t(rowBytes(width, 8)) * uint64_t(height), kStorageTag);
    Block palette = newGreyPalette(256);
    if (!storage || !palette) return kStatusNoMemory;
    releaseOwned(alpha);
    krnBitmapInit(alpha, kBitmapHandleSize, width, height, 8);
    commitStorage(alpha, std::move(storage));
    commitPalette(alpha, std::move(palette), 256);
    target = loadState(alpha);
  } else if (target.borrowed() || !hasPixels(*alpha, target) || alpha->bitsPerPixel != 8 ||
             alpha->width != width || alpha->height != height) {
    return kKrnStatusBadArgument;
  }
  for (int32_t y = 0; y < height; ++y)
    alphaRow(*bitmap, state, y, target.storage + int64_t(y) * alpha->bytesPerLine);
  alpha->orientation = bitmap->orientation;
  return kStatusSuccess;
}

StatusCode krnBitmapSetAlpha(BitmapHandle* bitmap, const BitmapHandle* alpha) {
  if (!bitmap || !alpha) return kKrnStatusBadArgument;
  const BitmapState state = loadState(bitmap);
  const BitmapState source = loadState(alpha);
  if (!hasPixels(*bitmap, state) || state.borrowed() || !hasPixels(*alpha, source) ||
      alpha->bitsPerPixel != 8 || alpha->width != bitmap->width ||
      alpha->height != bitmap->height)
    return kKrnStatusBadArgument;
  const int32_t width = bitmap->width, height = bitmap->height;

  if (hasAlphaSamples(bitmap->bitsPerPixel)) {
    const bool wide = bitmap->bitsPerPixel == 64;
    for (int32_t y = 0; y < height; ++y) {
      const uint8_t* a = source.storage + int64_t(y) * alpha->bytesPerLine;
      uint8_t* p = state.storage + int64_t(y) * bitmap->bytesPerLine;
      for (int32_t x = 0; x < width; ++x) {
        if (wide) {
          p[8 * int64_t(x) + 6] = a[x];  // a x 257, least significant byte first
          p[8 * int64_t(x) + 7] = a[x];
        } else {
          p[4 * int64_t(x) + 3] = a[x];
        }
      }
    }
    return kStatusSuccess;
  }

  Block plane = KRN_BLOCK(pixelCount(*bitmap), kAlphaTag);
  if (!plane) return kStatusNoMemory;
  for (int32_t y = 0; y < height; ++y)
    std::memcpy(plane.get() + int64_t(y) * width,
                source.storage + int64_t(y) * alpha->bytesPerLine, width);
  commitAlpha(bitmap, std::move(plane));
  return kStatusSuccess;
}

}  // extern "C"
