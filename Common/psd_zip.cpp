// ZIP channel data: zlib's inflate loop over a fixed input buffer refilled
// from the channel's extent, its output one row at a time, and the row's
// prediction undone in place.
#include "psd_zip.h"

#include <zlib.h>

namespace {

// zlib's blocks come from the host, so that the kernel's account and its
// fault budgets see them like any other block of the filter.
voidpf zipAlloc(voidpf, uInt items, uInt size) {
  return psdAllocate(items, size, __LINE__, kPsdTag);
}
void zipFree(voidpf, voidpf block) { psdRelease(block, __LINE__, kPsdTag); }

z_stream* inflaterOf(PsdZipChannel* zip) { return static_cast<z_stream*>(zip->inflater); }

// The reader's own blocks: the inflater record, the input and, for a
// predicted 32-bit row, its planes.
StatusCode allocateBuffers(PsdZipChannel* zip) {
  zip->inflater = PSD_ALLOC(1, sizeof(z_stream));
  zip->input = static_cast<uint8_t*>(PSD_ALLOC(zip->inputCapacity, 1));
  if (zip->inflater == nullptr || zip->input == nullptr) return PSD_FAIL(kStatusNoMemory);
  if (zip->predicted && zip->sampleBytes == 4) {
    zip->planes = static_cast<uint8_t*>(PSD_ALLOC(zip->rowBytes, 1));
    if (zip->planes == nullptr) return PSD_FAIL(kStatusNoMemory);
  }
  z_stream* stream = inflaterOf(zip);
  stream->zalloc = zipAlloc;
  stream->zfree = zipFree;
  stream->opaque = nullptr;
  return kStatusSuccess;
}

// What a failure of zlib is to the load; its callers mark where it came from.
StatusCode statusOf(int result) {
  return result == Z_MEM_ERROR ? kStatusNoMemory : kStatusReadFailed;
}

// Reads the next piece of the extent into the input; -7 when the extent is
// used up (the stream needs bytes the channel does not have) or the file
// ends first.
StatusCode refill(PsdZipChannel* zip) {
  if (zip->left == 0) return PSD_FAIL(kStatusReadFailed);
  uint32_t n = zip->left < int64_t(zip->inputCapacity) ? uint32_t(zip->left) : zip->inputCapacity;
  StatusCode status = psdSeekToRead(zip->file, zip->next);
  if (status != kStatusSuccess) return status;
  status = psdReadBytes(zip->file, zip->input, n);
  if (status != kStatusSuccess) return status;
  zip->next += n;
  zip->left -= n;
  z_stream* stream = inflaterOf(zip);
  stream->next_in = zip->input;
  stream->avail_in = n;
  return kStatusSuccess;
}

// Inflates exactly `count` bytes into `out`. Every call to inflate has input
// and room, so each one consumes input or produces output: the loop ends
// within the extent's bytes and `count`.
StatusCode inflateExactly(PsdZipChannel* zip, uint8_t* out, uint32_t count) {
  z_stream* stream = inflaterOf(zip);
  stream->next_out = out;
  stream->avail_out = count;
  while (stream->avail_out != 0) {
    if (zip->ended) return PSD_FAIL(kStatusReadFailed);  // the stream ends before the rows
    if (stream->avail_in == 0) {
      StatusCode status = refill(zip);
      if (status != kStatusSuccess) return status;
    }
    int result = inflate(stream, Z_NO_FLUSH);
    if (result == Z_STREAM_END) {
      zip->ended = 1;
    } else if (result != Z_OK) {
      return PSD_FAIL(statusOf(result));
    }
  }
  return kStatusSuccess;
}

// After the last row: the stream must end there (its checksum included),
// without a further byte of output.
StatusCode checkEnd(PsdZipChannel* zip) {
  z_stream* stream = inflaterOf(zip);
  uint8_t extra = 0;
  while (!zip->ended) {
    stream->next_out = &extra;
    stream->avail_out = 1;
    if (stream->avail_in == 0) {
      StatusCode status = refill(zip);
      if (status != kStatusSuccess) return status;
    }
    int result = inflate(stream, Z_NO_FLUSH);
    if (stream->avail_out == 0) return PSD_FAIL(kStatusReadFailed);  // more data than rows
    if (result == Z_STREAM_END) {
      zip->ended = 1;
    } else if (result != Z_OK) {
      return PSD_FAIL(statusOf(result));
    }
  }
  return kStatusSuccess;
}

// Each byte (8-bit) or big-endian word (16-bit) is stored as its difference
// to the sample on its left.
void undoDifferences8(uint8_t* row, uint32_t count) {
  for (uint32_t i = 1; i < count; ++i) row[i] = uint8_t(row[i] + row[i - 1]);
}

void undoDifferences16(uint8_t* row, uint32_t samples) {
  uint32_t previous = psdGetU16(row);
  for (uint32_t i = 1; i < samples; ++i) {
    previous = (previous + psdGetU16(row + 2 * i)) & 0xFFFF;
    psdPutU16(row + 2 * i, uint16_t(previous));
  }
}

// A 32-bit row is stored as four planes (byte 0 of every sample, then bytes
// 1, 2 and 3) and its bytes as differences along the whole row.
void undoDifferences32(const uint8_t* planes, uint8_t* row, uint32_t samples) {
  uint8_t running = 0;
  for (uint32_t k = 0; k < 4; ++k) {
    const uint8_t* plane = planes + uint64_t(k) * samples;
    for (uint32_t i = 0; i < samples; ++i) {
      running = uint8_t(running + plane[i]);
      row[4 * i + k] = running;
    }
  }
}

StatusCode setUp(PsdZipChannel* zip, KrnFile file, int64_t start, uint64_t length,
                 uint16_t compression, uint32_t columns, uint64_t rows, uint32_t sampleBytes) {
  // No extent reaches beyond what a 64-bit file position can name.
  if (start < 0 || length > uint64_t(INT64_MAX - start) || columns > kPsdMaxDimension) {
    return PSD_FAIL(kStatusBadStructure);
  }
  if (sampleBytes != 1 && sampleBytes != 2 && sampleBytes != 4) {
    return PSD_FAIL(kStatusBadStructure);
  }
  if (compression != kCompressionZip && compression != kCompressionZipPrediction) {
    return PSD_FAIL(kStatusBadCompression);
  }
  zip->file = file;
  zip->next = start;
  zip->left = int64_t(length);
  zip->columns = columns;
  zip->sampleBytes = sampleBytes;
  zip->rowBytes = columns * sampleBytes;
  zip->rowsLeft = columns == 0 ? 0 : rows;
  zip->predicted = compression == kCompressionZipPrediction ? 1 : 0;
  zip->inputCapacity = length < kZipInputBytes ? uint32_t(length == 0 ? 1 : length)
                                               : kZipInputBytes;
  return kStatusSuccess;
}

StatusCode open(PsdZipChannel* zip, KrnFile file, int64_t start, uint64_t length,
                uint16_t compression, uint32_t columns, uint64_t rows, uint32_t sampleBytes) {
  StatusCode status = setUp(zip, file, start, length, compression, columns, rows, sampleBytes);
  if (status != kStatusSuccess || zip->rowsLeft == 0) return status;
  zip->checksEnd = 1;
  status = allocateBuffers(zip);
  if (status != kStatusSuccess) return status;
  int result = inflateInit(inflaterOf(zip));
  if (result != Z_OK) return PSD_FAIL(statusOf(result));
  zip->started = 1;
  return kStatusSuccess;
}

}  // namespace

