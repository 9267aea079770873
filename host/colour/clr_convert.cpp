// The stand-in colour library: CMYK and 8-bit Lab pixels to 8-bit R, G, B.
//
// Lab goes through the engine of clr_transform.h. CMYK uses the formula of
// cmyk_formula.h unless the host has selected a CMYK profile; then it goes
// through that profile to sRGB.
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "clr_host.h"
#include "clr_transform.h"
#include "cmyk_formula.h"
#include "zvclr.h"

namespace {

using clr::Transform;

struct Converter {
  int32_t source = 0;
  Transform* transform = nullptr;  // null for CMYK: the formula
  ~Converter() { clr::clrFreeTransform(transform); }
};

// The selected CMYK profile, kept as bytes so that a converter does not depend
// on the file staying where it was. Empty: the formula.
std::mutex gProfileMutex;
std::vector<uint8_t> gCmykProfile;

void clrConvertCmykFormula(const uint8_t* source, uint8_t* destination, int32_t pixels) {
  for (int32_t i = 0; i < pixels; ++i, source += 4, destination += 3) {
    const uint8_t black = source[3];
    destination[0] = clr::clrInkToChannel(source[0], black);
    destination[1] = clr::clrInkToChannel(source[1], black);
    destination[2] = clr::clrInkToChannel(source[2], black);
  }
}

// Building the transform once is the check: bytes that the engine cannot
// take from CMYK to sRGB are refused and the old choice stays (an engine
// without profiles refuses every profile).
StatusCode selectCmykProfile(std::vector<uint8_t> bytes) {
  if (bytes.empty()) return kStatusBadStructure;
  Transform* probe = clr::clrMakeCmykTransform(bytes);
  if (probe == nullptr) return kStatusBadStructure;
  clr::clrFreeTransform(probe);
  std::lock_guard<std::mutex> lock(gProfileMutex);
  gCmykProfile = std::move(bytes);
  return kStatusSuccess;
}

}  // namespace

extern "C" {

// The parameter blocks describe the filter's view of the source; this library
// takes its colour spaces from `source` and checks only the record's size.
StatusCode clrStart(ClrConverter* converter, int32_t source, int32_t /*reserved*/,
                    const ClrParameters* parameters) {
  if (converter == nullptr) return kStatusBadStructure;
  *converter = nullptr;
  if (parameters == nullptr || parameters->size != kClrParametersSize) return kStatusBadStructure;
  if (source != kClrSourceCmyk && source != kClrSourceLab) return kStatusBadStructure;

  auto* made = new (std::nothrow) Converter;
  if (made == nullptr) return kStatusNoMemory;
  made->source = source;
  try {
    if (source == kClrSourceLab) {
      made->transform = clr::clrMakeLabTransform();
      if (made->transform == nullptr) {
        delete made;
        return kStatusNoMemory;
      }
    } else {
      std::vector<uint8_t> profile;
      {
        std::lock_guard<std::mutex> lock(gProfileMutex);
        profile = gCmykProfile;
      }
      // The profile was checked when it was selected, so failing here is
      // the engine running out of memory.
      if (!profile.empty()) {
        made->transform = clr::clrMakeCmykTransform(profile);
        if (made->transform == nullptr) {
          delete made;
          return kStatusNoMemory;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    delete made;
    return kStatusNoMemory;
  }
  *converter = made;
  return kStatusSuccess;
}

StatusCode clrConvert(ClrConverter converter, const uint8_t* source, uint8_t* destination,
                      int32_t pixels, int32_t /*reserved1*/, int32_t /*reserved2*/,
                      int32_t /*reserved3*/) {
  if (converter == nullptr || pixels < 0) return kStatusBadStructure;
  if (pixels == 0) return kStatusSuccess;
  if (source == nullptr || destination == nullptr) return kStatusBadStructure;
  auto* conv = static_cast<Converter*>(converter);
  if (conv->transform != nullptr)
    clr::clrRunTransform(conv->transform, source, destination, pixels);
  else
    clrConvertCmykFormula(source, destination, pixels);
  return kStatusSuccess;
}

StatusCode clrStop(ClrConverter converter) {
  delete static_cast<Converter*>(converter);
  return kStatusSuccess;
}

StatusCode clrHostSetCmykProfile(const char* path) {
  try {
    if (path == nullptr) {
      std::lock_guard<std::mutex> lock(gProfileMutex);
      gCmykProfile.clear();
      return kStatusSuccess;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) return kStatusBadStructure;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
    if (file.bad()) return kStatusBadStructure;
    return selectCmykProfile(std::move(bytes));
  } catch (const std::bad_alloc&) {
    return kStatusNoMemory;
  } catch (const std::exception&) {
    // A read error the stream reports by throwing, e.g. a directory.
    return kStatusBadStructure;
  }
}

StatusCode clrHostSetCmykProfileData(const uint8_t* bytes, uint64_t size) {
  if (bytes == nullptr || size == 0 || size > UINT32_MAX) return kStatusBadStructure;
  try {
    return selectCmykProfile(std::vector<uint8_t>(bytes, bytes + size));
  } catch (const std::bad_alloc&) {
    return kStatusNoMemory;
  }
}

StatusCode clrHostCheckProfile(const uint8_t* bytes, uint64_t size) {
  if (!clr::clrTakesProfiles()) return kStatusIncomplete;
  if (bytes == nullptr) return kStatusBadStructure;
  return clr::clrProfileConverts(bytes, size) ? kStatusSuccess : kStatusBadStructure;
}

}  // extern "C"
