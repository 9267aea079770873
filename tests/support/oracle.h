// Reference values from independent readers, run as separate programs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "system.h"

namespace psdtest {

struct OracleLayer {
  int32_t top = 0, left = 0, bottom = 0, right = 0;
  std::vector<int> channelIds;
  std::u16string name;
};

struct OracleInfo {
  bool ok = false;
  std::string error;
  std::map<std::string, int64_t> values;  // header, resolution, compression, counts
  std::vector<OracleLayer> layers;        // every layer record in file order
  bool has(const std::string& key) const { return values.count(key) != 0; }
  int64_t at(const std::string& key) const { return values.at(key); }
};

// The shell command that runs the oracle script with `arguments`.
std::string oracleCommand(const std::string& arguments);
// Runs the oracle with `arguments` and then the files, and gives its standard
// output. The oracle names each file as it was given to it; `callerName`
// maps those names back to the caller's.
std::string runOracle(const std::string& arguments, const std::vector<std::filesystem::path>& files,
                      std::map<std::string, std::string>* callerName);

// Runs the oracle as runOracle does and gives, per file under the caller's
// name, each "key value" line that followed its "file" line (the last value
// of a key that repeats).
std::map<std::string, std::map<std::string, std::string>> oracleFields(
    const std::string& arguments, const std::vector<std::filesystem::path>& files);

// psd-tools' reading of a document.
OracleInfo oracleInfo(const std::filesystem::path& file);
bool oracleAvailable();

}  // namespace psdtest
