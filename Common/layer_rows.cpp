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

// The fewest bytes a channel of `width` x `height` samples of `sampleBytes`
// bytes takes in its compression, its compression word included: raw
// samples, a row table of `countBytes` counts with the shortest PackBits
// rows (one two-byte repeat record per 128 bytes), or the shortest deflate
// stream that could inflate to the samples. 0 for an empty rectangle.
int64_t leastChannelBytes(int64_t width, int64_t height, uint32_t sampleBytes,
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

}  // namespace

StatusCode layerReadChannelCompression(KrnFile file, const MapChannel* channel, uint32_t columns,
                                       uint32_t rowCount, uint32_t sampleBytes, uint16_t version,
                                       uint16_t* compression) {
  uint8_t word[kCompressionWordBytes];
  // A refused seek is no fault of the channel: -4, which the renderer's plan
  // does not take for an unreadable layer to leave out.
  if (krnFileSeek(file, channel->position, kKrnSeekSet) != channel->position) {
    return PSD_FAIL(kStatusSeekFailed);
  }
  StatusCode status = psdReadBytes(file, word, sizeof word);
  if (status != kStatusSuccess) return status;
  *compression = psdGetU16(word);
  if (*compression > kCompressionZipPrediction) return PSD_FAIL(kStatusBadCompression);
  // The length must hold the rows' shortest encoding, which bounds every
  // buffer a reader of them allocates by bytes that are really there.
  if (int64_t(channel->length) < leastChannelBytes(columns, rowCount, sampleBytes, *compression,
                                                   psdRowCountBytes(version))) {
    return PSD_FAIL(kStatusReadFailed);
  }
  return kStatusSuccess;
}

StatusCode layerChannelRowsOpen(ChannelRows* rows, KrnFile file, const MapChannel* channel,
                                uint32_t columns, uint32_t rowCount, uint32_t sampleBytes,
                                uint16_t version) {
  if (columns > kPsdMaxDimension || rowCount > kPsdMaxDimension) return PSD_FAIL(kStatusBadStructure);
  if (sampleBytes != 1 && sampleBytes != 2 && sampleBytes != 4) return PSD_FAIL(kStatusBadStructure);
  rows->file = file;
  if (columns == 0 || rowCount == 0) return kStatusSuccess;
  if (channel->length < kCompressionWordBytes) return PSD_FAIL(kStatusReadFailed);
  uint16_t compression = 0;
  StatusCode status = layerReadChannelCompression(file, channel, columns, rowCount, sampleBytes,
                                                  version, &compression);
  if (status != kStatusSuccess) return status;

  rows->compression = compression;
  rows->rowBytes = columns * sampleBytes;
  const int64_t start = channel->position + kCompressionWordBytes;
  const uint64_t length = channel->length - kCompressionWordBytes;
  if (compression == kCompressionZip || compression == kCompressionZipPrediction) {
    rows->row = static_cast<uint8_t*>(LAYER_ALLOC(rows->rowBytes, 1));
    if (rows->row == nullptr) return PSD_FAIL(kStatusNoMemory);
    status = psdZipOpen(&rows->zip, file, start, length, compression, columns, rowCount,
                        sampleBytes);
    if (status != kStatusSuccess) return status;
    rows->rowsLeft = rowCount;
    return kStatusSuccess;
  }

  const int64_t limit = start + int64_t(length);
  if (compression == kCompressionRaw) {
    // No more than the extent holds (the least bytes keep a raw row inside it).
    uint64_t capacity = kChannelRowsInput < rows->rowBytes ? rows->rowBytes : kChannelRowsInput;
    status = psdWindowOpen(&rows->raw, file, start, limit, capacity);
    if (status != kStatusSuccess) return status;
    rows->rowsLeft = rowCount;
    return kStatusSuccess;
  }
  uint32_t mostPacked = uint32_t(psdMostPackedRow(version, rows->rowBytes));
  if (mostPacked < kPackedRowAccepted) mostPacked = uint32_t(kPackedRowAccepted);
  rows->row = static_cast<uint8_t*>(LAYER_ALLOC(rows->rowBytes, 1));
  if (rows->row == nullptr) return PSD_FAIL(kStatusNoMemory);
  const uint32_t countBytes = psdRowCountBytes(version);
  const RowCursor first = {start, start + int64_t(rowCount) * countBytes, countBytes};
  status = psdRleRowsOpen(&rows->packed, file, &first, rowCount, limit, mostPacked, 0,
                          kChannelRowsInput);
  if (status != kStatusSuccess) return status;
  rows->rowsLeft = rowCount;
  return kStatusSuccess;
}

StatusCode layerChannelRowsNext(ChannelRows* rows, const uint8_t** row) {
  if (rows->rowsLeft == 0) return PSD_FAIL(kStatusReadFailed);
  StatusCode status = kStatusSuccess;
  switch (rows->compression) {
    case kCompressionRaw:
      status = psdWindowTake(&rows->raw, rows->rowBytes, row);
      if (status != kStatusSuccess) return status;
      break;
    case kCompressionPackBits:
      // Records that end before the row is full are a short read of the row.
      status = psdRleRowsNext(&rows->packed, rows->row, rows->rowBytes);
      // The table lies in front of the rows, inside the recorded extent: one
      // that cannot be read is a damaged structure, not a short row.
      if (status != kStatusSuccess && rows->packed.countsUnread != 0) return PSD_FAIL(kStatusBadStructure);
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
  psdWindowClose(&rows->raw);
  psdRleRowsClose(&rows->packed);
  LAYER_FREE(rows->row);
  rows->row = nullptr;
  rows->rowsLeft = 0;
}
