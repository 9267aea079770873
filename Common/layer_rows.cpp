// A layer channel's rows, decoded one at a time from the channel's extent.
#include "layer_rows.h"

#include "layer.h"

namespace {

constexpr uint32_t kCompressionWordBytes = 2;
// Deflate's longest match gives at most this many bytes per byte of stream.
constexpr int64_t kDeflateMostRatio = 1032;
// A PackBits row may announce up to this many bytes in either version (more
// than any 16-bit count); in version 2 also up to twice the row, the most an
// encoder of literals makes.
constexpr uint64_t kPackedRowAccepted = 128 * 1024;

// Makes `count` bytes of the extent available at input[begin]: what is held
// moves to the front and the rest is read from where it ends. -7 when the
// extent or the file ends first, or the buffer cannot hold them.
StatusCode fill(ChannelRows* rows, uint32_t count) {
  uint32_t held = rows->end - rows->begin;
  if (held >= count) return kStatusSuccess;
  if (count > rows->capacity || int64_t(count - held) > rows->limit - rows->next) {
    return kStatusReadFailed;
  }
  if (held != 0) __builtin_memmove(rows->input, rows->input + rows->begin, held);
  rows->begin = 0;
  rows->end = held;
  int64_t wanted = rows->capacity - held;
  if (wanted > rows->limit - rows->next) wanted = rows->limit - rows->next;
  if (krnFileSeek(rows->file, rows->next, kKrnSeekSet) != rows->next) return kStatusReadFailed;
  StatusCode status = psdReadBytes(rows->file, rows->input + held, uint32_t(wanted));
  if (status != kStatusSuccess) return status;
  rows->end += uint32_t(wanted);
  rows->next += wanted;
  return kStatusSuccess;
}

// A buffer of `capacity` bytes in place of the current one, keeping what is
// held; the longest PackBits rows need it.
StatusCode grow(ChannelRows* rows, uint32_t capacity) {
  uint8_t* input = static_cast<uint8_t*>(LAYER_ALLOC(capacity, 1));
  if (input == nullptr) return kStatusNoMemory;
  uint32_t held = rows->end - rows->begin;
  if (held != 0) __builtin_memcpy(input, rows->input + rows->begin, held);
  LAYER_FREE(rows->input);
  rows->input = input;
  rows->capacity = capacity;
  rows->begin = 0;
  rows->end = held;
  return kStatusSuccess;
}

// The next PackBits row count; the table lies in front of the rows, inside
// the extent. A table that cannot be read is a damaged structure.
StatusCode nextCount(ChannelRows* rows, uint32_t* count) {
  if (rows->countsTaken == rows->countsHeld) {
    uint32_t n = rows->rowsLeft < kChannelRowsCounts ? rows->rowsLeft : kChannelRowsCounts;
    if (krnFileSeek(rows->file, rows->countPos, kKrnSeekSet) != rows->countPos ||
        psdReadBytes(rows->file, rows->counts, n * rows->countBytes) != kStatusSuccess) {
      return kStatusBadStructure;
    }
    rows->countPos += int64_t(n) * rows->countBytes;
    rows->countsHeld = n;
    rows->countsTaken = 0;
  }
  const uint8_t* field = rows->counts + rows->countsTaken * rows->countBytes;
  *count = rows->countBytes == 4 ? psdGetU32(field) : psdGetU16(field);
  ++rows->countsTaken;
  return kStatusSuccess;
}

StatusCode nextPackBitsRow(ChannelRows* rows) {
  uint32_t count = 0;
  StatusCode status = nextCount(rows, &count);
  if (status != kStatusSuccess) return status;
  if (count > rows->mostPacked) return kStatusReadFailed;
  // Only a count beyond what the extent still holds can fail here; it is
  // refused before the buffer grows for it.
  if (count > rows->capacity) {
    if (int64_t(count) > rows->limit - rows->next + (rows->end - rows->begin)) {
      return kStatusReadFailed;
    }
    status = grow(rows, count);
    if (status != kStatusSuccess) return status;
  }
  status = fill(rows, count);
  if (status != kStatusSuccess) return status;
  const uint8_t* packed = rows->input + rows->begin;
  rows->begin += count;
  // Records that end before the row is full are a short read of the row.
  return psdDecodePackBits(packed, count, rows->row, rows->rowBytes, 1);
}

}  // namespace

int64_t layerLeastChannelBytes(int64_t width, int64_t height, uint32_t sampleBytes,
                               uint16_t compression, uint32_t countBytes) {
  if (width == 0 || height == 0) return 0;
  int64_t rowBytes = width * sampleBytes;
  switch (compression) {
    case kCompressionRaw:
      return kCompressionWordBytes + rowBytes * height;
    case kCompressionPackBits:
      return kCompressionWordBytes + height * (countBytes + 2 * ((rowBytes + 127) / 128));
    default:
      return kCompressionWordBytes + rowBytes * height / kDeflateMostRatio;
  }
}

