// fltInfo on any bytes: once for the document, once with a layer selected by
// the input's last byte (negative indexes included). Each call ends in one
// of the filter's status codes, leaves nothing in the kernel, and allocates
// no more than the input can justify.
#include <cstring>

#include "fuzz_support.h"
#include "krn_host.h"
#include "psd_filter.h"
#include "work_bounds.h"
#include "zvkrn.h"

namespace {

void probe(const fuzz::Document& document, bool selectLayer, int32_t index) {
  KrnFile file = krnFileOpen(document.name(), kKrnOpenReadOnly, kKrnPermissionRead);
  if (file == kKrnInvalidFile) fuzz::fail("cannot open the document");
  FileInfo info;
  std::memset(&info, 0xA5, sizeof info);
  LayerInfo layer;
  std::memset(&layer, 0xA5, sizeof layer);
  layer.size = kLayerInfoSize;
  LoadRequest load{};
  load.layerIndex = index;
  load.layerInfo = &layer;
  InfoRequest request{};
  request.fileHandle = file;
  request.fileInfo = &info;
  request.loadRequest = selectLayer ? &load : nullptr;

  krnAccountResetPeak();
  StatusCode status = fltInfo(&request);
  fuzz::requirePeakWithin(psdbounds::infoPeak(document.size()), "fltInfo");
  krnFileClose(file);
  fuzz::requireAccountEmpty("fltInfo");
  if (!fuzz::isFilterStatus(status)) fuzz::fail("fltInfo returned %d", status);
  if (status != kStatusSuccess) return;
  // A layer's depth times its usable channels may be any number; the
  // document's is one a host can make.
  bool depthFits = selectLayer || (info.bitsPerPixel > 0 && info.bitsPerPixel <= 64);
  if (info.width < 0 || info.height < 0 || !depthFits) {
    fuzz::fail("fltInfo reported %d x %d at %d bits", info.width, info.height, info.bitsPerPixel);
  }
  uint64_t size = uint64_t(fuzz::lineBytes(info.bitsPerPixel, info.width)) * uint64_t(info.height);
  if (info.imageSize != size) fuzz::fail("image size %llu, not %llu", (unsigned long long)info.imageSize,
                                         (unsigned long long)size);
  if (selectLayer && load.layerIndex != index && load.layerIndex < 0) {
    fuzz::fail("layer index %d mapped to %d", index, load.layerIndex);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Document document(data, size);
  probe(document, false, 0);
  probe(document, true, size == 0 ? 0 : int8_t(data[size - 1]));
  return 0;
}
