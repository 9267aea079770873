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
