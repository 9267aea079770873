// Merging 8-bit planes into a 24-bit bitmap, splitting one back into planes,
// and inverting a plane. Pixels move through the kernel's row calls only.
#include <cstdint>

#include "cmyk_formula.h"
#include "img_rows.h"
#include "zvimgclr.h"
#include "zvkrn.h"

namespace {

constexpr const char* kRowTag = "imgclr: row buffer";

constexpr int32_t kRgbPlaneCount = 3;
constexpr int32_t kCmykPlaneCount = 4;
// Slots of a CMYK merge, in the order the filter hands them over.
constexpr int32_t kSlotYellow = 0;
constexpr int32_t kSlotMagenta = 1;
constexpr int32_t kSlotCyan = 2;
constexpr int32_t kSlotBlack = 3;
// Slots of an RGB merge.
constexpr int32_t kSlotRed = 0;
constexpr int32_t kSlotGreen = 1;
constexpr int32_t kSlotBlue = 2;

constexpr int32_t kSplitPlaneCount = 3;

bool imgIsPlane(const BitmapHandle& plane) {
  return plane.bitsPerPixel == 8 && img::imgHasStorage(plane) && plane.width >= 0 &&
         plane.height >= 0;
}

// One output row of the merge, blue, green, red in memory. `rows` holds one
// row per slot; a missing plane's row stays zero.
void imgComposeRow(int32_t mode, const uint8_t* const rows[], int32_t width, uint8_t* out) {
  if (mode == kImgMergeRgb) {
    const uint8_t *red = rows[kSlotRed], *green = rows[kSlotGreen], *blue = rows[kSlotBlue];
    for (int32_t x = 0; x < width; ++x, out += 3) {
      out[0] = blue[x];
      out[1] = green[x];
      out[2] = red[x];
    }
    return;
  }
  const uint8_t *yellow = rows[kSlotYellow], *magenta = rows[kSlotMagenta], *cyan = rows[kSlotCyan],
                *black = rows[kSlotBlack];
  for (int32_t x = 0; x < width; ++x, out += 3) {
    out[0] = clr::clrInkToChannel(yellow[x], black[x]);
    out[1] = clr::clrInkToChannel(magenta[x], black[x]);
    out[2] = clr::clrInkToChannel(cyan[x], black[x]);
  }
}

}  // namespace

