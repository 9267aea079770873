#include "load_harness.h"

#include <algorithm>
#include <cstring>

#include "filter_harness.h"
#include "psd_filter.h"
#include "krn_host.h"
#include "zvkrn.h"

namespace psdtest {

namespace {

struct Capture {
  LoadOutcome* outcome;
  const LoadOptions* options;
  BitmapHandle* target;
  size_t rowBytes;
  size_t lineBytes;
};

int userToken;

int32_t onRow(void* context, BitmapHandle* bitmap, uint8_t* row, int32_t flags, int32_t number,
              int32_t lines, void* userData) {
  Capture* c = static_cast<Capture*>(context);
  LoadOutcome* o = c->outcome;
  if (bitmap != c->target || lines != 1 || userData != &userToken) o->badArguments = true;
  if (o->rows.empty()) {
    o->paletteCount = bitmap->paletteCount;
    if (bitmap->palette != nullptr && bitmap->paletteCount > 0) {
      o->palette.assign(bitmap->palette, bitmap->palette + 4 * std::min(bitmap->paletteCount, 256));
    }
    o->orientation = bitmap->orientation;
    o->colorOrder = bitmap->colorOrder;
  }
  // A host copies whole lines; the sanitizer build sees a short buffer.
  Bytes line(row, row + c->lineBytes);
  o->rows.emplace_back(line.begin(), line.begin() + long(c->rowBytes));
  o->flags.push_back(flags);
  o->rowNumbers.push_back(number);
  if (c->options->onRow) c->options->onRow(number);
  return number == c->options->stopAtRow ? c->options->stopWith : kStatusSuccess;
}

}  // namespace

LoadOutcome loadComposite(const std::filesystem::path& file, const LoadOptions& options) {
  LoadOutcome outcome;
  InfoOutcome info = queryInfo(file);
  outcome.infoStatus = info.status;
  outcome.info = info.info;
  int32_t width = options.width.value_or(info.status == kStatusSuccess ? info.info.width : 1);
  int32_t height = options.height.value_or(info.status == kStatusSuccess ? info.info.height : 1);
  int32_t bits = options.bitsPerPixel.value_or(info.status == kStatusSuccess ? info.info.bitsPerPixel : 8);

  BitmapHandle target{};
  if (krnBitmapInit(&target, kBitmapHandleSize, width, height, bits) != kStatusSuccess) {
    // A depth the kernel does not make: the record as the host left it.
    target.bitsPerPixel = bits;
    target.width = width;
    target.height = height;
  } else {
    krnBitmapAllocate(&target, 1);
  }
  Capture capture{&outcome, &options, &target, pixelBytes(bits, width), size_t(target.bytesPerLine)};

  std::u16string path = toUtf16(options.fileName.value_or(file).string());
  LoadRequest request{};
  request.fileName = path.c_str();
  request.bitmap = &target;
  request.rowCallback = onRow;
  request.callbackContext = &capture;
  request.userData = &userToken;
  request.layerInfo = options.layerInfo;
  request.layerIndex = options.layerIndex;
  if (options.fromLayers) request.layerIndex = kCompositeFromLayers;
  krnFaultSetAllocBudget(options.allocationBudget);
  krnFaultSetSeekFailure(options.seekFailure);
  krnAccountResetPeak();
  int64_t before = krnAccountGet().liveBytes;
  outcome.status = fltLoad(&request);
  outcome.peakBytes = krnAccountGet().peakBytes - before;
  outcome.seekFailed = krnFaultSeekFailed() != 0;
  krnFaultSetAllocBudget(-1);
  krnFaultSetSeekFailure(-1);
  outcome.target = target;
  outcome.storageReleased = (target.flags & kBitmapHasStorage) == 0;
  krnBitmapFree(&target);
  return outcome;
}

}  // namespace psdtest
