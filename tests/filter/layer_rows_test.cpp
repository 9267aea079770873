// The channel row cursor: every compression and sample size read back row by
// row from cursors taken in turn over one file, damaged channels refused with
// their statuses, and every allocation failure a status with nothing left.
#include <functional>

#include "fault_sweep.h"
#include "filter_harness.h"
#include "krn_host.h"
#include "layer_rows.h"
#include "psd_builder.h"
#include "sweep.h"

namespace psdtest {
namespace {

// What one cursor may hold: its input buffer (or one raw row), the row, and
// for ZIP the reader's input, zlib's state and window and a row of planes.
uint64_t cursorPeak(uint64_t rowBytes) {
  return kChannelRowsInput + 3 * rowBytes + kZipInputBytes + 64 * 1024;
}

// Samples with runs and noise, so that PackBits makes both kinds of record.
Bytes samplesOf(size_t n, uint32_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245 + 12345;
    out[i] = (i / 37) % 3 == 0 ? uint8_t(i / 111) : uint8_t(seed >> 24);
  }
  return out;
}

// A channel's bytes as a layer stores them: the compression word, then the
// rows in that compression.
Bytes encodeChannel(const Bytes& samples, uint16_t compression, uint32_t columns, uint32_t rows,
                    uint32_t sampleBytes, uint16_t version) {
  Bytes out;
  putU16(out, compression);
  const size_t rowBytes = size_t(columns) * sampleBytes;
  if (compression == kCompressionRaw) {
    putBytes(out, samples);
  } else if (compression == kCompressionPackBits) {
    std::vector<Bytes> packed;
    for (uint32_t r = 0; r < rows; ++r) {
      packed.push_back(packBits(std::span(samples).subspan(r * rowBytes, rowBytes)));
      version == 2 ? putU32(out, uint32_t(packed.back().size()))
                   : putU16(out, uint16_t(packed.back().size()));
    }
    for (const Bytes& row : packed) putBytes(out, row);
  } else {
    putBytes(out, zipEncode(samples, compression, columns, sampleBytes));
  }
  return out;
}

struct Placed {
  MapChannel channel;
  Bytes samples;
  uint16_t compression;
};

class ChannelRowsTest : public FilterTest {
 protected:
  KrnFile open(MemoryDocument& document, const Bytes& bytes) {
    document.set(bytes);
    KrnFile file = krnFileOpen(toUtf16(document.path().string()).c_str(), kKrnOpenReadOnly,
                               kKrnPermissionRead);
    EXPECT_NE(file, kKrnInvalidFile);
    return file;
  }
};

// One channel of each compression in one file, their cursors read in turn a
// row each, as a layer's channels are: every row as stored, whatever the
// sample size and version, and memory a few rows per cursor.
TEST_F(ChannelRowsTest, RowsOfEveryCompressionReadInTurn) {
  constexpr uint32_t kColumns = 301;
  constexpr uint32_t kRows = 67;  // raw 32-bit rows span several input buffers
  MemoryDocument document("channel-rows");
  for (uint16_t version : {1, 2}) {
    for (uint32_t sampleBytes : {1u, 2u, 4u}) {
      SCOPED_TRACE("version " + std::to_string(version) + ", " + std::to_string(sampleBytes) +
                   "-byte samples");
      Bytes file;
      std::vector<Placed> placed;
      for (uint16_t compression = 0; compression <= 3; ++compression) {
        Bytes samples = samplesOf(size_t(kColumns) * kRows * sampleBytes, compression + 7);
        Bytes bytes = encodeChannel(samples, compression, kColumns, kRows, sampleBytes, version);
        placed.push_back({{int16_t(compression), bytes.size(), int64_t(file.size())}, samples,
                          compression});
        putBytes(file, bytes);
      }
      KrnFile handle = open(document, file);
      krnAccountResetPeak();
      ChannelRows cursors[4] = {};
      for (size_t k = 0; k < placed.size(); ++k) {
        ASSERT_EQ(layerChannelRowsOpen(&cursors[k], handle, &placed[k].channel, kColumns, kRows,
                                       sampleBytes, version),
                  kStatusSuccess);
      }
      const size_t rowBytes = size_t(kColumns) * sampleBytes;
      for (uint32_t r = 0; r < kRows; ++r) {
        for (size_t k = 0; k < placed.size(); ++k) {
          const uint8_t* row = nullptr;
          ASSERT_EQ(layerChannelRowsNext(&cursors[k], &row), kStatusSuccess)
              << "compression " << placed[k].compression << " row " << r;
          const uint8_t* expected = placed[k].samples.data() + r * rowBytes;
          ASSERT_EQ(Bytes(row, row + rowBytes), Bytes(expected, expected + rowBytes))
              << "compression " << placed[k].compression << " row " << r;
        }
      }
      for (ChannelRows& cursor : cursors) {
        const uint8_t* row = nullptr;
        EXPECT_EQ(layerChannelRowsNext(&cursor, &row), kStatusReadFailed);  // no row more
        layerChannelRowsClose(&cursor);
      }
      EXPECT_LE(uint64_t(krnAccountGet().peakBytes), 4 * cursorPeak(rowBytes));
      krnFileClose(handle);
      expectKernelAccountEmpty();
    }
  }
}

struct DamageCase {
  const char* what;
  Bytes bytes;
  uint64_t recorded;  // the channel's recorded length
  uint32_t columns, rows;
  uint16_t version;
  StatusCode open;       // status of the open
  StatusCode read;       // status of the first row that fails, or success after the last
  uint32_t goodRows;     // rows read before it
};

Bytes packedChannel(uint32_t rows, uint16_t version,
                    const std::function<void(Bytes&, uint32_t)>& rowBody,
                    const std::vector<uint32_t>& counts) {
  Bytes out;
  putU16(out, kCompressionPackBits);
  for (uint32_t r = 0; r < rows; ++r) version == 2 ? putU32(out, counts[r]) : putU16(out, uint16_t(counts[r]));
  for (uint32_t r = 0; r < rows; ++r) rowBody(out, r);
  return out;
}

TEST_F(ChannelRowsTest, DamagedChannels) {
  // Eight PackBits rows of 300 bytes.
  constexpr uint32_t kColumns = 300;
  auto rowRecords = [](Bytes& out, uint32_t) {
    // 256 copies of 0x55, then 44 literal bytes.
    putU8(out, uint8_t(257 - 128)), putU8(out, 0x55);
    putU8(out, uint8_t(257 - 128)), putU8(out, 0x55);
    putU8(out, 43);
    for (uint8_t i = 0; i < 44; ++i) putU8(out, i);
  };
  const uint32_t rowCount = 2 + 2 + 45;
  std::vector<uint32_t> counts(8, rowCount);
  const Bytes valid = packedChannel(8, 1, rowRecords, counts);

  // A row whose count announces 40,000 bytes: its records, then bytes that
  // are passed over.
  std::vector<uint32_t> longCounts = counts;
  longCounts[2] = 40000;
  Bytes longRow = packedChannel(
      8, 1,
      [&](Bytes& out, uint32_t r) {
        rowRecords(out, r);
        if (r == 2) putBytes(out, Bytes(40000 - rowCount, 0xEE));
      },
      longCounts);

  std::vector<uint32_t> beyond = counts;
  beyond[7] = rowCount + 1;  // the last row runs one byte past the extent
  std::vector<uint32_t> early = counts;
  early[3] = rowCount - 1;  // its records end a byte before the row is full
  std::vector<uint32_t> huge = counts;
  huge[1] = 200000;  // version 2: more than 128 KiB and twice the row
  Bytes hugeRow = packedChannel(
      8, 2,
      [&](Bytes& out, uint32_t r) {
        rowRecords(out, r);
        if (r == 1) putBytes(out, Bytes(200000 - rowCount, 0));
      },
      huge);

  Bytes raw;
  putU16(raw, kCompressionRaw);
  putBytes(raw, Bytes(kColumns * 8, 9));
  Bytes zip;
  putU16(zip, kCompressionZip);
  putBytes(zip, zipEncode(samplesOf(kColumns * 8, 3), kCompressionZip, kColumns, 1));
  Bytes zipCut(zip.begin(), zip.end() - 10);
  Bytes four;
  putU16(four, 4);
  putBytes(four, Bytes(100, 0));

  auto packed = [&](const std::vector<uint32_t>& c) {
    return packedChannel(8, 1, rowRecords, c);
  };
  const DamageCase cases[] = {
      {"a valid channel", valid, valid.size(), kColumns, 8, 1, kStatusSuccess, kStatusSuccess, 8},
      {"no data (recorded length 0)", valid, 0, kColumns, 8, 1, kStatusReadFailed, 0, 0},
      {"a recorded length of one byte", valid, 1, kColumns, 8, 1, kStatusReadFailed, 0, 0},
      {"an empty rectangle with no data", {}, 0, kColumns, 0, 1, kStatusSuccess, kStatusReadFailed,
       0},
      {"an empty rectangle with data", valid, valid.size(), 0, 8, 1, kStatusSuccess,
       kStatusReadFailed, 0},
      {"compression 4", four, four.size(), 10, 2, 1, kStatusBadCompression, 0, 0},
      {"raw rows one byte short", raw, raw.size() - 1, kColumns, 8, 1, kStatusReadFailed, 0, 0},
      {"raw rows", raw, raw.size(), kColumns, 8, 1, kStatusSuccess, kStatusSuccess, 8},
      {"PackBits shorter than its shortest encoding", valid, 2 + 8 * (2 + 6) - 1, kColumns, 8, 1,
       kStatusReadFailed, 0, 0},
      {"a row table the file does not hold", Bytes(valid.begin(), valid.begin() + 9),
       valid.size(), kColumns, 8, 1, kStatusSuccess, kStatusBadStructure, 0},
      {"a row count past the extent", packed(beyond), packed(beyond).size(), kColumns, 8, 1,
       kStatusSuccess, kStatusReadFailed, 7},
      {"records that end before the row", packed(early), packed(early).size(), kColumns, 8, 1,
       kStatusSuccess, kStatusReadFailed, 3},
      {"a long row count, bytes after the records passed over", longRow, longRow.size(), kColumns,
       8, 1, kStatusSuccess, kStatusSuccess, 8},
      {"a version 2 count beyond any row", hugeRow, hugeRow.size(), kColumns, 8, 2,
       kStatusSuccess, kStatusReadFailed, 1},
      {"a ZIP stream", zip, zip.size(), kColumns, 8, 1, kStatusSuccess, kStatusSuccess, 8},
      {"a ZIP stream cut short", zipCut, zipCut.size(), kColumns, 8, 1, kStatusSuccess,
       kStatusReadFailed, 7},
      {"a side beyond the format's", valid, valid.size(), kPsdMaxDimension + 1, 8, 1,
       kStatusBadStructure, 0, 0},
  };
  MemoryDocument document("channel-rows-damage");
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.what);
    KrnFile file = open(document, c.bytes);
    MapChannel channel = {0, c.recorded, 0};
    ChannelRows cursor = {};
    StatusCode status = layerChannelRowsOpen(&cursor, file, &channel, c.columns, c.rows, 1,
                                             c.version);
    EXPECT_EQ(status, c.open);
    if (status == kStatusSuccess) {
      uint32_t good = 0;
      const uint8_t* row = nullptr;
      while (good < c.rows && (status = layerChannelRowsNext(&cursor, &row)) == kStatusSuccess) {
        ++good;
      }
      if (c.columns == 0 || c.rows == 0) status = layerChannelRowsNext(&cursor, &row);
      EXPECT_EQ(status, c.read);
      EXPECT_EQ(good, c.goodRows);
      if (status == kStatusSuccess && c.bytes == longRow) {
        EXPECT_EQ(row[0], 0x55);
        EXPECT_EQ(row[299], 43);
      }
    }
    layerChannelRowsClose(&cursor);
    layerChannelRowsClose(&cursor);
    krnFileClose(file);
    expectKernelAccountEmpty();
  }
}

