// The filter on Windows: psdfilter.dll from the directory of this program,
// never from the search path.
#include "filter_library.h"

#include <windows.h>

#include <string>

#include "text.h"

namespace {

// GetModuleFileNameW does not say how long the path is: when it is cut, the returned length equals
// the buffer's size. Only a smaller length means the whole path; otherwise the buffer doubles,
// from 260 characters to 520 and so on, and the call is repeated.
std::wstring programDirectory() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    if (length == 0) return L".";
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  const size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? L"." : path.substr(0, separator);
}

std::string lastError() {
  wchar_t* message = nullptr;
  // Read before FormatMessageW, which may set a code of its own.
  const DWORD code = GetLastError();
  // With ALLOCATE_BUFFER the system makes the buffer and stores its address through the cast
  // argument. The pointer stays null when there is no text, and the bare number is shown instead.
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                     FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string text = message != nullptr
                         ? utf16ToUtf8(std::u16string_view(reinterpret_cast<char16_t*>(message)))
                         : "error " + std::to_string(code);
  if (message != nullptr) LocalFree(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

bool loadFilterLibrary(FilterLibrary* library, std::string* error) {
  const std::wstring path = programDirectory() + L"\\psdfilter.dll";
  // The filter's own imports (the host's libraries) are looked up beside it.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  const std::string shown = utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(path.c_str())));
  if (module == nullptr) {
    *error = shown + ": " + lastError();
    return false;
  }
  // Stored before the entry points are looked up, so that unloadFilterLibrary can release the
  // module when one of them is absent.
  library->handle = module;
  library->info = reinterpret_cast<FltInfoFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, "fltInfo")));
  library->load = reinterpret_cast<FltLoadFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, "fltLoad")));
  library->save = reinterpret_cast<FltSaveFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, "fltSave")));
  if (library->info == nullptr || library->load == nullptr || library->save == nullptr) {
    *error = shown + " does not export fltInfo, fltLoad and fltSave";
    unloadFilterLibrary(library);
    return false;
  }
  return true;
}

// Resetting the whole struct also clears the entry points, which lead into the freed module, and
// makes a second call do nothing.
void unloadFilterLibrary(FilterLibrary* library) {
  if (library->handle != nullptr) FreeLibrary(static_cast<HMODULE>(library->handle));
  *library = FilterLibrary{};
}
