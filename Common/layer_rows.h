// One layer channel read row by row from its recorded extent: raw rows,
// PackBits rows behind their table of counts, or a ZIP stream with or
// without prediction. A cursor holds one row and a bounded input buffer,
// never the channel, and seeks the file itself before each read, so that
// the cursors of several channels (of one layer or of many) may be read in
// turn over one open file.
#pragma once

#include <cstdint>

#include "psd.h"
#include "psd_zip.h"

// Raw and PackBits bytes are read this many at a time (a raw row longer
// than this is read whole, and the window grows for a longer PackBits row).
constexpr uint32_t kChannelRowsInput = 16 * 1024;

// Zero-filled before layerChannelRowsOpen; layerChannelRowsClose frees
// whatever it holds.
struct ChannelRows {
  KrnFile file;
  uint16_t compression;
  uint32_t rowBytes;  // columns x sampleBytes
  uint32_t rowsLeft;  // rows still to come

  ReadWindow raw;     // raw rows, taken straight from the window
  RleRows packed;     // PackBits rows behind their table of counts
  uint8_t* row;       // the decoded row (PackBits and ZIP)
  PsdZipChannel zip;  // ZIP
};

// Reads the compression word of a channel of `columns` x `rowCount` (neither
// 0) whose recorded length holds at least the word, and checks that the
// length holds the shortest encoding of the rows: -15 for a word above 3,
// -7 for a length too short or a word that cannot be read, -4 when the
// kernel refuses the seek to it.
StatusCode layerReadChannelCompression(KrnFile file, const MapChannel* channel, uint32_t columns,
                                       uint32_t rowCount, uint32_t sampleBytes, uint16_t version,
                                       uint16_t* compression);

// Opens `channel` (of the map's channels) as `rowCount` rows of `columns`
// samples of `sampleBytes` bytes (1, 2 or 4) in the document's `version`.
// A channel with no rows or no columns opens without reading anything and
// has no row to give, whatever its recorded length. Otherwise the recorded
// length must hold the compression word and the shortest encoding of the
// rows (-7; a length of 0, "no data", is refused the same way), the word
// must be 0 to 3 (-15); -9 for sizes no channel has, -1 without memory.
// Only the compression word is read here.
StatusCode layerChannelRowsOpen(ChannelRows* rows, KrnFile file, const MapChannel* channel,
                                uint32_t columns, uint32_t rowCount, uint32_t sampleBytes,
                                uint16_t version);
// The next row: columns x sampleBytes big-endian samples as stored
// (prediction undone), valid until the next call on this cursor. -7 when the
// data end before the row is full, when the extent or the file ends first,
// for a PackBits count beyond what a row may take, and after the last row;
// -9 when the PackBits row table cannot be read; ZIP as psdZipNextRow
// reports it. Bytes a row count gives beyond the row are passed over.
StatusCode layerChannelRowsNext(ChannelRows* rows, const uint8_t** row);
// Frees whatever the cursor holds; tolerates one never opened, one whose
// open failed, and a second call.
void layerChannelRowsClose(ChannelRows* rows);
