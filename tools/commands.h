// The tool's subcommands. Each returns the process exit status: 0 success,
// 1 a failure of the filter or of the files, 2 bad usage.
#pragma once

#include <string>
#include <vector>

#include "filter_library.h"

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

using Arguments = std::vector<std::string>;

int runInfo(const FilterLibrary& filter, const Arguments& arguments);
int runSave(const FilterLibrary& filter, const Arguments& arguments);
int runLoad(const FilterLibrary& filter, const Arguments& arguments);
int runExtract(const FilterLibrary& filter, const Arguments& arguments);
