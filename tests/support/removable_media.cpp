// The media query of a filter built for the tool's tests: every document
// lies on removable media, so that each load reads a temporary copy.
#include "platform/platform.h"

int32_t platformMediaType(const char16_t*, int32_t) { return kPlatformMediaOther; }
