// One load of a large document as a host drives it, in place or from a
// temporary copy (the filter's objects are linked to a media answer of this
// program's choosing, as in stage_bench): the composite, or the host's layer
// N. Prints the status, the wall time, the kernel account's peak and the
// process's peak resident memory. For documents made by make_psb, too large
// for a benchmark loop.
//
//   large_load FILE composite|LAYER in-place|staged
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "krn_host.h"
#include "platform/platform.h"
#include "psd_filter.h"
#include "zvkrn.h"

namespace {

int32_t mediaAnswer = kPlatformMediaFixed;

int32_t takeRow(void* context, BitmapHandle*, uint8_t* row, int32_t, int32_t, int32_t, void*) {
  *static_cast<uint64_t*>(context) += row[0];
  return kStatusSuccess;
}

}  // namespace

int32_t platformMediaType(const char16_t*, int32_t) { return mediaAnswer; }

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: large_load FILE composite|LAYER in-place|staged\n");
    return 2;
  }
  std::u16string path;
  for (const char* c = argv[1]; *c != '\0'; ++c) path.push_back(char16_t(uint8_t(*c)));
  const bool composite = std::strcmp(argv[2], "composite") == 0;
  const bool staged = std::strcmp(argv[3], "staged") == 0;

  KrnFile handle = krnFileOpen(path.c_str(), kKrnOpenReadOnly, kKrnPermissionRead);
  if (handle == kKrnInvalidFile) {
    std::fprintf(stderr, "large_load: cannot open %s\n", argv[1]);
    return 1;
  }
  FileInfo info{};
  LayerInfo layer{};
  layer.size = kLayerInfoSize;
  LoadRequest request{};
  if (!composite) {
    request.layerIndex = std::atoi(argv[2]);
    request.layerInfo = &layer;
  }
  InfoRequest query{};
  query.fileHandle = handle;
  query.fileInfo = &info;
  query.loadRequest = &request;
  const auto start = std::chrono::steady_clock::now();
  StatusCode status = fltInfo(&query);
  krnFileClose(handle);
  if (status != kStatusSuccess) {
    std::printf("info status %d\n", status);
    return 1;
  }
  krnAccountResetPeak();
  BitmapHandle target{};
  krnBitmapInit(&target, kBitmapHandleSize, info.width, info.height, info.bitsPerPixel);
  uint64_t sum = 0;
  request.fileName = path.c_str();
  request.bitmap = &target;
  request.rowCallback = takeRow;
  request.callbackContext = &sum;
  mediaAnswer = staged ? kPlatformMediaOther : kPlatformMediaFixed;
  status = fltLoad(&request);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  krnBitmapFree(&target);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%s %s %s: status %d, %d x %d x %d bits, %.2f s, kernel peak %.1f MB, max RSS %.1f MB"
              " (checksum %llu)\n",
              argv[1], argv[2], argv[3], status, info.width, info.height, info.bitsPerPixel,
              seconds, double(krnAccountGet().peakBytes) / 1e6, double(usage.ru_maxrss) / 1e3,
              static_cast<unsigned long long>(sum));
  return status == kStatusSuccess ? 0 : 1;
}
