// fltLoad: the checks every load makes before it touches the file.
#include "psd.h"
#include "psd_filter.h"

namespace {

bool isLoadDepth(int32_t bitsPerPixel) {
  switch (bitsPerPixel) {
    case 1: case 4: case 8: case 16: case 24: case 32: case 48: case 64:
      return true;
    default:
      return false;
  }
}

}  // namespace

StatusCode fltLoad(LoadRequest* request) {
  if (request->bitmap == nullptr || !isLoadDepth(request->bitmap->bitsPerPixel)) {
    return kStatusBadBitsPerPixel;
  }
  if (request->fileName == nullptr) return kStatusNoFileName;
  // Decoding is not built yet.
  return kStatusUnsupportedMode;
}
