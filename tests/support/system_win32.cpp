// Under Wine, a Windows program can start Unix programs with CreateProcessW,
// but their standard output does not come back through a pipe, and the
// process that Wine reports ends as soon as the Unix program has started,
// with a status that is not the program's. So a command runs as a shell
// script that sends its output to a file and, when it is done, puts its
// status into another under its final name in one rename; the test waits
// for that file.
#include "system.h"

#include <windows.h>

#include <atomic>
#include <clocale>
#include <fstream>
#include <iterator>
#include <vector>

#include "filter_harness.h"

namespace psdtest {
namespace {

using UnixFileName = char*(CDECL*)(const wchar_t*);
using DosFileName = wchar_t*(CDECL*)(const char*);

// Wine's own conversions between its drive letters and Unix paths; absent on
// Windows itself, where paths are taken as they are.
template <typename Function>
Function wineFunction(const char* name) {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(kernel, name)));
}

std::string readAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Long enough for the oracle's pass over the whole corpus; a shell that
// never ran at all ends the wait.
constexpr ULONGLONG kCommandTimeoutMs = 20 * 60 * 1000;

std::filesystem::path uniqueTempPath(const std::string& prefix) {
  static std::atomic<unsigned> counter{0};
  const std::string unique = std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(GetTickCount64()) + "-" + std::to_string(counter++);
  return std::filesystem::temp_directory_path() / (prefix + unique);
}

std::wstring wide(const std::string& utf8) {
  const std::u16string units = toUtf16(utf8);
  return std::wstring(units.begin(), units.end());
}

// Both environments: the C library keeps a copy of its own.
void setVariable(const char* name, const std::optional<std::string>& value) {
  const std::wstring key = wide(name);
  const std::wstring text = value ? wide(*value) : std::wstring();
  SetEnvironmentVariableW(key.c_str(), value ? text.c_str() : nullptr);
  _wputenv_s(key.c_str(), text.c_str());
}

}  // namespace

const char* const kTemporaryDirectoryVariable = "TMP";

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  const std::wstring key = wide(name);
  const DWORD units = GetEnvironmentVariableW(key.c_str(), nullptr, 0);
  if (units > 0) {
    std::wstring old(units, L'\0');
    old.resize(GetEnvironmentVariableW(key.c_str(), old.data(), units));
    previous_ = toUtf8(std::u16string(old.begin(), old.end()));
  }
  setVariable(name, value);
}

ScopedEnv::~ScopedEnv() { setVariable(name_, previous_); }

std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string nativePath(const std::filesystem::path& path) {
  static const auto toUnix = wineFunction<UnixFileName>("wine_get_unix_file_name");
  const std::filesystem::path absolute = std::filesystem::absolute(path);
  if (toUnix == nullptr) return absolute.string();
  char* unix = toUnix(absolute.wstring().c_str());
  if (unix == nullptr) return absolute.string();
  std::string out = unix;
  HeapFree(GetProcessHeap(), 0, unix);
  return out;
}

std::filesystem::path fromNativePath(const std::string& path) {
  static const auto toDos = wineFunction<DosFileName>("wine_get_dos_file_name");
  if (toDos == nullptr || path.empty() || path[0] != '/') return path;
  wchar_t* dos = toDos(path.c_str());
  if (dos == nullptr) return path;
  std::filesystem::path out(dos);
  HeapFree(GetProcessHeap(), 0, dos);
  return out;
}

std::filesystem::path makeTempDirectory(const std::string& prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path candidate = uniqueTempPath(prefix);
    // The user's temporary directory is already private to the user.
    if (CreateDirectoryW(candidate.wstring().c_str(), nullptr)) return candidate;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return {};
  }
  return {};
}

std::string runCommand(const std::string& command, int* exitStatus) {
  *exitStatus = -1;
  const std::filesystem::path base = uniqueTempPath("psdfilter-command-");
  const std::filesystem::path script = base.string() + ".sh";
  const std::filesystem::path output = base.string() + ".out";
  const std::filesystem::path status = base.string() + ".status";
  const std::filesystem::path written = base.string() + ".written";
  {
    // The script holds the command's bytes as they are (UTF-8), which a
    // command line would pass through a code page.
    std::ofstream out(script, std::ios::binary);
    out << "{ " << command << "\n} >" << shellQuote(nativePath(output)) << "\necho $? >"
        << shellQuote(nativePath(written)) << "\nmv " << shellQuote(nativePath(written)) << " "
        << shellQuote(nativePath(status)) << "\n";
  }
  std::wstring line = L"/bin/sh \"" + std::filesystem::path(nativePath(script)).wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  std::string result;
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                     &process)) {
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    const ULONGLONG start = GetTickCount64();
    DWORD pause = 1;
    std::error_code missing;
    while (!std::filesystem::exists(status, missing) && GetTickCount64() - start < kCommandTimeoutMs) {
      Sleep(pause);
      if (pause < 20) pause *= 2;
    }
    const std::string code = readAll(status);
    if (!code.empty()) *exitStatus = std::stoi(code);
    result = readAll(output);
  }
  std::error_code ignored;
  for (const auto& file : {script, output, status, written}) std::filesystem::remove(file, ignored);
  return result;
}

void useUserLocale() { setlocale(LC_CTYPE, ""); }

std::string toolCommand() {
  // The build's paths are native already.
  return shellQuote(PSD_EMULATOR) + " " + shellQuote(std::string(PSD_BINARY_DIR) + "/psdfilter.exe");
}

}  // namespace psdtest
