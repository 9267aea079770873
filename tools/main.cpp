// psdfilter: a command-line host of the PSD filter.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <clocale>
#include <string>
#include <vector>

#include "text.h"
#endif

#include "commands.h"
#include "interrupt.h"

#ifndef PSDFILTER_VERSION
#define PSDFILTER_VERSION "unknown"
#endif

namespace {

const CommandSpec* const kCommands[] = {&kInfoCommand, &kLoadCommand, &kSaveCommand, &kExtractCommand};

void printToolUsage(FILE* out) {
  std::fputs("usage: psdfilter COMMAND [OPTIONS] ARGUMENTS...\n"
             "       psdfilter --help | --version | help COMMAND\n\ncommands:\n", out);
  for (const CommandSpec* command : kCommands) {
    std::fprintf(out, "  %-10s%s\n", command->name, command->summary);
  }
  std::fputs("\n'psdfilter COMMAND --help' describes a command and its options.\n", out);
}

const CommandSpec* findCommand(const char* name) {
  for (const CommandSpec* command : kCommands) {
    if (std::strcmp(command->name, name) == 0) return command;
  }
  return nullptr;
}

int toolUsageError(const std::string& message) {
  std::fprintf(stderr, "psdfilter: %s\n", message.c_str());
  printToolUsage(stderr);
  return kExitUsage;
}

}  // namespace

int runTool(int argc, char** argv) {
  if (argc < 2) return toolUsageError("no command given");
  const char* first = argv[1];
  if (std::strcmp(first, "--help") == 0 || std::strcmp(first, "-h") == 0) {
    printToolUsage(stdout);
    return kExitSuccess;
  }
  if (std::strcmp(first, "--version") == 0) {
    std::printf("psdfilter %s\n", PSDFILTER_VERSION);
    return kExitSuccess;
  }
  if (std::strcmp(first, "help") == 0) {
    if (argc == 2) {
      printToolUsage(stdout);
      return kExitSuccess;
    }
    const CommandSpec* command = argc == 3 ? findCommand(argv[2]) : nullptr;
    if (command == nullptr) return toolUsageError("help takes one of the commands");
    printCommandHelp(*command, stdout);
    return kExitSuccess;
  }
  if (first[0] == '-') return toolUsageError(std::string("unknown option '") + first + "'");
  const CommandSpec* command = findCommand(first);
  if (command == nullptr) return toolUsageError(std::string("unknown command '") + first + "'");

  CommandLine line;
  int parsed = parseCommandLine(*command, argc - 2, argv + 2, &line);
  if (parsed >= 0) return parsed;
  FilterLibrary filter;
  std::string error;
  if (!loadFilterLibrary(&filter, &error)) {
    std::fprintf(stderr, "psdfilter: cannot load the filter: %s\n", error.c_str());
    return kExitFailure;
  }
  installInterruptHandlers();
  int status = command->run(filter, line);
  unloadFilterLibrary(&filter);
  // An interrupted command has ended through its own exits, leaving nothing
  // half made; it ends with the status an interrupted command has.
  if (interruptSignal() != 0) {
    std::fprintf(stderr, "psdfilter %s: interrupted\n", command->name);
    return 128 + interruptSignal();
  }
  return status;
}

#if defined(_WIN32)
namespace {

UINT consoleCodePage = 0;

void restoreConsoleCodePage() { SetConsoleOutputCP(consoleCodePage); }

bool isConsole(DWORD handle) {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(handle), &mode) != 0;
}

}  // namespace

// Windows hands the arguments over as UTF-16 (built with -municode); the
// commands take UTF-8, as on other systems. Standard output and error carry
// the same bytes as elsewhere: raw rows untranslated, lines ending in LF.
int wmain(int argc, wchar_t** argv) {
  // Legacy layer names are written in the code page of the user's locale.
  setlocale(LC_CTYPE, "");
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // The C runtime leaves standard output unbuffered when it is a character
  // device (NUL, a console), one system call per byte written: it is fully
  // buffered here whatever it is, and flushed at the end.
  std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  // A console shows the tool's UTF-8 (layer and file names) as such; its
  // code page is the user's again when the tool ends.
  if (isConsole(STD_OUTPUT_HANDLE) || isConsole(STD_ERROR_HANDLE)) {
    consoleCodePage = GetConsoleOutputCP();
    if (consoleCodePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) std::atexit(restoreConsoleCodePage);
  }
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
