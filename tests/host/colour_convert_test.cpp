// The colour library: converter set-up, Lab and CMYK conversion, and the
// host's choice of CMYK profile.
#include <gtest/gtest.h>
#include <unistd.h>
#if PSD_COLOUR_PROFILES
#include <lcms2.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "clr_host.h"
#include "zvclr.h"

namespace {

// A CMYK output profile from Debian's libgs-common.
constexpr const char* kCmykProfilePath = "/usr/share/color/icc/ghostscript/default_cmyk.icc";
// An RGB profile from the same package, to be refused as a CMYK choice.
constexpr const char* kRgbProfilePath = "/usr/share/color/icc/ghostscript/srgb.icc";

bool clrUnderCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

ClrParameters clrValidParameters() {
  ClrParameters parameters{};
  parameters.size = kClrParametersSize;
  return parameters;
}

// Starts a converter or fails the test; stopped by the caller.
ClrConverter clrStartOrFail(int32_t source) {
  ClrParameters parameters = clrValidParameters();
  ClrConverter converter = nullptr;
  EXPECT_EQ(clrStart(&converter, source, 0, &parameters), kStatusSuccess);
  EXPECT_NE(converter, nullptr);
  return converter;
}

std::vector<uint8_t> clrRun(int32_t source, const std::vector<uint8_t>& input) {
  const size_t bytesPerPixel = source == kClrSourceCmyk ? 4 : 3;
  const size_t pixels = input.size() / bytesPerPixel;
  std::vector<uint8_t> output(pixels * 3, 0xEE);
  ClrConverter converter = clrStartOrFail(source);
  EXPECT_EQ(
      clrConvert(converter, input.data(), output.data(), static_cast<int32_t>(pixels), 1, 0, 0),
      kStatusSuccess);
  clrStop(converter);
  return output;
}

// Each test leaves the library on the built-in formula.
class ColourTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(clrHostSetCmykProfile(nullptr), kStatusSuccess); }

  // Skips when the profile is missing, except under CI where the oracle must
  // be present.
  bool haveProfile(const char* path) {
    if (std::filesystem::exists(path)) return true;
    if (clrUnderCi()) ADD_FAILURE() << "missing " << path << " (install libgs-common)";
    return false;
  }
};

TEST_F(ColourTest, StartChecksSizeAndSource) {
  struct Case {
    uint32_t size;
    int32_t source;
    StatusCode expected;
  } const cases[] = {
      {kClrParametersSize, kClrSourceCmyk, kStatusSuccess},
      {kClrParametersSize, kClrSourceLab, kStatusSuccess},
      {kClrParametersSize - 1, kClrSourceCmyk, kStatusBadStructure},
      {kClrParametersSize + 1, kClrSourceLab, kStatusBadStructure},
      {0, kClrSourceLab, kStatusBadStructure},
      {kClrParametersSize, 1, kStatusBadStructure},  // kClrKindLab, not its source
      {kClrParametersSize, 3, kStatusBadStructure},
      {kClrParametersSize, 0, kStatusBadStructure},
  };
  for (const Case& c : cases) {
    ClrParameters parameters = clrValidParameters();
    parameters.size = c.size;
    ClrConverter converter = reinterpret_cast<ClrConverter>(0x1);
    EXPECT_EQ(clrStart(&converter, c.source, 0, &parameters), c.expected)
        << "size " << c.size << " source " << c.source;
    if (c.expected == kStatusSuccess)
      EXPECT_NE(converter, nullptr);
    else
      EXPECT_EQ(converter, nullptr) << "a failed start leaves no handle to free";
    clrStop(converter);
  }
  ClrConverter converter = nullptr;
  EXPECT_EQ(clrStart(&converter, kClrSourceLab, 0, nullptr), kStatusBadStructure);
  EXPECT_EQ(clrStop(nullptr), kStatusSuccess);
}

