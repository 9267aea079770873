/*
 * Binds the filter's shared library at run time. loadFilterLibrary finds the file, opens it and
 * looks up three entry points; if one is missing it undoes the load through unloadFilterLibrary.
 */
#include "filter_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>

namespace {

// The link names the running executable, so the result does not depend on the current directory
// unless the link cannot be read.
std::filesystem::path programDirectory() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path() : self.parent_path();
}

}  // namespace

bool loadFilterLibrary(FilterLibrary* library, std::string* error) {
  // Beside the program, as the build leaves it; installed, in the library
  // directory.
  std::filesystem::path path = programDirectory() / "libpsdfilter.so";
#ifdef PSD_FILTER_INSTALL_DIR
  std::error_code ignored;
  if (!std::filesystem::exists(path, ignored)) {
    std::filesystem::path installed = programDirectory() / PSD_FILTER_INSTALL_DIR / "libpsdfilter.so";
    // When neither file exists, path keeps the first place, and dlopen fails on that one.
    if (std::filesystem::exists(installed, ignored)) path = installed.lexically_normal();
  }
#endif
  // RTLD_NOW makes an unresolved function fail here, not at its first call.
  library->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library->handle == nullptr) {
    *error = dlerror();
    return false;
  }
  library->info = reinterpret_cast<FltInfoFunction>(dlsym(library->handle, "fltInfo"));
  library->load = reinterpret_cast<FltLoadFunction>(dlsym(library->handle, "fltLoad"));
  library->save = reinterpret_cast<FltSaveFunction>(dlsym(library->handle, "fltSave"));
  if (library->info == nullptr || library->load == nullptr || library->save == nullptr) {
    *error = path.string() + " does not export fltInfo, fltLoad and fltSave";
    unloadFilterLibrary(library);
    return false;
  }
  return true;
}

// The entry points are invalid after dlclose, so the whole record is reset with the handle.
void unloadFilterLibrary(FilterLibrary* library) {
  if (library->handle != nullptr) dlclose(library->handle);
  *library = FilterLibrary{};
}
