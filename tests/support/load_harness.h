// fltLoad of the composite image the way a host calls it: fltInfo first,
// a target bitmap sized from it, and a RowCallback that keeps what arrives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "host_records.h"
#include "psd_builder.h"

namespace psdtest {

struct LoadOptions {
  // Replace what fltInfo reported for the target bitmap.
  std::optional<int32_t> width, height, bitsPerPixel;
  // The callback returns `stopWith` for row `stopAtRow`.
  int32_t stopAtRow = -1;
  int32_t stopWith = 1;
  LayerInfo* layerInfo = nullptr;
  int32_t layerIndex = 0;  // LoadRequest.layerIndex: a position in the file's list of layers
  bool fromLayers = false;  // ask for the composite rendered from the layers
  std::optional<std::filesystem::path> fileName;  // instead of the document's own path
  // Allocations the kernel grants fltLoad before it fails them (negative: no
  // limit); the harness's own are made before.
  int64_t allocationBudget = -1;
  // The seek of fltLoad that fails (krnFaultSetSeekFailure; negative: none).
  int64_t seekFailure = -1;
  // Called from the RowCallback with each row's number before it answers.
  std::function<void(int32_t)> onRow;
};

struct LoadOutcome {
  StatusCode status = 0;
  StatusCode infoStatus = 0;
  FileInfo info{};
  std::vector<Bytes> rows;  // pixel bytes of each row, (bpp x width + 7) / 8
  std::vector<int32_t> flags;
  std::vector<int32_t> rowNumbers;
  bool badArguments = false;  // lines other than 1, or another bitmap or user value
  // The target as the first row found it.
  int32_t paletteCount = -1;
  Bytes palette;  // paletteCount entries of blue, green, red, 0
  int32_t orientation = 0;
  int32_t colorOrder = -1;
  // The target after the load: 16-bit fields, and whether fltLoad released
  // its storage (the harness gives it storage before the load).
  BitmapHandle target{};
  bool storageReleased = false;
  int64_t peakBytes = 0;  // most fltLoad held at once in the kernel's account
  bool seekFailed = false;  // the seek of LoadOptions::seekFailure was made, and failed
};

// Loads `file` with a target of what fltInfo reports (or the options say).
// The target is freed by the harness afterwards, as a host does.
LoadOutcome loadComposite(const std::filesystem::path& file, const LoadOptions& options = {});

// Pixel bytes of one row of a target.
inline size_t pixelBytes(int32_t bitsPerPixel, int32_t width) {
  return (size_t(bitsPerPixel) * size_t(width) + 7) / 8;
}

}  // namespace psdtest
