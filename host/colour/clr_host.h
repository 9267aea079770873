// What the stand-in colour library offers its host beyond the filter's
// contract: the choice of the CMYK profile.
#pragma once

#include "host_status.h"

extern "C" {

// Selects the ICC profile (a UTF-8 path) through which CMYK converts; null
// goes back to the built-in formula. Returns 1, or -9 when the file is not a
// readable CMYK output profile. A build without LittleCMS (Windows) takes
// no profiles: it refuses every file with -9.
StatusCode clrHostSetCmykProfile(const char* path);

}  // extern "C"
