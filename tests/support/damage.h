// Damaged copies of documents: prefixes, and length or count fields set to
// hostile values.
#pragma once

#include <cstdint>
#include <vector>

#include "psd_builder.h"

namespace psdtest {

struct Field {
  size_t at;
  int width;  // 2 or 4 bytes
  const char* what;
};

// The length and count fields of a well-formed document, found by walking
// its structure: section lengths, resource sizes, the layer count, and each
// record's bounds, channel count, channel lengths and extra data lengths.
std::vector<Field> lengthFields(const Bytes& document);

// The fields of the layers' own data: each record's mask rectangle, and
// each channel's compression word and first and last row counts (found
// through the channel lengths of the records).
std::vector<Field> layerDataFields(const Bytes& document);

// Values that break naive readers.
constexpr uint32_t kHostileValues[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};

Bytes withField(const Bytes& document, const Field& field, uint32_t value);

}  // namespace psdtest