// Each allocation of a cursor failing in turn: -1, nothing left behind.
TEST_F(ChannelRowsTest, AllocationFailuresAreReported) {
  constexpr uint32_t kColumns = 200;
  constexpr uint32_t kRows = 9;
  MemoryDocument document("channel-rows-faults");
  for (uint16_t compression = 0; compression <= 3; ++compression) {
    SCOPED_TRACE(compression);
    Bytes samples = samplesOf(kColumns * kRows * 2, 5);
    Bytes bytes = encodeChannel(samples, compression, kColumns, kRows, 2, 1);
    MapChannel channel = {0, bytes.size(), 0};
    forEachAllocationFailure(32, [&](int64_t budget) {
      KrnFile file = open(document, bytes);
      krnFaultSetAllocBudget(budget);
      ChannelRows cursor = {};
      StatusCode status = layerChannelRowsOpen(&cursor, file, &channel, kColumns, kRows, 2, 1);
      const uint8_t* row = nullptr;
      for (uint32_t r = 0; r < kRows && status == kStatusSuccess; ++r) {
        status = layerChannelRowsNext(&cursor, &row);
      }
      layerChannelRowsClose(&cursor);
      krnFaultReset();
      krnFileClose(file);
      if (status != kStatusSuccess) {
        EXPECT_EQ(status, kStatusNoMemory);
      }
      expectKernelAccountEmpty();
      return status;
    });
  }
}

}  // namespace
}  // namespace psdtest
