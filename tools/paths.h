// Paths from and to the tool's UTF-8 text, and the directories it creates.
// Built from UTF-16, a path holds the same characters on every system (on
// Windows a narrow string would be read in the ANSI code page); there a long
// path takes its extended form (win32_path.h).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "text.h"
#include "win32_path.h"

inline std::filesystem::path pathOf(std::string_view utf8) {
#if defined(_WIN32)
  return std::filesystem::path(widePath(std::string(utf8)));
#else
  return std::filesystem::path(utf8ToUtf16(utf8));
#endif
}

inline std::string textOf(const std::filesystem::path& path) { return utf16ToUtf8(path.u16string()); }

// Creates `directory` and its missing parents; true when it is a directory
// afterwards.
inline bool createDirectories(const std::filesystem::path& directory) {
#if defined(_WIN32)
  // One component at a time with the wide call, which takes the extended
  // form (the library's walk would take "\\?\" for a server name).
  std::wstring path = directory.wstring();
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  while (path.size() > 3 && path.back() == L'\\') path.pop_back();
  size_t start = path.rfind(L"\\\\?\\UNC\\", 0) == 0 ? 8 : path.rfind(L"\\\\?\\", 0) == 0 ? 4 : 0;
  if (start == 0 && path.rfind(L"\\\\", 0) == 0) start = 2;  // \\server\share
  for (size_t at = path.find(L'\\', start);; at = path.find(L'\\', at + 1)) {
    std::wstring part = path.substr(0, at);
    DWORD attributes = GetFileAttributesW(part.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) CreateDirectoryW(part.c_str(), nullptr);
    if (at == std::wstring::npos) break;
  }
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
#else
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  return std::filesystem::is_directory(directory, error);
#endif
}
