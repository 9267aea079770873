// The composite fltLoad on any bytes: with the target that fltInfo reports,
// once to the end and once stopped by the row callback, once rendered from
// the layers as a host asks for it, and with a target of another depth or
// size. Every load ends in a status code, delivers rows
// in order with their flags, leaves nothing in the kernel and holds no more
// than a few rows at once.
#include <cstring>

#include "fuzz_support.h"
#include "krn_host.h"
#include "media_seam.h"
#include "platform/platform.h"
#include "psd_filter.h"
#include "psd_render.h"
#include "work_bounds.h"
#include "zvkrn.h"

namespace {

// Whether the load renders the layers (so that its bound counts the
// renderer's), as the filter's own plan says.
bool renders(const fuzz::Document& document, bool fromLayers) {
  KrnFile file = krnFileOpen(document.name(), kKrnOpenReadOnly, kKrnPermissionRead);
  if (file == kKrnInvalidFile) return false;
  CompositePlan plan = {};
  bool rendered = psdPlanComposite(file, fromLayers ? 1 : 0, &plan) == kStatusSuccess &&
                  plan.rendered == 1;
  psdReleaseCompositePlan(&plan);
  krnFileClose(file);
  return rendered;
}

uint32_t bigEndian32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// `removable`: the document lies on removable media and is loaded from a
// temporary copy.
void load(const fuzz::Document& document, int32_t bitsPerPixel, int32_t width, int32_t height,
          int32_t stopAt, int32_t stopWith, uint32_t fileWidth, bool removable = false,
          bool zipData = true, bool fromLayers = false) {
  psdtest::MediaAnswer media(removable ? kPlatformMediaOther : kPlatformMediaFixed);
  BitmapHandle target{};
  if (krnBitmapInit(&target, kBitmapHandleSize, width, height, bitsPerPixel) != kStatusSuccess) {
    target.size = kBitmapHandleSize;
    target.width = width;
    target.height = height;
    target.bitsPerPixel = bitsPerPixel;
  }
  fuzz::RowSink sink;
  sink.height = height;
  sink.bytesPerRow = target.bytesPerLine > 0 ? target.bytesPerLine : 0;
  sink.stopAt = stopAt;
  sink.stopWith = stopWith;
  LoadRequest request{};
  request.fileName = document.name();
  request.bitmap = &target;
  request.rowCallback = fuzz::sinkRow;
  request.callbackContext = &sink;
  if (fromLayers) request.layerIndex = kCompositeFromLayers;
  const uint64_t rendering =
      renders(document, fromLayers) ? psdbounds::renderPeak(document.size(), fileWidth) : 0;

  krnAccountResetPeak();
  StatusCode status = fltLoad(&request);
  // A temporary copy holds the whole file once more.
  uint64_t copy = removable ? document.size() : 0;
  fuzz::requirePeakWithin(psdbounds::compositePeak(target, fileWidth, zipData) + copy + rendering,
                          "composite fltLoad");
  krnBitmapFree(&target);
  fuzz::requireAccountEmpty("composite fltLoad");
  fuzz::requireNoTemporaryFiles("composite fltLoad");
  if (stopAt >= 0 && sink.delivered > stopAt) {
    if (status != stopWith || sink.delivered != stopAt + 1) {
      fuzz::fail("stopped at row %d with %d: %d rows, status %d", stopAt, stopWith, sink.delivered,
                 status);
    }
    return;
  }
  if (!fuzz::isFilterStatus(status)) fuzz::fail("fltLoad returned %d", status);
  if (status == kStatusSuccess && sink.delivered != height) {
    fuzz::fail("success after %d of %d rows", sink.delivered, height);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Document document(data, size);
  uint32_t fileWidth = size >= 22 ? bigEndian32(data + 18) : 0;
  uint8_t last = size == 0 ? 0 : data[size - 1];

  FileInfo info{};
  KrnFile file = krnFileOpen(document.name(), kKrnOpenReadOnly, kKrnPermissionRead);
  InfoRequest query{};
  query.fileHandle = file;
  query.fileInfo = &info;
  StatusCode status = fltInfo(&query);
  krnFileClose(file);
  if (status == kStatusSuccess) {
    // "ZIP" and "ZIP with prediction" hold their readers beside the rows.
    bool zipData = info.compression[0] == u'Z';
    load(document, info.bitsPerPixel, info.width, info.height, -1, 1, fileWidth, false, zipData);
    if (info.height > 0) {
      load(document, info.bitsPerPixel, info.width, info.height, last % info.height,
           last & 1 ? 2 : 0, fileWidth, (last & 0x10) != 0, zipData);
    }
    if (info.layerCount > 0 || (last & 0x40) != 0) {
      load(document, info.bitsPerPixel, info.width, info.height, -1, 1, fileWidth, false, zipData,
           true);
    }
  } else {
    info.width = int32_t(fileWidth & 0xFFFF);
    info.height = size >= 18 ? int32_t(bigEndian32(data + 14) & 0xFFFF) : 1;
  }
  // Another depth, or one more or one fewer column or row.
  int32_t depth = fuzz::kLoadDepths[last % 8];
  int32_t width = info.width + ((last >> 3) % 3) - 1;
  int32_t height = info.height + ((last >> 5) % 3) - 1;
  load(document, depth, width, height, -1, 1, fileWidth);
  return 0;
}
