// The tool's command line: one parser (getopt_long) and one usage text for
// every command. A command is a row of kCommands (main.cpp) that points at
// its CommandSpec; its options are rows of that spec. The parser handles
// --help (-h) for each command, reports unknown options, missing values and
// wrong operand counts the same way everywhere (exit status 2), and hands
// the command its operands and the options given, in order.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "filter_library.h"

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr size_t kAnyNumber = size_t(-1);

struct OptionSpec {
  const char* name;   // long name, without "--"
  char letter;        // short form ('j' for -j), 0 for none
  const char* value;  // placeholder of its value ("N"), nullptr for a flag
  const char* help;   // one line; may be continued with "\n"
};

class CommandLine;

struct CommandSpec {
  const char* name;
  const char* operands;  // as shown in the usage line: "FILE OUT.png|-"
  const char* summary;   // one line for `psdfilter --help`
  std::vector<OptionSpec> options;
  size_t minOperands;
  size_t maxOperands;    // kAnyNumber: no limit
  const char* details;   // paragraphs after the options in --help, or nullptr
  // Runs the command with the filter loaded; returns the exit status.
  int (*run)(const FilterLibrary& filter, const CommandLine& line);
};

// What the parser found for one command.
class CommandLine {
 public:
  const CommandSpec* command = nullptr;
  std::vector<std::string> operands;
  std::vector<std::pair<std::string, std::string>> given;  // (name, value), in order

  bool has(const char* name) const;
  // The value of the last occurrence, or nullptr when the option is absent.
  const std::string* value(const char* name) const;
  // Every value of a repeated option, in order.
  std::vector<std::string> values(const char* name) const;

  // Bad usage found by the command itself: "psdfilter CMD: MESSAGE", the
  // usage line and where to read more, on standard error; returns 2.
  int usageError(const std::string& message) const;
};

// Parses argv[0..argc) (the words after the command's name). On success
// returns -1 with `line` filled; else the exit status to end with (0 after
// --help, 2 after a usage error, both already reported).
int parseCommandLine(const CommandSpec& command, int argc, char* const* argv, CommandLine* line);

void printCommandHelp(const CommandSpec& command, std::FILE* out);
