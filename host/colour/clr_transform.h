// The conversion engine behind the colour library's converters, one file per
// engine: LittleCMS where it is available (clr_transform_lcms.cpp), the CIE
// formulas elsewhere (clr_transform_formula.cpp).
#pragma once

#include <cstdint>
#include <vector>

namespace clr {

struct Transform;

// 8-bit Lab as a PSD file stores it (L 0..255 for 0..100, a and b with 128 as
// zero, D50) to 8-bit sRGB. Null when out of memory.
Transform* clrMakeLabTransform();
// Through the CMYK output profile `bytes` to 8-bit sRGB, perceptual. Null when
// the bytes are not such a profile, or when this engine takes no profiles.
Transform* clrMakeCmykTransform(const std::vector<uint8_t>& bytes);
// Whether this engine reads profiles at all.
bool clrTakesProfiles();
// Whether `bytes` are an RGB, grey or CMYK profile from which the engine
// builds a transform to sRGB.
bool clrProfileConverts(const uint8_t* bytes, uint64_t size);
void clrRunTransform(Transform* transform, const uint8_t* source, uint8_t* destination,
                     int32_t pixels);
void clrFreeTransform(Transform* transform);

}  // namespace clr
