// How much memory the filter may hold at once for an input, shared by the
// damage sweeps and the fuzz targets: what a file's bytes can justify, and
// rows the target asks for. The kernel's account (its peak since
// krnAccountResetPeak) is checked against these.
#pragma once

#include <cstdint>

#include "host_records.h"

namespace psdbounds {

// The info query holds one LayerEntry per record (every record takes at
// least 34 bytes of the file) and the channel records of one layer (6
// bytes each in the file): a few bytes per byte of the file.
inline uint64_t infoPeak(uint64_t fileSize) { return 4096 + 4 * fileSize; }

// The composite load keeps a pixel row and a converted row of the target's
// lines, plane and alpha rows of the file's (at most 8 bytes a pixel
// whatever the depth), a palette and the converter's blocks, and for
// PackBits data each plane's window of encoded rows read ahead (at most
// five planes; 64 KiB, or the plane's longest encoded row when that is
// more) beside its decoded row: memory follows the width, never the height
// or the file.
inline uint64_t compositePeak(const BitmapHandle& target, uint32_t fileWidth, bool zipData = false) {
  uint64_t row = target.bytesPerLine > 0 ? uint64_t(target.bytesPerLine) : 0;
  uint64_t wide = 8 * uint64_t(fileWidth);
  if (wide > row) row = wide;
  // ZIP image data adds its readers: the first pass and one per delivered
  // plane (at most five), each an input buffer of 32 KiB, zlib's state and
  // its 32 KiB window, and one row of the file.
  uint64_t zip = zipData ? 6 * 80 * 1024 + 4 * uint64_t(fileWidth) : 0;
  // A plane's row is at most 4 bytes a pixel; encoded, 1/128 more.
  uint64_t readAhead = 5 * (64 * 1024 + 9 * uint64_t(fileWidth));
  return 96 * 1024 + 4 * row + zip + readAhead;
}

// A composite rendered from the layers adds the stack (the map's records and
// channels and the plan: a few hundred bytes per record, each at least 34
// bytes of the file), the plan's row buffers (colour and coverage as 4-byte
// samples, at most 64 levels, and a layer's row beside them), and the
// readers of the layers a row crosses: a row of each channel (no longer
// than 64 x the channel's bytes justify, as for layerPeak), PackBits counts
// read ahead, or a ZIP reader of under 100 KiB for a channel that takes at
// least 8 bytes of the file (its entry and its compression word).
inline uint64_t renderPeak(uint64_t fileSize, uint32_t width) {
  return 256 * 1024 + 12 * 1024 * fileSize + 66 * 5 * 4 * uint64_t(width);
}

// A layer load holds the user mask whole (one byte a pixel of the layer,
// when the host asks for one) and otherwise rows, never the layer: each
// channel's cursor (its input buffer or raw row, its decoded row, for ZIP
// zlib's state and window; at most six at once), the reduced and composed
// rows, the row delivered, and a band of composed rows of about 64K pixels
// (at least one row) with its alpha, its ink planes and its conversion to
// the host's depth (up to 8 bytes a pixel, through the kernel's copy).
constexpr uint64_t kLayerFixedBytes = 3 * 1024 * 1024;
constexpr uint64_t kLayerBytesPerColumn = 160;
inline uint64_t layerRowsPeak(uint64_t width) {
  return kLayerFixedBytes + kLayerBytesPerColumn * width;
}
inline uint64_t layerLoadPeak(uint64_t width, uint64_t maskPixels) {
  return maskPixels + layerRowsPeak(width);
}

// What a file's bytes can justify when the layer's geometry is not known:
// every channel must be there in its shortest encoding, and deflate's
// longest matches give about 1032 pixels a byte of the file (PackBits
// repeat records 64), which bounds both the user mask (the layer's pixels,
// as its colour channels must be there) and the widest row.
constexpr uint64_t kPixelsPerFileByte = 1032;
constexpr uint64_t kLongestSide = 300000;  // the format's limit on a side
inline uint64_t layerPeak(uint64_t fileSize) {
  uint64_t pixels = kPixelsPerFileByte * fileSize;
  uint64_t width = pixels < kLongestSide ? pixels : kLongestSide;
  return layerLoadPeak(width, pixels);
}

// A save holds one composite row and its encoding, its records per layer,
// and copies of the host's bitmaps that it turns upright or widens:
// memory follows the host's own bitmaps, never the height of the document.
inline uint64_t savePeak(uint64_t hostBitmapBytes, uint64_t layers, uint64_t rowBytes) {
  return 64 * 1024 + 4 * hostBitmapBytes + 2048 * layers + 4 * rowBytes;
}

}  // namespace psdbounds
