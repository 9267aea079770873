// The tool's commands, each a row of the table in main.cpp. A command's run
// function returns the process exit status: 0 success, 1 a failure of the
// filter or of the files, 2 bad usage.
#pragma once

#include <string>
#include <vector>

#include "cli.h"
#include "filter_library.h"

extern const CommandSpec kInfoCommand;
extern const CommandSpec kLoadCommand;
extern const CommandSpec kSaveCommand;
extern const CommandSpec kExtractCommand;