StatusCode layerReadChannelCompression(KrnFile file, const MapChannel* channel, uint32_t columns,
                                       uint32_t rowCount, uint32_t sampleBytes, uint16_t version,
                                       uint16_t* compression) {
  uint8_t word[kCompressionWordBytes];
  if (krnFileSeek(file, channel->position, kKrnSeekSet) != channel->position) {
    return kStatusReadFailed;
  }
  StatusCode status = psdReadBytes(file, word, sizeof word);
  if (status != kStatusSuccess) return status;
  *compression = psdGetU16(word);
  if (*compression > kCompressionZipPrediction) return kStatusBadCompression;
  // The length must hold the rows' shortest encoding, which bounds every
  // buffer a reader of them allocates by bytes that are really there.
  if (int64_t(channel->length) < layerLeastChannelBytes(columns, rowCount, sampleBytes,
                                                        *compression, psdRowCountBytes(version))) {
    return kStatusReadFailed;
  }
  return kStatusSuccess;
}

StatusCode layerChannelRowsOpen(ChannelRows* rows, KrnFile file, const MapChannel* channel,
                                uint32_t columns, uint32_t rowCount, uint32_t sampleBytes,
                                uint16_t version) {
  if (columns > kPsdMaxDimension || rowCount > kPsdMaxDimension) return kStatusBadStructure;
  if (sampleBytes != 1 && sampleBytes != 2 && sampleBytes != 4) return kStatusBadStructure;
  rows->file = file;
  if (columns == 0 || rowCount == 0) return kStatusSuccess;
  if (channel->length < kCompressionWordBytes) return kStatusReadFailed;
  uint16_t compression = 0;
  StatusCode status = layerReadChannelCompression(file, channel, columns, rowCount, sampleBytes,
                                                  version, &compression);
  if (status != kStatusSuccess) return status;
  const uint32_t countBytes = psdRowCountBytes(version);

  rows->compression = compression;
  rows->rowBytes = columns * sampleBytes;
  rows->countBytes = countBytes;
  const int64_t start = channel->position + kCompressionWordBytes;
  const uint64_t length = channel->length - kCompressionWordBytes;
  if (compression == kCompressionZip || compression == kCompressionZipPrediction) {
    rows->row = static_cast<uint8_t*>(LAYER_ALLOC(rows->rowBytes, 1));
    if (rows->row == nullptr) return kStatusNoMemory;
    status = psdZipOpen(&rows->zip, file, start, length, compression, columns, rowCount,
                        sampleBytes);
    if (status != kStatusSuccess) return status;
    rows->rowsLeft = rowCount;
    return kStatusSuccess;
  }

  rows->next = start;
  rows->limit = start + int64_t(length);
  uint64_t capacity = kChannelRowsInput;
  if (compression == kCompressionRaw) {
    if (capacity < rows->rowBytes) capacity = rows->rowBytes;
  } else {
    rows->countPos = start;
    rows->next = start + int64_t(rowCount) * countBytes;
    rows->mostPacked = uint32_t(psdMostPackedRow(version, rows->rowBytes));
    if (rows->mostPacked < kPackedRowAccepted) rows->mostPacked = uint32_t(kPackedRowAccepted);
    rows->row = static_cast<uint8_t*>(LAYER_ALLOC(rows->rowBytes, 1));
    if (rows->row == nullptr) return kStatusNoMemory;
  }
  // No more than the extent holds (the least bytes keep a raw row inside it).
  if (capacity > uint64_t(rows->limit - rows->next)) capacity = uint64_t(rows->limit - rows->next);
  if (capacity == 0) capacity = 1;
  rows->capacity = uint32_t(capacity);
  rows->input = static_cast<uint8_t*>(LAYER_ALLOC(rows->capacity, 1));
  if (rows->input == nullptr) return kStatusNoMemory;
  rows->rowsLeft = rowCount;
  return kStatusSuccess;
}

StatusCode layerChannelRowsNext(ChannelRows* rows, const uint8_t** row) {
  if (rows->rowsLeft == 0) return kStatusReadFailed;
  StatusCode status = kStatusSuccess;
  switch (rows->compression) {
    case kCompressionRaw:
      status = fill(rows, rows->rowBytes);
      if (status != kStatusSuccess) return status;
      *row = rows->input + rows->begin;
      rows->begin += rows->rowBytes;
      break;
    case kCompressionPackBits:
      status = nextPackBitsRow(rows);
      if (status != kStatusSuccess) return status;
      *row = rows->row;
      break;
    default:
      status = psdZipNextRow(&rows->zip, rows->row);
      if (status != kStatusSuccess) return status;
      *row = rows->row;
      break;
  }
  --rows->rowsLeft;
  return kStatusSuccess;
}

void layerChannelRowsClose(ChannelRows* rows) {
  psdZipClose(&rows->zip);
  LAYER_FREE(rows->input);
  LAYER_FREE(rows->row);
  rows->input = nullptr;
  rows->row = nullptr;
  rows->rowsLeft = 0;
}
