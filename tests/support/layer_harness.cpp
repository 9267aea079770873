#include "layer_harness.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "filter_harness.h"
#include "krn_host.h"
#include "oracle.h"
#include "psd_filter.h"
#include "zvkrn.h"

namespace psdtest {
namespace {

struct Collector {
  LayerLoadOutcome* outcome;
  const LayerLoadOptions* options;
  const BitmapHandle* target;
};

int32_t collectRow(void* context, BitmapHandle* bitmap, uint8_t* row, int32_t flags,
                   int32_t number, int32_t lines, void* userData) {
  auto* collector = static_cast<Collector*>(context);
  EXPECT_EQ(userData, collector);
  EXPECT_EQ(lines, 1);
  EXPECT_EQ(bitmap, collector->target);
  LayerLoadOutcome* outcome = collector->outcome;
  size_t bytes = (size_t(collector->options->bitsPerPixel) * collector->options->width + 7) / 8;
  if (outcome->rows.empty()) {
    outcome->targetPaletteCount = bitmap->paletteCount;
    outcome->targetOrientation = bitmap->orientation;
  }
  outcome->rowFlags.push_back(flags);
  outcome->rowNumbers.push_back(number);
  outcome->rows.emplace_back(row, row + bytes);
  if (number == collector->options->stopAtRow) return collector->options->stopResult;
  return kStatusSuccess;
}

}  // namespace

std::u16string LayerLoadOutcome::name() const {
  return nameField(reinterpret_cast<const uint8_t*>(&layer) + offsetof(LayerInfo, name),
                   kLayerNameUnits);
}

std::vector<uint8_t> LayerLoadOutcome::rgba(int32_t width) const {
  std::vector<uint8_t> out;
  for (const auto& row : rows) {
    for (int32_t x = 0; x < width; ++x) {
      if (bitsPerPixel == 8) {
        out.insert(out.end(), {row[x], row[x], row[x], 255});
      } else if (bitsPerPixel == 24) {
        out.insert(out.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x], 255});
      } else {
        out.insert(out.end(), {row[4 * x + 2], row[4 * x + 1], row[4 * x], row[4 * x + 3]});
      }
    }
  }
  return out;
}

LayerLoadOutcome loadLayer(const std::filesystem::path& file, int32_t layerIndex,
                           const LayerLoadOptions& options) {
  LayerLoadOutcome outcome;
  outcome.bitsPerPixel = options.bitsPerPixel;
  std::memset(&outcome.layer, kHostFill, sizeof outcome.layer);
  outcome.layer.size = options.layerInfoSize;
  BitmapHandle target{};
  BitmapHandle mask{};
  krnBitmapInit(&target, kBitmapHandleSize, 1, 1, options.bitsPerPixel);
  krnBitmapAllocate(&target, 1);
  outcome.layer.mask = options.withMask ? &mask : nullptr;

  std::u16string path = toUtf16(file.string());
  Collector collector{&outcome, &options, &target};
  LoadRequest request{};
  request.fileName = path.c_str();
  request.bitmap = &target;
  request.rowCallback = collectRow;
  request.callbackContext = &collector;
  request.userData = &collector;
  request.layerIndex = layerIndex;
  request.layerInfo = &outcome.layer;
  krnAccountResetPeak();
  int64_t before = krnAccountGet().liveBytes;
  outcome.status = options.load != nullptr ? options.load(&request) : fltLoad(&request);
  outcome.peakBytes = krnAccountGet().peakBytes - before;

  outcome.targetHasStorage = (target.flags & kBitmapHasStorage) != 0;
  krnBitmapFree(&target);
  outcome.maskHasStorage = (mask.flags & kBitmapHasStorage) != 0;
  if (outcome.maskHasStorage) {
    outcome.maskWidth = mask.width;
    outcome.maskHeight = mask.height;
    outcome.maskPixels.resize(size_t(mask.width) * size_t(mask.height));
    for (int32_t y = 0; y < mask.height; ++y) {
      EXPECT_EQ(krnBitmapGetRowAt(&mask, outcome.maskPixels.data() + size_t(y) * mask.width, y, 0,
                                  mask.width),
                mask.width);
    }
  }
  krnBitmapFree(&mask);
  return outcome;
}

