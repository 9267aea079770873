// The few operating-system services the filter uses directly.
#pragma once

#include <cstdint>

// Converts `length` bytes of text in the system's ANSI code page to UTF-16
// units written little-endian into `field`, at most `capacity` units and
// never a partial character; returns the units written.
int32_t platformAnsiToUtf16(const uint8_t* text, int32_t length, uint8_t* field, int32_t capacity);
// Converts `length` UTF-16 units (little-endian in `field`) to text in the
// system's ANSI code page, at most `capacity` bytes; a character that needs
// more room than is left, or that the code page lacks, is never split: it
// ends the text or becomes '?'. Returns the bytes written.
int32_t platformUtf16ToAnsi(const uint8_t* field, int32_t length, uint8_t* text, int32_t capacity);

// Paths below are NUL-terminated UTF-16 within buffers of `units` units; a
// path without a terminator inside its buffer names no file.

// Media of the drive that holds `path`: fixed disk, any other kind, or no
// answer when the system cannot tell.
constexpr int32_t kPlatformMediaFixed = 12;
constexpr int32_t kPlatformMediaOther = 11;
constexpr int32_t kPlatformMediaUnknown = -7;
int32_t platformMediaType(const char16_t* path, int32_t units);

// The directory for temporary files, without a trailing separator; 1, or 0
// when it cannot be named in `units` units.
int32_t platformTempDirectory(char16_t* directory, int32_t units);
// Creates a new, empty file in `directory` that only its owner may read or
// write, with a unique name that begins with `prefix`, and writes its path
// into `name`; 1, or 0 with nothing created.
int32_t platformCreateTempFile(const char16_t* directory, const char* prefix, char16_t* name,
                               int32_t units);
// 1 when the file is gone.
int32_t platformDeleteFile(const char16_t* path, int32_t units);
