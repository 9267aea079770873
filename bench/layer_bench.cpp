// Loading the largest layer of a layered 4000 x 3000 document: the filter,
// psd-tools and ImageMagick on the same file.
//
// The document is written once by ImageMagick into $PSD_BENCH_DIR (default
// /tmp/psdfilter-bench): plasma noise drawn at 400 x 300 and enlarged, as
// the composite and three PackBits layers, the last and largest of them
// full size with a transparency gradient, behind a layer elsewhere in the
// document and one at an offset, so that the load walks past their data.
//
// A second document has 400 small layers; loading its last one measures the
// walk over the channel data of the layers before it.
//
// The filter's time is measured in this process, with the kernel account's
// peak; every decoder's peak memory (max RSS) in a fresh process: this
// program with --one for the filter, `convert FILE[3] rgba:/dev/null` for
// ImageMagick, and python3 with psd-tools' topil() of the layer.
#include <fcntl.h>
#include <spawn.h>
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

// The host's index of the largest layer (the fourth image, the third layer).
constexpr int32_t kLargestLayer = 2;

std::filesystem::path benchDir() {
  const char* dir = std::getenv("PSD_BENCH_DIR");
  return dir != nullptr ? dir : "/tmp/psdfilter-bench";
}

std::filesystem::path documentPath() { return benchDir() / "layered-4000x3000.psd"; }
std::filesystem::path manyLayersPath() { return benchDir() / "layers-400x64x64.psd"; }
constexpr int32_t kLastOfMany = 399;

bool makeDocument() {
  std::filesystem::create_directories(benchDir());
  std::string script =
      "set -e; cd '" + benchDir().string() +
      "'; [ -f layered-4000x3000.psd ] || { "
      "convert -size 400x300 -seed 1 plasma:fractal -resize 4000x3000! -depth 8 layer-source.png; "
      "convert layer-source.png -depth 8 '(' layer-source.png -flop ')' "
      "'(' layer-source.png -crop 3000x2000+500+500 -alpha set -channel A -evaluate set 50% +channel ')' "
      "'(' layer-source.png -flip -alpha set -channel A -fx i/w +channel ')' "
      "-depth 8 -compress RLE layered-4000x3000.psd; }; "
      "[ -f layers-400x64x64.psd ] || convert -size 640x640 xc:white "
      "'(' -size 64x64 -seed 2 plasma:fractal -alpha set -channel A -evaluate set 70% +channel ')' "
      "-duplicate 399 -depth 8 -compress RLE layers-400x64x64.psd";
  std::string command = "bash -c \"" + script + "\"";
  return std::system(command.c_str()) == 0;
}

std::u16string widePath(const std::filesystem::path& file) {
  std::u16string path;
  for (char c : file.string()) path.push_back(char16_t(uint8_t(c)));
  return path;
}

int32_t takeRow(void* context, BitmapHandle*, uint8_t* row, int32_t, int32_t, int32_t, void*) {
  *static_cast<uint64_t*>(context) += row[0];
  return kStatusSuccess;
}

// The filter as a host drives it: fltInfo maps the host's index and gives
// the depth, then fltLoad delivers the layer into a target without storage.
bool loadWithFilter(const std::filesystem::path& file, int32_t hostIndex, int64_t* kernelPeak) {
  std::u16string path = widePath(file);
  KrnFile handle = krnFileOpen(path.c_str(), kKrnOpenReadOnly, kKrnPermissionRead);
  if (handle == kKrnInvalidFile) return false;
  FileInfo info{};
  LayerInfo layer{};
  layer.size = kLayerInfoSize;
  LoadRequest request{};
  request.layerIndex = hostIndex;
  request.layerInfo = &layer;
  InfoRequest query{};
  query.fileHandle = handle;
  query.fileInfo = &info;
  query.loadRequest = &request;
  StatusCode status = fltInfo(&query);
  krnFileClose(handle);
  if (status != kStatusSuccess) return false;

  krnAccountResetPeak();
  BitmapHandle target{};
  krnBitmapInit(&target, kBitmapHandleSize, info.width, info.height, info.bitsPerPixel);
  uint64_t sum = 0;
  request.fileName = path.c_str();
  request.bitmap = &target;
  request.rowCallback = takeRow;
  request.callbackContext = &sum;
  status = fltLoad(&request);
  krnBitmapFree(&target);
  *kernelPeak = krnAccountGet().peakBytes;
  benchmark::DoNotOptimize(sum);
  return status == kStatusSuccess;
}

// Runs a command line in a fresh process; its peak memory in bytes, or -1.
int64_t runChild(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return -1;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return int64_t(usage.ru_maxrss) * 1024;
}

std::string self;

void report(benchmark::State& state, int64_t peak, const char* name) {
  if (peak < 0) {
    state.SkipWithError("the decoder failed");
    return;
  }
  state.counters[name] = double(peak) / (1 << 20);
}

void BM_FilterLargestLayer(benchmark::State& state) {
  int64_t peak = 0;
  for (auto _ : state) {
    if (!loadWithFilter(documentPath(), kLargestLayer, &peak)) {
      state.SkipWithError("the filter failed");
      return;
    }
  }
  state.counters["kernelPeakMiB"] = double(peak) / (1 << 20);
  state.counters["pixels/s"] = benchmark::Counter(4000.0 * 3000, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_FilterLastOfManyLayers(benchmark::State& state) {
  int64_t peak = 0;
  for (auto _ : state) {
    if (!loadWithFilter(manyLayersPath(), kLastOfMany, &peak)) {
      state.SkipWithError("the filter failed");
      return;
    }
  }
  state.counters["kernelPeakMiB"] = double(peak) / (1 << 20);
}

void BM_FilterProcess(benchmark::State& state) {
  int64_t peak = 0;
  for (auto _ : state) peak = runChild({self, "--one", documentPath().string()});
  report(state, peak, "maxRssMiB");
}

void BM_ImageMagickProcess(benchmark::State& state) {
  int64_t peak = 0;
  for (auto _ : state) {
    peak = runChild({"convert", documentPath().string() + "[" + std::to_string(kLargestLayer + 1) + "]",
                     "rgba:/dev/null"});
  }
  report(state, peak, "maxRssMiB");
}

void BM_PsdToolsProcess(benchmark::State& state) {
  std::string script = "import sys\nfrom psd_tools import PSDImage\n"
                       "layers = [l for l in PSDImage.open(sys.argv[1]).descendants() if not l.is_group()]\n"
                       "layers[" + std::to_string(kLargestLayer) + "].topil().tobytes()\n";
  int64_t peak = 0;
  for (auto _ : state) peak = runChild({"/usr/bin/python3", "-c", script, documentPath().string()});
  report(state, peak, "maxRssMiB");
}

}  // namespace

int main(int argc, char** argv) {
  self = std::filesystem::absolute(argv[0]).string();
  if (argc == 3 && std::strcmp(argv[1], "--one") == 0) {
    int64_t peak = 0;
    return loadWithFilter(argv[2], kLargestLayer, &peak) ? 0 : 1;
  }
  if (!makeDocument()) {
    std::fprintf(stderr, "layer_bench: cannot write the document with ImageMagick\n");
    return 1;
  }
  benchmark::RegisterBenchmark("filter/largest-layer", BM_FilterLargestLayer)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("filter/last-of-400-layers", BM_FilterLastOfManyLayers)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("filter/process", BM_FilterProcess)->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("imagemagick/process", BM_ImageMagickProcess)->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("psd-tools/process", BM_PsdToolsProcess)->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
