// The ZIP channel reader: rows decoded and their prediction undone as
// psd-tools encodes them, and damaged or lying streams refused in bounded
// time and memory.
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "fault_sweep.h"
#include "filter_harness.h"
#include "krn_host.h"
#include "composite_oracle.h"
#include "load_harness.h"
#include "oracle.h"
#include "psd_builder.h"
#include "psd_zip.h"
#include "sweep.h"

namespace psdtest {
namespace {

// What one reader may hold at once: the row twice (a predicted 32-bit row
// has its planes beside it), the input buffer, zlib's state and its window.
uint64_t readerPeak(uint64_t rowBytes) { return 2 * rowBytes + kZipInputBytes + 64 * 1024; }

Bytes deflateBytes(const Bytes& data, int level = 6) {
  uLongf size = compressBound(uLong(data.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, data.data(), uLong(data.size()), level), Z_OK);
  out.resize(size);
  return out;
}

// A valid stream of `units` MiB of zeros built without deflating them all:
// after the first MiB, deflate writes the same bytes for every further MiB
// (the window holds zeros only), so that unit is repeated, and the checksum
// of n zeros is (n mod 65521) << 16 | 1.
Bytes zeroStream(uint32_t units) {
  z_stream stream = {};
  EXPECT_EQ(deflateInit(&stream, 9), Z_OK);
  Bytes zeros(1 << 20);
  auto piece = [&](int flush, uint32_t length) {
    Bytes out(64 * 1024);
    stream.next_in = zeros.data();
    stream.avail_in = length;
    stream.next_out = out.data();
    stream.avail_out = uInt(out.size());
    EXPECT_NE(deflate(&stream, flush), Z_STREAM_ERROR);
    EXPECT_EQ(stream.avail_in, 0u);
    out.resize(out.size() - stream.avail_out);
    return out;
  };
  Bytes first = piece(Z_SYNC_FLUSH, 1 << 20);
  Bytes unit = piece(Z_SYNC_FLUSH, 1 << 20);
  EXPECT_EQ(piece(Z_SYNC_FLUSH, 1 << 20), unit);  // the unit does repeat
  Bytes last = piece(Z_FINISH, 0);
  deflateEnd(&stream);
  Bytes out = first;
  for (uint32_t i = 1; i < units; ++i) out.insert(out.end(), unit.begin(), unit.end());
  out.insert(out.end(), last.begin(), last.end() - 4);
  uint64_t total = uint64_t(units) << 20;
  putU32(out, uint32_t((total % 65521) << 16 | 1));
  return out;
}

class ZipRowsTest : public FilterTest {};

TEST_F(ZipRowsTest, ZeroStreamIsValid) {
  Bytes stream = zeroStream(3);
  Bytes out(3 << 20, 0xFF);
  uLongf size = uLongf(out.size());
  ASSERT_EQ(uncompress(out.data(), &size, stream.data(), uLong(stream.size())), Z_OK);
  EXPECT_EQ(size, out.size());
  EXPECT_EQ(out, Bytes(3 << 20, 0));
}

// Every case of the psd-tools fixtures: samples of 8, 16 and 32 bits, plain
// and with prediction, read from a channel whose extent runs past its stream.
TEST_F(ZipRowsTest, RowsEqualPsdToolsDecode) {
  REQUIRE_AVAILABLE(oracleAvailable(), "psd-tools");
  int status = 0;
  std::string manifest =
      runCommand(oracleCommand("zip " + shellQuote(nativePath(dir_))) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << manifest;
  std::istringstream lines(manifest);
  std::string name;
  int32_t depth, compression, width, height, offset, length;
  int cases = 0;
  while (lines >> name >> depth >> compression >> width >> height >> offset >> length) {
    SCOPED_TRACE(name);
    ++cases;
    Bytes expected = readBytes(dir_ / (name + ".raw"));
    uint64_t fileSize = std::filesystem::file_size(dir_ / (name + ".bin"));
    KrnFile file = krnFileOpen(toUtf16((dir_ / (name + ".bin")).string()).c_str(),
                               kKrnOpenReadOnly, kKrnPermissionRead);
    ASSERT_NE(file, kKrnInvalidFile);
    uint32_t rowBytes = uint32_t(width) * uint32_t(depth / 8);
    krnAccountResetPeak();
    PsdZipChannel zip = {};
    StatusCode result = psdZipOpen(&zip, file, offset, fileSize - uint64_t(offset),
                                   uint16_t(compression), uint32_t(width), uint32_t(height),
                                   uint32_t(depth / 8));
    Bytes decoded;
    Bytes row(rowBytes);
    for (int32_t r = 0; r < height && result == kStatusSuccess; ++r) {
      result = psdZipNextRow(&zip, row.data());
      if (result == kStatusSuccess) decoded.insert(decoded.end(), row.begin(), row.end());
    }
    psdZipClose(&zip);
    krnFileClose(file);
    EXPECT_EQ(result, kStatusSuccess);
    EXPECT_EQ(decoded, expected);
    EXPECT_LE(uint64_t(krnAccountGet().peakBytes), readerPeak(rowBytes));
  }
  EXPECT_EQ(cases, 36);
}

struct HostileCase {
  const char* what;
  Bytes stream;
  uint32_t columns;
  uint32_t rows;
  int64_t extent;  // -1: the stream's own length
  StatusCode status;
};

// The most of its stream a reader of the channel may take in: what a zlib
// stream of the channel's bytes can need (stored blocks, with room to spare),
// plus one read ahead, and never more than the extent.
uint64_t justifiedInput(const HostileCase& c) {
  const uint64_t decoded = uint64_t(c.columns) * c.rows;
  const uint64_t stream = decoded + decoded / 1024 + 64;
  const uint64_t extent = c.extent < 0 ? c.stream.size() : uint64_t(c.extent);
  return std::min(extent, stream + kZipInputBytes);
}

// Reads every row of a channel held in a memory file; the status of the
// first failure, how much of the stream it took in and how much memory.
struct Outcome {
  StatusCode status;
  uint64_t rowsRead;
  uint64_t streamRead;
  uint64_t peak;
};

Outcome readChannel(MemoryDocument& document, const HostileCase& c, int64_t allocations = -1) {
  document.set(c.stream.data(), c.stream.size());
  KrnFile file = krnFileOpen(toUtf16(document.path().string()).c_str(), kKrnOpenReadOnly,
                             kKrnPermissionRead);
  EXPECT_NE(file, kKrnInvalidFile);
  krnAccountResetPeak();
  krnFaultSetAllocBudget(allocations);
  int64_t extent = c.extent < 0 ? int64_t(c.stream.size()) : c.extent;
  PsdZipChannel zip = {};
  Outcome outcome = {psdZipOpen(&zip, file, 0, uint64_t(extent), kCompressionZip, c.columns, c.rows,
                                1),
                     0, 0, 0};
  Bytes row(c.columns);
  while (outcome.status == kStatusSuccess && outcome.rowsRead < c.rows) {
    outcome.status = psdZipNextRow(&zip, row.data());
    if (outcome.status == kStatusSuccess) ++outcome.rowsRead;
  }
  outcome.streamRead = uint64_t(zip.next);
  psdZipClose(&zip);
  krnFaultReset();
  krnFileClose(file);
  outcome.peak = uint64_t(krnAccountGet().peakBytes);
  return outcome;
}

Bytes pattern(size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(i * 7 + i / 64);
  return out;
}

Bytes withFlippedByte(Bytes stream, size_t at) {
  stream[at] ^= 0x5A;
  return stream;
}

Bytes cut(Bytes stream, size_t keep) {
  stream.resize(keep);
  return stream;
}

Bytes withDictionary(const Bytes& data) {
  z_stream stream = {};
  EXPECT_EQ(deflateInit(&stream, 6), Z_OK);
  const Bytes dictionary = pattern(64);
  deflateSetDictionary(&stream, dictionary.data(), uInt(dictionary.size()));
  Bytes out(compressBound(uLong(data.size())) + 16);
  stream.next_in = const_cast<uint8_t*>(data.data());
  stream.avail_in = uInt(data.size());
  stream.next_out = out.data();
  stream.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

TEST_F(ZipRowsTest, DamagedAndLyingStreams) {
  constexpr uint32_t kColumns = 64;
  constexpr uint32_t kRows = 16;
  const Bytes image = pattern(kColumns * kRows);
  const Bytes valid = deflateBytes(image);
  Bytes padded = valid;
  putBytes(padded, Bytes(40, 0xEE));
  Bytes random(300);
  for (size_t i = 0; i < random.size(); ++i) random[i] = uint8_t(i * 131 + 17);
  // A mebibyte of stream that inflates to a gibibyte, and four kibibytes
  // that inflate to four mebibytes.
  const Bytes bomb = zeroStream(1024);
  const Bytes small = zeroStream(4);
  ASSERT_LT(small.size(), 5000u);
  EXPECT_GE(uint64_t(bomb.size()), psdZipLeastBytes(uint64_t(1) << 30));
  EXPECT_GE(uint64_t(small.size()), psdZipLeastBytes(uint64_t(4) << 20));

  const HostileCase cases[] = {
      {"a valid stream", valid, kColumns, kRows, -1, kStatusSuccess},
      {"bytes after the stream inside the extent", padded, kColumns, kRows, -1, kStatusSuccess},
      {"cut in the middle", cut(valid, valid.size() / 2), kColumns, kRows, -1, kStatusReadFailed},
      {"without its checksum", cut(valid, valid.size() - 4), kColumns, kRows, -1,
       kStatusReadFailed},
      {"a wrong checksum", withFlippedByte(valid, valid.size() - 1), kColumns, kRows, -1,
       kStatusReadFailed},
      {"a damaged header", withFlippedByte(valid, 0), kColumns, kRows, -1, kStatusReadFailed},
      {"damaged data", withFlippedByte(valid, valid.size() / 3), kColumns, kRows, -1,
       kStatusReadFailed},
      {"not a stream", random, kColumns, kRows, -1, kStatusReadFailed},
      {"an empty extent", valid, kColumns, kRows, 0, kStatusReadFailed},
      {"an extent shorter than the stream", valid, kColumns, kRows, int64_t(valid.size()) - 5,
       kStatusReadFailed},
      {"an extent beyond the file", cut(valid, valid.size() - 2), kColumns, kRows,
       int64_t(valid.size()) + 100, kStatusReadFailed},
      {"a row more than the channel", deflateBytes(pattern(kColumns * (kRows + 1))), kColumns,
       kRows, -1, kStatusReadFailed},
      {"a byte more than the channel", deflateBytes(pattern(kColumns * kRows + 1)), kColumns,
       kRows, -1, kStatusReadFailed},
      {"ends a row before the channel", deflateBytes(pattern(kColumns * (kRows - 1))), kColumns,
       kRows, -1, kStatusReadFailed},
      {"ends a byte before the channel", deflateBytes(pattern(kColumns * kRows - 1)), kColumns,
       kRows, -1, kStatusReadFailed},
      {"an empty stream", deflateBytes({}), kColumns, kRows, -1, kStatusReadFailed},
      {"a preset dictionary", withDictionary(image), kColumns, kRows, -1, kStatusReadFailed},
      {"a gibibyte for a small channel", bomb, kColumns, kRows, -1, kStatusReadFailed},
      {"four kibibytes for the largest rows", small, kPsdMaxDimension, kPsdMaxDimension, -1,
       kStatusReadFailed},
  };
  MemoryDocument document("zip-hostile");
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome outcome = readChannel(document, c);
    EXPECT_EQ(outcome.status, c.status);
    // Work follows what the channel's rows can justify, never the stream:
    // the reader takes in no more than the stream those rows can need.
    EXPECT_LE(outcome.streamRead, justifiedInput(c));
    EXPECT_LE(outcome.peak, readerPeak(c.columns));
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(outcome.rowsRead, c.rows);
    }
    expectKernelAccountEmpty();
  }
}

// An allocation that fails inside zlib is a status, never a crash, and
// leaves nothing behind.
TEST_F(ZipRowsTest, AllocationFailuresAreReported) {
  const Bytes image = pattern(300 * 20);
  const Bytes stream = deflateBytes(image);
  MemoryDocument document("zip-faults");
  HostileCase c = {"", stream, 300, 20, -1, kStatusSuccess};
  forEachAllocationFailure(32, [&](int64_t budget) {
    Outcome outcome = readChannel(document, c, budget);
    if (outcome.status != kStatusSuccess) {
      EXPECT_EQ(outcome.status, kStatusNoMemory);
    }
    expectKernelAccountEmpty();
    return outcome.status;
  });
}

// The composite's one stream of all planes: each delivered plane read from
// where it starts, row by row in turn, and a stream that is damaged in any
// plane, delivered or not, refused before the first row.
TEST_F(ZipRowsTest, PlanesOfOneStream) {
  constexpr uint32_t kColumns = 45;
  constexpr uint32_t kRows = 700;  // a plane spans several input buffers
  constexpr uint32_t kPlanes = 4;
  Bytes image(kPlanes * kColumns * kRows * 2);
  uint32_t seed = 1;
  for (auto& b : image) b = uint8_t((seed = seed * 1103515245 + 12345) >> 24);
  const Bytes stream = deflateBytes(image, 1);
  ASSERT_GT(stream.size(), 2 * kZipInputBytes);
  MemoryDocument document("zip-planes");
  struct Case {
    const char* what;
    Bytes bytes;
    uint32_t delivered;
    StatusCode status;
  };
  const Case cases[] = {
      {"three planes of four", stream, 3, kStatusSuccess},
      {"every plane", stream, 4, kStatusSuccess},
      {"the undelivered plane cut short", cut(stream, stream.size() - 1000), 3, kStatusReadFailed},
      {"a plane too many", deflateBytes(Bytes(image.size() + kColumns * 2 * kRows, 0)), 3,
       kStatusReadFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    document.set(c.bytes);
    KrnFile file = krnFileOpen(toUtf16(document.path().string()).c_str(), kKrnOpenReadOnly,
                               kKrnPermissionRead);
    ASSERT_NE(file, kKrnInvalidFile);
    krnAccountResetPeak();
    PsdZipChannel planes[kPlanes] = {};
    StatusCode status = psdZipOpenPlanes(planes, c.delivered, kPlanes, file, 0, c.bytes.size(),
                                         kCompressionZip, kColumns, kRows, 2);
    EXPECT_EQ(status, c.status);
    Bytes row(kColumns * 2);
    for (uint32_t r = 0; r < kRows && status == kStatusSuccess; ++r) {
      for (uint32_t k = 0; k < c.delivered && status == kStatusSuccess; ++k) {
        status = psdZipNextRow(&planes[k], row.data());
        ASSERT_EQ(status, kStatusSuccess);
        const uint8_t* expected = image.data() + (uint64_t(k) * kRows + r) * kColumns * 2;
        ASSERT_EQ(row, Bytes(expected, expected + kColumns * 2))
            << "plane " << k << " row " << r;
      }
    }
    for (PsdZipChannel& plane : planes) psdZipClose(&plane);
    krnFileClose(file);
    EXPECT_LE(uint64_t(krnAccountGet().peakBytes), (c.delivered + 1) * readerPeak(kColumns * 2));
    expectKernelAccountEmpty();
  }
}

TEST_F(ZipRowsTest, EmptyChannelsReadNothing) {
  PsdZipChannel zip = {};
  EXPECT_EQ(psdZipOpen(&zip, kKrnInvalidFile, 0, 0, kCompressionZip, 0, 10, 1), kStatusSuccess);
  uint8_t row[1];
  EXPECT_EQ(psdZipNextRow(&zip, row), kStatusReadFailed);
  psdZipClose(&zip);
  PsdZipChannel none = {};
  EXPECT_EQ(psdZipOpen(&none, kKrnInvalidFile, 0, 0, kCompressionZipPrediction, 10, 0, 2),
            kStatusSuccess);
  psdZipClose(&none);
  psdZipClose(&none);
  PsdZipChannel odd = {};
  EXPECT_EQ(psdZipOpen(&odd, kKrnInvalidFile, 0, 10, kCompressionZip, 10, 10, 3),
            kStatusBadStructure);
  psdZipClose(&odd);
  PsdZipChannel far = {};
  EXPECT_EQ(psdZipOpen(&far, kKrnInvalidFile, 8, UINT64_MAX - 4, kCompressionZip, 10, 10, 1),
            kStatusBadStructure);
  psdZipClose(&far);
}

}  // namespace
}  // namespace psdtest

namespace psdtest {
namespace {

// The composite's one stream of all channels: the rows a ZIP document
// delivers are those of the same document stored raw, which psd-tools reads
// the same from both; a stream cut short is -7 with nothing left behind.
class ZipCompositeTest : public FilterTest {};

TEST_F(ZipCompositeTest, RowsEqualTheRawDocument) {
  const struct {
    int16_t mode, depth, channels;
  } kinds[] = {{0, 1, 1}, {1, 8, 1}, {1, 16, 2}, {3, 8, 4}, {3, 16, 3}, {3, 32, 4}, {4, 8, 5}, {9, 16, 3}};
  std::vector<std::filesystem::path> files;
  for (const auto& k : kinds) {
    for (uint16_t compression : {0, 2, 3}) {
      if (compression == 3 && k.depth == 1) continue;
      TestDocument doc;
      doc.mode = k.mode, doc.depth = k.depth, doc.channels = k.channels;
      doc.width = 37, doc.height = 29;
      doc.compression = compression;
      size_t plane = (size_t(k.depth) * doc.width + 7) / 8 * doc.height;
      for (int16_t c = 0; c < k.channels; ++c) {
        Bytes samples(plane);
        for (size_t i = 0; i < plane; ++i) samples[i] = uint8_t(i * (c + 3) + i / 37);
        // Floats of 0 to 1 and beyond.
        if (k.depth == 32) {
          for (size_t i = 0; i < plane; i += 4) samples[i] = uint8_t(0x3C + (i / 4 + c) % 4);
        }
        doc.planes.push_back(samples);
      }
      std::string name = std::to_string(k.mode) + "-" + std::to_string(k.depth) + "-" +
                         std::to_string(k.channels) + "-" + std::to_string(compression) + ".psd";
      files.push_back(writeFile(name, build(doc).bytes));
      if (compression == 0) continue;
      SCOPED_TRACE(name);
      LoadOutcome raw = loadComposite(files[files.size() - 1 - (compression == 3 ? 2 : 1)]);
      LoadOutcome zip = loadComposite(files.back());
      expectKernelAccountEmpty();
      ASSERT_EQ(raw.status, kStatusSuccess);
      EXPECT_EQ(zip.status, kStatusSuccess);
      EXPECT_EQ(zip.rows, raw.rows);
      EXPECT_LE(uint64_t(zip.peakBytes),
                uint64_t(raw.peakBytes) + (uint64_t(k.channels) + 2) * readerPeak(4 * 37));
    }
  }
  if (!oracleAvailable()) return;
  auto oracle = oracleComposites(files, dir_);
  for (const auto& file : files) {
    std::string name = file.string();
    // psd-tools reads no 1-bit ZIP image data.
    if (name.ends_with("-0.psd") || file.filename().string().starts_with("0-1-")) continue;
    SCOPED_TRACE(name);
    std::string rawName = name.substr(0, name.size() - 6) + "-0.psd";
    const auto& got = oracle[name];
    const auto& raw = oracle[rawName];
    EXPECT_EQ(got.ok, raw.ok);
    EXPECT_EQ(got.planes, raw.planes);
  }
}

TEST_F(ZipCompositeTest, DamagedStreamIsReadFailure) {
  TestDocument doc;
  doc.mode = 3, doc.depth = 8, doc.channels = 4, doc.width = 50, doc.height = 40;
  doc.compression = 3;
  for (int c = 0; c < 4; ++c) doc.planes.push_back(Bytes(2000, uint8_t(c * 40)));
  Built built = build(doc);
  for (size_t keep : {built.bytes.size() - 1, built.bytes.size() - 8, built.compressionAt + 12}) {
    SCOPED_TRACE(keep);
    Bytes cutShort(built.bytes.begin(), built.bytes.begin() + std::ptrdiff_t(keep));
    LoadOutcome got = loadComposite(writeFile("cut.psd", cutShort));
    EXPECT_EQ(got.status, kStatusReadFailed);
    EXPECT_TRUE(got.rows.empty());
    expectKernelAccountEmpty();
  }
}

}  // namespace
}  // namespace psdtest
