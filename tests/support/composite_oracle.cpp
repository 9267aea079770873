#include "composite_oracle.h"

#include <fstream>

#include "oracle.h"

namespace psdtest {

namespace {

Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 2 <= hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void loadDump(OracleComposite* c, const std::string& path) {
  Bytes dump = readAll(path);
  size_t planeBytes = size_t(c->at("planeBytes"));
  size_t planes = size_t(c->at("planes"));
  if (dump.size() < planeBytes * planes) {
    c->ok = false;
    c->error = "short dump " + path;
    return;
  }
  for (size_t k = 0; k < planes; ++k) {
    c->planes.emplace_back(dump.begin() + long(k * planeBytes), dump.begin() + long((k + 1) * planeBytes));
  }
  c->converted.assign(dump.begin() + long(planes * planeBytes), dump.end());
}

}  // namespace

std::map<std::string, OracleComposite> oracleComposites(
    const std::vector<std::filesystem::path>& files, const std::filesystem::path& dumpDir,
    const std::string& cmykProfile) {
  std::string arguments = "composite " + shellQuote(nativePath(dumpDir));
  if (!cmykProfile.empty()) arguments += " --cmyk-profile " + shellQuote(cmykProfile);
  std::map<std::string, OracleComposite> all;
  for (const auto& [name, fields] : oracleFields(arguments, files)) {
    OracleComposite& c = all[name];
    c.ok = true;
    for (const auto& [key, value] : fields) {
      if (key == "error") {
        c.ok = false;
        c.error = "error " + value;
      } else if (key == "palette") {
        c.palette = fromHex(value);
      } else if (key != "dump") {
        c.values[key] = std::stoll(value);
      }
    }
    // The dump is read by the sizes the other fields give.
    auto dump = fields.find("dump");
    if (dump != fields.end()) loadDump(&c, fromNativePath(dump->second).string());
  }
  return all;
}

std::vector<Bytes> expectedRows(const OracleComposite& c) {
  const size_t width = size_t(c.at("width")), height = size_t(c.at("height"));
  // The oracle gives 32-bit planes as the 16-bit samples they are delivered as.
  const int64_t depth = c.at("depth") == 32 ? 16 : c.at("depth"), mode = c.at("mode");
  const size_t channels = c.planes.size();
  const size_t planeRow = (size_t(depth) * width + 7) / 8;
  std::vector<Bytes> rows(height);
  for (size_t y = 0; y < height; ++y) {
    Bytes& row = rows[y];
    if (mode == 4 || mode == 9) {
      // Converted colour, then the plane after the colour planes as alpha.
      size_t colour = mode == 4 ? 4 : 3;
      bool alpha = channels > colour;
      for (size_t x = 0; x < width; ++x) {
        for (size_t k = 0; k < 3; ++k) row.push_back(c.converted[(y * width + x) * 3 + k]);
        if (alpha) {
          const Bytes& a = c.planes[colour];
          row.push_back(depth == 16 ? uint8_t((a[y * planeRow + 2 * x] << 8 | a[y * planeRow + 2 * x + 1]) / 257)
                                    : a[y * planeRow + x]);
        }
      }
    } else if (mode == 0 || mode == 1 || mode == 2 || mode == 8) {
      // One plane as stored.
      row.assign(c.planes[0].begin() + long(y * planeRow), c.planes[0].begin() + long((y + 1) * planeRow));
    } else {
      size_t used = std::min<size_t>(channels, 4);
      for (size_t x = 0; x < width; ++x) {
        for (size_t k = 0; k < used; ++k) {
          const uint8_t* s = c.planes[k].data() + y * planeRow;
          if (depth == 16) {
            row.push_back(s[2 * x + 1]);
            row.push_back(s[2 * x]);
          } else {
            row.push_back(s[x]);
          }
        }
      }
    }
  }
  return rows;
}

}  // namespace psdtest
