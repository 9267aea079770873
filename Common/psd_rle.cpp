// The PackBits row codec: rows of compressed channel data read through a
// window at their running file positions, and rows encoded with the
// filter's record policy and written behind their table of counts.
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
// record (128 bytes, 129 with its header) and what its blocks may run past it.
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
    if (source == end) return PSD_FAIL(kStatusReadFailed);  // the records end before the row
    const uint32_t header = *source++;
    const uint32_t room = uint32_t(outEnd - out);
    if (header > 0x80) {
      if (source == end) return PSD_FAIL(kStatusReadFailed);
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
      if (left < n) return PSD_FAIL(kStatusReadFailed);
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
                             uint32_t samples) {
  return decodeContiguous(source, source + count, destination, samples);
}

uint32_t psdRowCountBytes(uint16_t version) { return version == 2 ? 4 : 2; }

uint64_t psdMostPackedRow(uint16_t version, uint64_t rowBytes) {
  if (version != 2 || 2 * rowBytes <= kPsdMaxRowCount) return kPsdMaxRowCount;
  return 2 * rowBytes;
}

namespace {

// Makes `count` bytes (no more than the capacity) available at
// bytes[begin]: what is held moves to the front and the rest is read from
// where it ends, as much as fits.
StatusCode fillWindow(ReadWindow* window, uint32_t count) {
  uint32_t held = window->end - window->begin;
  if (held >= count) return kStatusSuccess;
  if (int64_t(count - held) > window->limit - window->next) return PSD_FAIL(kStatusReadFailed);
  if (held != 0) __builtin_memmove(window->bytes, window->bytes + window->begin, held);
  window->begin = 0;
  window->end = held;
  int64_t wanted = window->capacity - held;
  if (wanted > window->limit - window->next) wanted = window->limit - window->next;
  if (krnFileSeek(window->file, window->next, kKrnSeekSet) != window->next) {
    return PSD_FAIL(kStatusReadFailed);
  }
  int32_t got = krnFileRead(window->file, window->bytes + held, uint32_t(wanted));
  if (got < 0) got = 0;
  window->end += uint32_t(got);
  window->next += got;
  return window->end >= count ? kStatusSuccess : PSD_FAIL(kStatusReadFailed);
}

// A buffer of `capacity` bytes in place of the current one, keeping what is
// held.
StatusCode growWindow(ReadWindow* window, uint32_t capacity) {
  uint8_t* bytes = static_cast<uint8_t*>(PSD_ALLOC(capacity, 1));
  if (bytes == nullptr) return PSD_FAIL(kStatusNoMemory);
  uint32_t held = window->end - window->begin;
  if (held != 0) __builtin_memcpy(bytes, window->bytes + window->begin, held);
  PSD_FREE(window->bytes);
  window->bytes = bytes;
  window->capacity = capacity;
  window->begin = 0;
  window->end = held;
  return kStatusSuccess;
}

}  // namespace

StatusCode psdWindowOpen(ReadWindow* window, KrnFile file, int64_t start, int64_t limit,
                         uint64_t capacity) {
  window->file = file;
  window->next = start;
  window->limit = limit > start ? limit : start;
  if (capacity > uint64_t(window->limit - start)) capacity = uint64_t(window->limit - start);
  if (capacity == 0) capacity = 1;
  window->capacity = uint32_t(capacity);
  window->bytes = static_cast<uint8_t*>(PSD_ALLOC(window->capacity, 1));
  return window->bytes != nullptr ? kStatusSuccess : PSD_FAIL(kStatusNoMemory);
}

StatusCode psdWindowTake(ReadWindow* window, uint32_t count, const uint8_t** bytes) {
  StatusCode status = kStatusSuccess;
  if (count > window->capacity) {
    // A take beyond what the extent still holds is refused before the
    // window grows for it.
    if (int64_t(count) > window->limit - window->next + (window->end - window->begin)) {
      return PSD_FAIL(kStatusReadFailed);
    }
    status = growWindow(window, count);
    if (status != kStatusSuccess) return status;
  }
  status = fillWindow(window, count);
  if (status != kStatusSuccess) return status;
  *bytes = window->bytes + window->begin;
  window->begin += count;
  return kStatusSuccess;
}

