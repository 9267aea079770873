// The three entry points that a format filter exports, as a host calls them.
#pragma once

#include "host_records.h"

#if defined(_WIN32)
#define FLT_EXPORT __declspec(dllexport)
#else
#define FLT_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

FLT_EXPORT StatusCode fltInfo(InfoRequest* request);
FLT_EXPORT StatusCode fltLoad(LoadRequest* request);
FLT_EXPORT StatusCode fltSave(SaveRequest* request);

}  // extern "C"

// For hosts that load the filter at run time.
using FltInfoFunction = StatusCode (*)(InfoRequest*);
using FltLoadFunction = StatusCode (*)(LoadRequest*);
using FltSaveFunction = StatusCode (*)(SaveRequest*);
