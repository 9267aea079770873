// What the stand-in colour library offers its host beyond the filter's
// contract: the choice of the CMYK profile, and a check of the profiles a
// host meets in documents.
#pragma once

#include <cstdint>

#include "host_status.h"

extern "C" {

// Selects the ICC profile (a UTF-8 path) through which CMYK converts; null
// goes back to the built-in formula. Returns 1, or -9 when the file is not a
// readable CMYK output profile. A build without LittleCMS (Windows) takes
// no profiles: it refuses every file with -9.
StatusCode clrHostSetCmykProfile(const char* path);

// The same from a profile in memory (`size` bytes, copied): 1, or -9 when
// it is not a CMYK output profile the engine can use (always, in a build
// without LittleCMS).
StatusCode clrHostSetCmykProfileData(const uint8_t* bytes, uint64_t size);

// Whether the engine takes `size` bytes as an ICC profile that converts an
// RGB, grey or CMYK space to sRGB: 1 it does, -9 it refuses them, 0 this
// build's engine reads no profiles and cannot tell (Windows).
StatusCode clrHostCheckProfile(const uint8_t* bytes, uint64_t size);

}  // extern "C"
