// Single-layer loads the way a host makes them, and psd-tools' reference
// layers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "host_records.h"

namespace psdtest {

struct LayerLoadOptions {
  int32_t bitsPerPixel = 32;  // of the host's bitmap
  bool withMask = false;      // hand over a user-mask bitmap
  int32_t stopAtRow = -1;     // the row callback returns stopResult there
  int32_t stopResult = 0;
  int32_t layerInfoSize = kLayerInfoSize;
  // The layer's width, which sets how much of each delivered row is kept
  // (rows are the kernel's, padded to 32 bits); 0 keeps nothing.
  int32_t width = 0;
  // The load to make in place of fltLoad (the old whole-layer reference).
  StatusCode (*load)(LoadRequest*) = nullptr;
};

struct LayerLoadOutcome {
  StatusCode status = 0;
  int32_t bitsPerPixel = 0;
  LayerInfo layer{};  // filled with kHostFill before the call
  std::vector<std::vector<uint8_t>> rows;
  std::vector<int32_t> rowFlags;
  std::vector<int32_t> rowNumbers;
  bool targetHasStorage = false;  // the host's bitmap after the call
  // The host's bitmap as the first row found it, after fltLoad's common start.
  int32_t targetPaletteCount = -1;
  int32_t targetOrientation = -1;
  // The user mask as the call left it; released by loadLayer afterwards.
  bool maskHasStorage = false;
  int32_t maskWidth = 0, maskHeight = 0;
  std::vector<uint8_t> maskPixels;  // maskWidth x maskHeight grey bytes
  int64_t peakBytes = 0;  // most the load held at once in the kernel's account
  std::u16string name() const;
  // The delivered rows as RGBA bytes for 8-, 24- and 32-bit rows, which
  // come in the kernel's order (grey; blue, green, red, alpha).
  std::vector<uint8_t> rgba(int32_t width) const;
};

// fltLoad of the record at `layerIndex` (a position in the file's list).
LayerLoadOutcome loadLayer(const std::filesystem::path& file, int32_t layerIndex,
                           const LayerLoadOptions& options = {});
// What a host does: fltInfo with its index (non-empty layers counted), then
// fltLoad of the layer it maps to at the depth fltInfo reports. `info`
// receives fltInfo's outcome.
struct InfoOutcome;
LayerLoadOutcome loadHostLayer(const std::filesystem::path& file, int32_t hostIndex,
                               LayerLoadOptions options, InfoOutcome* info);

// psd-tools' reading of a document's layers.
struct OracleLayerRecord {
  int32_t index = 0;
  int32_t top = 0, left = 0, bottom = 0, right = 0;
  int32_t opacity = 0, clipping = 0;
  std::string blendKey;
  std::u16string name;
  std::vector<int32_t> codes;  // each channel's compression word
  std::vector<uint8_t> rgba;  // empty when psd-tools' pixels are not compared
  bool hasMask = false;
  int32_t maskDefault = 0;
  std::vector<uint8_t> mask;
};
struct OracleLayers {
  bool ok = false;
  std::string error;
  int32_t mode = 0, depth = 0;
  std::vector<OracleLayerRecord> layers;
};
OracleLayers oracleLayers(const std::filesystem::path& file);

}  // namespace psdtest
