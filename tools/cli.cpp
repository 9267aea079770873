#include "cli.h"

#include <getopt.h>

#include <cstring>

namespace {

// getopt_long's value for option `index` of a spec without a letter.
constexpr int kLongOnly = 256;
constexpr const char* kHelp = "help";

std::string shownName(const OptionSpec& option) {
  return std::string("--") + option.name;
}

std::vector<OptionSpec> withHelp(const CommandSpec& command) {
  std::vector<OptionSpec> options = command.options;
  options.push_back({kHelp, 'h', nullptr, "show this help and exit"});
  return options;
}

// "usage: psdfilter NAME [OPTIONS] OPERANDS".
void printCommandUsage(const CommandSpec& command, std::FILE* out) {
  std::fprintf(out, "usage: psdfilter %s [OPTIONS] %s\n", command.name, command.operands);
}

int usageFailure(const CommandSpec& command, const std::string& message) {
  std::fprintf(stderr, "psdfilter %s: %s\n", command.name, message.c_str());
  printCommandUsage(command, stderr);
  std::fprintf(stderr, "Try 'psdfilter %s --help' for more information.\n", command.name);
  return kExitUsage;
}

}  // namespace

bool CommandLine::has(const char* name) const { return value(name) != nullptr; }

const std::string* CommandLine::value(const char* name) const {
  const std::string* found = nullptr;
  for (const auto& [option, text] : given) {
    if (option == name) found = &text;
  }
  return found;
}

std::vector<std::string> CommandLine::values(const char* name) const {
  std::vector<std::string> out;
  for (const auto& [option, text] : given) {
    if (option == name) out.push_back(text);
  }
  return out;
}

int CommandLine::usageError(const std::string& message) const {
  return usageFailure(*command, message);
}

void printCommandHelp(const CommandSpec& command, std::FILE* out) {
  printCommandUsage(command, out);
  std::fprintf(out, "\n%s\n\noptions:\n", command.summary);
  for (const OptionSpec& option : withHelp(command)) {
    std::string left = option.letter != 0 ? std::string("-") + option.letter + ", " : "    ";
    left += shownName(option);
    if (option.value != nullptr) left += std::string(" ") + option.value;
    // Continuation lines of the help text line up under its first line.
    std::string help;
    for (const char* c = option.help; *c != '\0'; ++c) {
      help += *c;
      if (*c == '\n') help += std::string(30, ' ');
    }
    if (left.size() < 28) {
      std::fprintf(out, "  %-28s%s\n", left.c_str(), help.c_str());
    } else {
      std::fprintf(out, "  %s\n  %-28s%s\n", left.c_str(), "", help.c_str());
    }
  }
  if (command.details != nullptr) std::fprintf(out, "\n%s", command.details);
}

namespace {

// getopt_long's code for option `index` of `options`.
int optionCode(const std::vector<OptionSpec>& options, size_t index) {
  return options[index].letter != 0 ? options[index].letter : kLongOnly + int(index);
}

const OptionSpec* findOption(const std::vector<OptionSpec>& options, int code) {
  for (size_t i = 0; i < options.size(); ++i) {
    if (optionCode(options, i) == code) return &options[i];
  }
  return nullptr;
}

// getopt_long's table of `options` and the string of their short forms.
struct GetoptTable {
  std::vector<option> longOptions;
  std::string letters;
};

GetoptTable getoptTableOf(const std::vector<OptionSpec>& options) {
  GetoptTable table;
  // ':' first: a missing value comes back as ':', not as a message of getopt's own.
  table.letters = ":";
  for (size_t i = 0; i < options.size(); ++i) {
    const OptionSpec& o = options[i];
    table.longOptions.push_back(
        {o.name, o.value != nullptr ? required_argument : no_argument, nullptr, optionCode(options, i)});
    if (o.letter != 0) {
      table.letters += o.letter;
      if (o.value != nullptr) table.letters += ':';
    }
  }
  table.longOptions.push_back({nullptr, 0, nullptr, 0});
  return table;
}

// The usage error for getopt_long's `code` '?' or ':' after the word
// `word` (the one it last took).
int badOptionFailure(const CommandSpec& command, const std::vector<OptionSpec>& options, int code,
                     std::string word) {
  const OptionSpec* known = findOption(options, optopt);
  // A flag given a value ("--json=1") comes back as ':' from some
  // implementations (mingw-w64's) and as '?' from others (glibc's).
  if (code == ':' && known != nullptr && known->value != nullptr) {
    return usageFailure(command, "option '" + shownName(*known) + "' needs a value (" +
                                     known->value + ")");
  }
  if (known != nullptr) {
    return usageFailure(command, "option '" + shownName(*known) + "' takes no value");
  }
  if (optopt != 0) word = std::string("-") + char(optopt);
  return usageFailure(command, "unknown option '" + word + "'");
}

// -1 when the operands found are as many as the command takes, else the
// usage error's status.
int checkOperandCount(const CommandSpec& command, const std::vector<std::string>& operands) {
  if (operands.size() < command.minOperands) {
    return usageFailure(command, operands.empty() ? "missing operands" : "too few operands");
  }
  if (operands.size() > command.maxOperands) {
    return usageFailure(command, "unexpected argument '" + operands[command.maxOperands] + "'");
  }
  return -1;
}

}  // namespace

int parseCommandLine(const CommandSpec& command, int argc, char* const* argv, CommandLine* line) {
  const std::vector<OptionSpec> options = withHelp(command);
  GetoptTable table = getoptTableOf(options);

  // getopt_long permutes its own copy of the words: options may come after
  // the operands, and "--" ends the options.
  std::string program = std::string("psdfilter ") + command.name;
  std::vector<char*> words{program.data()};
  std::vector<std::string> copies(argv, argv + argc);
  for (std::string& word : copies) words.push_back(word.data());
  words.push_back(nullptr);
  const int wordCount = int(words.size() - 1);

  line->command = &command;
  line->operands.clear();
  line->given.clear();
  opterr = 0;
  optind = 0;  // a fresh scan
  for (;;) {
    int code = getopt_long(wordCount, words.data(), table.letters.c_str(), table.longOptions.data(),
                           nullptr);
    if (code == -1) break;
    if (code == '?' || code == ':') {
      return badOptionFailure(command, options, code,
                              optind > 0 && optind <= wordCount ? words[size_t(optind) - 1] : "");
    }
    const OptionSpec* option = findOption(options, code);
    if (option == nullptr) return usageFailure(command, "unknown option");
    if (std::strcmp(option->name, kHelp) == 0) {
      printCommandHelp(command, stdout);
      return kExitSuccess;
    }
    line->given.emplace_back(option->name, option->value != nullptr ? optarg : "");
  }
  for (int i = optind; i < wordCount; ++i) line->operands.push_back(words[size_t(i)]);
  return checkOperandCount(command, line->operands);
}