void psdWindowClose(ReadWindow* window) {
  PSD_FREE(window->bytes);
  window->bytes = nullptr;
}

namespace {

StatusCode nextCount(RleRows* rows, uint32_t* count) {
  if (rows->countsTaken == rows->countsHeld) {
    if (rows->countsLeft == 0) return PSD_FAIL(kStatusReadFailed);  // past the last row
    uint32_t n = rows->countsLeft < kRleCountBlock ? rows->countsLeft : kRleCountBlock;
    KrnFile file = rows->window.file;
    // A refused seek is the file's failure, not a table the file lacks.
    StatusCode status = psdSeekToRead(file, rows->countPos);
    if (status != kStatusSuccess) return status;
    status = psdReadBytes(file, rows->counts, n * rows->countBytes);
    if (status != kStatusSuccess) {
      rows->countsUnread = 1;
      return status;
    }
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
  rows->countPos = start->countPos;
  rows->countBytes = start->countBytes == 4 ? 4 : 2;
  rows->countsLeft = rowCount;
  rows->mostPacked = mostPacked;
  uint64_t capacity = readAhead;
  if (longestRow > mostPacked) longestRow = mostPacked;
  if (capacity < longestRow) capacity = longestRow;
  return psdWindowOpen(&rows->window, file, start->dataPos, limit, capacity);
}

StatusCode psdRleRowsNext(RleRows* rows, uint8_t* destination, uint32_t samples) {
  uint32_t count = 0;
  StatusCode status = nextCount(rows, &count);
  if (status != kStatusSuccess) return status;
  if (count > rows->mostPacked) return PSD_FAIL(kStatusReadFailed);
  const uint8_t* packed = nullptr;
  status = psdWindowTake(&rows->window, count, &packed);
  if (status != kStatusSuccess) return status;
  return psdDecodePackBits(packed, count, destination, samples);
}

void psdRleRowsClose(RleRows* rows) { psdWindowClose(&rows->window); }

namespace {

constexpr uint32_t kLongestRecord = 127;  // literal bytes or repeated bytes

template <typename Word>
inline void copyWord(uint8_t* to, const uint8_t* from) {
  Word word;
  __builtin_memcpy(&word, from, sizeof word);
  __builtin_memcpy(to, &word, sizeof word);
}

// Copies n bytes (1 or more). Short copies, the usual ones between the runs
// of smooth rows, are two overlapping words that stay within the n bytes.
inline void copyBytes(uint8_t* to, const uint8_t* from, uint32_t n) {
  if (n >= 16) {
    __builtin_memcpy(to, from, n);
  } else if (n >= 8) {
    copyWord<uint64_t>(to, from);
    copyWord<uint64_t>(to + n - 8, from + n - 8);
  } else if (n >= 4) {
    copyWord<uint32_t>(to, from);
    copyWord<uint32_t>(to + n - 4, from + n - 4);
  } else {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// Literal records for `count` bytes: 127 at a time from the start, the rest
// last.
uint8_t* emitLiterals(uint8_t* out, const uint8_t* bytes, uint32_t count) {
  while (count != 0) {
    const uint32_t n = count < kLongestRecord ? count : kLongestRecord;
    *out++ = uint8_t(n - 1);
    copyBytes(out, bytes, n);
    out += n;
    bytes += n;
    count -= n;
  }
  return out;
}

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool kWordScan = true;
#else
constexpr bool kWordScan = false;
#endif

inline uint64_t loadWord(const uint8_t* p) {
  uint64_t word;
  __builtin_memcpy(&word, p, sizeof word);
  return word;
}

constexpr uint64_t kLowBits = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// The high bit of each zero byte of `word`. Bytes above the lowest zero byte
// may be marked falsely (a borrow), so only the lowest mark is meant.
inline uint64_t zeroBytes(uint64_t word) { return (word - kLowBits) & ~word & kHighBits; }

// The first position p >= from with p + 2 < length whose byte equals the two
// after it (where a repeat record begins), or length when there is none.
uint32_t nextRunStart(const uint8_t* source, uint32_t from, uint32_t length) {
  uint32_t p = from;
  if (kWordScan) {
    // Eight starting positions at a time: the bytes at p, p + 1 and p + 2
    // of each lane compared at once.
    while (uint64_t(p) + 10 <= length) {
      const uint64_t a = loadWord(source + p);
      const uint64_t b = loadWord(source + p + 1);
      const uint64_t c = loadWord(source + p + 2);
      const uint64_t marks = zeroBytes((a ^ b) | (b ^ c));
      if (marks != 0) return p + uint32_t(__builtin_ctzll(marks)) / 8;
      p += 8;
    }
  }
  for (; uint64_t(p) + 2 < length; ++p) {
    if (source[p] == source[p + 1] && source[p + 1] == source[p + 2]) return p;
  }
  return length;
}

// How many bytes from `from` on equal the byte there, at most `limit`.
uint32_t runLength(const uint8_t* source, uint32_t from, uint32_t limit) {
  const uint8_t value = source[from];
  uint32_t n = 1;
  if (kWordScan) {
    const uint64_t spread = kLowBits * value;
    while (n + 8 <= limit) {
      const uint64_t differ = loadWord(source + from + n) ^ spread;
      if (differ != 0) return n + uint32_t(__builtin_ctzll(differ)) / 8;
      n += 8;
    }
  }
  while (n < limit && source[from + n] == value) ++n;
  return n;
}

}  // namespace

// The policy, walked one byte at a time: at each position the run that
// starts there is measured (at most 127 bytes); a run of 3 or more becomes a
// repeat record, any other byte joins the pending literal, which is cut
// after 127 bytes and where a run begins. So the bytes between two runs are
// one stretch of literals cut into records of 127 from its start, and that
// is how they are found here: the next run start first, then the literals
// before it in one go.
uint32_t psdEncodePackBits(const uint8_t* source, uint32_t length, uint8_t* output) {
  uint8_t* out = output;
  uint32_t j = 0;
  while (j < length) {
    const uint32_t run = nextRunStart(source, j, length);
    out = emitLiterals(out, source + j, run - j);
    if (run == length) break;
    const uint32_t left = length - run;
    const uint32_t n = runLength(source, run, left < kLongestRecord ? left : kLongestRecord);
    *out++ = uint8_t(257 - n);  // -(n - 1) as a signed byte
    *out++ = source[run];
    j = run + n;
  }
  return uint32_t(out - output);
}

StatusCode psdBeginRowTable(KrnFile file, RowTable* table, const PsdLayout* layout,
                            uint64_t countPos, uint64_t dataPos) {
  table->countPos = countPos;
  table->dataPos = dataPos;
  table->fileEnd = layout->fileEnd;
  table->countBytes = layout->countBytes;
  table->held = 0;
  return psdSeekToWrite(file, int64_t(dataPos));
}

StatusCode psdWriteRleRow(KrnFile file, RowTable* table, const uint8_t* encoded, uint32_t count) {
  const bool fits = table->countBytes == 4 || count <= kPsdMaxRowCount;
  if (!fits || table->dataPos + uint64_t(count) > table->fileEnd) {
    return PSD_FAIL(kStatusWriteFailed);
  }
  if (table->held == kRowTableBlock) {
    StatusCode status = psdFlushRowTable(file, table);
    if (status != kStatusSuccess) return status;
  }
  StatusCode status = psdWriteBytes(file, encoded, count);
  if (status != kStatusSuccess) return status;
  table->dataPos += count;
  uint8_t* field = table->counts + table->countBytes * table->held;
  if (table->countBytes == 4) {
    psdPutU32(field, count);
  } else {
    psdPutU16(field, uint16_t(count));
  }
  ++table->held;
  return kStatusSuccess;
}

StatusCode psdFlushRowTable(KrnFile file, RowTable* table) {
  if (table->held == 0) return kStatusSuccess;
  StatusCode status = psdSeekToWrite(file, int64_t(table->countPos));
  if (status != kStatusSuccess) return status;
  const uint32_t bytes = table->countBytes * table->held;
  status = psdWriteBytes(file, table->counts, bytes);
  if (status != kStatusSuccess) return status;
  table->countPos += bytes;
  table->held = 0;
  return psdSeekToWrite(file, int64_t(table->dataPos));
}