LayerLoadOutcome loadHostLayer(const std::filesystem::path& file, int32_t hostIndex,
                               LayerLoadOptions options, InfoOutcome* info) {
  *info = queryInfo(file, hostIndex);
  EXPECT_EQ(info->status, kStatusSuccess);
  options.bitsPerPixel = info->info.bitsPerPixel;
  options.width = info->info.width;
  return loadLayer(file, info->load.layerIndex, options);
}

namespace {

std::u16string fromHex(const std::string& hex) {
  std::u16string out;
  if (hex == "-") return out;
  for (size_t i = 0; i + 4 <= hex.size(); i += 4) {
    out.push_back(char16_t(std::stoul(hex.substr(i, 4), nullptr, 16)));
  }
  return out;
}

std::vector<uint8_t> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A directory for the oracle's pixel files, removed when the tests end.
struct OracleDirectory {
  std::filesystem::path path;
  OracleDirectory() : path(makeTempDirectory("psdfilter-oracle-")) {}
  ~OracleDirectory() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

std::map<std::string, OracleLayers> runLayers(const std::vector<std::filesystem::path>& files,
                                              const std::filesystem::path& directory) {
  // The results are keyed by the caller's names.
  std::map<std::string, std::string> callerName;
  std::istringstream lines(runOracle("layers " + shellQuote(nativePath(directory)), files, &callerName));
  std::map<std::string, OracleLayers> all;
  OracleLayers* current = nullptr;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "file") {
      auto name = callerName.find(line.substr(5));
      current = &all[name != callerName.end() ? name->second : line.substr(5)];
      current->ok = true;
    } else if (current == nullptr) {
      continue;
    } else if (key == "error") {
      current->ok = false;
      current->error = line;
    } else if (key == "document") {
      words >> current->mode >> current->depth;
    } else if (key == "layer") {
      OracleLayerRecord r;
      std::string name;
      words >> r.index >> r.top >> r.left >> r.bottom >> r.right >> r.opacity >> r.clipping >>
          r.blendKey >> name;
      r.blendKey.resize(4, ' ');  // the line's words lose a key's trailing blanks
      r.name = fromHex(name);
      current->layers.push_back(r);
    } else if (key == "codes" && !current->layers.empty()) {
      int32_t index = 0;
      std::string list;
      words >> index >> list;
      std::istringstream codes(list);
      for (std::string code; std::getline(codes, code, ',');) {
        if (code != "-") current->layers.back().codes.push_back(std::stoi(code));
      }
    } else if (key == "pixels" || key == "mask") {
      int32_t index = 0;
      words >> index;
      for (OracleLayerRecord& r : current->layers) {
        if (r.index != index) continue;
        std::string path;
        if (key == "pixels") {
          words >> path;
          r.rgba = readAll(fromNativePath(path).string());
        } else {
          words >> r.maskDefault >> path;
          r.hasMask = true;
          r.mask = readAll(fromNativePath(path).string());
        }
      }
    }
  }
  return all;
}

}  // namespace

OracleLayers oracleLayers(const std::filesystem::path& file) {
  static OracleDirectory directory;
  // The whole corpus is read in one run of the oracle and kept.
  static const std::map<std::string, OracleLayers> corpus = runLayers(realDocuments(), directory.path);
  auto found = corpus.find(file.string());
  if (found != corpus.end()) return found->second;
  auto one = runLayers({file}, directory.path / "one");
  auto it = one.find(file.string());
  if (it != one.end()) return it->second;
  OracleLayers failed;
  failed.error = "the oracle did not answer for " + file.string();
  return failed;
}

}  // namespace psdtest
