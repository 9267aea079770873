// The PackBits row codec: rows of compressed channel data read at their
// running file positions, and rows encoded with the filter's record policy.
#include "psd.h"

StatusCode psdDecodePackBits(const uint8_t* source, uint32_t count, uint8_t* destination,
                             uint32_t samples, uint32_t stride) {
  const uint8_t* end = source + count;
  uint32_t remaining = samples;
  while (remaining != 0) {
    if (source == end) return kStatusReadFailed;  // the records end before the row
    uint8_t header = *source++;
    if (header == 0x80) continue;  // no operation, as the published scheme has it
    if (header > 0x80) {
      if (source == end) return kStatusReadFailed;
      uint8_t value = *source++;
      uint32_t n = 257u - header;
      if (n > remaining) n = remaining;
      if (stride == 1) {
        __builtin_memset(destination, value, n);
        destination += n;
      } else {
        for (uint32_t i = 0; i < n; ++i, destination += stride) *destination = value;
      }
      remaining -= n;
    } else {
      uint32_t n = header + 1u;
      if (n > remaining) n = remaining;
      if (uint32_t(end - source) < n) return kStatusReadFailed;
      if (stride == 1) {
        __builtin_memcpy(destination, source, n);
        destination += n;
      } else {
        for (uint32_t i = 0; i < n; ++i, destination += stride) *destination = source[i];
      }
      source += n;  // short of the record only when it was clipped at the row's end
      remaining -= n;
    }
  }
  return kStatusSuccess;
}

uint32_t psdRowCountBytes(uint16_t version) { return version == 2 ? 4 : 2; }

uint64_t psdMostPackedRow(uint16_t version, uint64_t rowBytes) {
  if (version != 2 || 2 * rowBytes <= kPsdMaxRowCount) return kPsdMaxRowCount;
  return 2 * rowBytes;
}

StatusCode psdReadRleRow(KrnFile file, RowCursor* cursor, uint8_t* scratch, uint32_t scratchSize,
                         uint8_t* destination, uint32_t samples, uint32_t stride) {
  uint8_t countBytes[4];
  const uint32_t width = cursor->countBytes == 4 ? 4 : 2;
  krnFileSeek(file, cursor->countPos, kKrnSeekSet);
  StatusCode status = psdReadBytes(file, countBytes, width);
  if (status != kStatusSuccess) return status;
  uint32_t count = width == 4 ? psdGetU32(countBytes) : psdGetU16(countBytes);
  cursor->countPos += width;
  if (count > scratchSize) return kStatusReadFailed;
  krnFileSeek(file, cursor->dataPos, kKrnSeekSet);
  status = psdReadBytes(file, scratch, count);
  if (status != kStatusSuccess) return status;
  cursor->dataPos += count;
  return psdDecodePackBits(scratch, count, destination, samples, stride);
}

namespace {

uint8_t* emitLiteral(uint8_t* out, const uint8_t* bytes, uint32_t count) {
  *out++ = uint8_t(count - 1);
  __builtin_memcpy(out, bytes, count);
  return out + count;
}

}  // namespace

uint32_t psdEncodePackBits(const uint8_t* source, uint32_t length, uint8_t* output) {
  constexpr uint32_t kLongestLiteral = 127;
  constexpr uint32_t kLongestRunTail = 126;  // a repeat record covers at most 127 bytes
  uint8_t* out = output;
  uint32_t pendingStart = 0;
  uint32_t pending = 0;
  uint32_t j = 0;
  while (j < length) {
    // Further bytes equal to the one at j, never past the row's last byte.
    uint32_t k = 0;
    while (k < kLongestRunTail && j + k < length - 1 && source[j + k + 1] == source[j + k]) ++k;
    if (k >= 2) {
      if (pending != 0) out = emitLiteral(out, source + pendingStart, pending);
      pending = 0;
      *out++ = uint8_t(256 - k);
      *out++ = source[j];
      j += k + 1;
      continue;
    }
    if (pending == kLongestLiteral) {
      out = emitLiteral(out, source + pendingStart, pending);
      pending = 0;
    }
    if (pending == 0) pendingStart = j;
    ++pending;
    ++j;
  }
  if (pending != 0) out = emitLiteral(out, source + pendingStart, pending);
  return uint32_t(out - output);
}
