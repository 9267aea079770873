// Damaged copies of documents: prefixes, and length or count fields set to
// hostile values.
#pragma once

#include <cstdint>
#include <vector>

#include "psd_builder.h"

namespace psdtest {

struct Field {
  size_t at;
  int width;  // 2, 4 or 8 bytes (the large document format's long lengths)
  const char* what;
};

// The length and count fields of a well-formed document (version 1 or 2),
// found by walking its structure: section lengths, resource sizes, the layer
// count, each record's bounds, channel count, channel lengths and extra data
// lengths, and the composite's first and last row counts.
std::vector<Field> lengthFields(const Bytes& document);

// The fields of the layers' own data: each record's mask rectangle, and
// each channel's compression word and first and last row counts (found
// through the channel lengths of the records).
std::vector<Field> layerDataFields(const Bytes& document);

// The number of layer records a well-formed document stores (the absolute
// value of its count), 0 without a layer section.
int32_t layerRecords(const Bytes& document);

// Values that break naive readers, for fields of 2 or 4 bytes (cut to the
// width) and of 8.
constexpr uint32_t kHostileValues[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
constexpr uint64_t kHostileLongValues[] = {0,          1,          uint64_t(1) << 31,
                                           uint64_t(1) << 32,    uint64_t(1) << 63, ~uint64_t(0)};

Bytes withField(const Bytes& document, const Field& field, uint64_t value);

}  // namespace psdtest
