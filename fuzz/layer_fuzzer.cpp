// The single-layer fltLoad on any bytes, for every record the file names:
// as a host asks for it (fltInfo maps its index and reports the depth), with
// a user-mask bitmap, and straight by position at a depth the input picks,
// without one. Every load ends in a status code, delivers rows in order,
// leaves nothing in the kernel, and allocates only what the file's bytes
// can justify.
#include <cstring>

#include "fuzz_support.h"
#include "krn_host.h"
#include "media_seam.h"
#include "platform/platform.h"
#include "psd_filter.h"
#include "work_bounds.h"
#include "zvkrn.h"

namespace {

// Records tried per input; loading one walks every record in front of it.
constexpr int32_t kMostLayers = 24;

struct Outcome {
  StatusCode status;
  bool noMoreLayers;
};

// `width` is the layer's as fltInfo reports it, or -1 when not asked.
// `removable`: the document lies on removable media and is loaded from a
// temporary copy.
Outcome load(const fuzz::Document& document, int32_t index, int32_t bitsPerPixel, bool withMask,
             int32_t width, int32_t height, bool removable = false) {
  psdtest::MediaAnswer media(removable ? kPlatformMediaOther : kPlatformMediaFixed);
  BitmapHandle target{};
  krnBitmapInit(&target, kBitmapHandleSize, 1, 1, bitsPerPixel);
  BitmapHandle mask{};
  LayerInfo layer;
  std::memset(&layer, 0xA5, sizeof layer);
  layer.size = kLayerInfoSize;
  layer.mask = withMask ? &mask : nullptr;
  fuzz::RowSink sink;
  sink.height = height;
  sink.bytesPerRow = width > 0 ? int32_t(fuzz::lineBytes(bitsPerPixel, width)) : 0;
  LoadRequest request{};
  request.fileName = document.name();
  request.bitmap = &target;
  request.rowCallback = fuzz::sinkRow;
  request.callbackContext = &sink;
  request.layerIndex = index;
  request.layerInfo = &layer;

  krnAccountResetPeak();
  StatusCode status = fltLoad(&request);
  // A temporary copy holds the whole file once more.
  uint64_t copy = removable ? document.size() : 0;
  fuzz::requirePeakWithin(psdbounds::layerPeak(document.size()) + copy, "layer fltLoad");
  if (withMask && (mask.flags & kBitmapHasStorage) != 0) {
    // A mask the load made covers the layer; the host reads it row by row.
    uint8_t row[64];
    for (int32_t y = 0; y < mask.height; ++y) {
      int32_t got = krnBitmapGetRowAt(&mask, row, y, 0, mask.width < 64 ? mask.width : 64);
      if (got < 0) fuzz::fail("user mask row %d cannot be read: %d", y, got);
    }
    if (status != kStatusSuccess) fuzz::fail("a failed layer load left its user mask (%d)", status);
  }
  krnBitmapFree(&mask);
  krnBitmapFree(&target);
  fuzz::requireAccountEmpty("layer fltLoad");
  fuzz::requireNoTemporaryFiles("layer fltLoad");
  if (!fuzz::isFilterStatus(status)) fuzz::fail("fltLoad of layer %d returned %d", index, status);
  if (status == kStatusSuccess && sink.delivered > 0 &&
      (layer.size != kLayerInfoSize || !sink.lastSeen)) {
    fuzz::fail("layer %d delivered without its LayerInfo or its last row", index);
  }
  return {status, status == kStatusNoSuchLayer || status == kStatusBadLayer};
}

// What a host does: fltInfo with its index, then the load of the layer it
// maps to at the depth reported.
void loadAsHost(const fuzz::Document& document, int32_t hostIndex, bool removable) {
  KrnFile file = krnFileOpen(document.name(), kKrnOpenReadOnly, kKrnPermissionRead);
  FileInfo info{};
  LayerInfo layer;
  std::memset(&layer, 0xA5, sizeof layer);
  layer.size = kLayerInfoSize;
  LoadRequest request{};
  request.layerIndex = hostIndex;
  request.layerInfo = &layer;
  InfoRequest query{};
  query.fileHandle = file;
  query.fileInfo = &info;
  query.loadRequest = &request;
  StatusCode status = fltInfo(&query);
  krnFileClose(file);
  fuzz::requireAccountEmpty("fltInfo");
  // An index that names no non-empty layer leaves the LayerInfo untouched
  // and the FileInfo describing the document.
  int32_t untouched;
  std::memset(&untouched, 0xA5, sizeof untouched);
  if (status != kStatusSuccess || (layer.left == untouched && layer.top == untouched)) return;
  int32_t depth = info.bitsPerPixel;
  bool usable = false;
  for (int32_t d : fuzz::kLoadDepths) usable = usable || d == depth;
  if (usable) {
    load(document, request.layerIndex, depth, true, info.width, info.height, removable);
  } else {
    load(document, request.layerIndex, 32, true, -1, -1, removable);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Document document(data, size);
  uint8_t last = size == 0 ? 0 : data[size - 1];
  for (int32_t index = 0; index < kMostLayers; ++index) {
    Outcome direct = load(document, index, fuzz::kLoadDepths[(last + index) % 8], false, -1, -1);
    loadAsHost(document, index, ((last >> 4) + index) % 4 == 0);
    if (direct.noMoreLayers) break;
  }
  // An index no record has.
  load(document, -1 - int32_t(last), 32, true, -1, -1);
  return 0;
}
