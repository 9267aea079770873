// The conversion engine where no LittleCMS is at hand (the Windows build):
// Lab by the CIE formulas, and no CMYK profiles, so CMYK always takes the
// built-in formula.
//
// Lab: the CIE 1976 inverse from D50 Lab to XYZ, the Bradford adaptation
// from D50 to D65, the IEC 61966-2-1 matrix from XYZ to linear sRGB, clipped
// to 0..1, and the sRGB curve, rounded to the nearest level.
#include <cmath>
#include <new>

#include "clr_transform.h"

namespace clr {

struct Transform {
  // Lab's D50 XYZ straight to linear sRGB: the sRGB matrix times Bradford.
  double matrix[3][3];
};

namespace {

constexpr double kWhiteD50[3] = {0.9642, 1.0, 0.8249};
constexpr double kBradfordD50ToD65[3][3] = {{0.9555766, -0.0230393, 0.0631636},
                                            {-0.0282895, 1.0099416, 0.0210077},
                                            {0.0122982, -0.0204830, 1.3299098}};
constexpr double kXyzToLinearSrgb[3][3] = {{3.2404542, -1.5371385, -0.4985314},
                                           {-0.9692660, 1.8760108, 0.0415560},
                                           {0.0556434, -0.2040259, 1.0572252}};

// The inverse of the CIE's f(t): cubic above 6/29, its tangent line below.
double labInverse(double t) {
  constexpr double kEdge = 6.0 / 29.0;
  return t > kEdge ? t * t * t : 3.0 * kEdge * kEdge * (t - 4.0 / 29.0);
}

uint8_t encodeSrgb(double linear) {
  if (!(linear > 0.0)) return 0;  // also NaN
  if (linear >= 1.0) return 255;
  const double encoded =
      linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
  return static_cast<uint8_t>(std::lround(encoded * 255.0));
}

}  // namespace

Transform* clrMakeLabTransform() {
  auto* made = new (std::nothrow) Transform;
  if (made == nullptr) return nullptr;
  for (int row = 0; row < 3; ++row)
    for (int column = 0; column < 3; ++column) {
      double sum = 0.0;
      for (int k = 0; k < 3; ++k) sum += kXyzToLinearSrgb[row][k] * kBradfordD50ToD65[k][column];
      made->matrix[row][column] = sum * kWhiteD50[column];
    }
  return made;
}

Transform* clrMakeCmykTransform(const std::vector<uint8_t>&) { return nullptr; }

bool clrTakesProfiles() { return false; }

bool clrProfileConverts(const uint8_t*, uint64_t) { return false; }

void clrRunTransform(Transform* transform, const uint8_t* source, uint8_t* destination,
                     int32_t pixels) {
  for (int32_t i = 0; i < pixels; ++i, source += 3, destination += 3) {
    const double fy = (source[0] * (100.0 / 255.0) + 16.0) / 116.0;
    const double relative[3] = {labInverse(fy + (source[1] - 128.0) / 500.0), labInverse(fy),
                                labInverse(fy - (source[2] - 128.0) / 200.0)};
    for (int channel = 0; channel < 3; ++channel) {
      const double* row = transform->matrix[channel];
      destination[channel] =
          encodeSrgb(row[0] * relative[0] + row[1] * relative[1] + row[2] * relative[2]);
    }
  }
}

void clrFreeTransform(Transform* transform) { delete transform; }

}  // namespace clr
