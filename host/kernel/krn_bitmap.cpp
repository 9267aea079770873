// Bitmap records: set-up, storage, copies, palettes, fill and row access.
// Pixel layouts are described in krn_pixels.h.
//
// Ownership: a record owns its storage and attached alpha plane unless it is
// a borrowed view of a layer list (kMarkBorrowed), and owns its palette only
// when kMarkOwnsPalette is set, so a palette pointer the host put there
// itself is never freed. Views are read-only: calls that would change their
// pixels (Allocate, Fill, PutRowAt, SetAlpha, and ConvertDepth or Reorient
// in place) return kKrnStatusBadArgument; Copy gives an owned bitmap to work
// on. A failing call leaves the record as it was unless its comment says
// otherwise.

#include <algorithm>
#include <cstring>

#include "krn_internal.h"
#include "krn_pixels.h"
#include "zvkrn.h"

namespace krn {
namespace {

// Palette index nearest to a colour (squared distance, lowest index on a
// tie); without a palette, the grey level of the red byte.
uint32_t nearestIndex(const BitmapHandle& bitmap, int r, int g, int b) {
  const int32_t entries = paletteEntries(bitmap);
  if (entries == 0) {
    switch (bitmap.bitsPerPixel) {
      case 1: return r >= 128 ? 1 : 0;
      case 4: return uint32_t(r + 8) / 17;
      default: return uint32_t(r);
    }
  }
  const int32_t usable = std::min(entries, 1 << bitmap.bitsPerPixel);
  uint32_t best = 0;
  int bestDistance = INT32_MAX;
  for (int32_t i = 0; i < usable; ++i) {
    const uint8_t* e = bitmap.palette + i * kPaletteEntryBytes;
    const int db = e[0] - b, dg = e[1] - g, dr = e[2] - r;
    const int distance = dr * dr + dg * dg + db * db;
    if (distance < bestDistance) {
      bestDistance = distance;
      best = uint32_t(i);
    }
  }
  return best;
}

// Byte range of a row operation, or kKrnStatusBadArgument.
int64_t rowSpan(const BitmapHandle* bitmap, const void* buffer, int32_t row, int32_t column,
                int32_t length, int64_t* offset, BitmapState* state) {
  if (!bitmap || (!buffer && length != 0) || length < 0) return kKrnStatusBadArgument;
  *state = loadState(bitmap);
  if (!hasPixels(*bitmap, *state)) return kKrnStatusBadArgument;
  if (row < 0 || row >= bitmap->height || column < 0 || column > bitmap->width)
    return kKrnStatusBadArgument;
  // A column inside a byte of a 1- or 4-bit row starts at that byte.
  const int64_t start = int64_t(column) * bitmap->bitsPerPixel / 8;
  const int64_t available = std::max<int64_t>(0, bitmap->bytesPerLine - start);
  *offset = int64_t(row) * bitmap->bytesPerLine + start;
  return std::min<int64_t>(length, available);
}

// Releases the block that the record's state holds in `block` and puts
// `replacement` there, with its size in `bytes`.
void commitBlock(BitmapHandle* bitmap, uint8_t* BitmapState::*block,
                 uint64_t BitmapState::*bytes, Block replacement, const char* tag) {
  BitmapState state = loadState(bitmap);
  release(state.*block, __LINE__, tag);
  state.*bytes = replacement.size();
  state.*block = replacement.take();
  storeState(bitmap, state);
}

}  // namespace

int32_t greyLevels(int32_t bitsPerPixel) {
  return bitsPerPixel == 1 ? 2 : bitsPerPixel == 4 ? 16 : 256;
}

Block newGreyPalette(int32_t count) {
  Block palette = KRN_BLOCK(kPaletteBlockBytes, kPaletteTag);
  if (palette) {
    const int step = 255 / (count - 1);
    for (int32_t i = 0; i < count; ++i) {
      uint8_t* e = palette.get() + i * kPaletteEntryBytes;
      e[0] = e[1] = e[2] = uint8_t(i * step);
    }
  }
  return palette;
}

void releaseOwned(BitmapHandle* bitmap) {
  BitmapState state = loadState(bitmap);
  if (!state.borrowed()) {
    release(state.storage, __LINE__, kStorageTag);
    release(state.alpha, __LINE__, kAlphaTag);
  }
  if (state.ownsPalette()) release(bitmap->palette, __LINE__, kPaletteTag);
  bitmap->palette = nullptr;
  bitmap->paletteCount = 0;
  state = BitmapState{.accessCount = state.accessCount};
  storeState(bitmap, state);
}

// Commits run only on records the kernel owns outright (never on views).
void commitStorage(BitmapHandle* bitmap, Block storage) {
  commitBlock(bitmap, &BitmapState::storage, &BitmapState::storageBytes, std::move(storage),
              kStorageTag);
}

void commitAlpha(BitmapHandle* bitmap, Block alpha) {
  commitBlock(bitmap, &BitmapState::alpha, &BitmapState::alphaBytes, std::move(alpha), kAlphaTag);
}

void commitPalette(BitmapHandle* bitmap, Block palette, int32_t count) {
  BitmapState state = loadState(bitmap);
  if (state.ownsPalette()) release(bitmap->palette, __LINE__, kPaletteTag);
  bitmap->palette = palette.take();
  bitmap->paletteCount = bitmap->palette ? count : 0;
  state.marks = bitmap->palette ? state.marks | kMarkOwnsPalette : state.marks & ~kMarkOwnsPalette;
  storeState(bitmap, state);
}

StatusCode inPlaceOrThroughCopy(BitmapHandle* destination, const BitmapHandle* source,
                                StatusCode (*operation)(BitmapHandle*, int32_t),
                                int32_t argument) {
  if (destination == source) return operation(destination, argument);
  BitmapHandle work{};
  StatusCode status = krnBitmapCopy(&work, source, kBitmapHandleSize);
  if (status == kStatusSuccess) status = operation(&work, argument);
  if (status != kStatusSuccess) {
    releaseOwned(&work);
    return status;
  }
  releaseOwned(destination);
  *destination = work;
  return kStatusSuccess;
}

}  // namespace krn

