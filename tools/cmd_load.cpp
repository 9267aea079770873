// psdfilter load FILE OUT.png [--cmyk-profile ICC] [--layer N [--mask MASK.png]]:
// the composite image, or one layer, as the filter delivers it, written to a
// PNG file row by row so that memory does not grow with the image. OUT "-"
// writes the delivered rows raw to standard output: (bitsPerPixel x width +
// 7) / 8 bytes per row, top row first, exactly as the filter hands them over
// (16-bit grey most significant byte first, 48- and 64-bit RGB least
// significant byte first; a layer blue, green, red, alpha).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "clr_host.h"
#include "commands.h"
#include "composite_source.h"
#include "delivery.h"
#include "status_names.h"
#include "text.h"
#include "zvkrn.h"

namespace {

// A progress bar appears once a load has run this long.
constexpr double kProgressAfterSeconds = 0.5;

class Progress {
 public:
  explicit Progress(int32_t rows)
      : rows_(rows), enabled_(isatty(STDERR_FILENO) != 0), start_(Clock::now()) {}
  void update(int32_t row) {
    if (!enabled_ || rows_ <= 0) return;
    int percent = int(int64_t(row + 1) * 100 / rows_);
    if (percent == shown_) return;
    if (shown_ < 0 && seconds() < kProgressAfterSeconds) return;
    shown_ = percent;
    constexpr int kWidth = 40;
    int filled = percent * kWidth / 100;
    std::fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "########################################",
                 kWidth - filled, "", percent);
    std::fflush(stderr);
  }
  void finish() {
    if (shown_ >= 0) std::fputs("\r\033[K", stderr);
  }

 private:
  using Clock = std::chrono::steady_clock;
  double seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
  int32_t rows_;
  bool enabled_;
  Clock::time_point start_;
  int shown_ = -1;
};

// A layer number as the host counts layers: digits only.
bool parseIndex(const std::string& text, int32_t* index) {
  if (text.empty() || text.size() > 9) return false;
  int32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *index = value;
  return true;
}

// What one load was asked for, from its command line.
struct LoadOptions {
  std::string input;
  std::string out;
  std::string cmykProfile;       // empty: none named
  std::optional<int32_t> layer;  // none: the composite
  std::string maskPath;          // empty: no mask file asked for
  bool flatten = false;
  bool embeddedProfile = true;   // false with --no-profile
  int compression = kPngDefaultCompression;
};

// The options of `line`; false after a usage error (reported, `exit` set
// to its status).
bool parseLoadOptions(const CommandLine& line, LoadOptions* options, int* exit) {
  options->input = line.operands[0];
  options->out = line.operands[1];
  if (line.has("cmyk-profile")) options->cmykProfile = *line.value("cmyk-profile");
  if (const std::string* text = line.value("layer")) {
    int32_t index = 0;
    if (!parseIndex(*text, &index)) {
      *exit = line.usageError("--layer takes a layer number from 0");
      return false;
    }
    options->layer = index;
  }
  if (line.has("mask")) options->maskPath = *line.value("mask");
  options->flatten = line.has("flatten");
  options->embeddedProfile = !line.has("no-profile");
  if (line.has("mask") && !options->layer) {
    *exit = line.usageError("--mask needs --layer");
    return false;
  }
  if (options->flatten && options->layer) {
    *exit = line.usageError("--flatten is for the composite, not a layer");
    return false;
  }
  return pngCompressionOf(line, &options->compression, exit);
}

// "psdfilter load: FILE: TEXT" on standard error.
void loadMessage(const LoadOptions& options, const std::string& text) {
  std::fprintf(stderr, "psdfilter load: %s: %s\n", options.input.c_str(), text.c_str());
}

// The message of a failure; returns the exit status.
int loadFailure(const LoadOptions& options, const std::string& message) {
  loadMessage(options, message);
  return kExitFailure;
}

// The request fltLoad is given and what it loads into. The request points
// at the layer record, and the record at the mask: the target stays where
// it was made.
struct LoadTarget {
  LoadRequest load{};
  FileInfo document{};    // the document, as fltInfo describes it
  FileInfo info{};        // what is loaded: the document, or the layer
  LayerInfo layerInfo{};  // a layer load's record
  BitmapHandle mask{};    // a layer's user mask, when asked for
  int32_t bitsPerPixel = 0;
  LoadTarget() = default;
  LoadTarget(const LoadTarget&) = delete;
  LoadTarget& operator=(const LoadTarget&) = delete;
  ~LoadTarget() { krnBitmapFree(&mask); }
};

