// The ZIP channel reader on any stream. Four bytes choose the channel
// (columns, rows, bytes per sample, prediction, and whether the stream is a
// composite's planes); the rest is the stream, read from a file. The rows
// must be those of a plain reference (the whole stream inflated at once,
// prediction undone sample by sample), the reader must fail exactly when
// the reference does, and its memory must follow the row, never the stream.
#include <cstring>
#include <vector>

#include <zlib.h>

#include "fuzz_support.h"
#include "krn_host.h"
#include "psd_zip.h"
#include "zvkrn.h"

namespace {

constexpr uint32_t kPlanes = 3;

// The stream inflated whole: exactly `expected` bytes, then its end.
bool referenceInflate(const uint8_t* data, size_t size, size_t expected, std::vector<uint8_t>* out) {
  out->assign(expected + 1, 0);
  z_stream stream = {};
  if (inflateInit(&stream) != Z_OK) fuzz::fail("inflateInit");
  stream.next_in = const_cast<uint8_t*>(data);
  stream.avail_in = uInt(size);
  stream.next_out = out->data();
  stream.avail_out = uInt(out->size());
  int result = inflate(&stream, Z_FINISH);
  bool ok = result == Z_STREAM_END && stream.total_out == expected;
  inflateEnd(&stream);
  out->resize(expected);
  return ok;
}

// One row's differences undone: bytes, big-endian words, or a 32-bit row's
// four byte planes summed along the row and put back into samples.
void referenceUndo(uint8_t* row, uint32_t columns, uint32_t sampleBytes) {
  uint32_t n = columns * sampleBytes;
  if (sampleBytes == 2) {
    for (uint32_t i = 1; i < columns; ++i) {
      uint32_t v = (uint32_t(row[2 * i - 2]) << 8 | row[2 * i - 1]) +
                   (uint32_t(row[2 * i]) << 8 | row[2 * i + 1]);
      row[2 * i] = uint8_t(v >> 8);
      row[2 * i + 1] = uint8_t(v);
    }
    return;
  }
  for (uint32_t i = 1; i < n; ++i) row[i] = uint8_t(row[i] + row[i - 1]);
  if (sampleBytes != 4) return;
  std::vector<uint8_t> planes(row, row + n);
  for (uint32_t i = 0; i < columns; ++i) {
    for (uint32_t k = 0; k < 4; ++k) row[4 * i + k] = planes[k * columns + i];
  }
}

void checkStatus(StatusCode status, const char* what) {
  if (status != kStatusSuccess && status != kStatusReadFailed) fuzz::fail("%s gave %d", what, status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t columns = data[0];
  const uint32_t rows = data[1];
  const uint32_t sampleBytes = data[2] % 3 == 0 ? 1 : data[2] % 3 == 1 ? 2 : 4;
  const uint16_t compression = data[3] & 1 ? kCompressionZipPrediction : kCompressionZip;
  const bool planes = (data[3] & 2) != 0;
  const uint32_t delivered = planes ? 1 + (data[3] >> 2) % kPlanes : 1;
  const uint32_t rowBytes = columns * sampleBytes;
  const uint32_t stored = planes ? kPlanes : 1;

  std::vector<uint8_t> expected;
  bool ok = referenceInflate(data + 4, size - 4, size_t(stored) * rows * rowBytes, &expected);
  if (ok && compression == kCompressionZipPrediction) {
    for (uint32_t r = 0; r < stored * rows; ++r) {
      referenceUndo(expected.data() + size_t(r) * rowBytes, columns, sampleBytes);
    }
  }
  // An empty channel reads nothing at all.
  if (columns == 0 || rows == 0) ok = true;

  fuzz::Document document(data, size);
  KrnFile file = krnFileOpen(document.name(), kKrnOpenReadOnly, kKrnPermissionRead);
  krnAccountResetPeak();
  PsdZipChannel readers[kPlanes] = {};
  StatusCode status =
      planes ? psdZipOpenPlanes(readers, delivered, kPlanes, file, 4, size - 4, compression,
                                columns, rows, sampleBytes)
             : psdZipOpen(&readers[0], file, 4, size - 4, compression, columns, rows, sampleBytes);
  checkStatus(status, "open");
  // Exactly the row, so that the sanitizers see any step outside it.
  std::vector<uint8_t> row(rowBytes);
  for (uint32_t r = 0; r < rows && columns != 0 && status == kStatusSuccess; ++r) {
    for (uint32_t k = 0; k < delivered && status == kStatusSuccess; ++k) {
      status = psdZipNextRow(&readers[k], row.data());
      checkStatus(status, "a row");
      if (status == kStatusSuccess && ok &&
          std::memcmp(row.data(), expected.data() + (size_t(k) * rows + r) * rowBytes, rowBytes) != 0) {
        fuzz::fail("plane %u row %u differs from the reference", k, r);
      }
    }
  }
  if (ok != (status == kStatusSuccess)) {
    fuzz::fail("reader says %d where the reference %s", status, ok ? "decodes" : "fails");
  }
  for (PsdZipChannel& reader : readers) psdZipClose(&reader);
  krnFileClose(file);
  // The first pass and each delivered plane: the input buffer, zlib's state
  // and window, and a row.
  fuzz::requirePeakWithin((delivered + 1) * (kZipInputBytes + 64 * 1024 + 2 * uint64_t(rowBytes)),
                          "ZIP rows");
  fuzz::requireAccountEmpty("ZIP rows");
  return 0;
}
