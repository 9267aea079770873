// The PackBits row codec: the encoder's exact record policy, the decoder,
// and the rows of a channel read through their window.
#include <random>

#include "fault_sweep.h"
#include "filter_harness.h"
#include "krn_host.h"
#include "psd.h"
#include "psd_builder.h"

namespace psdtest {
namespace {

Bytes encode(const Bytes& row) {
  Bytes out(2 * row.size() + 2);
  out.resize(psdEncodePackBits(row.data(), uint32_t(row.size()), out.data()));
  return out;
}

Bytes noTwoEqualNeighbours(size_t n) {
  Bytes row(n);
  for (size_t i = 0; i < n; ++i) row[i] = uint8_t(i % 251);
  return row;
}

struct EncodeCase {
  const char* what;
  Bytes row;
  Bytes encoded;
};

TEST(PackBitsTest, EncoderRecordPolicy) {
  const EncodeCase cases[] = {
      {"literal then run", {0x41, 0x42, 0x42, 0x42}, {0x00, 0x41, 0xFE, 0x42}},
      {"a pair stays in the literal", {0x41, 0x42, 0x42, 0x41}, {0x03, 0x41, 0x42, 0x42, 0x41}},
      {"pair, run, pair", {0x41, 0x41, 0x42, 0x42, 0x42, 0x43, 0x43},
       {0x01, 0x41, 0x41, 0xFE, 0x42, 0x01, 0x43, 0x43}},
      {"200 equal bytes: 127 then 73", Bytes(200, 0), {0x82, 0x00, 0xB8, 0x00}},
      {"129 equal bytes: the 2-byte rest is a literal", Bytes(129, 7), {0x82, 0x07, 0x01, 0x07, 0x07}},
      {"130 equal bytes: the 3-byte rest is a run", Bytes(130, 7), {0x82, 0x07, 0xFE, 0x07}},
      {"a single byte", {0x41}, {0x00, 0x41}},
      {"three equal bytes", {0x41, 0x41, 0x41}, {0xFE, 0x41}},
      {"an empty row", {}, {}},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(encode(c.row), c.encoded);
  }
}

TEST(PackBitsTest, LiteralsAreCutAt127) {
  Bytes encoded = encode(noTwoEqualNeighbours(300));
  ASSERT_EQ(encoded.size(), 303u);
  EXPECT_EQ(encoded[0], 0x7E);
  EXPECT_EQ(encoded[128], 0x7E);
  EXPECT_EQ(encoded[256], 0x2D);
  EXPECT_EQ(encode(noTwoEqualNeighbours(30000)).size(), 30237u);
}

TEST(PackBitsTest, HeaderBytesStayInTheirRanges) {
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    Bytes row(random() % 700);
    // Runs of every length next to literals.
    for (size_t i = 0; i < row.size();) {
      size_t run = 1 + random() % (random() % 4 == 0 ? 300 : 4);
      uint8_t value = uint8_t(random() % 3);
      for (size_t k = 0; k < run && i < row.size(); ++k) row[i++] = value;
    }
    Bytes encoded = encode(row);
    ASSERT_LE(encoded.size(), row.size() + (row.size() + 126) / 127);
    for (size_t i = 0; i < encoded.size();) {
      uint8_t h = encoded[i];
      ASSERT_TRUE(h <= 0x7E || (h >= 0x82 && h <= 0xFE)) << int(h);
      i += h <= 0x7E ? h + 2u : 2u;
    }
    Bytes decoded(row.size());
    ASSERT_EQ(psdDecodePackBits(encoded.data(), uint32_t(encoded.size()), decoded.data(),
                                uint32_t(decoded.size())),
              kStatusSuccess);
    ASSERT_EQ(decoded, row);
    // The independent encoder's rows decode the same way.
    Bytes other = packBits(row);
    std::fill(decoded.begin(), decoded.end(), 0);
    ASSERT_EQ(psdDecodePackBits(other.data(), uint32_t(other.size()), decoded.data(),
                                uint32_t(decoded.size())),
              kStatusSuccess);
    ASSERT_EQ(decoded, row);
  }
}

// The record policy as it reads, one position at a time: the run that
// starts there measured, a run of 3 or more a repeat record, any other byte
// appended to a pending literal of at most 127.
Bytes policyEncode(const Bytes& row) {
  Bytes out;
  Bytes pending;
  auto flush = [&] {
    if (pending.empty()) return;
    out.push_back(uint8_t(pending.size() - 1));
    out.insert(out.end(), pending.begin(), pending.end());
    pending.clear();
  };
  const size_t n = row.size();
  for (size_t j = 0; j < n;) {
    size_t k = 0;
    while (k < 126 && j + k < n - 1 && row[j + k + 1] == row[j + k]) ++k;
    if (k >= 2) {
      flush();
      out.push_back(uint8_t(256 - k));
      out.push_back(row[j]);
      j += k + 1;
      continue;
    }
    if (pending.size() == 127) flush();
    pending.push_back(row[j++]);
  }
  flush();
  return out;
}

// Rows of runs of every length from 1 to 300 among literals and pairs, at
// every length up to a few words and beyond, each in a buffer of its exact
// size so that a read past its end shows under the address sanitizer.
TEST(PackBitsTest, EncoderFollowsThePolicyByteForByte) {
  std::mt19937 random(15);
  for (int round = 0; round < 3000; ++round) {
    const size_t length = round < 64 ? size_t(round) : random() % (round % 10 == 0 ? 20000 : 400);
    Bytes row(length);
    const uint32_t values = 1 + random() % 4;
    for (size_t i = 0; i < length;) {
      const uint32_t kind = random() % 8;
      size_t run = kind == 0 ? 1 + random() % 300 : kind < 3 ? 1 + random() % 4 : 1;
      const uint8_t value = kind < 3 ? uint8_t(random() % values) : uint8_t(random());
      for (size_t k = 0; k < run && i < length; ++k) row[i++] = value;
    }
    SCOPED_TRACE(testing::Message() << "round " << round << ", " << length << " bytes");
    ASSERT_EQ(encode(row), policyEncode(row));
  }
}

struct DecodeCase {
  const char* what;
  Bytes records;
  uint32_t samples;
  StatusCode status;
  Bytes expected;  // the whole destination, which starts zeroed
};

TEST(PackBitsTest, Decoder) {
  const DecodeCase cases[] = {
      {"a run clipped to the samples", {0xFE, 0x41}, 2, 1, {0x41, 0x41, 0}},
      {"a run exactly as long as the row", {0xFE, 0x41}, 3, 1, {0x41, 0x41, 0x41, 0}},
      {"run then literal", {0xFE, 0x05, 0x02, 0x01, 0x02, 0x03}, 6, 1, {5, 5, 5, 1, 2, 3}},
      {"a literal clipped to the samples", {0x03, 1, 2, 3, 4}, 2, 1, {1, 2, 0}},
      {"bytes after the row are ignored", {0x00, 9, 0xFE, 7, 0x55}, 1, 1, {9, 0}},
      {"0x80 is skipped", {0x80, 0x00, 6}, 1, 1, {6, 0}},
      {"records end before the row", {0xFE, 0x41}, 4, kStatusReadFailed, {}},
      {"a literal runs past the records", {0x03, 1, 2}, 4, kStatusReadFailed, {}},
      {"a run without its value", {0xFE}, 3, kStatusReadFailed, {}},
      {"no records at all", {}, 1, kStatusReadFailed, {}},
      {"an empty row needs none", {}, 0, 1, {0}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The records sit at the end of their allocation so that a read past them
    // shows under the address sanitizer.
    std::vector<uint8_t> records(c.records.begin(), c.records.end());
    Bytes destination(c.expected.empty() ? size_t(c.samples) : c.expected.size(), 0);
    StatusCode status = psdDecodePackBits(records.data(), uint32_t(records.size()),
                                          destination.data(), c.samples);
    EXPECT_EQ(status, c.status);
    if (status == kStatusSuccess) {
      EXPECT_EQ(destination, c.expected);
    }
  }
}

class RleRowsTest : public FilterTest {
 protected:
  // Counts 2, 0, 3 at offset 0, rows at offset 6: a run of two 9s, an empty
  // row, a literal 4 5.
  const Bytes file_ = {0, 2, 0, 0, 0, 3, 0xFF, 9, 0x01, 4, 5};

  KrnFile open() {
    auto path = writeFile("rows.bin", file_);
    return krnFileOpen(toUtf16(path.string()).c_str(), kKrnOpenReadOnly, kKrnPermissionRead);
  }
};

// The rows in order, through a window that holds them all, through one that
// holds one byte and grows for each longer row, and through one that holds
// a row and a half.
TEST_F(RleRowsTest, RowsComeInOrderWhateverTheWindow) {
  KrnFile handle = open();
  ASSERT_NE(handle, kKrnInvalidFile);
  for (uint32_t readAhead : {64u, 1u, 3u}) {
    SCOPED_TRACE(readAhead);
    RleRows rows = {};
    const RowCursor start = {0, 6};
    ASSERT_EQ(psdRleRowsOpen(&rows, handle, &start, 3, int64_t(file_.size()), kPsdMaxRowCount, 0,
                             readAhead),
              kStatusSuccess);
    uint8_t row[2] = {};
    EXPECT_EQ(psdRleRowsNext(&rows, row, 2), kStatusSuccess);
    EXPECT_EQ(row[0], 9);
    EXPECT_EQ(row[1], 9);
    EXPECT_EQ(psdRleRowsNext(&rows, row, 0), kStatusSuccess);  // a count of 0
    EXPECT_EQ(psdRleRowsNext(&rows, row, 2), kStatusSuccess);
    EXPECT_EQ(row[0], 4);
    EXPECT_EQ(row[1], 5);
    EXPECT_EQ(psdRleRowsNext(&rows, row, 2), kStatusReadFailed);  // no row more
    EXPECT_EQ(rows.countsUnread, 0);
    psdRleRowsClose(&rows);
  }
  krnFileClose(handle);
}

struct DamagedRowsCase {
  const char* what;
  RowCursor start;
  int64_t limit;
  uint32_t mostPacked;
  uint32_t samples;         // of each row but the second, which is empty
  uint32_t goodRows;        // rows read before the failure
  int32_t countsUnread;     // whether the count table was what failed
};

// Damaged rows end with -7 where they fail, and nothing is read into a
// block of the size a damaged count asks for.
TEST_F(RleRowsTest, DamagedRowsAreShortReads) {
  const DamagedRowsCase cases[] = {
      {"a count above the most a row may take", {0, 6}, 11, 2, 2, 2, 0},
      {"a count running past the limit", {0, 6}, 10, kPsdMaxRowCount, 2, 2, 0},
      {"records that end before the row", {0, 6}, 11, kPsdMaxRowCount, 3, 0, 0},
      {"a count table past the end of the file", {20, 6}, 11, kPsdMaxRowCount, 2, 0, 1},
      {"row bytes past the end of the file", {4, 10}, 13, kPsdMaxRowCount, 2, 0, 0},
  };
  KrnFile handle = open();
  ASSERT_NE(handle, kKrnInvalidFile);
  for (const DamagedRowsCase& c : cases) {
    SCOPED_TRACE(c.what);
    RleRows rows = {};
    ASSERT_EQ(psdRleRowsOpen(&rows, handle, &c.start, 3, c.limit, c.mostPacked, 0, 1),
              kStatusSuccess);
    krnAccountResetPeak();
    const int64_t before = krnAccountGet().liveBytes;
    uint8_t row[3] = {};
    uint32_t good = 0;
    StatusCode status = kStatusSuccess;
    while ((status = psdRleRowsNext(&rows, row, good == 1 ? 0 : c.samples)) == kStatusSuccess) {
      ++good;
    }
    EXPECT_EQ(status, kStatusReadFailed);
    EXPECT_EQ(good, c.goodRows);
    EXPECT_EQ(rows.countsUnread, c.countsUnread);
    EXPECT_LE(krnAccountGet().peakBytes - before, 8);  // the window grew to a row at most
    psdRleRowsClose(&rows);
  }
  krnFileClose(handle);
}

// Each seek refused in turn (to the counts, to the rows): -7 as for a short
// read, and not taken for a count table the file lacks.
TEST_F(RleRowsTest, RefusedSeeksAreShortReadsOfTheFile) {
  KrnFile handle = open();
  ASSERT_NE(handle, kKrnInvalidFile);
  int64_t refused = forEachSeekFailure(8, [&](int64_t k) {
    RleRows rows = {};
    const RowCursor start = {0, 6};
    EXPECT_EQ(psdRleRowsOpen(&rows, handle, &start, 3, int64_t(file_.size()), kPsdMaxRowCount,
                             0, 64),
              kStatusSuccess);
    krnFaultSetSeekFailure(k);
    uint8_t row[2] = {};
    StatusCode status = psdRleRowsNext(&rows, row, 2);
    if (status == kStatusSuccess) status = psdRleRowsNext(&rows, row, 0);
    if (status == kStatusSuccess) status = psdRleRowsNext(&rows, row, 2);
    SeekRun run{status, krnFaultSeekFailed() != 0};
    EXPECT_EQ(status, run.seekFailed ? kStatusReadFailed : kStatusSuccess);
    EXPECT_EQ(rows.countsUnread, 0);
    krnFaultReset();
    psdRleRowsClose(&rows);
    return run;
  });
  EXPECT_EQ(refused, 2);
  krnFileClose(handle);
}

// A count of 65535 in a file of a few bytes, read through a window of the
// longest row: refused without a block of its size.
TEST_F(RleRowsTest, HugeCountIsRefusedBeforeTheWindowGrows) {
  Bytes bytes = {0xFF, 0xFF, 0xFE, 0x41};
  auto path = writeFile("huge.bin", bytes);
  KrnFile handle = krnFileOpen(toUtf16(path.string()).c_str(), kKrnOpenReadOnly,
                               kKrnPermissionRead);
  ASSERT_NE(handle, kKrnInvalidFile);
  krnAccountResetPeak();
  RleRows rows = {};
  const RowCursor start = {0, 2};
  ASSERT_EQ(psdRleRowsOpen(&rows, handle, &start, 1, int64_t(bytes.size()), kPsdMaxRowCount, 0, 16),
            kStatusSuccess);
  uint8_t row[3];
  EXPECT_EQ(psdRleRowsNext(&rows, row, 3), kStatusReadFailed);
  EXPECT_LT(krnAccountGet().peakBytes, 1024);
  psdRleRowsClose(&rows);
  krnFileClose(handle);
}

}  // namespace
}  // namespace psdtest
