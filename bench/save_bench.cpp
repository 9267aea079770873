// Saving a 24-bit document with two full-size layers: the filter, called as
// a host calls it, beside ImageMagick writing the same image and layers as a
// PackBits document. Memory is the filter's own (the kernel account's peak
// above what the host holds) and each process's largest resident set.
//
//   save_bench [--benchmark_filter=...]
//
// Heights 400 and 4000 at width 6000 show whether memory grows with the
// image; run the ImageMagick rows last, they are slow.
//
// The composite alone is also written by a plain writer of the project's
// own (a plain PackBits encoder, one buffered stream, the table of counts
// written last, the same flush and rename), which gives the same bytes: the
// floor of the filter's row path. The two encoders are also timed alone,
// on photograph-like rows and on smooth ones, whose runs are short.
//
// Every filter save after the first replaces the document the one before
// wrote. The second argument 1 adds what a caller needs to know the
// document is on the disk: an fsync of the saved file after fltSave returns
// (a save that flushed its file itself leaves that fsync nothing to do).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "krn_host.h"
#include "psd.h"
#include "psd_filter.h"
#include "zvkrn.h"

namespace {

constexpr int32_t kWidth = 6000;

// Photograph-like rows: mostly noise, with flat stretches that PackBits
// turns into runs.
uint8_t sample(size_t i, uint32_t seed) {
  if ((i / 64) % 4 == 0) return uint8_t(seed * 17 + i / 1024);
  uint32_t x = uint32_t(i) * 2654435761u ^ seed * 0x9E3779B9u;
  return uint8_t(x >> 15);
}

// The composite repeats a band of distinct rows, so that the host's side
// costs a copy per row and holds far less than the image.
constexpr int32_t kBandRows = 97;

std::vector<uint8_t> compositeBand() {
  std::vector<uint8_t> band(size_t(kWidth) * 3 * kBandRows);
  for (size_t i = 0; i < band.size(); ++i) band[i] = sample(i, 1);
  return band;
}

// A host that hands out rows of the band, one at a time.
struct Host {
  BitmapHandle bitmap{};
  BitmapHandle description{};
  std::vector<uint8_t> rowBuffer;
  std::vector<uint8_t> band;
  SavePaletteRecord palette{};
};

int32_t start(BitmapHandle*, BitmapHandle** description, int32_t, uint32_t*, uint8_t** rowBuffer,
              int32_t, void* userData, void*, SavePaletteRecord** palette) {
  auto* host = static_cast<Host*>(userData);
  *description = &host->description;
  *rowBuffer = host->rowBuffer.data();
  *palette = &host->palette;
  return 1;
}

int32_t row(BitmapHandle*, BitmapHandle*, uint8_t* buffer, int32_t r, int32_t, uint32_t,
            void* userData, void*, SavePaletteRecord*) {
  auto* host = static_cast<Host*>(userData);
  size_t bytes = size_t(kWidth) * 3;
  std::memcpy(buffer, host->band.data() + size_t(r % kBandRows) * bytes, bytes);
  return 1;
}

int32_t end(BitmapHandle*, BitmapHandle**, uint32_t*, uint8_t**, SavePaletteRecord**) { return 1; }

// Two full-size 32-bit layers in the kernel's order, blue, green, red, alpha.
LayerList* makeLayers(int32_t height) {
  LayerList* list = krnLayerListCreate();
  std::vector<uint8_t> line(size_t(kWidth) * 4);
  for (uint32_t seed = 2; seed <= 3; ++seed) {
    BitmapHandle layer{};
    krnBitmapCreate(&layer, kBitmapHandleSize, 1, kWidth, height, 32, kColorOrderBgr, nullptr, 1,
                    nullptr, 0);
    for (int32_t y = 0; y < height; ++y) {
      for (size_t i = 0; i < line.size(); ++i) line[i] = sample(size_t(y) * line.size() + i, seed);
      krnBitmapPutRowAt(&layer, line.data(), y, 0, int32_t(line.size()));
    }
    krnLayerListAppend(list, &layer);
  }
  return list;
}

long maxRssKiB(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_maxrss;
}

// A directory of this run's own, so that two runs side by side do not
// replace each other's documents; removed when the run ends.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::string name = (std::filesystem::temp_directory_path() / "psdfilter-bench-XXXXXX").string();
    if (mkdtemp(name.data()) == nullptr) {
      std::perror("save_bench: mkdtemp");
      std::exit(1);
    }
    path = name;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

const std::filesystem::path& scratchDir() {
  static ScratchDir dir;
  return dir.path;
}

void BM_FilterSave(benchmark::State& state) {
  const int32_t height = int32_t(state.range(0));
  LayerList* layers = makeLayers(height);
  Host host;
  host.band = compositeBand();
  krnBitmapInit(&host.bitmap, kBitmapHandleSize, kWidth, height, 24);
  krnBitmapInit(&host.description, kBitmapHandleSize, kWidth, height, 24);
  host.description.xResolution = host.description.yResolution = 300;
  host.rowBuffer.resize(size_t(host.description.bytesPerLine));
  std::u16string path = (scratchDir() / "filter.psd").u16string();

  const bool flush = state.range(1) != 0;
  int64_t filterPeak = 0;
  for (auto _ : state) {
    SaveRequest request{};
    request.fileName = path.c_str();
    request.bitmap = &host.bitmap;
    request.bitsPerPixel = 24;
    request.userData = &host;
    request.layerList = layers;
    request.startCallback = start;
    request.rowCallback = row;
    request.endCallback = end;
    krnAccountResetPeak();
    int64_t held = krnAccountGet().liveBytes;
    StatusCode status = fltSave(&request);
    filterPeak = krnAccountGet().peakBytes - held;
    if (status != kStatusSuccess) state.SkipWithError("fltSave failed");
    if (flush) {
      int file = open((scratchDir() / "filter.psd").c_str(), O_RDONLY | O_CLOEXEC);
      if (file < 0 || fsync(file) != 0) state.SkipWithError("fsync failed");
      if (file >= 0) close(file);
    }
  }
  state.counters["filter_peak_KiB"] = double(filterPeak) / 1024;
  state.counters["max_rss_MiB"] = double(maxRssKiB(RUSAGE_SELF)) / 1024;
  state.counters["file_MiB"] = double(std::filesystem::file_size(scratchDir() / "filter.psd")) / (1 << 20);
  krnLayerListDestroy(layers);
}

// The same composite and layers as raw files, written once per height.
void writeRaw(int32_t height, const std::filesystem::path& dir) {
  std::ofstream composite(dir / "composite.rgb", std::ios::binary);
  std::vector<uint8_t> band = compositeBand();
  size_t bytes = size_t(kWidth) * 3;
  for (int32_t y = 0; y < height; ++y) {
    composite.write(reinterpret_cast<const char*>(band.data() + size_t(y % kBandRows) * bytes),
                    std::streamsize(bytes));
  }
  std::vector<uint8_t> line(size_t(kWidth) * 4);
  for (uint32_t seed = 2; seed <= 3; ++seed) {
    std::ofstream layer(dir / ("layer" + std::to_string(seed) + ".rgba"), std::ios::binary);
    for (int32_t y = 0; y < height; ++y) {
      for (size_t i = 0; i < line.size(); ++i) line[i] = sample(size_t(y) * line.size() + i, seed);
      // Kernel order was blue first; the raw file wants red first.
      for (size_t p = 0; p < line.size(); p += 4) std::swap(line[p], line[p + 2]);
      layer.write(reinterpret_cast<const char*>(line.data()), std::streamsize(line.size()));
    }
  }
}

// convert, as a child process; its largest resident set from wait4.
bool runConvert(const std::vector<std::string>& arguments, long* childRssKiB) {
  pid_t child = fork();
  if (child == 0) {
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int null = open("/dev/null", 0);
    dup2(null, 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (child < 0 || wait4(child, &status, 0, &usage) != child) return false;
  *childRssKiB = usage.ru_maxrss;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ImageMagickSave(benchmark::State& state) {
  const int32_t height = int32_t(state.range(0));
  std::filesystem::path dir = scratchDir();
  writeRaw(height, dir);
  std::string size = std::to_string(kWidth) + "x" + std::to_string(height);
  std::vector<std::string> arguments = {"convert", "-size", size, "-depth", "8",
                                        "rgb:" + (dir / "composite.rgb").string(),
                                        "rgba:" + (dir / "layer2.rgba").string(),
                                        "rgba:" + (dir / "layer3.rgba").string(),
                                        "-compress", "RLE", (dir / "magick.psd").string()};
  long childRss = 0;
  for (auto _ : state) {
    if (!runConvert(arguments, &childRss)) state.SkipWithError("convert failed");
  }
  state.counters["max_rss_MiB"] = double(childRss) / 1024;
  state.counters["file_MiB"] = double(std::filesystem::file_size(dir / "magick.psd")) / (1 << 20);
}

// The record policy as plainly as it can be written: the run at each
// position measured byte by byte, the literals before a run copied in
// records of 127.
uint8_t* plainLiterals(const uint8_t* bytes, size_t count, uint8_t* out) {
  while (count != 0) {
    size_t n = std::min<size_t>(count, 127);
    *out++ = uint8_t(n - 1);
    std::memcpy(out, bytes, n);
    out += n;
    bytes += n;
    count -= n;
  }
  return out;
}

size_t plainPackBits(const uint8_t* in, size_t n, uint8_t* output) {
  uint8_t* out = output;
  size_t literal = 0;
  for (size_t i = 0; i < n;) {
    size_t run = 1;
    while (run < 127 && i + run < n && in[i + run] == in[i]) ++run;
    if (run < 3) {
      ++i;
      continue;
    }
    out = plainLiterals(in + literal, i - literal, out);
    *out++ = uint8_t(257 - run);
    *out++ = in[i];
    i += run;
    literal = i;
  }
  return size_t(plainLiterals(in + literal, n - literal, out) - output);
}

// Smooth rows: a slow ramp with a little noise, so that runs are short and
// frequent.
std::vector<uint8_t> smoothBand() {
  std::vector<uint8_t> band(size_t(kWidth) * 3 * kBandRows);
  for (size_t i = 0; i < band.size(); ++i) {
    uint32_t x = uint32_t(i) * 2654435761u;
    band[i] = uint8_t((i % (size_t(kWidth) * 3)) / 97 + ((x >> 29) == 0 ? 1 : 0));
  }
  return band;
}

// range(0): 0 the filter's encoder, 1 the plain one; range(1): 0 photograph-
// like rows, 1 smooth ones. Each row is one plane's row of the composite.
void BM_Encode(benchmark::State& state) {
  const bool plain = state.range(0) != 0;
  const std::vector<uint8_t> band = state.range(1) == 0 ? compositeBand() : smoothBand();
  const size_t rowBytes = size_t(kWidth);
  const size_t rows = band.size() / rowBytes;
  std::vector<uint8_t> out(2 * rowBytes), check(2 * rowBytes);
  for (size_t r = 0; r < rows; ++r) {
    size_t a = psdEncodePackBits(band.data() + r * rowBytes, uint32_t(rowBytes), out.data());
    size_t b = plainPackBits(band.data() + r * rowBytes, rowBytes, check.data());
    if (a != b || std::memcmp(out.data(), check.data(), a) != 0) {
      state.SkipWithError("the encoders disagree");
      return;
    }
  }
  size_t encoded = 0;
  for (auto _ : state) {
    encoded = 0;
    for (size_t r = 0; r < rows; ++r) {
      const uint8_t* row = band.data() + r * rowBytes;
      encoded += plain ? plainPackBits(row, rowBytes, out.data())
                       : psdEncodePackBits(row, uint32_t(rowBytes), out.data());
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(band.size()));
  state.counters["ratio"] = double(encoded) / double(band.size());
}

void putU16(std::vector<uint8_t>& v, uint32_t x) { v.insert(v.end(), {uint8_t(x >> 8), uint8_t(x)}); }
void putU32(std::vector<uint8_t>& v, uint32_t x) {
  v.insert(v.end(), {uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x)});
}

// The filter's composite-only document of the band's rows, written plainly:
// header, resolution, empty layer section, the rows behind a table left
// open, the table, then flush, rename and flush of the directory.
bool plainSave(const std::vector<uint8_t>& band, int32_t height, const std::filesystem::path& out) {
  std::vector<uint8_t> front = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0};
  putU16(front, 3);
  putU32(front, uint32_t(height));
  putU32(front, uint32_t(kWidth));
  putU16(front, 8);
  putU16(front, 3);
  putU32(front, 0);
  putU32(front, 28);
  front.insert(front.end(), {'8', 'B', 'I', 'M'});
  putU16(front, 1005);
  putU16(front, 0);
  putU32(front, 16);
  for (int k = 0; k < 2; ++k) {
    putU16(front, 300);
    putU16(front, 0);
    putU16(front, 1);
    putU16(front, 1);
  }
  putU32(front, 0);
  putU16(front, 1);
  std::filesystem::path temporary = out;
  temporary += ".new";
  FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) return false;
  std::vector<char> buffer(1 << 20);
  std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
  const size_t rows = size_t(3) * size_t(height);
  std::vector<uint8_t> table(2 * rows);
  std::fwrite(front.data(), 1, front.size(), file);
  std::fseek(file, long(front.size() + table.size()), SEEK_SET);
  const size_t pixelBytes = size_t(kWidth) * 3;
  std::vector<uint8_t> plane(kWidth), encoded(2 * size_t(kWidth));
  size_t n = 0;
  for (int p = 0; p < 3; ++p) {
    for (int32_t y = 0; y < height; ++y, ++n) {
      const uint8_t* pixels = band.data() + size_t(y % kBandRows) * pixelBytes;
      for (int32_t x = 0; x < kWidth; ++x) plane[size_t(x)] = pixels[3 * size_t(x) + p];
      size_t count = plainPackBits(plane.data(), plane.size(), encoded.data());
      std::fwrite(encoded.data(), 1, count, file);
      table[2 * n] = uint8_t(count >> 8);
      table[2 * n + 1] = uint8_t(count);
    }
  }
  std::fseek(file, long(front.size()), SEEK_SET);
  std::fwrite(table.data(), 1, table.size(), file);
  bool ok = std::fflush(file) == 0 && fsync(fileno(file)) == 0;
  ok = std::fclose(file) == 0 && ok;
  ok = ok && std::rename(temporary.c_str(), out.c_str()) == 0;
  int folder = open(out.parent_path().c_str(), O_RDONLY | O_CLOEXEC);
  ok = ok && folder >= 0 && fsync(folder) == 0;
  if (folder >= 0) close(folder);
  return ok;
}

// range(0): 0 fltSave, 1 the plain writer; the composite of the band, 4000
// rows, no layers.
void BM_CompositeSave(benchmark::State& state) {
  const bool plain = state.range(0) != 0;
  const int32_t height = 4000;
  Host host;
  host.band = compositeBand();
  krnBitmapInit(&host.bitmap, kBitmapHandleSize, kWidth, height, 24);
  krnBitmapInit(&host.description, kBitmapHandleSize, kWidth, height, 24);
  host.description.xResolution = host.description.yResolution = 300;
  host.rowBuffer.resize(size_t(host.description.bytesPerLine));
  const std::filesystem::path filterPath = scratchDir() / "composite-filter.psd";
  const std::filesystem::path plainPath = scratchDir() / "composite-plain.psd";
  const std::u16string path = filterPath.u16string();
  auto filterSave = [&] {
    SaveRequest request{};
    request.fileName = path.c_str();
    request.bitmap = &host.bitmap;
    request.bitsPerPixel = 24;
    request.userData = &host;
    request.startCallback = start;
    request.rowCallback = row;
    request.endCallback = end;
    return fltSave(&request) == kStatusSuccess;
  };
  if (!filterSave() || !plainSave(host.band, height, plainPath)) {
    state.SkipWithError("a save failed");
    return;
  }
  std::ifstream a(filterPath, std::ios::binary), b(plainPath, std::ios::binary);
  if (!std::equal(std::istreambuf_iterator<char>(a), {}, std::istreambuf_iterator<char>(b), {})) {
    state.SkipWithError("the plain writer's document differs from the filter's");
    return;
  }
  for (auto _ : state) {
    if (!(plain ? plainSave(host.band, height, plainPath) : filterSave())) state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kWidth) * 3 * height);
  state.counters["file_MiB"] = double(std::filesystem::file_size(plain ? plainPath : filterPath)) / (1 << 20);
}

BENCHMARK(BM_Encode)
    ->ArgNames({"plain", "smooth"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompositeSave)->ArgName("plain")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FilterSave)
    ->Args({400, 0})
    ->Args({4000, 0})
    ->Args({4000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ImageMagickSave)->Arg(400)->Arg(4000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
