// What the POSIX side of the platform layer shares between its files.
#pragma once

#include <cstdint>

// Room for the UTF-8 form of a path of `units` UTF-16 units: three bytes per
// unit at most (a surrogate pair takes four for two), and the terminator.
constexpr int32_t posixPathBytes(int32_t units) { return 3 * units + 1; }

// The path spelt as the kernel's file services spell it on this system,
// UTF-8; the bytes written without the terminator, or -1 when the path has
// no terminator within `units`, holds an unpaired surrogate or does not fit.
int32_t posixPathFromUtf16(const char16_t* path, int32_t units, char* out, int32_t capacity);

// Media of block device major:minor as the sysfs tree at `sysfs` describes it.
int32_t posixBlockMediaType(const char* sysfs, uint32_t major, uint32_t minor);
