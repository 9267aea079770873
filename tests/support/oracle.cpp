#include "oracle.h"

#include <sstream>

#include "filter_harness.h"

namespace psdtest {

namespace {

std::u16string fromHex(const std::string& hex) {
  std::u16string out;
  if (hex == "-") return out;
  for (size_t i = 0; i + 4 <= hex.size(); i += 4) out.push_back(char16_t(std::stoul(hex.substr(i, 4), nullptr, 16)));
  return out;
}

}  // namespace

std::string oracleCommand(const std::string& arguments) {
  return shellQuote(PSD_ORACLE_PYTHON) + " " +
         shellQuote(std::string(PSD_SOURCE_DIR) + "/tests/oracle/psd_oracle.py") + " " + arguments;
}

std::string runOracle(const std::string& arguments, const std::vector<std::filesystem::path>& files,
                      std::map<std::string, std::string>* callerName) {
  std::string command = oracleCommand(arguments);
  for (const auto& file : files) {
    command += " " + shellQuote(nativePath(file));
    (*callerName)[nativePath(file)] = file.string();
  }
  int status = 0;
  return runCommand(command + " 2>/dev/null", &status);
}

std::map<std::string, std::map<std::string, std::string>> oracleFields(
    const std::string& arguments, const std::vector<std::filesystem::path>& files) {
  std::map<std::string, std::string> callerName;
  std::istringstream lines(runOracle(arguments, files, &callerName));
  std::map<std::string, std::map<std::string, std::string>> all;
  std::map<std::string, std::string>* current = nullptr;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key, value;
    words >> key;
    std::getline(words >> std::ws, value);
    if (key == "file") {
      auto caller = callerName.find(value);
      current = &all[caller != callerName.end() ? caller->second : value];
    } else if (current != nullptr && !key.empty()) {
      (*current)[key] = value;
    }
  }
  return all;
}

bool oracleAvailable() {
  int status = 0;
  runCommand(shellQuote(PSD_ORACLE_PYTHON) + " -c 'import psd_tools' 2>/dev/null", &status);
  return status == 0;
}

namespace {

// Parses the oracle's output into one OracleInfo per `file` line.
std::map<std::string, OracleInfo> parseInfo(const std::string& output) {
  std::map<std::string, OracleInfo> all;
  OracleInfo* info = nullptr;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "file") {
      std::string path = line.substr(5);
      info = &all[path];
      info->ok = true;
    } else if (info == nullptr) {
      continue;
    } else if (key == "error") {
      info->ok = false;
      info->error = line;
    } else if (key == "layer") {
      OracleLayer layer;
      int index;
      std::string ids, name;
      words >> index >> layer.top >> layer.left >> layer.bottom >> layer.right >> ids >> name;
      std::istringstream idList(ids == "-" ? "" : ids);
      std::string id;
      while (std::getline(idList, id, ',')) layer.channelIds.push_back(std::stoi(id));
      layer.name = fromHex(name);
      info->layers.push_back(layer);
    } else if (!key.empty()) {
      std::string value;
      words >> value;
      if (value != "None") info->values[key] = std::stoll(value);
    }
  }
  return all;
}

std::map<std::string, OracleInfo> runInfo(const std::vector<std::filesystem::path>& files) {
  std::map<std::string, std::string> callerName;
  std::map<std::string, OracleInfo> parsed = parseInfo(runOracle("info", files, &callerName));
  std::map<std::string, OracleInfo> all;
  for (auto& [name, info] : parsed) {
    auto caller = callerName.find(name);
    if (caller != callerName.end()) all[caller->second] = std::move(info);
  }
  return all;
}

}  // namespace

OracleInfo oracleInfo(const std::filesystem::path& file) {
  // The whole corpus is read in one run of the oracle and kept.
  static const std::map<std::string, OracleInfo> corpus = runInfo(corpusFiles());
  auto found = corpus.find(file.string());
  if (found != corpus.end()) return found->second;
  auto one = runInfo({file});
  auto it = one.find(file.string());
  if (it != one.end()) return it->second;
  OracleInfo failed;
  failed.error = "the oracle did not answer for " + file.string();
  return failed;
}

}  // namespace psdtest
