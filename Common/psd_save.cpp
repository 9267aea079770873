// fltSave: the checks every save makes before it calls the host.
#include "psd.h"
#include "psd_filter.h"

StatusCode fltSave(SaveRequest* request) {
  int32_t bits = request->bitsPerPixel;
  bool accepted = bits == 1 || bits == 8 || bits == 24 || (bits == 32 && request->layerCount > 0);
  if (!accepted) return kStatusBadBitsPerPixel;
  // Writing is not built yet; no callback has been called.
  return kStatusUnsupportedMode;
}
