// The system around the tests: its shell and programs (the independent
// readers, ImageMagick, psdfilter itself), the paths they take, and private
// temporary directories. On Windows under Wine the programs are the Unix
// ones, started through the Unix shell, and take Unix paths.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace psdtest {

// Runs a command line of the system's shell (sh); returns its standard output
// and sets `exitStatus` (-1 when it could not be run).
std::string runCommand(const std::string& command, int* exitStatus);
std::string shellQuote(const std::string& text);

// A path as those programs take it; `fromNativePath` is the reverse, also for
// paths from the environment and the build (which name native paths).
std::string nativePath(const std::filesystem::path& path);
std::filesystem::path fromNativePath(const std::string& path);

// Sets or clears an environment variable for the life of the object. On
// Windows the value is UTF-8, and it goes into the process's environment,
// which the system's calls such as GetTempPathW read, as well as into the C
// library's.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

// The variable that names the temporary directory to the filter, the
// standard library and the programs the tests start: TMPDIR, or on Windows
// TMP, the first that GetTempPathW reads.
extern const char* const kTemporaryDirectoryVariable;

// A new directory in the temporary directory that only this user may use,
// named `prefix` and a unique part; empty on failure.
std::filesystem::path makeTempDirectory(const std::string& prefix);

// The C runtime's locale of the user, as a host runs in it: on Windows the
// locale whose code page the filter writes legacy layer names in. Nothing on
// other systems, where the filter's text does not depend on the locale.
void useUserLocale();

// How the shell starts psdfilter (quoted), from the build's program directory.
std::string toolCommand();

}  // namespace psdtest
