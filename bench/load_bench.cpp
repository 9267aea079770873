// Composite decode of large documents by the filter, stb_image and
// ImageMagick, side by side on the same files.
//
// The files are written once by ImageMagick into $PSD_BENCH_DIR (default
// /tmp/psdfilter-bench) and reused: a 6000 x 4000 image (plasma noise drawn
// at 600 x 400 and enlarged, so that PackBits finds both runs and literals)
// as 8-bit RGB PackBits and raw, 16-bit RGB PackBits, and a 6000 x 400 crop
// to show that the filter's memory does not grow with the height.
//
// Each decoder's throughput is measured in this process; its peak memory in
// a fresh process of this program (--one DECODER FILE DEPTH). The filter
// also reports the kernel account's peak bytes. ImageMagick runs as `convert FILE[0] rgb:/dev/null`,
// its process start included.
#include <fcntl.h>
#include <spawn.h>
#include <stb/stb_image.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "krn_host.h"
#include "psd_filter.h"
#include "zvkrn.h"

extern char** environ;

namespace {

struct Document {
  const char* name;
  const char* arguments;  // for convert, after the source image
  int width, height, depth;
};

const Document kDocuments[] = {
    {"rgb8-packbits-6000x4000", "-depth 8 -compress RLE", 6000, 4000, 8},
    {"rgb8-raw-6000x4000", "-depth 8 -compress None", 6000, 4000, 8},
    {"rgb16-packbits-6000x4000", "-depth 16 -compress RLE", 6000, 4000, 16},
    {"rgb8-packbits-6000x400", "-crop 6000x400+0+0 +repage -depth 8 -compress RLE", 6000, 400, 8},
};

std::filesystem::path benchDir() {
  const char* dir = std::getenv("PSD_BENCH_DIR");
  return dir != nullptr ? dir : "/tmp/psdfilter-bench";
}

std::filesystem::path pathOf(const Document& d) { return benchDir() / (std::string(d.name) + ".psd"); }

bool makeDocuments() {
  std::filesystem::create_directories(benchDir());
  std::string source = (benchDir() / "source.png").string();
  std::string script = "set -e; cd '" + benchDir().string() + "'; [ -f source.png ] || convert -size 600x400 -seed 1 plasma:fractal -resize 6000x4000! -depth 16 source.png; ";
  for (const Document& d : kDocuments) {
    script += "[ -f " + std::string(d.name) + ".psd ] || convert source.png " + d.arguments + " " + d.name + ".psd; ";
  }
  std::string command = "bash -c \"" + script + "\"";
  return std::system(command.c_str()) == 0;
}

// ---- The three decoders: each decodes the whole composite once ----------------

int32_t takeRow(void* context, BitmapHandle*, uint8_t* row, int32_t, int32_t, int32_t, void*) {
  *static_cast<uint64_t*>(context) += row[0];
  return kStatusSuccess;
}

// The filter as a host drives it: fltInfo, a target without storage, fltLoad.
bool decodeWithFilter(const std::filesystem::path& file, int64_t* kernelPeak) {
  std::u16string path;
  for (char c : file.string()) path.push_back(char16_t(uint8_t(c)));
  KrnFile handle = krnFileOpen(path.c_str(), kKrnOpenReadOnly, kKrnPermissionRead);
  if (handle == kKrnInvalidFile) return false;
  FileInfo info{};
  LoadRequest load{};
  InfoRequest request{};
  request.fileHandle = handle;
  request.fileInfo = &info;
  request.loadRequest = &load;
  StatusCode status = fltInfo(&request);
  krnFileClose(handle);
  if (status != kStatusSuccess) return false;
  BitmapHandle target{};
  krnBitmapInit(&target, kBitmapHandleSize, info.width, info.height, info.bitsPerPixel);
  uint64_t sink = 0;
  load.fileName = path.c_str();
  load.bitmap = &target;
  load.rowCallback = takeRow;
  load.callbackContext = &sink;
  krnAccountResetPeak();
  status = fltLoad(&load);
  if (kernelPeak != nullptr) *kernelPeak = krnAccountGet().peakBytes;
  benchmark::DoNotOptimize(sink);
  return status == kStatusSuccess;
}

bool decodeWithStb(const std::filesystem::path& file, int depth) {
  FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return false;
  int w = 0, h = 0, n = 0;
  void* pixels = depth == 16 ? static_cast<void*>(stbi_load_from_file_16(f, &w, &h, &n, 0))
                             : static_cast<void*>(stbi_load_from_file(f, &w, &h, &n, 0));
  std::fclose(f);
  benchmark::DoNotOptimize(pixels);
  stbi_image_free(pixels);
  return pixels != nullptr;
}

// Runs a program and waits for it; its maximum resident set in KiB.
bool runProgram(std::vector<std::string> arguments, long* maxRssKib) {
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return false;
  if (maxRssKib != nullptr) *maxRssKib = usage.ru_maxrss;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool decodeWithImageMagick(const std::filesystem::path& file, int depth, long* maxRssKib) {
  return runProgram({"convert", file.string() + "[0]", "-depth", std::to_string(depth), "rgb:/dev/null"},
                    maxRssKib);
}

// ---- Benchmarks --------------------------------------------------------------------

enum Decoder { kFilter, kStb, kImageMagick };
const char* const kDecoderNames[] = {"filter", "stb", "imagemagick"};

std::string self;

// Peak resident set of one decode in a fresh process of this program, in
// MiB. A spawned process starts with its parent's peak, so the measure is
// taken where the decode runs: the fresh process's own high-water mark, or,
// for ImageMagick, what wait4 reports for the convert it starts.
double peakResidentMib(const Document& d, Decoder decoder) {
  std::string command = "'" + self + "' --one " + kDecoderNames[decoder] + " '" + pathOf(d).string() +
                        "' " + std::to_string(d.depth);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  long kib = -1;
  if (std::fscanf(pipe, "%ld", &kib) != 1) kib = -1;
  pclose(pipe);
  return double(kib) / 1024.0;
}

void setCounters(benchmark::State& state, const Document& d, Decoder decoder) {
  state.counters["MP/s"] =
      benchmark::Counter(double(d.width) * d.height / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["maxRSS_MB"] = peakResidentMib(d, decoder);
}

void benchmarkDecode(benchmark::State& state, const Document* d, Decoder decoder) {
  std::filesystem::path file = pathOf(*d);
  int64_t kernelPeak = 0;
  for (auto _ : state) {
    bool ok = decoder == kFilter ? decodeWithFilter(file, &kernelPeak)
              : decoder == kStb  ? decodeWithStb(file, d->depth)
                                 : decodeWithImageMagick(file, d->depth, nullptr);
    if (!ok) {
      state.SkipWithError("decode failed");
      return;
    }
  }
  setCounters(state, *d, decoder);
  if (decoder == kFilter) state.counters["kernelPeak_KB"] = double(kernelPeak) / 1024.0;
}

long ownPeakKib() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld", &kib) == 1) break;
  }
  std::fclose(status);
  return kib;
}

// One decode in a fresh process; prints its peak resident set in KiB.
int runOne(const char* decoder, const char* file, int depth) {
  long kib = -1;
  bool ok = false;
  if (std::strcmp(decoder, "imagemagick") == 0) {
    ok = decodeWithImageMagick(file, depth, &kib);
  } else {
    ok = std::strcmp(decoder, "filter") == 0 ? decodeWithFilter(file, nullptr) : decodeWithStb(file, depth);
    kib = ownPeakKib();
  }
  std::printf("%ld\n", ok ? kib : -1);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--one") == 0) return runOne(argv[2], argv[3], std::atoi(argv[4]));
  self = std::filesystem::read_symlink("/proc/self/exe").string();
  if (!makeDocuments()) {
    std::fprintf(stderr, "load_bench: cannot write the documents with ImageMagick into %s\n",
                 benchDir().c_str());
    return 1;
  }
  for (const Document& d : kDocuments) {
    for (Decoder decoder : {kFilter, kStb, kImageMagick}) {
      benchmark::RegisterBenchmark((std::string(d.name) + "/" + kDecoderNames[decoder]).c_str(),
                                   benchmarkDecode, &d, decoder)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(1.0);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