// 8-bit Lab as a PSD file stores it, by the CIE formulas: D50 Lab to XYZ,
// Bradford adaptation to D65, the sRGB matrix and curve. Independent of
// LittleCMS, so it checks the byte interpretation and the white point.
std::array<double, 3> clrReferenceLabToSrgb(uint8_t lByte, uint8_t aByte, uint8_t bByte) {
  const double l = lByte * 100.0 / 255.0;
  const double a = aByte - 128.0;
  const double b = bByte - 128.0;
  const double fy = (l + 16.0) / 116.0;
  const double fx = fy + a / 500.0;
  const double fz = fy - b / 200.0;
  auto inverse = [](double t) {
    const double e = 6.0 / 29.0;
    return t > e ? t * t * t : 3.0 * e * e * (t - 4.0 / 29.0);
  };
  const double xyz[3] = {0.9642 * inverse(fx), inverse(fy), 0.8249 * inverse(fz)};
  const double bradford[3][3] = {{0.9555766, -0.0230393, 0.0631636},
                                 {-0.0282895, 1.0099416, 0.0210077},
                                 {0.0122982, -0.0204830, 1.3299098}};
  const double toSrgb[3][3] = {{3.2404542, -1.5371385, -0.4985314},
                               {-0.9692660, 1.8760108, 0.0415560},
                               {0.0556434, -0.2040259, 1.0572252}};
  double d65[3];
  for (int i = 0; i < 3; ++i)
    d65[i] = bradford[i][0] * xyz[0] + bradford[i][1] * xyz[1] + bradford[i][2] * xyz[2];
  std::array<double, 3> rgb{};
  for (int i = 0; i < 3; ++i) {
    double v = toSrgb[i][0] * d65[0] + toSrgb[i][1] * d65[1] + toSrgb[i][2] * d65[2];
    v = std::clamp(v, 0.0, 1.0);
    v = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
    rgb[i] = v * 255.0;
  }
  return rgb;
}

TEST_F(ColourTest, LabKnownValues) {
  struct Case {
    uint8_t lab[3];
    const char* what;
  } const cases[] = {
      {{255, 128, 128}, "white"},
      {{0, 128, 128}, "black"},
      {{128, 128, 128}, "mid grey"},
      {{30, 128, 128}, "dark grey, on the curve's linear foot"},
      {{138, 208, 198}, "saturated red (L 54, a 80, b 70)"},
      {{224, 42, 218}, "saturated green-yellow (L 88, a -86, b 90)"},
      {{77, 196, 58}, "saturated blue (L 30, a 68, b -70)"},
      {{150, 100, 160}, "muted teal-ish"},
  };
  std::vector<uint8_t> input;
  for (const Case& c : cases) input.insert(input.end(), c.lab, c.lab + 3);
  // One call for all, so that a wrong pixel stride shows too.
  const std::vector<uint8_t> output = clrRun(kClrSourceLab, input);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto expected = clrReferenceLabToSrgb(cases[i].lab[0], cases[i].lab[1], cases[i].lab[2]);
    for (int channel = 0; channel < 3; ++channel)
      EXPECT_NEAR(output[i * 3 + channel], expected[channel], 1.0)
          << cases[i].what << " channel " << channel;
  }
  // The ends are exact, not just close.
  EXPECT_EQ(output[0], 255);
  EXPECT_EQ(output[1], 255);
  EXPECT_EQ(output[2], 255);
  EXPECT_EQ(output[3] + output[4] + output[5], 0);
  // Neutral greys stay neutral.
  EXPECT_EQ(output[6], output[7]);
  EXPECT_EQ(output[7], output[8]);
}

// Across the whole in-gamut Lab cube, so that an approximate pipeline (a
// precalculated table interpolating across the clipping edge) shows up.
TEST_F(ColourTest, LabSweepWithinOneLevel) {
  std::vector<uint8_t> input;
  for (int l = 0; l < 256; l += 5)
    for (int a = 0; a < 256; a += 7)
      for (int b = 0; b < 256; b += 7) {
        const auto reference = clrReferenceLabToSrgb(l, a, b);
        // Keep the colours whose reference stays clear of clipping.
        bool inside = true;
        for (double v : reference) inside = inside && v > 0.5 && v < 254.5;
        if (!inside) continue;
        input.insert(input.end(),
                     {static_cast<uint8_t>(l), static_cast<uint8_t>(a), static_cast<uint8_t>(b)});
      }
  ASSERT_GT(input.size(), 3u * 1000u);
  const std::vector<uint8_t> output = clrRun(kClrSourceLab, input);
  int worst = 0;
  size_t worstPixel = 0;
  for (size_t i = 0; i < input.size() / 3; ++i) {
    const auto reference = clrReferenceLabToSrgb(input[i * 3], input[i * 3 + 1], input[i * 3 + 2]);
    for (int channel = 0; channel < 3; ++channel) {
      const int difference =
          std::abs(output[i * 3 + channel] - static_cast<int>(std::lround(reference[channel])));
      if (difference > worst) {
        worst = difference;
        worstPixel = i;
      }
    }
  }
  EXPECT_LE(worst, 1) << "worst at Lab " << int(input[worstPixel * 3]) << ","
                      << int(input[worstPixel * 3 + 1]) << "," << int(input[worstPixel * 3 + 2]);
}

