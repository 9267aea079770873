// The few operating-system services the filter uses directly.
#pragma once

#include <cstdint>

// Converts `length` bytes of text in the system's ANSI code page to UTF-16
// units written little-endian into `field`, at most `capacity` units and
// never a partial character; returns the units written.
int32_t platformAnsiToUtf16(const uint8_t* text, int32_t length, uint8_t* field, int32_t capacity);
