// The PackBits row codec: rows of compressed channel data read at their
// running file positions, and rows encoded with the filter's record policy.
#include "psd.h"

namespace {

// Records are copied and filled in blocks of this many bytes wherever the
// row and the records both have them to spare: a block may run up to 15
// bytes past the record, into bytes that a later record writes (or that
// are read and not used), never past the row or the records.
constexpr uint32_t kBlock = 16;
typedef uint8_t Block __attribute__((vector_size(kBlock)));

inline Block loadBlock(const uint8_t* p) {
  Block b;
  __builtin_memcpy(&b, p, kBlock);
  return b;
}

inline void storeBlock(uint8_t* p, Block b) { __builtin_memcpy(p, &b, kBlock); }

inline void copyBlocks(uint8_t* to, const uint8_t* from, uint32_t n) {
  for (uint32_t i = 0; i < n; i += kBlock) storeBlock(to + i, loadBlock(from + i));
}

inline void fillBlocks(uint8_t* to, uint8_t value, uint32_t n) {
  const Block block = Block{} + value;
  for (uint32_t i = 0; i < n; i += kBlock) storeBlock(to + i, block);
}

// Bytes the fast loop wants left in the row and in the records: the longest
// record (128 bytes, 129 with its header) rounded up to whole blocks.
constexpr uint32_t kFastRoom = 128 + 2 * kBlock;

// A contiguous row. Away from both ends, every record stores two blocks,
// chosen without a branch between a literal's bytes and a repeated byte, and
// only records longer than that store more; near the ends, exact copies.
StatusCode decodeContiguous(const uint8_t* source, const uint8_t* end, uint8_t* out,
                            uint32_t samples) {
  uint8_t* const outEnd = out + samples;
  while (uint32_t(outEnd - out) >= kFastRoom && uint32_t(end - source) > kFastRoom) {
    const uint32_t header = source[0];
    if (header == 0x80) {  // no operation, as the published scheme has it
      ++source;
      continue;
    }
    // All ones for a literal, 0 for a repeat: arithmetic, not a branch, as
    // the two kinds come in no order a predictor could learn.
    const uint32_t literal = 0u - uint32_t(header < 0x80);
    const uint32_t n = ((header + 1u) & literal) | ((257u - header) & ~literal);
    const Block run = Block{} + source[1];
    const Block keep = Block{} + uint8_t(literal);
    storeBlock(out, (loadBlock(source + 1) & keep) | (run & ~keep));
    storeBlock(out + kBlock, (loadBlock(source + 1 + kBlock) & keep) | (run & ~keep));
    if (n > 2 * kBlock) {
      if (literal) {
        copyBlocks(out + 2 * kBlock, source + 1 + 2 * kBlock, n - 2 * kBlock);
      } else {
        fillBlocks(out + 2 * kBlock, source[1], n - 2 * kBlock);
      }
    }
    source += 2 + (header & literal);
    out += n;
  }
  while (out != outEnd) {
    if (source == end) return kStatusReadFailed;  // the records end before the row
    const uint32_t header = *source++;
    const uint32_t room = uint32_t(outEnd - out);
    if (header > 0x80) {
      if (source == end) return kStatusReadFailed;
      const uint8_t value = *source++;
      uint32_t n = 257u - header;
      if (n > room) n = room;
      if (room - n >= kBlock) {
        fillBlocks(out, value, n);
      } else {
        __builtin_memset(out, value, n);
      }
      out += n;
    } else if (header < 0x80) {
      uint32_t n = header + 1u;
      if (n > room) n = room;
      const uint32_t left = uint32_t(end - source);
      if (left < n) return kStatusReadFailed;
      if (room - n >= kBlock && left - n >= kBlock) {
        copyBlocks(out, source, n);
      } else {
        __builtin_memcpy(out, source, n);
      }
      out += n;
      source += n;  // short of the record only when it was clipped at the row's end
    }
    // 0x80: no operation.
  }
  return kStatusSuccess;
}

}  // namespace

