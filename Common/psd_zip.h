// ZIP channel data (compression 2, and 3 with prediction): a deflate stream
// in zlib's wrapper, inflated a row at a time from its extent of the file.
// Memory is the row, a fixed input buffer and zlib's state and window, never
// the channel or the image.
#pragma once

#include <cstdint>

#include "psd.h"

// Compressed bytes read from the file at once.
constexpr uint32_t kZipInputBytes = 32 * 1024;

// One stream read as rows of `rowBytes` bytes. Zero-filled before
// psdZipOpen; psdZipClose frees whatever it holds.
struct PsdZipChannel {
  KrnFile file;
  int64_t next;          // file position of the next input byte
  int64_t left;          // bytes of the extent not yet read
  uint32_t columns;
  uint32_t sampleBytes;  // 1, 2 or 4
  uint32_t rowBytes;     // columns x sampleBytes
  uint64_t rowsLeft;     // rows still to come from this reader
  int32_t predicted;     // 1: rows hold differences (compression 3)
  int32_t checksEnd;     // 1: the stream must end after the last row
  int32_t ended;         // 1 once zlib has seen the stream's end
  void* inflater;        // z_stream, in host storage
  int32_t started;       // 1 while the inflater holds zlib's state
  uint8_t* input;
  uint32_t inputCapacity;
  uint8_t* planes;       // a predicted 32-bit row before its bytes are regrouped
};

// Opens the stream of a channel of `rows` rows of `columns` samples of
// `sampleBytes` bytes, whose data lie at [start, start + length) (after the
// compression word). The stream must end with the last row; bytes after its
// end inside the extent are ignored. -9 for arguments no channel has, -15
// for prediction of other than 1-, 2- and 4-byte samples, -1 without memory.
// Nothing is read yet. An empty channel (no rows or no columns) reads nothing.
StatusCode psdZipOpen(PsdZipChannel* zip, KrnFile file, int64_t start, uint64_t length,
                      uint16_t compression, uint32_t columns, uint32_t rows, uint32_t sampleBytes);
// The next row into `row`: rowBytes bytes of big-endian samples as a raw row
// holds them (prediction undone). -7 for damaged
// data: a stream zlib refuses, one that ends before the rows, one the extent
// cuts short, or (at the last row) one that goes on beyond the rows or does
// not end; -1 when zlib has no memory. The reader seeks the file itself
// before each read, so other reads may come between two rows.
StatusCode psdZipNextRow(PsdZipChannel* zip, uint8_t* row);
// Frees whatever the reader holds; tolerates a reader that was never opened
// or whose open failed, and a second call.
void psdZipClose(PsdZipChannel* zip);

// The fewest bytes of a stream that inflates to `decodedBytes` (one
// length-distance pair of two bits gives at most 258 bytes), so that a
// channel whose recorded length is below it is refused before anything of
// its size is allocated.
uint64_t psdZipLeastBytes(uint64_t decodedBytes);

// The composite's image data: one stream holding `fileChannels` planes of
// `rows` rows each, of which the first `count` are delivered. A first pass
// inflates the whole stream (checking it ends with the last plane) and keeps
// zlib's state where each delivered plane starts; planes[k] then reads plane
// k's rows. `planes` holds `count` zero-filled readers; psdZipClose each on
// every exit. Status codes as for psdZipOpen and psdZipNextRow.
StatusCode psdZipOpenPlanes(PsdZipChannel* planes, uint32_t count, uint32_t fileChannels,
                            KrnFile file, int64_t start, uint64_t length, uint16_t compression,
                            uint32_t columns, uint32_t rows, uint32_t sampleBytes);