using namespace krn;

extern "C" {

// Forgets whatever the record held: a record that still owns storage leaks
// it (the account shows it). Callers pass fresh or freed records.
StatusCode krnBitmapInit(BitmapHandle* bitmap, int32_t structSize, int32_t width, int32_t height,
                         int32_t bitsPerPixel) {
  if (!isRecord(bitmap, structSize) || !isDepth(bitsPerPixel) || width < 0 || height < 0)
    return kKrnStatusBadArgument;
  const int64_t bytesPerLine = rowBytes(width, bitsPerPixel);
  if (bytesPerLine < 0) return kKrnStatusBadArgument;
  std::memset(static_cast<void*>(bitmap), 0, sizeof *bitmap);
  bitmap->size = kBitmapHandleSize;
  bitmap->width = width;
  bitmap->height = height;
  bitmap->bitsPerPixel = bitsPerPixel;
  bitmap->bytesPerLine = int32_t(bytesPerLine);
  bitmap->orientation = kOrientationTopDown;
  bitmap->colorOrder = kColorOrderBgr;
  return kStatusSuccess;
}

// Storage is always zero-filled. A bitmap without pixels (0 wide or high)
// gets a zero-byte block, so that "has storage" means the same for every
// size. Old storage is released only once the new block is there.
StatusCode krnBitmapAllocate(BitmapHandle* bitmap, int32_t /*zeroFill*/) {
  if (!bitmap) return kKrnStatusBadArgument;
  const BitmapState state = loadState(bitmap);
  if (state.borrowed() || !isDepth(bitmap->bitsPerPixel) || bitmap->width < 0 ||
      bitmap->height < 0)
    return kKrnStatusBadArgument;
  const int64_t minimum = rowBytes(bitmap->width, bitmap->bitsPerPixel);
  if (minimum < 0 || bitmap->bytesPerLine < minimum) return kKrnStatusBadArgument;
  Block storage = KRN_BLOCK(uint64_t(bitmap->bytesPerLine) * uint64_t(bitmap->height), kStorageTag);
  if (!storage) return kStatusNoMemory;
  commitStorage(bitmap, std::move(storage));
  return kStatusSuccess;
}

StatusCode krnBitmapAccess(BitmapHandle* bitmap) {
  if (!bitmap) return kKrnStatusBadArgument;
  BitmapState state = loadState(bitmap);
  ++state.accessCount;
  storeState(bitmap, state);
  return kStatusSuccess;
}

StatusCode krnBitmapReleaseAccess(BitmapHandle* bitmap) {
  if (!bitmap) return kKrnStatusBadArgument;
  BitmapState state = loadState(bitmap);
  if (state.accessCount > 0) --state.accessCount;
  storeState(bitmap, state);
  return kStatusSuccess;
}

StatusCode krnBitmapFree(BitmapHandle* bitmap) {
  if (!bitmap) return kKrnStatusBadArgument;
  releaseOwned(bitmap);
  return kStatusSuccess;
}

// On a failure after the set-up the record is left freed, with its geometry.
StatusCode krnBitmapCreate(BitmapHandle* bitmap, int32_t structSize, int32_t allocate,
                           int32_t width, int32_t height, int32_t bitsPerPixel,
                           int32_t colorOrder, const uint8_t* palette, int32_t orientation,
                           const void* /*reserved*/, int32_t /*reserved2*/) {
  if (colorOrder != kColorOrderRgb && colorOrder != kColorOrderBgr) return kKrnStatusBadArgument;
  if (orientation < 0 || orientation > 8) return kKrnStatusBadArgument;
  StatusCode status = krnBitmapInit(bitmap, structSize, width, height, bitsPerPixel);
  if (status != kStatusSuccess) return status;
  bitmap->colorOrder = colorOrder;
  bitmap->orientation = orientation;
  if (palette && bitsPerPixel <= 8) {
    status = krnBitmapSetPalette(bitmap, palette, 1 << bitsPerPixel);
    if (status != kStatusSuccess) return status;
  }
  if (allocate) {
    status = krnBitmapAllocate(bitmap, 1);
    if (status != kStatusSuccess) releaseOwned(bitmap);
  }
  return status;
}

// Copying from a view gives an owned bitmap. A source without storage gives
// a destination without storage.
StatusCode krnBitmapCopy(BitmapHandle* destination, const BitmapHandle* source,
                         int32_t structSize) {
  if (!isRecord(destination, structSize) || !source) return kKrnStatusBadArgument;
  if (destination == source) return kStatusSuccess;
  const BitmapState from = loadState(source);

  Block storage, alpha, palette;
  if (from.storage) {
    storage = KRN_BLOCK(from.storageBytes, kStorageTag);
    if (!storage) return kStatusNoMemory;
    std::memcpy(storage.get(), from.storage, from.storageBytes);
  }
  if (from.alpha) {
    alpha = KRN_BLOCK(from.alphaBytes, kAlphaTag);
    if (!alpha) return kStatusNoMemory;
    std::memcpy(alpha.get(), from.alpha, from.alphaBytes);
  }
  // An owned source palette is a full block; a foreign one has only its count.
  const uint64_t paletteBytes =
      from.ownsPalette() ? kPaletteBlockBytes : paletteEntries(*source) * kPaletteEntryBytes;
  if (source->palette && paletteBytes) {
    palette = KRN_BLOCK(kPaletteBlockBytes, kPaletteTag);
    if (!palette) return kStatusNoMemory;
    std::memcpy(palette.get(), source->palette, paletteBytes);
  }

  releaseOwned(destination);
  *destination = *source;
  destination->size = kBitmapHandleSize;
  BitmapState to;
  to.storageBytes = storage.size();
  to.storage = storage.take();
  to.alphaBytes = alpha.size();
  to.alpha = alpha.take();
  destination->palette = palette.take();
  if (destination->palette)
    to.marks = kMarkOwnsPalette;
  else
    destination->paletteCount = 0;
  storeState(destination, to);
  return kStatusSuccess;
}

StatusCode krnBitmapFill(BitmapHandle* bitmap, uint32_t colour) {
  if (!bitmap) return kKrnStatusBadArgument;
  const BitmapState state = loadState(bitmap);
  if (!hasPixels(*bitmap, state) || state.borrowed()) return kKrnStatusBadArgument;
  const int r = colour & 0xFF, g = (colour >> 8) & 0xFF, b = (colour >> 16) & 0xFF;
  const int32_t width = bitmap->width, depth = bitmap->bitsPerPixel;
  if (width == 0 || bitmap->height == 0) return kStatusSuccess;

  // Build row 0, then repeat it; padding bytes stay as they were.
  uint8_t* first = state.storage;
  const int64_t pixelBytes = (int64_t(width) * depth + 7) / 8;
  if (depth <= 8) {
    const uint32_t index = nearestIndex(*bitmap, r, g, b);
    for (int32_t x = 0; x < width; ++x) writeIndex(first, x, depth, index);
  } else {
    uint8_t pixel[8];
    if (depth == 16) {
      pixel[0] = pixel[1] = uint8_t(r);  // red x 257, most significant byte first
    } else {
      const Rgba16 c{widen(uint8_t(r)), widen(uint8_t(g)), widen(uint8_t(b)), 0xFFFF};
      encodeRow(&c, 1, depth, bitmap->colorOrder, pixel);
    }
    const int step = depth / 8;
    for (int32_t x = 0; x < width; ++x) std::memcpy(first + int64_t(x) * step, pixel, step);
  }
  for (int32_t y = 1; y < bitmap->height; ++y)
    std::memcpy(first + int64_t(y) * bitmap->bytesPerLine, first, pixelBytes);
  return kStatusSuccess;
}

StatusCode krnBitmapGrayPalette(BitmapHandle* bitmap) {
  if (!bitmap) return kKrnStatusBadArgument;
  const int32_t levels = greyLevels(bitmap->bitsPerPixel);
  Block palette = newGreyPalette(levels);
  if (!palette) return kStatusNoMemory;
  commitPalette(bitmap, std::move(palette), levels);
  return kStatusSuccess;
}

StatusCode krnBitmapSetPalette(BitmapHandle* bitmap, const uint8_t* entries, int32_t count) {
  if (!bitmap || !entries || count < 1 || count > kPaletteCapacity) return kKrnStatusBadArgument;
  Block palette = KRN_BLOCK(kPaletteBlockBytes, kPaletteTag);
  if (!palette) return kStatusNoMemory;
  std::memcpy(palette.get(), entries, count * kPaletteEntryBytes);
  commitPalette(bitmap, std::move(palette), count);
  return kStatusSuccess;
}

int32_t krnBitmapGetRow(const BitmapHandle* bitmap, void* buffer, int32_t row, int32_t length) {
  return krnBitmapGetRowAt(bitmap, buffer, row, 0, length);
}

int32_t krnBitmapGetRowAt(const BitmapHandle* bitmap, void* buffer, int32_t row, int32_t column,
                          int32_t length) {
  int64_t offset = 0;
  BitmapState state;
  const int64_t count = rowSpan(bitmap, buffer, row, column, length, &offset, &state);
  if (count > 0) std::memcpy(buffer, state.storage + offset, count);
  return int32_t(count);
}

int32_t krnBitmapPutRowAt(BitmapHandle* bitmap, const void* buffer, int32_t row, int32_t column,
                          int32_t length) {
  int64_t offset = 0;
  BitmapState state;
  const int64_t count = rowSpan(bitmap, buffer, row, column, length, &offset, &state);
  if (count < 0) return int32_t(count);
  if (state.borrowed()) return kKrnStatusBadArgument;
  if (count > 0) std::memcpy(state.storage + offset, buffer, count);
  return int32_t(count);
}

}  // extern "C"
