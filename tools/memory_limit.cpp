// checkMemory's limit: the machine's memory (and elsewhere than on Windows
// the process's limit on its address space), or the lower one a host chose.
#include "png_io.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <string>

namespace {

uint64_t& chosenLimit() {
  static uint64_t limit = 0;
  return limit;
}

// What the system lets this process have.
uint64_t systemLimit() {
#if defined(_WIN32)
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  return GlobalMemoryStatusEx(&status) ? uint64_t(status.ullTotalPhys) : UINT64_MAX;
#else
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  uint64_t limit = pages > 0 && pageSize > 0 ? uint64_t(pages) * uint64_t(pageSize) : UINT64_MAX;
  rlimit space{};
  if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY &&
      uint64_t(space.rlim_cur) < limit) {
    limit = uint64_t(space.rlim_cur);
  }
  return limit;
#endif
}

std::string megabytes(uint64_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MB"; }

}  // namespace

void setMemoryLimit(uint64_t bytes) { chosenLimit() = bytes; }

bool checkMemory(const std::string& what, uint64_t bytes, std::string* error) {
  uint64_t limit = systemLimit();
  if (chosenLimit() != 0 && chosenLimit() < limit) limit = chosenLimit();
  if (bytes <= limit) return true;
  *error = what + " needs " + megabytes(bytes) + ", more than the " + megabytes(limit) +
           " this process may have";
  return false;
}
