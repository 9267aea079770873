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
  // The largest block granted since the last krnAccountResetPeak, and its
  // tag and line: what to look at when the peak is higher than it should be.
  int64_t largestBytes;
  int32_t largestLine;
  char largestTag[32];
};

extern "C" {

KrnAccount krnAccountGet();
// Starts a new peak at the live byte count, and forgets the largest block.
void krnAccountResetPeak();
// Writes one line per live block (tag, line, size) and per open file to
// stderr; returns the number of lines.
int64_t krnAccountReport();

// Fault injection. After `allowed` further successful allocations every
// allocation fails; after `bytes` further bytes written every write comes
// back short. A negative value switches the fault off.
void krnFaultSetAllocBudget(int64_t allowed);
void krnFaultSetWriteBudget(int64_t bytes);
// After `calls` further whole write calls the next one writes only part of
// its bytes (none of a single byte) and every later one nothing: the disk
// filling up within that call, whatever its place in the byte stream.
void krnFaultSetWriteCallBudget(int64_t calls);
// After `calls` further file-system calls every one fails: krnFileOpen
// opens nothing, krnFileClose closes the file but reports a failure, and
// krnFaultSystemCall answers 0.
void krnFaultSetSystemBudget(int64_t calls);
// Takes one call from that budget for a caller's own system call (a test's
// double of a filter's platform layer): 1 when it may go ahead, 0 when it is
// to fail.
int32_t krnFaultSystemCall();
// After `calls` further seeks the next one fails: krnFileSeek answers -1 and
// leaves the position where it was. Only that one: later seeks go ahead, so
// that a caller which does not look at the answer carries on from the wrong
// place. krnFaultSeekFailed() is 1 once that seek has been failed.
void krnFaultSetSeekFailure(int64_t calls);
int32_t krnFaultSeekFailed();
void krnFaultReset();

// Memory files: names that krnFileOpen serves from the kernel's memory
// instead of the file system, for hosts that hand over many small documents.
// They behave as files on a disk: every handle sees the same contents at a
// position of its own, an open with truncate and write access empties them,
// writes grow them, and an open with exclusive create is refused. Any other
// name is opened on the file system as before. The contents belong to the
// host, not to the account of blocks.
// Creates the name, or replaces its contents, with a copy of `size` bytes.
StatusCode krnMemoryFileSet(const char16_t* path, const void* bytes, uint64_t size);
// Copies up to `capacity` bytes of the contents into `buffer`; the size of
// the contents, or -1 when no memory file has that name.
int64_t krnMemoryFileGet(const char16_t* path, void* buffer, uint64_t capacity);
// Forgets the name; handles still open keep their contents until closed.
StatusCode krnMemoryFileRemove(const char16_t* path);

// Layer lists. Append moves the bitmap (with its storage, palette and alpha)
// into the list and leaves `bitmap` zeroed; Destroy frees every layer.
LayerList* krnLayerListCreate();
StatusCode krnLayerListAppend(LayerList* list, BitmapHandle* bitmap);
void krnLayerListDestroy(LayerList* list);

}  // extern "C"
