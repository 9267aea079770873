// Paths for the wide calls of Windows: UTF-8 text as UTF-16, and a path too
// long for the classic calls (MAX_PATH, 260 units with the terminator; 248
// for a directory) in its extended form, \\?\C:\... or \\?\UNC\server\...
#pragma once

#if defined(_WIN32)
#include <windows.h>

#include <string>

#include "text.h"

inline std::wstring widePath(const std::string& utf8) {
  std::u16string units = utf8ToUtf16(utf8);
  std::wstring path(units.begin(), units.end());
  // Room for the names the tool appends to a directory it was given.
  constexpr size_t kClassicLimit = 200;
  if (path.size() < kClassicLimit || path.rfind(L"\\\\?\\", 0) == 0) return path;
  // The extended form takes no relative parts, "." or "..", nor forward
  // slashes: the full path first.
  DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (length == 0) return path;
  std::wstring full(length, L'\0');
  length = GetFullPathNameW(path.c_str(), length, full.data(), nullptr);
  if (length == 0 || length >= full.size()) return path;
  full.resize(length);
  if (full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0) return full;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}
#endif
