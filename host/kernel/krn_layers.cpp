// Layer lists: the host's side builds them, the filter reads them through
// views that share the list's storage.

#include <cstring>
#include <new>
#include <vector>

#include "krn_host.h"
#include "krn_internal.h"
#include "zvkrn.h"

struct LayerList {
  std::vector<BitmapHandle> layers;
};

using namespace krn;

extern "C" {

LayerList* krnLayerListCreate() { return new (std::nothrow) LayerList; }

// A view cannot be moved in: the list would then free what it does not own.
StatusCode krnLayerListAppend(LayerList* list, BitmapHandle* bitmap) {
  if (!list || !bitmap || loadState(bitmap).borrowed()) return kKrnStatusBadArgument;
  try {
    list->layers.push_back(*bitmap);
  } catch (const std::bad_alloc&) {
    return kStatusNoMemory;
  }
  std::memset(static_cast<void*>(bitmap), 0, sizeof *bitmap);
  return kStatusSuccess;
}

void krnLayerListDestroy(LayerList* list) {
  if (!list) return;
  for (BitmapHandle& layer : list->layers) releaseOwned(&layer);
  delete list;
}

StatusCode krnLayerListCount(const LayerList* list, int32_t* count) {
  if (!list || !count) return kKrnStatusBadArgument;
  *count = int32_t(list->layers.size());
  return kStatusSuccess;
}

// Like Init, the call forgets what `bitmap` held before.
StatusCode krnLayerListGet(const LayerList* list, int32_t index, BitmapHandle* bitmap,
                           int32_t structSize) {
  if (!list || !isRecord(bitmap, structSize) || index < 0 ||
      size_t(index) >= list->layers.size())
    return kKrnStatusBadArgument;
  *bitmap = list->layers[size_t(index)];
  BitmapState view = loadState(bitmap);
  view.marks = kMarkBorrowed;  // storage, alpha plane and palette stay the list's
  view.accessCount = 0;
  storeState(bitmap, view);
  return kStatusSuccess;
}

}  // extern "C"
