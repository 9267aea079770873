// The single-layer branch of fltLoad.
#include "layer.h"

StatusCode layerLoadSelected(LoadContext* load) {
  (void)load;
  // Layer loading is not built yet.
  return kStatusBadLayer;
}
