// Independent readings of documents the filter wrote: psd-tools through
// tests/oracle/oracle_saved.py, and ImageMagick's convert.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "psd_builder.h"

namespace psdtest {

struct OracleSavedLayer {
  int32_t top = 0, left = 0, bottom = 0, right = 0;
  int opacity = 0, clipping = 0, flags = 0;
  Bytes blendKey;
  std::u16string name;  // the Unicode name
  Bytes legacyName;     // the length-prefixed name's bytes
  std::vector<std::pair<int, Bytes>> channels;  // id, decoded samples
};

struct OracleSaved {
  bool ok = false;
  std::string error;
  int channels = 0, height = 0, width = 0, depth = 0, mode = 0;
  int xResolution = -1, yResolution = -1;
  std::string compositeMode;  // L, RGB or RGBA
  Bytes composite;
  std::vector<Bytes> planes;
  std::vector<OracleSavedLayer> layers;
};

OracleSaved oracleSaved(const std::filesystem::path& file);

// ImageMagick's flattened image of a document as 8-bit samples in `format`
// (gray, rgb or rgba); empty when convert fails.
bool imageMagickAvailable();
Bytes imageMagickComposite(const std::filesystem::path& file, const std::string& format);

}  // namespace psdtest
