// Services of the host's colour library (Zvclr15x): conversion of CMYK and
// Lab pixels to three bytes per pixel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host_records.h"

using ClrConverter = void*;

// Source colour spaces of clrStart.
constexpr int32_t kClrSourceCmyk = 2;
constexpr int32_t kClrSourceLab = 7;

// The converter parameter record and the blocks it points to. What the values
// select is the colour library's business; the filter fills them as given.
constexpr uint32_t kClrParametersSize = 1648;

struct HOST_PACKED ClrParameters {
  uint32_t size;  // 1648
  uint32_t sourceKind;  // 2 CMYK, 1 Lab
  uint8_t* blockA;      // 20 bytes
  uint8_t reserved16[1600];
  uint8_t* blockB;      // CMYK: 12 bytes
  uint8_t reserved1624[8];
  uint8_t* blockC;      // Lab: 32 bytes
  uint32_t sourceKind2;  // 2 CMYK, 1 Lab
  uint32_t bitsPerSample;  // 8
};

static_assert(sizeof(ClrParameters) == kClrParametersSize);
static_assert(offsetof(ClrParameters, blockA) == 8);
static_assert(offsetof(ClrParameters, blockB) == 1616);
static_assert(offsetof(ClrParameters, blockC) == 1632);
static_assert(offsetof(ClrParameters, sourceKind2) == 1640);
static_assert(offsetof(ClrParameters, bitsPerSample) == 1644);

constexpr uint32_t kClrBlockASize = 20;
constexpr uint32_t kClrBlockBSize = 12;
constexpr uint32_t kClrBlockCSize = 32;

extern "C" {

// Creates a converter from `source` (kClrSource*) to 8-bit red, green, blue.
StatusCode clrStart(ClrConverter* converter, int32_t source, int32_t reserved,
                    const ClrParameters* parameters);
// Converts `pixels` pixels: four bytes of CMYK ink (255 is full ink) or three
// bytes of L, a, b as a PSD file stores them, to three bytes per pixel in
// red, green, blue order.
StatusCode clrConvert(ClrConverter converter, const uint8_t* source, uint8_t* destination,
                      int32_t pixels, int32_t reserved1, int32_t reserved2, int32_t reserved3);
StatusCode clrStop(ClrConverter converter);

}  // extern "C"
