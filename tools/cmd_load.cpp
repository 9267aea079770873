// psdfilter load FILE OUT.png [--cmyk-profile ICC]: the composite image as
// the filter delivers it, written to a PNG file row by row so that memory
// does not grow with the image. OUT "-" writes the delivered rows raw to
// standard output: (bitsPerPixel x width + 7) / 8 bytes per row, top row
// first, exactly as the filter hands them over (16-bit grey most significant
// byte first, 48- and 64-bit RGB least significant byte first).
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
#include "png_io.h"
#include "status_names.h"
#include "text.h"
#include "zvkrn.h"

namespace {

constexpr const char* kUsage = "usage: psdfilter load FILE OUT.png|- [--cmyk-profile ICC]\n";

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

struct Session {
  FileInfo info{};
  BitmapHandle bitmap{};
  std::string out;  // path, or "-"
  std::optional<PngWriter> png;
  PngFormat format;
  bool started = false;
  std::vector<uint8_t> pngRow;
  size_t deliveredBytes = 0;  // pixel bytes of a delivered row, padding excluded
  std::string error;
  Progress* progress = nullptr;
};

bool isGreyRamp(const BitmapHandle& bitmap) {
  if (bitmap.palette == nullptr || bitmap.paletteCount != 256) return false;
  for (int i = 0; i < 256; ++i) {
    const uint8_t* e = bitmap.palette + 4 * i;
    if (e[0] != i || e[1] != i || e[2] != i) return false;
  }
  return true;
}

// Red, green, blue triples of the target's palette, padded to `entries` so
// that every index a row may hold is in the PNG palette.
std::vector<uint8_t> paletteOf(const BitmapHandle& bitmap, int entries) {
  std::vector<uint8_t> palette(size_t(entries) * 3, 0);
  int count = bitmap.palette == nullptr ? 0 : std::min(bitmap.paletteCount, entries);
  for (int i = 0; i < count; ++i) {
    const uint8_t* e = bitmap.palette + 4 * i;  // blue, green, red, 0
    palette[3 * i] = e[2];
    palette[3 * i + 1] = e[1];
    palette[3 * i + 2] = e[0];
  }
  return palette;
}

// The PNG layout for the target. The filter has set the palette and colour
// order by the time the first row arrives.
bool choosePngFormat(Session* s) {
  PngFormat& f = s->format;
  f.width = uint32_t(s->info.width);
  f.height = uint32_t(s->info.height);
  f.pixelsPerInch = s->info.xResolution > 0 ? uint32_t(s->info.xResolution) : 0;
  const BitmapHandle& b = s->bitmap;
  switch (b.bitsPerPixel) {
    case 1:
      f.colourType = kPngPalette;
      f.bitDepth = 1;
      f.palette = b.palette != nullptr && b.paletteCount >= 2
                      ? paletteOf(b, 2)
                      : std::vector<uint8_t>{255, 255, 255, 0, 0, 0};
      return true;
    case 8:
      f.bitDepth = 8;
      if (b.palette == nullptr || b.paletteCount <= 0 || isGreyRamp(b)) {
        f.colourType = kPngGrey;
      } else {
        f.colourType = kPngPalette;
        f.palette = paletteOf(b, 256);
      }
      return true;
    case 16:
      f.colourType = kPngGrey;
      f.bitDepth = 16;
      return true;
    case 24:
    case 48:
      f.colourType = kPngRgb;
      f.bitDepth = b.bitsPerPixel == 24 ? 8 : 16;
      return true;
    case 32:
    case 64:
      f.colourType = kPngRgba;
      f.bitDepth = b.bitsPerPixel == 32 ? 8 : 16;
      return true;
    default:
      s->error = "no PNG layout for " + std::to_string(b.bitsPerPixel) + " bits per pixel";
      return false;
  }
}

// A delivered row in PNG layout: 16-bit RGB samples come least significant
// byte first and PNG wants the most significant first; blue-first colour is
// turned to red first.
const uint8_t* toPngRow(Session* s, const uint8_t* row) {
  const int32_t bits = s->bitmap.bitsPerPixel;
  const bool swapBytes = bits == 48 || bits == 64;
  const bool blueFirst = s->bitmap.colorOrder == kColorOrderBgr && bits >= 24;
  if (!swapBytes && !blueFirst) return row;
  uint8_t* out = s->pngRow.data();
  std::memcpy(out, row, s->pngRow.size());
  const size_t sampleBytes = swapBytes ? 2 : 1;
  const size_t pixelBytes = size_t(bits / 8);
  for (size_t x = 0; x < size_t(s->info.width); ++x) {
    uint8_t* p = out + x * pixelBytes;
    if (swapBytes) {
      for (size_t k = 0; k < pixelBytes; k += 2) std::swap(p[k], p[k + 1]);
    }
    if (blueFirst) {
      for (size_t k = 0; k < sampleBytes; ++k) std::swap(p[k], p[2 * sampleBytes + k]);
    }
  }
  return out;
}

int32_t onRow(void* context, BitmapHandle*, uint8_t* row, int32_t, int32_t number, int32_t,
              void*) {
  Session* s = static_cast<Session*>(context);
  s->progress->update(number);
  if (s->out == "-") {
    if (std::fwrite(row, 1, s->deliveredBytes, stdout) != s->deliveredBytes) {
      s->error = "cannot write to standard output";
      return kStatusWriteFailed;
    }
    return kStatusSuccess;
  }
  if (!s->started) {
    s->started = true;
    if (!choosePngFormat(s) || !s->png.emplace().open(s->out, s->format, &s->error)) {
      return kStatusWriteFailed;
    }
    s->pngRow.resize(pngRowBytes(s->format));
  }
  if (!s->png->writeRow(toPngRow(s, row), &s->error)) return kStatusWriteFailed;
  return kStatusSuccess;
}

// fltInfo on the file, opened the way a host opens it.
StatusCode queryInfo(const FilterLibrary& filter, const std::u16string& path, LoadRequest* load,
                     FileInfo* info) {
  KrnFile file = krnFileOpen(path.c_str(), kKrnOpenReadOnly, kKrnPermissionRead);
  if (file == kKrnInvalidFile) return kStatusOpenFailed;
  InfoRequest request{};
  request.fileHandle = file;
  request.fileInfo = info;
  request.loadRequest = load;
  StatusCode status = filter.info(&request);
  krnFileClose(file);
  return status;
}

}  // namespace

