// Services of the host's imaging kernel (library Zvkrn15x): memory, files,
// bitmaps, palettes, alpha planes, depth conversion and layer lists.
//
// Bitmap operations take BitmapHandle records of 212 bytes and return a
// StatusCode; row operations return the number of bytes copied, or a negative
// status. Allocations are zero-filled.
#pragma once

#include <cstdint>

#include "host_records.h"

// Open flags and permissions of krnFileOpen (the host's encoding).
constexpr int32_t kKrnOpenReadOnly = 0x0000;
constexpr int32_t kKrnOpenReadWrite = 0x0002;
constexpr int32_t kKrnOpenCreate = 0x0100;
constexpr int32_t kKrnOpenTruncate = 0x0200;
constexpr int32_t kKrnOpenBinary = 0x8000;
constexpr int32_t kKrnPermissionRead = 0x0100;
constexpr int32_t kKrnPermissionWrite = 0x0080;

// Seek origins of krnFileSeek.
constexpr int32_t kKrnSeekSet = 0;
constexpr int32_t kKrnSeekCurrent = 1;
constexpr int32_t kKrnSeekEnd = 2;

// Depth conversion method that the filter asks for.
constexpr int32_t kKrnConvertDefault = 6;

// The kernel's own failure for arguments it cannot serve (a row out of range,
// bitmaps of different sizes, a depth it does not know); -1 is no memory.
constexpr StatusCode kKrnStatusBadArgument = -2;

extern "C" {

// Memory. `file` and `line` tag the block for the kernel's account.
void* krnAlloc(uint64_t count, uint64_t size, int32_t line, const char* file);
void krnFree(void* block, int32_t line, const char* file);
void krnMemCopy(void* destination, const void* source, uint64_t length);
void krnMemSet(void* destination, int32_t value, uint64_t length);
int32_t krnMemCompare(const void* first, const void* second, uint64_t length);

// Files. Paths are NUL-terminated UTF-16. Read and write return the bytes
// transferred (a short count is a failure to the caller), -1 on error; seek
// returns the new position or -1.
KrnFile krnFileOpen(const char16_t* path, int32_t flags, int32_t permission);
int32_t krnFileClose(KrnFile file);
int32_t krnFileRead(KrnFile file, void* buffer, uint32_t length);
int32_t krnFileWrite(KrnFile file, const void* buffer, uint32_t length);
int64_t krnFileWriteEx(KrnFile file, const void* buffer, uint64_t length);
int64_t krnFileSeek(KrnFile file, int64_t offset, int32_t origin);

// Bitmaps.
StatusCode krnBitmapInit(BitmapHandle* bitmap, int32_t structSize, int32_t width, int32_t height,
                         int32_t bitsPerPixel);
StatusCode krnBitmapAllocate(BitmapHandle* bitmap, int32_t zeroFill);
StatusCode krnBitmapAccess(BitmapHandle* bitmap);
StatusCode krnBitmapReleaseAccess(BitmapHandle* bitmap);
StatusCode krnBitmapFree(BitmapHandle* bitmap);
StatusCode krnBitmapCreate(BitmapHandle* bitmap, int32_t structSize, int32_t allocate,
                           int32_t width, int32_t height, int32_t bitsPerPixel,
                           int32_t colorOrder, const uint8_t* palette, int32_t orientation,
                           const void* reserved, int32_t reserved2);
StatusCode krnBitmapCopy(BitmapHandle* destination, const BitmapHandle* source,
                         int32_t structSize);
// colour is 0x00BBGGRR; a palettised bitmap takes the palette index that is
// nearest, a grey bitmap the red byte.
StatusCode krnBitmapFill(BitmapHandle* bitmap, uint32_t colour);
StatusCode krnBitmapGrayPalette(BitmapHandle* bitmap);
StatusCode krnBitmapSetPalette(BitmapHandle* bitmap, const uint8_t* entries, int32_t count);
// Rows as stored, top of storage first. `column` counts pixels, `length`
// bytes; the copy is clipped to the row and the bytes copied are returned.
int32_t krnBitmapGetRow(const BitmapHandle* bitmap, void* buffer, int32_t row, int32_t length);
int32_t krnBitmapGetRowAt(const BitmapHandle* bitmap, void* buffer, int32_t row, int32_t column,
                          int32_t length);
int32_t krnBitmapPutRowAt(BitmapHandle* bitmap, const void* buffer, int32_t row, int32_t column,
                          int32_t length);
StatusCode krnBitmapConvertDepth(BitmapHandle* destination, const BitmapHandle* source,
                                 int32_t structSize, int32_t bitsPerPixel, int32_t method,
                                 void* reserved1, void* reserved2, int32_t reserved3,
                                 void* reserved4, void* reserved5);
StatusCode krnBitmapReorient(BitmapHandle* destination, const BitmapHandle* source,
                             int32_t structSize, int32_t orientation);
StatusCode krnBitmapGetAlpha(const BitmapHandle* bitmap, BitmapHandle* alpha, int32_t structSize);
StatusCode krnBitmapSetAlpha(BitmapHandle* bitmap, const BitmapHandle* alpha);

// Layer lists. krnLayerListGet fills `bitmap` as a view of the list's layer:
// it shares the list's storage, and krnBitmapFree on it releases nothing of
// the list.
StatusCode krnLayerListCount(const LayerList* list, int32_t* count);
StatusCode krnLayerListGet(const LayerList* list, int32_t index, BitmapHandle* bitmap,
                           int32_t structSize);

}  // extern "C"