TEST_F(ColourTest, CmykFormulaValues) {
  struct Case {
    uint8_t cmyk[4];
    uint8_t rgb[3];
    const char* what;
  } const cases[] = {
      {{0, 0, 0, 0}, {255, 255, 255}, "no ink is white"},
      {{0, 0, 0, 255}, {0, 0, 0}, "full black"},
      {{255, 255, 255, 0}, {0, 0, 0}, "full C, M and Y"},
      {{255, 0, 0, 0}, {0, 255, 255}, "cyan"},
      {{0, 255, 0, 0}, {255, 0, 255}, "magenta"},
      {{0, 0, 255, 0}, {255, 255, 0}, "yellow"},
      {{128, 0, 0, 128}, {63, 127, 127}, "127*127/255 = 63.25 rounds down"},
      {{100, 0, 0, 50}, {125, 205, 205}, "155*205/255 = 124.6 rounds up"},
      {{10, 60, 200, 0}, {245, 195, 55}, "each ink to its own channel"},
  };
  std::vector<uint8_t> input;
  for (const Case& c : cases) input.insert(input.end(), c.cmyk, c.cmyk + 4);
  const std::vector<uint8_t> output = clrRun(kClrSourceCmyk, input);
  for (size_t i = 0; i < std::size(cases); ++i)
    for (int channel = 0; channel < 3; ++channel)
      EXPECT_EQ(output[i * 3 + channel], cases[i].rgb[channel])
          << cases[i].what << " channel " << channel;
}

// Every ink and black pair against the rounded real product.
TEST_F(ColourTest, CmykFormulaRoundsToNearestEverywhere) {
  std::vector<uint8_t> input;
  for (int ink = 0; ink < 256; ++ink)
    for (int black = 0; black < 256; ++black)
      input.insert(input.end(), {static_cast<uint8_t>(ink), static_cast<uint8_t>(255 - ink),
                                 static_cast<uint8_t>(ink / 2), static_cast<uint8_t>(black)});
  const std::vector<uint8_t> output = clrRun(kClrSourceCmyk, input);
  int mismatches = 0;
  for (size_t i = 0; i < input.size() / 4; ++i)
    for (int channel = 0; channel < 3; ++channel) {
      const double exact = (255.0 - input[i * 4 + channel]) * (255.0 - input[i * 4 + 3]) / 255.0;
      if (output[i * 3 + channel] != std::lround(exact) && ++mismatches < 5)
        ADD_FAILURE() << "ink " << int(input[i * 4 + channel]) << " black " << int(input[i * 4 + 3])
                      << " gave " << int(output[i * 3 + channel]);
    }
  EXPECT_EQ(mismatches, 0);
}

TEST_F(ColourTest, ConvertArguments) {
  ClrConverter converter = clrStartOrFail(kClrSourceCmyk);
  uint8_t source[4] = {};
  uint8_t destination[3] = {7, 7, 7};
  EXPECT_EQ(clrConvert(converter, source, destination, 0, 1, 0, 0), kStatusSuccess);
  EXPECT_EQ(destination[0], 7) << "no pixels, nothing written";
  EXPECT_EQ(clrConvert(converter, source, destination, -1, 1, 0, 0), kStatusBadStructure);
  EXPECT_EQ(clrConvert(nullptr, source, destination, 1, 1, 0, 0), kStatusBadStructure);
  EXPECT_EQ(clrConvert(converter, nullptr, destination, 1, 1, 0, 0), kStatusBadStructure);
  clrStop(converter);
}