int runLoad(const FilterLibrary& filter, const Arguments& arguments) {
  std::vector<std::string> paths;
  std::string profile;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "--cmyk-profile" && i + 1 < arguments.size()) {
      profile = arguments[++i];
    } else if (a == "-" || a.empty() || a[0] != '-') {
      paths.push_back(a);
    } else {
      std::fprintf(stderr, "psdfilter load: unexpected argument '%s'\n", a.c_str());
      std::fputs(kUsage, stderr);
      return kExitUsage;
    }
  }
  if (paths.size() != 2) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  const std::string& input = paths[0];
  Session s;
  s.out = paths[1];
  if (!profile.empty()) {
    StatusCode status = clrHostSetCmykProfile(profile.c_str());
    if (status != kStatusSuccess) {
      std::fprintf(stderr, "psdfilter load: cannot use '%s' as the CMYK profile: %s\n",
                   profile.c_str(), statusText(status).c_str());
      return kExitFailure;
    }
  }

  std::u16string path = utf8ToUtf16(input);
  LoadRequest load{};
  StatusCode status = queryInfo(filter, path, &load, &s.info);
  if (status == kStatusSuccess) {
    status = krnBitmapInit(&s.bitmap, kBitmapHandleSize, s.info.width, s.info.height,
                           s.info.bitsPerPixel);
  }
  if (status != kStatusSuccess) {
    std::fprintf(stderr, "psdfilter load: %s: %s\n", input.c_str(),
                 status == kStatusOpenFailed ? "cannot open the file"
                                             : ("the filter failed with " + statusText(status)).c_str());
    return kExitFailure;
  }
  s.deliveredBytes = (size_t(s.info.bitsPerPixel) * size_t(s.info.width) + 7) / 8;
  Progress progress(s.info.height);
  s.progress = &progress;

  load.fileName = path.c_str();
  load.bitmap = &s.bitmap;
  load.rowCallback = onRow;
  load.callbackContext = &s;
  status = filter.load(&load);
  progress.finish();
  krnBitmapFree(&s.bitmap);

  bool written = status == kStatusSuccess;
  if (written && s.out == "-") {
    written = std::fflush(stdout) == 0;
    if (!written) s.error = "cannot write to standard output";
  } else if (written) {
    // A document without rows still makes a file.
    if (!s.started) {
      s.started = true;
      written = choosePngFormat(&s) && s.png.emplace().open(s.out, s.format, &s.error);
    }
    written = written && s.png->finish(&s.error);
  }
  if (!written) {
    if (s.started && s.out != "-") {
      s.png.reset();
      std::error_code ignored;
      std::filesystem::remove(s.out, ignored);
    }
    if (!s.error.empty()) {
      std::fprintf(stderr, "psdfilter load: %s: %s\n", input.c_str(), s.error.c_str());
    } else {
      std::fprintf(stderr, "psdfilter load: %s: the filter failed with %s\n", input.c_str(),
                   statusText(status).c_str());
    }
    return kExitFailure;
  }
  return kExitSuccess;
}
