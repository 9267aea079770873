#include "oracle_saved.h"

#include <sstream>

#include "oracle.h"

namespace psdtest {

namespace {

Bytes fromHex(const std::string& hex) {
  Bytes out;
  if (hex == "-") return out;
  for (size_t i = 0; i + 2 <= hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::u16string unitsFromHex(const std::string& hex) {
  Bytes bytes = fromHex(hex);
  std::u16string out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) out.push_back(char16_t(bytes[i] << 8 | bytes[i + 1]));
  return out;
}

}  // namespace

OracleSaved oracleSaved(const std::filesystem::path& file) {
  OracleSaved saved;
  std::string command = oracleCommand("saved " + shellQuote(nativePath(file))) + " 2>&1";
  int status = 0;
  std::istringstream lines(runCommand(command, &status));
  std::string line;
  bool seenFile = false;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "file") {
      seenFile = true;
      saved.ok = true;
    } else if (key == "error") {
      saved.ok = false;
      saved.error = line;
    } else if (key == "header") {
      words >> saved.channels >> saved.height >> saved.width >> saved.depth >> saved.mode;
    } else if (key == "resolution") {
      words >> saved.xResolution >> saved.yResolution;
    } else if (key == "composite") {
      std::string hex;
      words >> saved.compositeMode >> hex;
      saved.composite = fromHex(hex);
    } else if (key == "plane") {
      int index;
      std::string hex;
      words >> index >> hex;
      saved.planes.push_back(fromHex(hex));
    } else if (key == "layer") {
      OracleSavedLayer l;
      int index;
      std::string blend, name, legacy;
      words >> index >> l.top >> l.left >> l.bottom >> l.right >> l.opacity >> l.clipping >>
          blend >> l.flags >> name >> legacy;
      l.blendKey = fromHex(blend);
      l.name = unitsFromHex(name);
      l.legacyName = fromHex(legacy);
      saved.layers.push_back(l);
    } else if (key == "channel" && !saved.layers.empty()) {
      int id;
      std::string hex;
      words >> id >> hex;
      saved.layers.back().channels.emplace_back(id, fromHex(hex));
    }
  }
  if (!seenFile) saved.error = "psd-tools did not answer: " + line;
  return saved;
}

bool imageMagickAvailable() {
  int status = 0;
  runCommand("convert -version >/dev/null 2>&1", &status);
  return status == 0;
}

Bytes imageMagickComposite(const std::filesystem::path& file, const std::string& format) {
  int status = 0;
  std::string out = runCommand("convert " + shellQuote(nativePath(file) + "[0]") + " -depth 8 " +
                                   format + ":- 2>/dev/null",
                               &status);
  if (status != 0) return {};
  return Bytes(out.begin(), out.end());
}

}  // namespace psdtest