StatusCode psdZipOpen(PsdZipChannel* zip, KrnFile file, int64_t start, uint64_t length,
                      uint16_t compression, uint32_t columns, uint32_t rows, uint32_t sampleBytes) {
  return open(zip, file, start, length, compression, columns, rows, sampleBytes);
}

StatusCode psdZipNextRow(PsdZipChannel* zip, uint8_t* row) {
  if (zip->rowsLeft == 0 || !zip->started) return PSD_FAIL(kStatusReadFailed);
  uint8_t* out = zip->planes != nullptr ? zip->planes : row;
  StatusCode status = inflateExactly(zip, out, zip->rowBytes);
  if (status != kStatusSuccess) return status;
  if (--zip->rowsLeft == 0 && zip->checksEnd) {
    status = checkEnd(zip);
    if (status != kStatusSuccess) return status;
  }
  if (zip->predicted) {
    if (zip->sampleBytes == 1) {
      undoDifferences8(row, zip->rowBytes);
    } else if (zip->sampleBytes == 2) {
      undoDifferences16(row, zip->columns);
    } else {
      undoDifferences32(zip->planes, row, zip->columns);
    }
  }
  return kStatusSuccess;
}

void psdZipClose(PsdZipChannel* zip) {
  if (zip->started) inflateEnd(inflaterOf(zip));
  zip->started = 0;
  PSD_FREE(zip->planes);
  PSD_FREE(zip->input);
  PSD_FREE(zip->inflater);
  zip->planes = zip->input = nullptr;
  zip->inflater = nullptr;
}

uint64_t psdZipLeastBytes(uint64_t decodedBytes) {
  // The wrapper's two header bytes and four checksum bytes come on top.
  return decodedBytes / 1032 + 6;
}

StatusCode psdZipOpenPlanes(PsdZipChannel* planes, uint32_t count, uint32_t fileChannels,
                            KrnFile file, int64_t start, uint64_t length, uint16_t compression,
                            uint32_t columns, uint32_t rows, uint32_t sampleBytes) {
  if (count == 0 || count > fileChannels) return PSD_FAIL(kStatusBadStructure);
  for (uint32_t k = 0; k < count; ++k) {
    StatusCode status =
        setUp(&planes[k], file, start, length, compression, columns, rows, sampleBytes);
    if (status != kStatusSuccess) return status;
  }
  if (planes[0].rowsLeft == 0) return kStatusSuccess;

  // The first pass: every plane's rows, differences left as they are, and
  // the stream's end after the last.
  PsdZipChannel scan = {};
  uint8_t* row = static_cast<uint8_t*>(PSD_ALLOC(planes[0].rowBytes, 1));
  StatusCode status = row == nullptr ? PSD_FAIL(kStatusNoMemory)
                                     : open(&scan, file, start, length, kCompressionZip, columns,
                                            uint64_t(fileChannels) * rows, sampleBytes);
  for (uint32_t k = 0; status == kStatusSuccess && k < fileChannels; ++k) {
    if (k < count) {
      // The plane's reader goes on from here: zlib's state as it is now and
      // the first input byte it has not consumed.
      PsdZipChannel* plane = &planes[k];
      status = allocateBuffers(plane);
      if (status != kStatusSuccess) break;
      z_stream* from = inflaterOf(&scan);
      int result = inflateCopy(inflaterOf(plane), from);
      if (result != Z_OK) {
        status = PSD_FAIL(statusOf(result));
        break;
      }
      plane->started = 1;
      z_stream* to = inflaterOf(plane);
      to->next_in = plane->input;
      to->avail_in = 0;
      plane->next = scan.next - from->avail_in;
      plane->left = scan.left + from->avail_in;
    }
    for (uint32_t r = 0; status == kStatusSuccess && r < rows; ++r) {
      status = psdZipNextRow(&scan, row);
    }
  }
  psdZipClose(&scan);
  PSD_FREE(row);
  return status;
}
