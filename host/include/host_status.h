// Status codes exchanged between the host and a filter.
//
// Every entry point and every host service returns a signed 32-bit status.
// 1 is success; the filter's own failures are the negative codes below.
// A value a host service or callback returned is passed on unchanged, so a
// caller may see codes that are not in this list.
#pragma once

#include <cstdint>

using StatusCode = int32_t;

constexpr StatusCode kStatusSuccess = 1;
// A layer row came back short from the filter's temporary bitmap, or the
// record for one layer bitmap could not be allocated while saving.
constexpr StatusCode kStatusIncomplete = 0;
constexpr StatusCode kStatusNoMemory = -1;
constexpr StatusCode kStatusSeekFailed = -4;
constexpr StatusCode kStatusWriteFailed = -5;
constexpr StatusCode kStatusReadFailed = -7;
constexpr StatusCode kStatusNoFileName = -8;
constexpr StatusCode kStatusBadStructure = -9;
constexpr StatusCode kStatusOpenFailed = -10;
constexpr StatusCode kStatusUnsupportedMode = -12;
constexpr StatusCode kStatusBadLayer = -13;
constexpr StatusCode kStatusCreateFailed = -14;
constexpr StatusCode kStatusBadCompression = -15;
constexpr StatusCode kStatusBadBitsPerPixel = -27;
constexpr StatusCode kStatusNoSuchLayer = -800;
