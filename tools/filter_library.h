// The filter, loaded at run time the way the host loads it: from the
// directory of this program.
#pragma once

#include <string>

#include "psd_filter.h"

struct FilterLibrary {
  FltInfoFunction info = nullptr;
  FltLoadFunction load = nullptr;
  FltSaveFunction save = nullptr;
  void* handle = nullptr;
};

// Loads the filter library and its three entry points; on failure returns
// false with a message in `error`.
bool loadFilterLibrary(FilterLibrary* library, std::string* error);
void unloadFilterLibrary(FilterLibrary* library);
