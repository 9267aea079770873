// What the stand-in kernel offers its host beyond the filter's contract: the
// account of live memory and open files, fault injection for tests, and the
// host's side of layer lists.
#pragma once

#include <cstdint>

#include "host_records.h"

struct KrnAccount {
  int64_t liveBlocks;   // blocks from krnAlloc and bitmap storage not yet freed
  int64_t liveBytes;
  int64_t peakBytes;    // highest liveBytes since the last krnAccountResetPeak
  int64_t allocations;  // successful allocations so far
  int32_t openFiles;    // handles from krnFileOpen not yet closed
};

extern "C" {

KrnAccount krnAccountGet();
void krnAccountResetPeak();
// Writes one line per live block (tag, line, size) and per open file to
// stderr; returns the number of lines.
int64_t krnAccountReport();

// Fault injection. After `allowed` further successful allocations every
// allocation fails; after `bytes` further bytes written every write comes
// back short. A negative value switches the fault off.
void krnFaultSetAllocBudget(int64_t allowed);
void krnFaultSetWriteBudget(int64_t bytes);
void krnFaultReset();

// Layer lists. Append moves the bitmap (with its storage, palette and alpha)
// into the list and leaves `bitmap` zeroed; Destroy frees every layer.
LayerList* krnLayerListCreate();
StatusCode krnLayerListAppend(LayerList* list, BitmapHandle* bitmap);
void krnLayerListDestroy(LayerList* list);

}  // extern "C"
