// The conversion engine over LittleCMS.
//
// Lab goes from LittleCMS's built-in D50 Lab v4 profile to its built-in sRGB
// profile, relative colorimetric (for a matrix-shaper sRGB this is the same
// as perceptual); CMYK goes through the host's profile to sRGB, perceptual,
// the one intent every CMYK output profile carries.
#include <lcms2.h>

#include "clr_transform.h"

namespace clr {
namespace {

constexpr cmsUInt32Number kLabIntent = INTENT_RELATIVE_COLORIMETRIC;
constexpr cmsUInt32Number kCmykIntent = INTENT_PERCEPTUAL;
// LittleCMS's optimisation replaces the pipeline with a precalculated table
// whose interpolation across the gamut's clipping edge is off by up to 40
// levels; evaluating the pipeline stays within one level of the CIE formulas at
// about a quarter of the speed.
constexpr cmsUInt32Number kTransformFlags = cmsFLAGS_NOOPTIMIZE;

// The data colour space from the profile's header. LittleCMS returns it as
// an enumeration, which cannot hold the values a damaged profile stores.
cmsUInt32Number colourSpaceOf(const uint8_t* bytes) {
  return cmsUInt32Number(bytes[16]) << 24 | cmsUInt32Number(bytes[17]) << 16 |
         cmsUInt32Number(bytes[18]) << 8 | bytes[19];
}

Transform* fromHandle(cmsHTRANSFORM handle) { return static_cast<Transform*>(handle); }
cmsHTRANSFORM toHandle(Transform* transform) { return static_cast<cmsHTRANSFORM>(transform); }

}  // namespace

// TYPE_Lab_8 with a v4 Lab profile reads L 0..255 as 0..100 and a, b with 128
// as zero, which is how a PSD file stores 8-bit Lab.
Transform* clrMakeLabTransform() {
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);  // null white point: D50
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHTRANSFORM transform = nullptr;
  if (lab != nullptr && srgb != nullptr)
    transform = cmsCreateTransform(lab, TYPE_Lab_8, srgb, TYPE_RGB_8, kLabIntent, kTransformFlags);
  if (lab != nullptr) cmsCloseProfile(lab);
  if (srgb != nullptr) cmsCloseProfile(srgb);
  return fromHandle(transform);
}

Transform* clrMakeCmykTransform(const std::vector<uint8_t>& bytes) {
  cmsHPROFILE cmyk =
      cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size()));
  if (cmyk == nullptr) return nullptr;
  cmsHTRANSFORM transform = nullptr;
  // LittleCMS has read the 128-byte header.
  if (colourSpaceOf(bytes.data()) == cmsSigCmykData) {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    if (srgb != nullptr) {
      transform =
          cmsCreateTransform(cmyk, TYPE_CMYK_8, srgb, TYPE_RGB_8, kCmykIntent, kTransformFlags);
      cmsCloseProfile(srgb);
    }
  }
  cmsCloseProfile(cmyk);
  return fromHandle(transform);
}

bool clrTakesProfiles() { return true; }

bool clrProfileConverts(const uint8_t* bytes, uint64_t size) {
  if (size == 0 || size > UINT32_MAX) return false;
  cmsHPROFILE profile = cmsOpenProfileFromMem(bytes, static_cast<cmsUInt32Number>(size));
  if (profile == nullptr) return false;
  cmsUInt32Number space = colourSpaceOf(bytes);
  cmsUInt32Number format = space == cmsSigRgbData    ? TYPE_RGB_8
                           : space == cmsSigGrayData ? TYPE_GRAY_8
                           : space == cmsSigCmykData ? TYPE_CMYK_8
                                                     : 0;
  cmsHTRANSFORM transform = nullptr;
  if (format != 0) {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    if (srgb != nullptr) {
      // The intent a CMYK load uses; LittleCMS falls back to the profile's
      // default intent where a profile has no perceptual table.
      transform = cmsCreateTransform(profile, format, srgb, TYPE_RGB_8, kCmykIntent, kTransformFlags);
      cmsCloseProfile(srgb);
    }
  }
  cmsCloseProfile(profile);
  if (transform == nullptr) return false;
  cmsDeleteTransform(transform);
  return true;
}

void clrRunTransform(Transform* transform, const uint8_t* source, uint8_t* destination,
                     int32_t pixels) {
  cmsDoTransform(toHandle(transform), source, destination, static_cast<cmsUInt32Number>(pixels));
}

void clrFreeTransform(Transform* transform) {
  if (transform != nullptr) cmsDeleteTransform(toHandle(transform));
}

}  // namespace clr
