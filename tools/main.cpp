// psdfilter: a command-line host of the PSD filter.
#include <cstdio>
#include <cstring>
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>

#include <clocale>
#include <string>
#include <vector>

#include "text.h"
#endif

#include "commands.h"

namespace {

struct Command {
  const char* name;
  int (*run)(const FilterLibrary& filter, const Arguments& arguments);
  const char* usage;
};

const Command kCommands[] = {
    {"info", runInfo, "info FILE [--json]              describe a document and its layers"},
    {"load", runLoad, "load FILE OUT.png|- [--cmyk-profile ICC] [--layer N [--mask MASK.png]]\n"
                      "                   the composite image, or one layer, as PNG (or raw rows)"},
    {"save", runSave, "save IN.png OUT.psd [--depth 1|8|24|32] [--layer LAYER.png[@X,Y][:NAME]]...\n"
                      "                   [--resolution DPI]  write a PNG (and layers) as a document"},
    {"extract", runExtract, "extract FILE DIR           the composite, every layer and its mask as PNG, and a manifest"},
};

void printUsage(FILE* out) {
  std::fputs("usage: psdfilter COMMAND ...\n\n", out);
  for (const Command& command : kCommands) std::fprintf(out, "  psdfilter %s\n", command.usage);
}

}  // namespace

int runTool(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    printUsage(argc < 2 ? stderr : stdout);
    return argc < 2 ? kExitUsage : kExitSuccess;
  }
  for (const Command& command : kCommands) {
    if (std::strcmp(argv[1], command.name) != 0) continue;
    FilterLibrary filter;
    std::string error;
    if (!loadFilterLibrary(&filter, &error)) {
      std::fprintf(stderr, "psdfilter: cannot load the filter: %s\n", error.c_str());
      return kExitFailure;
    }
    int status = command.run(filter, Arguments(argv + 2, argv + argc));
    unloadFilterLibrary(&filter);
    return status;
  }
  std::fprintf(stderr, "psdfilter: unknown command '%s'\n", argv[1]);
  printUsage(stderr);
  return kExitUsage;
}

#if defined(_WIN32)
// Windows hands the arguments over as UTF-16 (built with -municode); the
// commands take UTF-8, as on other systems. Standard output and error carry
// the same bytes as elsewhere: raw rows untranslated, lines ending in LF.
int wmain(int argc, wchar_t** argv) {
  // Legacy layer names are written in the code page of the user's locale.
  setlocale(LC_CTYPE, "");
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) {
    arguments.push_back(utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(argv[i]))));
  }
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  return runTool(argc, pointers.data());
}
#else
int main(int argc, char** argv) { return runTool(argc, argv); }
#endif