std::vector<uint8_t> clrCmykSamples() {
  std::vector<uint8_t> samples;
  for (int c = 0; c < 256; c += 51)
    for (int m = 0; m < 256; m += 51)
      for (int y = 0; y < 256; y += 51)
        for (int k = 0; k < 256; k += 85)
          samples.insert(samples.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(m),
                                         static_cast<uint8_t>(y), static_cast<uint8_t>(k)});
  return samples;
}

#if PSD_COLOUR_PROFILES
TEST_F(ColourTest, CmykProfileIsUsedByLaterConverters) {
  if (!haveProfile(kCmykProfilePath)) GTEST_SKIP() << kCmykProfilePath << " not installed";
  const std::vector<uint8_t> input = clrCmykSamples();
  const size_t pixels = input.size() / 4;
  const std::vector<uint8_t> formula = clrRun(kClrSourceCmyk, input);

  ClrConverter before = clrStartOrFail(kClrSourceCmyk);
  ASSERT_EQ(clrHostSetCmykProfile(kCmykProfilePath), kStatusSuccess);
  const std::vector<uint8_t> profiled = clrRun(kClrSourceCmyk, input);

  // LittleCMS's own transform of the same profile, with the library's intent
  // and flags.
  cmsHPROFILE cmyk = cmsOpenProfileFromFile(kCmykProfilePath, "r");
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  ASSERT_NE(cmyk, nullptr);
  cmsHTRANSFORM transform = cmsCreateTransform(cmyk, TYPE_CMYK_8, srgb, TYPE_RGB_8,
                                               INTENT_PERCEPTUAL, cmsFLAGS_NOOPTIMIZE);
  ASSERT_NE(transform, nullptr);
  std::vector<uint8_t> oracle(pixels * 3);
  cmsDoTransform(transform, input.data(), oracle.data(), static_cast<cmsUInt32Number>(pixels));
  cmsDeleteTransform(transform);
  cmsCloseProfile(srgb);
  cmsCloseProfile(cmyk);

  EXPECT_EQ(profiled, oracle);
  EXPECT_NE(profiled, formula);
  uint8_t cyan[4] = {255, 0, 0, 0};
  uint8_t rgb[3];
  ClrConverter after = clrStartOrFail(kClrSourceCmyk);
  clrConvert(after, cyan, rgb, 1, 1, 0, 0);
  EXPECT_GT(rgb[2] - rgb[1], 20) << "a press cyan is bluer than the formula's 0,255,255";
  clrStop(after);

  // A converter keeps what was selected when it started.
  std::vector<uint8_t> output(pixels * 3);
  clrConvert(before, input.data(), output.data(), static_cast<int32_t>(pixels), 1, 0, 0);
  EXPECT_EQ(output, formula);
  clrStop(before);

  ASSERT_EQ(clrHostSetCmykProfile(nullptr), kStatusSuccess);
  EXPECT_EQ(clrRun(kClrSourceCmyk, input), formula) << "null goes back to the formula";
}

TEST_F(ColourTest, RefusedProfileKeepsThePreviousChoice) {
  const bool havePackage = haveProfile(kCmykProfilePath) && haveProfile(kRgbProfilePath);
  const std::filesystem::path notIcc =
      std::filesystem::temp_directory_path() / ("colour_not_icc_" + std::to_string(getpid()));
  std::ofstream(notIcc, std::ios::binary) << "acspmntrRGB XYZ this is not a profile";
  const std::string notIccPath = notIcc.string();
  const std::string directory = std::filesystem::temp_directory_path().string();

  std::vector<const char*> refused = {"/nonexistent/profile.icc", "", notIccPath.c_str(),
                                      directory.c_str()};
  if (havePackage) refused.push_back(kRgbProfilePath);

  const std::vector<uint8_t> input = clrCmykSamples();
  for (int withProfile = 0; withProfile < (havePackage ? 2 : 1); ++withProfile) {
    ASSERT_EQ(clrHostSetCmykProfile(withProfile ? kCmykProfilePath : nullptr), kStatusSuccess);
    const std::vector<uint8_t> chosen = clrRun(kClrSourceCmyk, input);
    for (const char* path : refused) {
      EXPECT_EQ(clrHostSetCmykProfile(path), kStatusBadStructure) << "'" << path << "'";
      EXPECT_EQ(clrRun(kClrSourceCmyk, input), chosen)
          << "after refusing '" << path << "' with profile " << withProfile;
    }
  }
  std::filesystem::remove(notIcc);
}

