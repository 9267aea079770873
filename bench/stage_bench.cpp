// What loading from a temporary copy costs: the composite load of the same
// documents in place and staged, with the filter's objects linked to a media
// answer of this program's choosing (the library itself asks the system).
//
// The documents are written by this program into $PSD_BENCH_DIR (default
// /tmp/psdfilter-bench): 8-bit RGB, raw and PackBits, at 6000 x 4000 and
// 2000 x 1500. The copy goes to $TMPDIR (default /tmp). Reported: time per
// load, the file's size and the kernel account's peak (the staged load adds
// the copy's block).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "krn_host.h"
#include "platform/platform.h"
#include "psd.h"
#include "psd_filter.h"
#include "zvkrn.h"

namespace {

int32_t mediaAnswer = kPlatformMediaFixed;

struct Document {
  const char* name;
  uint32_t width, height;
  uint16_t compression;
};

const Document kDocuments[] = {
    {"stage-rgb8-raw-6000x4000", 6000, 4000, 0},
    {"stage-rgb8-packbits-6000x4000", 6000, 4000, 1},
    {"stage-rgb8-raw-2000x1500", 2000, 1500, 0},
    {"stage-rgb8-packbits-2000x1500", 2000, 1500, 1},
};

std::filesystem::path benchDir() {
  const char* dir = std::getenv("PSD_BENCH_DIR");
  return dir != nullptr ? dir : "/tmp/psdfilter-bench";
}

std::filesystem::path pathOf(const Document& d) { return benchDir() / (std::string(d.name) + ".psd"); }

void put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xFFFF);
}

// Smooth bands with some noise, so that PackBits finds runs and literals.
uint8_t sample(uint32_t plane, uint32_t x, uint32_t y) {
  uint32_t noise = (x * 2654435761u ^ y * 40503u ^ plane * 97u) >> 28;
  return uint8_t((x / 40 + y / 30 + plane * 50) + (noise < 3 ? noise * 20 : 0));
}

bool writeDocument(const Document& d) {
  if (std::filesystem::exists(pathOf(d))) return true;
  std::vector<uint8_t> out;
  for (char c : std::string("8BPS")) out.push_back(uint8_t(c));
  put16(out, 1);
  for (int i = 0; i < 6; ++i) out.push_back(0);
  put16(out, 3);
  put32(out, d.height);
  put32(out, d.width);
  put16(out, 8);
  put16(out, 3);
  put32(out, 0);  // colour mode data
  put32(out, 0);  // image resources
  put32(out, 0);  // layer section
  put16(out, d.compression);
  std::vector<uint8_t> row(d.width), encoded(2 * size_t(d.width));
  std::vector<uint8_t> counts, data;
  for (uint32_t plane = 0; plane < 3; ++plane) {
    for (uint32_t y = 0; y < d.height; ++y) {
      for (uint32_t x = 0; x < d.width; ++x) row[x] = sample(plane, x, y);
      if (d.compression == 0) {
        data.insert(data.end(), row.begin(), row.end());
      } else {
        uint32_t length = psdEncodePackBits(row.data(), d.width, encoded.data());
        put16(counts, length);
        data.insert(data.end(), encoded.begin(), encoded.begin() + length);
      }
    }
  }
  out.insert(out.end(), counts.begin(), counts.end());
  out.insert(out.end(), data.begin(), data.end());
  std::filesystem::create_directories(benchDir());
  std::ofstream file(pathOf(d), std::ios::binary);
  file.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
  return bool(file);
}

int32_t takeRow(void* context, BitmapHandle*, uint8_t* row, int32_t, int32_t, int32_t, void*) {
  *static_cast<uint64_t*>(context) += row[0];
  return kStatusSuccess;
}

bool load(const Document& d, int64_t* kernelPeak) {
  std::u16string path;
  for (char c : pathOf(d).string()) path.push_back(char16_t(uint8_t(c)));
  BitmapHandle target{};
  krnBitmapInit(&target, kBitmapHandleSize, int32_t(d.width), int32_t(d.height), 24);
  uint64_t sink = 0;
  LoadRequest request{};
  request.fileName = path.c_str();
  request.bitmap = &target;
  request.rowCallback = takeRow;
  request.callbackContext = &sink;
  krnAccountResetPeak();
  StatusCode status = fltLoad(&request);
  *kernelPeak = krnAccountGet().peakBytes;
  benchmark::DoNotOptimize(sink);
  return status == kStatusSuccess;
}

void benchmarkLoad(benchmark::State& state, const Document* d, int32_t media) {
  mediaAnswer = media;
  int64_t kernelPeak = 0;
  for (auto _ : state) {
    if (!load(*d, &kernelPeak)) {
      state.SkipWithError("load failed");
      break;
    }
  }
  mediaAnswer = kPlatformMediaFixed;
  state.counters["kernelPeak_KB"] = double(kernelPeak) / 1024.0;
  state.counters["file_MB"] = double(std::filesystem::file_size(pathOf(*d))) / 1e6;
}

}  // namespace

int32_t platformMediaType(const char16_t*, int32_t) { return mediaAnswer; }

int main(int argc, char** argv) {
  for (const Document& d : kDocuments) {
    if (!writeDocument(d)) {
      std::fprintf(stderr, "stage_bench: cannot write %s\n", pathOf(d).c_str());
      return 1;
    }
  }
  for (const Document& d : kDocuments) {
    for (int32_t media : {kPlatformMediaFixed, kPlatformMediaOther}) {
      const std::string name = std::string(d.name) + (media == kPlatformMediaFixed ? "/in-place" : "/staged");
      benchmark::RegisterBenchmark(name.c_str(), benchmarkLoad, &d, media)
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
