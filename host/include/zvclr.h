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

// The word the record carries twice to tell the two sources apart.
constexpr uint32_t kClrKindCmyk = 2;
constexpr uint32_t kClrKindLab = 1;
constexpr uint32_t kClrBitsPerSample = 8;

struct HOST_PACKED ClrParameters {
  uint32_t size;  // kClrParametersSize
  uint32_t sourceKind;  // kClrKindCmyk or kClrKindLab
  uint8_t* sharedBlock;  // both sources
  uint8_t reserved16[1600];
  uint8_t* cmykBlock;  // CMYK only, else null
  uint8_t reserved1624[8];
  uint8_t* labBlock;  // Lab only, else null
  uint32_t sourceKind2;  // sourceKind again
  uint32_t bitsPerSample;  // kClrBitsPerSample
};

static_assert(sizeof(ClrParameters) == kClrParametersSize);
static_assert(offsetof(ClrParameters, sharedBlock) == 8);
static_assert(offsetof(ClrParameters, cmykBlock) == 1616);
static_assert(offsetof(ClrParameters, labBlock) == 1632);
static_assert(offsetof(ClrParameters, sourceKind2) == 1640);
static_assert(offsetof(ClrParameters, bitsPerSample) == 1644);

// The blocks' contents, little-endian 32-bit words (the CMYK and the Lab
// block begin with their own size): settings that the colour library
// defines and reads; the filter passes them on as the library asks for them.
constexpr uint32_t kClrSharedBlockSize = 20;
constexpr uint32_t kClrSharedBlockWords[] = {50};
constexpr uint32_t kClrCmykBlockSize = 12;
constexpr uint32_t kClrCmykBlockWords[] = {12, 250, 1};
constexpr uint32_t kClrLabBlockSize = 32;
constexpr uint32_t kClrLabBlockWords[] = {32, 16, 0, 100, 130, 260, 130, 260};
static_assert(sizeof kClrCmykBlockWords == kClrCmykBlockSize);
static_assert(sizeof kClrLabBlockWords == kClrLabBlockSize);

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