StatusCode psdDecodePackBits(const uint8_t* source, uint32_t count, uint8_t* destination,
                             uint32_t samples, uint32_t stride) {
  const uint8_t* end = source + count;
  if (stride == 1) return decodeContiguous(source, end, destination, samples);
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
      for (uint32_t i = 0; i < n; ++i, destination += stride) *destination = value;
      remaining -= n;
    } else {
      uint32_t n = header + 1u;
      if (n > remaining) n = remaining;
      if (uint32_t(end - source) < n) return kStatusReadFailed;
      for (uint32_t i = 0; i < n; ++i, destination += stride) *destination = source[i];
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

// Makes `count` bytes available at window[begin]: what is held moves to the
// front and the rest is read from where it ends, as much as fits.
StatusCode fillWindow(RleRows* rows, uint32_t count) {
  uint32_t held = rows->end - rows->begin;
  if (held >= count) return kStatusSuccess;
  if (count > rows->capacity || int64_t(count - held) > rows->limit - rows->next) {
    return kStatusReadFailed;
  }
  if (held != 0) __builtin_memmove(rows->window, rows->window + rows->begin, held);
  rows->begin = 0;
  rows->end = held;
  int64_t wanted = rows->capacity - held;
  if (wanted > rows->limit - rows->next) wanted = rows->limit - rows->next;
  krnFileSeek(rows->file, rows->next, kKrnSeekSet);
  int32_t got = krnFileRead(rows->file, rows->window + held, uint32_t(wanted));
  if (got < 0) got = 0;
  rows->end += uint32_t(got);
  rows->next += got;
  return rows->end >= count ? kStatusSuccess : kStatusReadFailed;
}

StatusCode nextCount(RleRows* rows, uint32_t* count) {
  if (rows->countsTaken == rows->countsHeld) {
    if (rows->countsLeft == 0) return kStatusReadFailed;
    uint32_t n = rows->countsLeft < kRleCountBlock ? rows->countsLeft : kRleCountBlock;
    krnFileSeek(rows->file, rows->countPos, kKrnSeekSet);
    StatusCode status = psdReadBytes(rows->file, rows->counts, n * rows->countBytes);
    if (status != kStatusSuccess) return status;
    rows->countPos += int64_t(n) * rows->countBytes;
    rows->countsLeft -= n;
    rows->countsHeld = n;
    rows->countsTaken = 0;
  }
  const uint8_t* field = rows->counts + rows->countsTaken * rows->countBytes;
  *count = rows->countBytes == 4 ? psdGetU32(field) : psdGetU16(field);
  ++rows->countsTaken;
  return kStatusSuccess;
}

}  // namespace

StatusCode psdRleRowsOpen(RleRows* rows, KrnFile file, const RowCursor* start, uint32_t rowCount,
                          int64_t limit, uint32_t mostPacked, uint32_t longestRow,
                          uint32_t readAhead) {
  rows->file = file;
  rows->countPos = start->countPos;
  rows->countBytes = start->countBytes == 4 ? 4 : 2;
  rows->countsLeft = rowCount;
  rows->mostPacked = mostPacked;
  rows->next = start->dataPos;
  rows->limit = limit > start->dataPos ? limit : start->dataPos;
  uint64_t capacity = readAhead;
  if (longestRow > mostPacked) longestRow = mostPacked;
  if (capacity < longestRow) capacity = longestRow;
  if (capacity > uint64_t(rows->limit - rows->next)) capacity = uint64_t(rows->limit - rows->next);
  if (capacity == 0) capacity = 1;
  rows->capacity = uint32_t(capacity);
  rows->window = static_cast<uint8_t*>(PSD_ALLOC(rows->capacity, 1));
  return rows->window != nullptr ? kStatusSuccess : kStatusNoMemory;
}

StatusCode psdRleRowsNext(RleRows* rows, uint8_t* destination, uint32_t samples) {
  uint32_t count = 0;
  StatusCode status = nextCount(rows, &count);
  if (status != kStatusSuccess) return status;
  if (count > rows->mostPacked) return kStatusReadFailed;
  status = fillWindow(rows, count);
  if (status != kStatusSuccess) return status;
  const uint8_t* packed = rows->window + rows->begin;
  rows->begin += count;
  return psdDecodePackBits(packed, count, destination, samples, 1);
}

void psdRleRowsClose(RleRows* rows) {
  PSD_FREE(rows->window);
  rows->window = nullptr;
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
