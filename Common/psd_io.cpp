// Memory and file helpers shared by every part of the filter.
#include "psd.h"

// Wraps the kernel's allocation and file calls so that callers get either a null block or a
// StatusCode. Transfers start at the file's current position and succeed only when the full length
// moved; the integer helpers go through the same byte routines.
void* psdAllocate(uint64_t count, uint64_t size, int32_t line, const char* tag) {
  uint64_t bytes = 0;
  // The overflow test comes first: 2^33 times 2^31 wraps to 0, which the limit alone would let
  // through.
  if (__builtin_mul_overflow(count, size, &bytes) || bytes > kPsdMaxAllocation) return nullptr;
  return krnAlloc(count, size, line, tag);
}

void psdRelease(void* block, int32_t line, const char* tag) {
  if (block != nullptr) krnFree(block, line, tag);
}

void psdPutAsciiName(uint8_t* field, int32_t units, const char* text) {
  int32_t i = 0;
  // Stops one unit early for the terminator, so 4 units hold "Lay" of "Layer"; `units` must be at
  // least 1. The uint8_t cast keeps byte 0xE9 as 0x00E9 where char is signed.
  for (; i < units - 1 && text[i] != '\0'; ++i) psdPutUnit(field, i, char16_t(uint8_t(text[i])));
  psdPutUnit(field, i, 0);
}

StatusCode psdReadBytes(KrnFile file, void* buffer, uint32_t length) {
  int32_t got = krnFileRead(file, buffer, length);
  // The sign is tested before the cast, which would turn a negative result into a large count.
  if (got < 0 || uint32_t(got) != length) return PSD_FAIL(kStatusReadFailed);
  return kStatusSuccess;
}

StatusCode psdReadU32(KrnFile file, uint32_t* value) {
  uint8_t bytes[4];
  StatusCode status = psdReadBytes(file, bytes, 4);
  // On failure `*value` keeps what the caller had in it.
  if (status == kStatusSuccess) *value = psdGetU32(bytes);
  return status;
}

StatusCode psdWriteBytes(KrnFile file, const void* buffer, uint32_t length) {
  int32_t put = krnFileWrite(file, buffer, length);
  if (put < 0 || uint32_t(put) != length) return PSD_FAIL(kStatusWriteFailed);
  return kStatusSuccess;
}

StatusCode psdWriteU16(KrnFile file, uint16_t value) {
  uint8_t bytes[2];
  psdPutU16(bytes, value);
  return psdWriteBytes(file, bytes, 2);
}

StatusCode psdWriteU32(KrnFile file, uint32_t value) {
  uint8_t bytes[4];
  psdPutU32(bytes, value);
  return psdWriteBytes(file, bytes, 4);
}

int64_t psdTell(KrnFile file) { return krnFileSeek(file, 0, kKrnSeekCurrent); }

StatusCode psdSkip(KrnFile file, uint32_t length) {
  if (length != 0 && krnFileSeek(file, int64_t(length), kKrnSeekCurrent) < 0) {
    return PSD_FAIL(kStatusReadFailed);
  }
  return kStatusSuccess;
}

StatusCode psdSeekToRead(KrnFile file, int64_t position) {
  if (krnFileSeek(file, position, kKrnSeekSet) != position) return PSD_FAIL(kStatusReadFailed);
  return kStatusSuccess;
}

StatusCode psdSeekToWrite(KrnFile file, int64_t position) {
  if (krnFileSeek(file, position, kKrnSeekSet) != position) return PSD_FAIL(kStatusSeekFailed);
  return kStatusSuccess;
}