std::vector<uint8_t> clrReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A profile in memory: the same choice as from its file, and the check that
// a host makes of the profiles it finds in documents.
TEST_F(ColourTest, ProfilesFromMemory) {
  if (!haveProfile(kCmykProfilePath) || !haveProfile(kRgbProfilePath)) GTEST_SKIP() << "profiles not installed";
  const std::vector<uint8_t> cmyk = clrReadFile(kCmykProfilePath), rgb = clrReadFile(kRgbProfilePath);
  const std::vector<uint8_t> input = clrCmykSamples();
  ASSERT_EQ(clrHostSetCmykProfile(kCmykProfilePath), kStatusSuccess);
  const std::vector<uint8_t> fromFile = clrRun(kClrSourceCmyk, input);
  ASSERT_EQ(clrHostSetCmykProfile(nullptr), kStatusSuccess);
  ASSERT_EQ(clrHostSetCmykProfileData(cmyk.data(), cmyk.size()), kStatusSuccess);
  EXPECT_EQ(clrRun(kClrSourceCmyk, input), fromFile);

  std::vector<uint8_t> cut(cmyk.begin(), cmyk.begin() + 200);
  // Every tag's data, type signatures included, overwritten behind the
  // tag table.
  std::vector<uint8_t> garbled = cmyk;
  const size_t tags = size_t(cmyk[128]) << 24 | size_t(cmyk[129]) << 16 | size_t(cmyk[130]) << 8 | cmyk[131];
  ASSERT_LT(132 + 12 * tags, cmyk.size());
  std::fill(garbled.begin() + long(132 + 12 * tags), garbled.end(), uint8_t(0xEE));
  const struct {
    const char* what;
    const std::vector<uint8_t>* bytes;
    StatusCode check, asCmyk;
  } cases[] = {
      {"CMYK profile", &cmyk, kStatusSuccess, kStatusSuccess},
      {"RGB profile", &rgb, kStatusSuccess, kStatusBadStructure},
      {"cut after 200 bytes", &cut, kStatusBadStructure, kStatusBadStructure},
      {"tag data garbled", &garbled, kStatusBadStructure, kStatusBadStructure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(clrHostCheckProfile(c.bytes->data(), c.bytes->size()), c.check);
    EXPECT_EQ(clrHostSetCmykProfileData(c.bytes->data(), c.bytes->size()), c.asCmyk);
    EXPECT_EQ(clrRun(kClrSourceCmyk, input), fromFile) << "a refused profile keeps the choice";
  }
  EXPECT_EQ(clrHostSetCmykProfileData(nullptr, 10), kStatusBadStructure);
  EXPECT_EQ(clrHostSetCmykProfileData(cmyk.data(), 0), kStatusBadStructure);
}
#else
// A build without LittleCMS takes no profile, not even a good one, and keeps
// converting by the formula; it cannot tell a good profile from a bad one.
TEST_F(ColourTest, ProfilesFromMemoryAreRefused) {
  const uint8_t bytes[200] = {};
  EXPECT_EQ(clrHostSetCmykProfileData(bytes, sizeof bytes), kStatusBadStructure);
  EXPECT_EQ(clrHostCheckProfile(bytes, sizeof bytes), kStatusIncomplete);
}

// A build without LittleCMS takes no profile, not even a good one, and keeps
// converting by the formula.
TEST_F(ColourTest, EveryProfileIsRefused) {
  const std::vector<uint8_t> input = clrCmykSamples();
  const std::vector<uint8_t> formula = clrRun(kClrSourceCmyk, input);
  for (const char* path : {kCmykProfilePath, kRgbProfilePath, "/nonexistent/profile.icc", ""}) {
    EXPECT_EQ(clrHostSetCmykProfile(path), kStatusBadStructure) << "'" << path << "'";
    EXPECT_EQ(clrRun(kClrSourceCmyk, input), formula) << "after '" << path << "'";
  }
}
#endif

}  // namespace