// Points the request at layer `index`, once its number is checked against
// the document's count, and describes the layer. false with `message` set
// when there is nothing to load.
bool selectTargetLayer(const FilterLibrary& filter, const std::u16string& path,
                       const LoadOptions& options, LoadTarget* target, std::string* message) {
  const int32_t index = *options.layer;
  const int32_t count = target->document.layerCount;
  // fltInfo maps only the numbers of layers it counts; the host checks
  // the number against that count first.
  if (index >= count) {
    *message = count == 0 ? "the document has no layers"
                          : "there is no layer " + std::to_string(index) + "; the document has " +
                                std::to_string(count) + " (0 to " + std::to_string(count - 1) + ")";
    return false;
  }
  selectLayer(&target->load, &target->layerInfo, index);
  target->info = FileInfo{};
  const StatusCode status = queryInfo(filter, path, &target->load, &target->info);
  if (status != kStatusSuccess) {
    *message = filterFailureText(options.input, status);
    return false;
  }
  if (target->info.width <= 0 || target->info.height <= 0) {
    *message = "layer " + std::to_string(index) + " is empty; nothing is written";
    return false;
  }
  if (!options.maskPath.empty()) target->layerInfo.mask = &target->mask;
  target->bitsPerPixel = layerTargetBits(target->info.bitsPerPixel, target->document.bitsPerPixel);
  return true;
}

// The user mask of a loaded layer into its file. A layer without a user
// mask is no failure: the layer is written, and the mask file is not.
int writeTargetMask(const LoadOptions& options, LoadTarget* target, uint32_t pixelsPerInch) {
  if (!hasStorage(target->mask)) {
    std::fprintf(stderr, "psdfilter load: %s: layer %d has no user mask; %s is not written\n",
                 options.input.c_str(), *options.layer, options.maskPath.c_str());
    return kExitSuccess;
  }
  std::string error;
  if (!writeMaskPng(&target->mask, options.maskPath, pixelsPerInch, options.compression, &error)) {
    return loadFailure(options, error);
  }
  return kExitSuccess;
}

}  // namespace

int runLoad(const FilterLibrary& filter, const CommandLine& line) {
  LoadOptions options;
  int usage = kExitUsage;
  if (!parseLoadOptions(line, &options, &usage)) return usage;
  if (!options.cmykProfile.empty()) {
    const StatusCode status = clrHostSetCmykProfile(options.cmykProfile.c_str());
    if (status != kStatusSuccess) {
      std::fprintf(stderr, "psdfilter load: cannot use '%s' as the CMYK profile: %s\n",
                   options.cmykProfile.c_str(), statusText(status).c_str());
      return kExitFailure;
    }
  }
  ProfileChoice colour;
  if (options.embeddedProfile) {
    chooseProfile(options.input, !options.cmykProfile.empty(), &colour);
    for (const std::string& note : colour.notes) loadMessage(options, note);
  }

  std::u16string path;
  std::string message;
  if (!filterFileName(options.input, &path, &message)) return loadFailure(options, message);
  LoadTarget target;
  StatusCode status = queryInfo(filter, path, &target.load, &target.document);
  if (status != kStatusSuccess) return loadFailure(options, filterFailureText(options.input, status));
  target.info = target.document;
  target.bitsPerPixel = target.document.bitsPerPixel;
  if (options.layer && !selectTargetLayer(filter, path, options, &target, &message)) {
    return loadFailure(options, message);
  }

  Delivery delivery = documentDelivery(target.document, options.out, options.layer.has_value(),
                                       colour.png, options.compression);
  Progress progress(target.info.height);
  delivery.progress = [&progress](int32_t row) { progress.update(row); };
  target.load.fileName = path.c_str();
  if (!options.layer) {
    // A composite load names no layer: its index carries the request to render.
    if (options.flatten) target.load.layerIndex = kCompositeFromLayers;
    const std::string warning = placeholderWarning(path, options.flatten);
    if (!warning.empty()) loadMessage(options, warning);
  }
  status = deliverToPng(filter, &target.load, target.info.width, target.info.height,
                        target.bitsPerPixel, &delivery);
  progress.finish();
  if (status != kStatusSuccess) {
    return loadFailure(options, delivery.error.empty() ? filterFailureText(options.input, status)
                                                       : delivery.error);
  }
  if (options.maskPath.empty()) return kExitSuccess;
  return writeTargetMask(options, &target, delivery.pixelsPerInch);
}

const CommandSpec kLoadCommand = {
    "load",
    "FILE OUT.png|-",
    "write the composite image, or one layer, as PNG (or raw rows)",
    {
        {"cmyk-profile", 0, "ICC", "convert CMYK through this ICC profile"},
        {"flatten", 0, nullptr, "render the composite from the layers, even where the\ndocument holds a merged image"},
        {"layer", 0, "N", "write layer N (from 0, as info counts them) instead"},
        {"mask", 0, "MASK.png", "with --layer: also write the layer's user mask"},
        {"no-profile", 0, nullptr, "leave the document's embedded ICC profile unused"},
        kPngCompressionOption,
    },
    2,
    2,
    "With - in place of OUT.png the rows go raw to standard output as the filter\n"
    "delivers them: (bits per pixel x width + 7) / 8 bytes per row, top row first.\n"
    "The document's embedded ICC profile goes into the PNG (grey, duotone, RGB and\n"
    "indexed documents) or converts CMYK (unless --cmyk-profile names another).\n",
    runLoad,
};