extern "C" {

// On failure after the checks the destination is left freed, without storage.
StatusCode imgMergePlanes(BitmapHandle* destination, BitmapHandle* const* planes,
                          int32_t structSize, int32_t mode) {
  if (destination == nullptr || planes == nullptr || structSize != kBitmapHandleSize)
    return kKrnStatusBadArgument;
  int32_t count = 0;
  if (mode == kImgMergeRgb)
    count = kRgbPlaneCount;
  else if (mode == kImgMergeCmyk)
    count = kCmykPlaneCount;
  else
    return kKrnStatusBadArgument;

  const BitmapHandle* first = nullptr;
  for (int32_t i = 0; i < count; ++i) {
    const BitmapHandle* plane = planes[i];
    if (plane == nullptr) continue;
    // The destination is freed before the planes are read.
    if (plane == destination || !imgIsPlane(*plane)) return kKrnStatusBadArgument;
    if (first == nullptr)
      first = plane;
    else if (plane->width != first->width || plane->height != first->height)
      return kKrnStatusBadArgument;
  }
  if (first == nullptr) return kKrnStatusBadArgument;
  const int32_t width = first->width;
  const int32_t height = first->height;

  // One row per slot; the rows of missing planes stay as allocated, zero.
  img::RowBuffer slotRows(uint64_t(width) * count, kRowTag);
  img::RowBuffer outRow(uint64_t(width) * 3, kRowTag);
  if (!slotRows || !outRow) return kStatusNoMemory;
  const uint8_t* rows[kCmykPlaneCount] = {};
  for (int32_t i = 0; i < count; ++i) rows[i] = slotRows.get() + int64_t(width) * i;

  krnBitmapFree(destination);
  StatusCode status = krnBitmapInit(destination, kBitmapHandleSize, width, height, 24);
  if (status != kStatusSuccess) return status;
  destination->colorOrder = kColorOrderBgr;
  destination->orientation = kOrientationTopDown;
  status = krnBitmapAllocate(destination, 1);
  if (status != kStatusSuccess) return status;

  for (int32_t y = 0; y < height && status == kStatusSuccess; ++y) {
    for (int32_t i = 0; i < count && status == kStatusSuccess; ++i) {
      if (planes[i] == nullptr) continue;
      uint8_t* row = slotRows.get() + int64_t(width) * i;
      status = img::imgRowStatus(krnBitmapGetRowAt(planes[i], row, y, 0, width), width);
    }
    if (status != kStatusSuccess) break;
    imgComposeRow(mode, rows, width, outRow.get());
    status = img::imgRowStatus(krnBitmapPutRowAt(destination, outRow.get(), y, 0, width * 3),
                               int64_t(width) * 3);
  }
  if (status != kStatusSuccess) krnBitmapFree(destination);
  return status;
}

// planes[0..2] are three consecutive records. On failure none of them holds
// storage.
StatusCode imgSplitPlanes(const BitmapHandle* source, BitmapHandle* planes, int32_t structSize,
                          int32_t mode) {
  if (source == nullptr || planes == nullptr || structSize != kBitmapHandleSize || mode != 0)
    return kKrnStatusBadArgument;
  if ((source->bitsPerPixel != 24 && source->bitsPerPixel != 32) || !img::imgHasStorage(*source) ||
      source->width < 0 || source->height < 0)
    return kKrnStatusBadArgument;
  // Re-initialising a plane would free the source under our feet.
  if (source >= planes && source < planes + kSplitPlaneCount) return kKrnStatusBadArgument;

  const int32_t width = source->width;
  const int32_t height = source->height;
  const int32_t step = source->bitsPerPixel / 8;
  const int64_t sourceBytes = int64_t(width) * step;
  if (sourceBytes > INT32_MAX) return kKrnStatusBadArgument;
  img::RowBuffer sourceRow(uint64_t(sourceBytes), kRowTag);
  img::RowBuffer planeRow(uint64_t(width), kRowTag);
  if (!sourceRow || !planeRow) return kStatusNoMemory;

  StatusCode status = kStatusSuccess;
  for (int32_t i = 0; i < kSplitPlaneCount && status == kStatusSuccess; ++i) {
    BitmapHandle* plane = &planes[i];
    krnBitmapFree(plane);
    status = krnBitmapInit(plane, kBitmapHandleSize, width, height, 8);
    if (status != kStatusSuccess) break;
    // The caller reorients later, so the planes keep the rows as stored.
    plane->orientation = source->orientation;
    plane->xResolution = source->xResolution;
    plane->yResolution = source->yResolution;
    status = krnBitmapGrayPalette(plane);
    if (status == kStatusSuccess) status = krnBitmapAllocate(plane, 1);
  }

  for (int32_t y = 0; y < height && status == kStatusSuccess; ++y) {
    status = img::imgRowStatus(
        krnBitmapGetRowAt(source, sourceRow.get(), y, 0, int32_t(sourceBytes)), sourceBytes);
    for (int32_t i = 0; i < kSplitPlaneCount && status == kStatusSuccess; ++i) {
      const uint8_t* in = sourceRow.get() + i;
      uint8_t* out = planeRow.get();
      for (int32_t x = 0; x < width; ++x, in += step) out[x] = *in;
      status = img::imgRowStatus(krnBitmapPutRowAt(&planes[i], out, y, 0, width), width);
    }
  }
  if (status != kStatusSuccess)
    for (int32_t i = 0; i < kSplitPlaneCount; ++i) krnBitmapFree(&planes[i]);
  return status;
}

StatusCode imgInvert(BitmapHandle* bitmap) {
  if (bitmap == nullptr || !imgIsPlane(*bitmap)) return kKrnStatusBadArgument;
  const int32_t width = bitmap->width;
  img::RowBuffer row(uint64_t(width), kRowTag);
  if (!row) return kStatusNoMemory;
  StatusCode status = kStatusSuccess;
  for (int32_t y = 0; y < bitmap->height && status == kStatusSuccess; ++y) {
    status = img::imgRowStatus(krnBitmapGetRowAt(bitmap, row.get(), y, 0, width), width);
    if (status != kStatusSuccess) break;
    uint8_t* samples = row.get();
    for (int32_t x = 0; x < width; ++x) samples[x] = uint8_t(255 - samples[x]);
    status = img::imgRowStatus(krnBitmapPutRowAt(bitmap, row.get(), y, 0, width), width);
  }
  return status;
}

}  // extern "C"
