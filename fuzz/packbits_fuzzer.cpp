// The PackBits codec on any bytes. Decoding is compared with a plain
// reference decoder for a row length and stride the input picks; encoding
// follows the filter's record policy and decodes back to the input; and a
// row read through the cursor from a file never reads or writes outside
// its buffers.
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

void checkDecode(const uint8_t* data, size_t size, uint32_t samples, uint32_t stride) {
  std::vector<uint8_t> expected;
  bool ok = referenceDecode(data, size, samples, &expected);
  // Exact-size buffers, so that the sanitizers see any step outside them.
  std::vector<uint8_t> source(data, data + size);
  size_t span = samples == 0 ? 0 : size_t(samples - 1) * stride + 1;
  std::vector<uint8_t> destination(span, 0xEE);
  StatusCode status = psdDecodePackBits(source.data(), uint32_t(size), destination.data(), samples,
                                        stride);
  if (ok != (status == kStatusSuccess)) {
    fuzz::fail("decoder says %d where the reference %s", status, ok ? "decodes" : "fails");
  }
  if (status != kStatusSuccess && status != kStatusReadFailed) fuzz::fail("decoder gave %d", status);
  if (!ok) return;
  for (size_t i = 0; i < span; ++i) {
    bool sample = i % stride == 0;
    uint8_t want = sample ? expected[i / stride] : 0xEE;
    if (destination[i] != want) fuzz::fail("byte %zu decoded as %u, not %u", i, destination[i], want);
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
  if (psdDecodePackBits(encoded.data(), count, decoded.data(), uint32_t(size), 1) != kStatusSuccess ||
      std::memcmp(decoded.data(), data, size) != 0) {
    fuzz::fail("%zu bytes do not decode back to themselves", size);
  }
}

// A row read from a file: count table, then the encoded bytes; the scratch
// buffer holds less than the largest count.
void checkFileRow(const uint8_t* data, size_t size, uint32_t samples, uint32_t scratchSize) {
  fuzz::Document document(data, size);
  KrnFile file = krnFileOpen(document.name(), kKrnOpenReadOnly, kKrnPermissionRead);
  std::vector<uint8_t> scratch(scratchSize == 0 ? 1 : scratchSize);
  std::vector<uint8_t> row(samples == 0 ? 1 : samples);
  RowCursor cursor = {0, 2};
  for (int r = 0; r < 4; ++r) {
    RowCursor before = cursor;
    StatusCode status = psdReadRleRow(file, &cursor, scratch.data(), scratchSize, row.data(), samples, 1);
    if (status != kStatusSuccess && status != kStatusReadFailed) fuzz::fail("row read gave %d", status);
    if (status == kStatusSuccess && (cursor.countPos != before.countPos + 2 || cursor.dataPos < before.dataPos)) {
      fuzz::fail("cursor moved from %u/%u to %u/%u", before.countPos, before.dataPos, cursor.countPos,
                 cursor.dataPos);
    }
    if (status != kStatusSuccess) break;
    cursor.countPos = cursor.dataPos;
    cursor.dataPos = cursor.countPos + 2;
  }
  krnFileClose(file);
  fuzz::requireAccountEmpty("psdReadRleRow");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // Two bytes choose the row length and the stride; the rest are records.
  uint32_t samples = uint32_t(data[0]) << 4 | (data[1] & 0x0F);
  uint32_t stride = 1 + (data[1] >> 4) % 5;
  checkDecode(data + 2, size - 2, samples, stride);
  checkEncode(data, size);
  checkFileRow(data, size, samples, uint32_t(data[2]) * 4);
  return 0;
}
