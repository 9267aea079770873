// The stored composite image as psd-tools decodes it (oracle_composite.py),
// and the rows the filter is to deliver for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "psd_builder.h"

namespace psdtest {

struct OracleComposite {
  bool ok = false;
  std::string error;
  std::map<std::string, int64_t> values;  // width, height, depth, mode, channels, compression
  std::vector<Bytes> planes;              // every channel plane, samples as stored
  Bytes palette;                          // indexed: 256 red, 256 green, 256 blue
  Bytes converted;                        // CMYK and Lab: sRGB, 3 bytes per pixel
  int64_t at(const std::string& key) const { return values.at(key); }
};

// One run of the oracle for all `files`; `cmykProfile` empty for the
// built-in CMYK formula.
std::map<std::string, OracleComposite> oracleComposites(
    const std::vector<std::filesystem::path>& files, const std::filesystem::path& dumpDir,
    const std::string& cmykProfile = "");

// The rows the filter delivers for the composite, built from the oracle's
// planes by the filter's layout: 1-bit rows packed, grey as stored, RGB
// interleaved (16-bit samples least significant byte first), CMYK and Lab
// from the oracle's conversion with a fourth plane as alpha. The pixel bytes
// of each row only.
std::vector<Bytes> expectedRows(const OracleComposite& composite);

}  // namespace psdtest
