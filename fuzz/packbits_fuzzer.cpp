// The PackBits codec on any bytes. Decoding is compared with a plain
// reference decoder for a row length the input picks; encoding
// follows the filter's record policy and decodes back to the input; and the
// rows of a channel read from a file through their window decode as the
// reference decodes them, never reading or writing outside their buffers.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "krn_host.h"
#include "psd.h"
#include "zvkrn.h"

namespace {

// The published scheme, one byte at a time: 0x80 does nothing; a record cut
// by the end of the row stops the row; running out of records before the
// row is full is an error.
bool referenceDecode(const uint8_t* in, size_t count, size_t samples, std::vector<uint8_t>* out) {
  out->clear();
  size_t i = 0;
  while (out->size() < samples) {
    if (i >= count) return false;
    int8_t header = int8_t(in[i++]);
    if (header == -128) continue;
    if (header < 0) {
      if (i >= count) return false;
      uint8_t value = in[i++];
      for (int k = 0; k < 1 - header && out->size() < samples; ++k) out->push_back(value);
    } else {
      for (int k = 0; k <= header && out->size() < samples; ++k) {
        if (i >= count) return false;
        out->push_back(in[i++]);
      }
    }
  }
  return true;
}

void checkDecode(const uint8_t* data, size_t size, uint32_t samples) {
  std::vector<uint8_t> expected;
  bool ok = referenceDecode(data, size, samples, &expected);
  // Exact-size buffers, so that the sanitizers see any step outside them.
  std::vector<uint8_t> source(data, data + size);
  std::vector<uint8_t> destination(samples, 0xEE);
  StatusCode status = psdDecodePackBits(source.data(), uint32_t(size), destination.data(), samples);
  if (ok != (status == kStatusSuccess)) {
    fuzz::fail("decoder says %d where the reference %s", status, ok ? "decodes" : "fails");
  }
  if (status != kStatusSuccess && status != kStatusReadFailed) fuzz::fail("decoder gave %d", status);
  if (!ok) return;
  for (size_t i = 0; i < samples; ++i) {
    if (destination[i] != expected[i]) {
      fuzz::fail("byte %zu decoded as %u, not %u", i, destination[i], expected[i]);
    }
  }
}

void checkEncode(const uint8_t* data, size_t size) {
  // Exactly the worst case, n + n / 127 rounded up.
  std::vector<uint8_t> encoded(size == 0 ? 1 : size + (size + 126) / 127);
  uint32_t count = psdEncodePackBits(data, uint32_t(size), encoded.data());
  if (count > size + (size + 126) / 127) fuzz::fail("%zu bytes encoded to %u", size, count);
  // Repeat records of 3 to 127, literals of 1 to 127; never 0x7F, 0x80, 0x81.
  for (uint32_t i = 0; i < count;) {
    uint8_t header = encoded[i];
    if (header == 0x7F || header == 0x80 || header == 0x81) fuzz::fail("header %#x written", header);
    i += header < 0x80 ? header + 2u : 2u;
    if (i > count) fuzz::fail("the last record runs past the encoded bytes");
  }
  std::vector<uint8_t> decoded(size + 1, 0xEE);
  if (psdDecodePackBits(encoded.data(), count, decoded.data(), uint32_t(size)) != kStatusSuccess ||
      std::memcmp(decoded.data(), data, size) != 0) {
    fuzz::fail("%zu bytes do not decode back to themselves", size);
  }
}

// The rows of a channel read from a file through their window: a table of
// `rowCount` counts, then the encoded rows, up to a limit the input picks
// (no further than the file); the window starts at `readAhead` bytes and
// grows for longer rows. Each row must decode as the reference decodes the
// bytes its count gives, and the window must stay within what the file
// holds.
void checkFileRows(const uint8_t* data, size_t size, uint32_t samples, uint32_t rowCount,
                   uint32_t readAhead, int64_t limit) {
  fuzz::Document document(data, size);
  KrnFile file = krnFileOpen(document.name(), kKrnOpenReadOnly, kKrnPermissionRead);
  std::vector<uint8_t> row(samples == 0 ? 1 : samples);
  const RowCursor start = {0, int64_t(rowCount) * 2, 2};
  RleRows rows = {};
  krnAccountResetPeak();
  StatusCode status = psdRleRowsOpen(&rows, file, &start, rowCount, limit, kPsdMaxRowCount, 0,
                                     readAhead);
  if (status != kStatusSuccess) fuzz::fail("open gave %d", status);
  int64_t dataPos = start.dataPos;
  // The counts are read a block of all of them at a time; nothing is read
  // at or beyond the limit, which never comes before the rows' start.
  const bool tableRead = int64_t(rowCount) * 2 <= int64_t(size);
  const int64_t end = limit > start.dataPos ? limit : start.dataPos;
  for (uint32_t r = 0; r <= rowCount; ++r) {
    status = psdRleRowsNext(&rows, row.data(), samples);
    if (status != kStatusSuccess && status != kStatusReadFailed) {
      fuzz::fail("row read gave %d", status);
    }
    // What the row should be: its count from the table, its bytes after those
    // of the rows before it.
    int64_t countPos = int64_t(r) * 2;
    bool counted = r < rowCount && tableRead;
    uint32_t count = counted ? uint32_t(data[countPos]) << 8 | data[countPos + 1] : 0;
    bool inside = counted && (count == 0 || (dataPos + count <= end &&
                                             dataPos + count <= int64_t(size)));
    std::vector<uint8_t> expected;
    bool ok = inside && referenceDecode(count == 0 ? data : data + dataPos, count, samples,
                                        &expected);
    if (ok != (status == kStatusSuccess)) {
      fuzz::fail("row %u read says %d where the reference %s", r, status, ok ? "decodes" : "fails");
    }
    if (rows.countsUnread != (r < rowCount && !counted)) {
      fuzz::fail("row %u: countsUnread %d", r, rows.countsUnread);
    }
    if (!ok) break;
    if (samples != 0 && std::memcmp(row.data(), expected.data(), samples) != 0) {
      fuzz::fail("row %u decoded wrong", r);
    }
    dataPos += count;
  }
  // The window: its start, and one block as long as the longest row it held.
  if (krnAccountGet().peakBytes > int64_t(readAhead) + 2 * int64_t(size) + 2) {
    fuzz::fail("peak %lld for a file of %zu bytes", (long long)krnAccountGet().peakBytes, size);
  }
  psdRleRowsClose(&rows);
  krnFileClose(file);
  fuzz::requireAccountEmpty("psdRleRowsNext");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // Two bytes choose the row length (the second's high four bits are not
  // used, so that the seeds keep their lengths); the rest are records.
  uint32_t samples = uint32_t(data[0]) << 4 | (data[1] & 0x0F);
  checkDecode(data + 2, size - 2, samples);
  checkEncode(data, size);
  // The third byte chooses the rows, the window and how far the limit stops
  // short of the file's end.
  checkFileRows(data, size, samples, 1 + data[2] % 8, uint32_t(data[2] >> 3) * 4,
                int64_t(size) - (data[2] >> 6));
  return 0;
}
