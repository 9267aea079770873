// psdfilter: a command-line host of the PSD filter.
#include <cstdio>
#include <cstring>

#include "commands.h"

namespace {

const char kUsage[] =
    "usage: psdfilter info FILE [--json]\n"
    "\n"
    "  info   describe a PSD document and its layers\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? kExitUsage : kExitSuccess;
  }
  std::string command = argv[1];
  Arguments arguments(argv + 2, argv + argc);
  FilterLibrary filter;
  std::string error;
  if (command != "info") {
    std::fprintf(stderr, "psdfilter: unknown command '%s'\n%s", command.c_str(), kUsage);
    return kExitUsage;
  }
  if (!loadFilterLibrary(&filter, &error)) {
    std::fprintf(stderr, "psdfilter: cannot load the filter: %s\n", error.c_str());
    return kExitFailure;
  }
  int status = runInfo(filter, arguments);
  unloadFilterLibrary(&filter);
  return status;
}
