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

}  // namespace

int runLoad(const FilterLibrary& filter, const CommandLine& line) {
  const std::vector<std::string>& paths = line.operands;
  const std::string profile = line.has("cmyk-profile") ? *line.value("cmyk-profile") : "";
  std::optional<int32_t> layer;
  if (const std::string* text = line.value("layer")) {
    int32_t index = 0;
    if (!parseIndex(*text, &index)) return line.usageError("--layer takes a layer number from 0");
    layer = index;
  }
  const std::string maskPath = line.has("mask") ? *line.value("mask") : "";
  if (line.has("mask") && !layer) return line.usageError("--mask needs --layer");
  if (line.has("flatten") && layer) return line.usageError("--flatten is for the composite, not a layer");
  int compression = kPngDefaultCompression;
  int usage = kExitUsage;
  if (!pngCompressionOf(line, &compression, &usage)) return usage;
  const std::string& input = paths[0];
  if (!profile.empty()) {
    StatusCode status = clrHostSetCmykProfile(profile.c_str());
    if (status != kStatusSuccess) {
      std::fprintf(stderr, "psdfilter load: cannot use '%s' as the CMYK profile: %s\n",
                   profile.c_str(), statusText(status).c_str());
      return kExitFailure;
    }
  }
  auto fail = [&](const std::string& message) {
    std::fprintf(stderr, "psdfilter load: %s: %s\n", input.c_str(), message.c_str());
    return kExitFailure;
  };
  auto filterFailed = [&](StatusCode status) {
    return fail(status == kStatusOpenFailed ? openFailureText(input)
                                            : "the filter failed with " + statusText(status));
  };

  ProfileChoice colour;
  if (!line.has("no-profile")) {
    chooseProfile(input, !profile.empty(), &colour);
    for (const std::string& note : colour.notes) {
      std::fprintf(stderr, "psdfilter load: %s: %s\n", input.c_str(), note.c_str());
    }
  }

  std::u16string path;
  std::string tooLong;
  if (!filterFileName(input, &path, &tooLong)) return fail(tooLong);
  LoadRequest load{};
  FileInfo document{};
  StatusCode status = queryInfo(filter, path, &load, &document);
  if (status != kStatusSuccess) return filterFailed(status);
  FileInfo info = document;
  int32_t bitsPerPixel = document.bitsPerPixel;
  LayerInfo layerInfo{};
  BitmapHandle mask{};
  if (layer) {
    // fltInfo maps only the numbers of layers it counts; the host checks
    // the number against that count first.
    if (*layer >= document.layerCount) {
      return fail(document.layerCount == 0
                      ? "the document has no layers"
                      : "there is no layer " + std::to_string(*layer) + "; the document has " +
                            std::to_string(document.layerCount) + " (0 to " +
                            std::to_string(document.layerCount - 1) + ")");
    }
    selectLayer(&load, &layerInfo, *layer);
    info = FileInfo{};
    status = queryInfo(filter, path, &load, &info);
    if (status != kStatusSuccess) return filterFailed(status);
    if (info.width <= 0 || info.height <= 0) {
      return fail("layer " + std::to_string(*layer) + " is empty; nothing is written");
    }
    if (!maskPath.empty()) layerInfo.mask = &mask;
    bitsPerPixel = layerTargetBits(info.bitsPerPixel, document.bitsPerPixel);
  }

  Delivery delivery;
  delivery.out = paths[1];
  delivery.pngCompression = compression;
  delivery.pixelsPerInch = document.xResolution > 0 ? uint32_t(document.xResolution) : 0;
  delivery.layer = layer.has_value();
  delivery.greyDocument = document.bitsPerPixel == 8 || document.bitsPerPixel == 16;
  delivery.profile = colour.png;
  Progress progress(info.height);
  delivery.progress = [&progress](int32_t row) { progress.update(row); };
  load.fileName = path.c_str();
  // A composite load names no layer: its index carries the request to render.
  if (line.has("flatten") && !layer) load.layerIndex = kCompositeFromLayers;
  if (!layer) {
    const std::string warning = placeholderWarning(path, line.has("flatten"));
    if (!warning.empty()) std::fprintf(stderr, "psdfilter load: %s: %s\n", input.c_str(), warning.c_str());
  }
  status = deliverToPng(filter, &load, info.width, info.height, bitsPerPixel, &delivery);
  progress.finish();
  if (status != kStatusSuccess) {
    krnBitmapFree(&mask);
    return delivery.error.empty() ? filterFailed(status) : fail(delivery.error);
  }

  int exit = kExitSuccess;
  if (!maskPath.empty()) {
    // A layer without a user mask is no failure: the layer is written, and
    // the mask file is not.
    std::string error;
    if (!hasStorage(mask)) {
      std::fprintf(stderr, "psdfilter load: %s: layer %d has no user mask; %s is not written\n",
                   input.c_str(), *layer, maskPath.c_str());
    } else if (!writeMaskPng(&mask, maskPath, delivery.pixelsPerInch, compression, &error)) {
      exit = fail(error);
    }
  }
  krnBitmapFree(&mask);
  return exit;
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
