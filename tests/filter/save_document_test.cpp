// fltSave without layers: where each part of the document lands, the rows
// the host is asked for, and what the composite holds.
#include <algorithm>
#include <cstring>
#include <fstream>

#include "fault_sweep.h"
#include "filter_harness.h"
#include "psd.h"
#include "psd_filter.h"
#include "save_host.h"

namespace psdtest {
namespace {

class SaveDocumentTest : public FilterTest {
 protected:
  // Saves the host's image to "out.psd" and reads the file back.
  StatusCode save(SaveHost& host, Bytes* file = nullptr) {
    SaveRequest request = host.request(dir_ / "out.psd");
    StatusCode status = fltSave(&request);
    if (file != nullptr) *file = readFile(dir_ / "out.psd");
    return status;
  }
};

// Plane p of the host's rows, one byte per pixel (or the packed bits).
Bytes plane(const SaveImage& image, int p) {
  if (image.depth <= 8) return image.rows;
  Bytes out;
  int step = image.depth / 8;
  for (size_t i = size_t(p); i < image.rows.size(); i += size_t(step)) out.push_back(image.rows[i]);
  return out;
}

TEST_F(SaveDocumentTest, IndexedDocumentLayout) {
  const int32_t height = 3;
  SaveHost host(patternImage(8, 5, height));
  Bytes file;
  ASSERT_EQ(save(host, &file), kStatusSuccess);
  ASSERT_GT(file.size(), 836u + 2 * height);

  const uint8_t header[] = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 3,
                            0, 0, 0, 5, 0, 8, 0, 2, 0, 0, 3, 0};
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 30), Bytes(std::begin(header), std::end(header)));
  // Palette at 30: all reds, then greens, then blues, from entries B, G, R.
  for (int i = 0; i < 256; ++i) {
    const uint8_t* e = host.image.palette.entries + 4 * i;
    ASSERT_EQ(file[30 + i], e[2]) << i;
    ASSERT_EQ(file[30 + 256 + i], e[1]) << i;
    ASSERT_EQ(file[30 + 512 + i], e[0]) << i;
  }
  EXPECT_EQ(Bytes(file.begin() + 798, file.begin() + 802), (Bytes{0, 0, 0, 28}));
  EXPECT_EQ(Bytes(file.begin() + 802, file.begin() + 806), (Bytes{'8', 'B', 'I', 'M'}));
  EXPECT_EQ(Bytes(file.begin() + 830, file.begin() + 836), (Bytes{0, 0, 0, 0, 0, 1}));

  SavedDocument doc = readSaved(file);
  ASSERT_TRUE(doc.ok) << doc.error;
  EXPECT_EQ(doc.compressionAt, 834u);
  // The first row's bytes start right behind the H counts at 836.
  size_t first = 836 + 2 * height;
  Bytes row;
  ASSERT_TRUE(unpackBits(file.data() + first, doc.counts[0], 5, &row));
  EXPECT_EQ(row, Bytes(host.image.rows.begin(), host.image.rows.begin() + 5));
  EXPECT_EQ(doc.planes[0], host.image.rows);
  EXPECT_EQ(doc.end, file.size());
  EXPECT_EQ(host.log.rowsAsked, (std::vector<int32_t>{0, 1, 2}));
}

TEST_F(SaveDocumentTest, RgbDocumentLayoutAndPlaneOrder) {
  const int32_t height = 4;
  SaveHost host(patternImage(24, 9, height));
  Bytes file;
  ASSERT_EQ(save(host, &file), kStatusSuccess);
  SavedDocument doc = readSaved(file);
  ASSERT_TRUE(doc.ok) << doc.error;
  EXPECT_EQ(doc.channels, 3);
  EXPECT_EQ(doc.mode, 3);
  EXPECT_EQ(doc.depth, 8);
  EXPECT_TRUE(doc.palette.empty());
  EXPECT_EQ(Bytes(file.begin() + 26, file.begin() + 34), (Bytes{0, 0, 0, 0, 0, 0, 0, 28}));
  EXPECT_EQ(doc.layerSectionAt, 62u);
  EXPECT_EQ(doc.compressionAt, 66u);
  // Counts from 68, three planes of H; the first row behind them.
  ASSERT_EQ(doc.counts.size(), size_t(3 * height));
  Bytes row;
  ASSERT_TRUE(unpackBits(file.data() + 68 + 6 * height, doc.counts[0], 9, &row));
  Bytes red = plane(host.image, 0);
  EXPECT_EQ(row, Bytes(red.begin(), red.begin() + 9));
  for (int p = 0; p < 3; ++p) EXPECT_EQ(doc.planes[size_t(p)], plane(host.image, p)) << p;
  // Every row once per plane, plane after plane.
  EXPECT_EQ(host.log.rowsAsked, (std::vector<int32_t>{0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}));
  EXPECT_EQ(doc.end, file.size());
}

TEST_F(SaveDocumentTest, ResolutionResource) {
  const struct {
    int32_t x, y;
    Bytes data;
  } cases[] = {
      {300, 72, {0x01, 0x2C, 0, 0, 0, 1, 0, 1, 0, 0x48, 0, 0, 0, 1, 0, 1}},
      {72, 300, {0, 0x48, 0, 0, 0, 1, 0, 1, 0x01, 0x2C, 0, 0, 0, 1, 0, 1}},
      // Beyond 16 bits the largest value, not the low bits (65608 would be 72).
      {65608, 0, {0xFF, 0xFF, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1}},
      {-5, 65535, {0, 0, 0, 0, 0, 1, 0, 1, 0xFF, 0xFF, 0, 0, 0, 1, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    SaveImage image = patternImage(24, 2, 1);
    image.xResolution = c.x;
    image.yResolution = c.y;
    SaveHost host(image);
    Bytes file;
    ASSERT_EQ(save(host, &file), kStatusSuccess);
    const uint8_t head[] = {0, 0, 0, 28, '8', 'B', 'I', 'M', 0x03, 0xED, 0, 0, 0, 0, 0, 0x10};
    EXPECT_EQ(Bytes(file.begin() + 30, file.begin() + 46), Bytes(std::begin(head), std::end(head)));
    EXPECT_EQ(Bytes(file.begin() + 46, file.begin() + 62), c.data);
  }
}

// PSD bitmap mode stores 1 for black. A host whose palette entry 0 is white
// already delivers that; any other is complemented.
TEST_F(SaveDocumentTest, BitmapRowsFollowPaletteEntryZero) {
  const struct {
    uint8_t entry0Red;
    bool complemented;
  } cases[] = {{255, false}, {0, true}, {254, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.entry0Red));
    SaveImage image = patternImage(1, 21, 3);
    image.palette.entries[2] = c.entry0Red;
    SaveHost host(image);
    Bytes file;
    ASSERT_EQ(save(host, &file), kStatusSuccess);
    SavedDocument doc = readSaved(file);
    ASSERT_TRUE(doc.ok) << doc.error;
    EXPECT_EQ(doc.mode, 0);
    EXPECT_EQ(doc.depth, 1);
    Bytes expected = host.image.rows;
    if (c.complemented) {
      for (uint8_t& b : expected) b = uint8_t(~b);
    }
    EXPECT_EQ(doc.planes[0], expected);
  }
}

TEST_F(SaveDocumentTest, BottomUpBitmapIsAskedLastRowFirst) {
  SaveImage image = patternImage(24, 6, 4);
  image.orientation = kOrientationBottomUp;
  SaveHost host(image);
  Bytes file;
  ASSERT_EQ(save(host, &file), kStatusSuccess);
  EXPECT_EQ(host.log.rowsAsked, (std::vector<int32_t>{3, 2, 1, 0, 3, 2, 1, 0, 3, 2, 1, 0}));
  SavedDocument doc = readSaved(file);
  ASSERT_TRUE(doc.ok) << doc.error;
  Bytes red = plane(host.image, 0);
  for (int y = 0; y < 4; ++y) {
    EXPECT_EQ(Bytes(doc.planes[0].begin() + 6 * y, doc.planes[0].begin() + 6 * y + 6),
              Bytes(red.begin() + 6 * (3 - y), red.begin() + 6 * (3 - y) + 6));
  }
}

TEST_F(SaveDocumentTest, DirectRgbFlag) {
  const struct {
    int32_t hostBits;
    uint32_t hostFlags;
    bool set;
  } cases[] = {{24, 0, true}, {24, 0x10, true}, {32, 0, false}, {8, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hostBits);
    SaveImage image = patternImage(24, 3, 2);
    image.hostBitsPerPixel = c.hostBits;
    SaveHost host(image);
    SaveRequest request = host.request(dir_ / "flags.psd");
    request.flags = c.hostFlags;
    ASSERT_EQ(fltSave(&request), kStatusSuccess);
    uint32_t expected = c.hostFlags | (c.set ? kSaveFlagRgbDirect : 0);
    EXPECT_EQ(request.flags, expected);
    EXPECT_EQ(host.log.startFlags, c.hostFlags);
    ASSERT_EQ(host.log.rowFlags.size(), 6u);
    for (uint32_t flags : host.log.rowFlags) EXPECT_EQ(flags, expected);
  }
}

// A save over a longer file ends where the new document ends.
TEST_F(SaveDocumentTest, SavingOverALongerFileLeavesNoOldTail) {
  {
    std::ofstream old(dir_ / "out.psd", std::ios::binary);
    std::string junk(100000, '\xEE');
    old.write(junk.data(), std::streamsize(junk.size()));
  }
  SaveHost host(patternImage(24, 7, 3));
  Bytes file;
  ASSERT_EQ(save(host, &file), kStatusSuccess);
  SavedDocument doc = readSaved(file);
  ASSERT_TRUE(doc.ok) << doc.error;
  EXPECT_EQ(file.size(), doc.end);
}

// Version 1 as long as the image fits it; beyond 30,000 pixels a side the
// document is version 2, whose 4-byte counts take rows that encode to more
// than 65,535 bytes. Beyond 300,000 nothing is written.
TEST_F(SaveDocumentTest, VersionFollowsTheImageSize) {
  const struct {
    int32_t depth, width, height;
    bool noisy;
    StatusCode status;
    uint16_t version;
  } cases[] = {
      {8, 30000, 2, false, kStatusSuccess, 1},    {8, 30001, 2, false, kStatusSuccess, 2},
      {1, 3, 30001, false, kStatusSuccess, 2},    {24, 70000, 2, true, kStatusSuccess, 2},
      {8, 300001, 1, false, kStatusBadStructure, 0}, {8, 1, 300001, false, kStatusBadStructure, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.depth << " " << c.width << "x" << c.height);
    std::filesystem::remove(dir_ / "out.psd");
    SaveImage image = patternImage(c.depth, c.width, c.height);
    if (c.noisy) {
      for (size_t i = 0; i < image.rows.size(); ++i) image.rows[i] = uint8_t(i % 2 ? i : i * 3 + 1);
    }
    SaveHost host(image);
    Bytes file;
    ASSERT_EQ(save(host, &file), c.status);
    EXPECT_EQ(host.log.endCalls, 1);
    if (c.status != kStatusSuccess) {
      EXPECT_EQ(host.log.rowCalls, 0);
      EXPECT_FALSE(std::filesystem::exists(dir_ / "out.psd"));
      continue;
    }
    SavedDocument doc = readSaved(file);
    ASSERT_TRUE(doc.ok) << doc.error;
    EXPECT_EQ(doc.version, c.version);
    EXPECT_EQ(doc.end, file.size());
    if (c.depth == 24) {
      EXPECT_GT(*std::max_element(doc.counts.begin(), doc.counts.end()), 65535u);
      Bytes rows;
      for (size_t i = 0; i < size_t(c.width) * c.height; ++i) {
        for (const Bytes& plane : doc.planes) rows.push_back(plane[i]);
      }
      EXPECT_EQ(rows, image.rows);
    }
  }
}

// The version from the sides and the most bytes a version 1 document could
// take: 2 GiB less one byte is the last version 1 position.
TEST(SaveVersionTest, Rules) {
  const struct {
    uint32_t side;
    uint64_t worst;
    uint16_t version;
  } cases[] = {{1, 0, 1},          {30000, 1000, 1},          {30001, 1000, 2},
               {300000, 1000, 2},  {10, 0x7FFFFFFE, 1},       {10, 0x7FFFFFFF, 2},
               {10, 1ull << 40, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(psdSaveVersion(c.side, c.worst), c.version) << c.side << " " << c.worst;
  }
  // RGB rows of 30,000 bytes: 23,600 rows of each plane stay below 2 GiB even
  // as literals, 23,700 do not.
  EXPECT_LT(psdWorstDocumentBytes(3 * 23600, 30000, 0), 0x7FFFFFFFu);
  EXPECT_GE(psdWorstDocumentBytes(3 * 23700, 30000, 0), 0x7FFFFFFFu);
}

// Counts are held back and written in blocks; tall images take several,
// one of them across the end of a plane.
TEST_F(SaveDocumentTest, ImageSizes) {
  const struct {
    int32_t depth, width, height;
  } cases[] = {{24, 0, 3}, {8, 4, 0}, {1, 1, 1}, {24, 1, 1}, {24, 3, 600}, {8, 2, 513}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.depth << " " << c.width << "x" << c.height);
    SaveHost host(patternImage(c.depth, c.width, c.height));
    Bytes file;
    ASSERT_EQ(save(host, &file), kStatusSuccess);
    SavedDocument doc = readSaved(file);
    ASSERT_TRUE(doc.ok) << doc.error;
    EXPECT_EQ(doc.width, uint32_t(c.width));
    EXPECT_EQ(doc.height, uint32_t(c.height));
    EXPECT_EQ(doc.end, file.size());
  }
}

// Rows that a count or a version 1 (32-bit) position cannot address are
// refused before anything is written; version 2 has 4-byte counts.
TEST_F(SaveDocumentTest, RowTableRefusesWhatItCannotAddress) {
  std::u16string path = (dir_ / "rows.bin").u16string();
  KrnFile file = krnFileOpen(path.c_str(), kKrnOpenCreate | kKrnOpenReadWrite, kKrnPermissionWrite);
  ASSERT_NE(file, kKrnInvalidFile);
  Bytes encoded(70000, 0x11);
  const struct {
    uint16_t version;
    uint64_t dataPos;
    uint32_t count;
    StatusCode status;
  } cases[] = {{1, 8, 65535, kStatusSuccess},        {1, 8, 65536, kStatusWriteFailed},
               {1, 0x7FFFFFF0, 16, kStatusWriteFailed}, {1, 0xFFFFFFF0, 1, kStatusWriteFailed},
               {2, 8, 65536, kStatusSuccess},
               {2, uint64_t(INT64_MAX) - 8, 16, kStatusWriteFailed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.version << " " << c.dataPos << " " << c.count);
    const PsdLayout layout = psdLayoutFor(c.version);
    RowTable table;
    psdBeginRowTable(file, &table, &layout, 0, c.dataPos);
    EXPECT_EQ(psdWriteRleRow(file, &table, encoded.data(), c.count), c.status);
    EXPECT_EQ(table.dataPos, c.dataPos + (c.status == kStatusSuccess ? c.count : 0));
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(psdFlushRowTable(file, &table), kStatusSuccess);
    }
  }
  krnFileClose(file);
  // Both written rows begin at 8; the counts went to 0 (2 and 4 bytes).
  const Bytes written = readFile(dir_ / "rows.bin");
  ASSERT_EQ(written.size(), 8u + 65536);
  EXPECT_EQ(Bytes(written.begin(), written.begin() + 4), (Bytes{0x00, 0x01, 0x00, 0x00}));
}

// Each seek of the row table refused in turn (to the rows, to the counts,
// back behind the rows): -4, never a count written elsewhere as a success.
TEST_F(SaveDocumentTest, RowTableReportsARefusedSeek) {
  std::u16string path = (dir_ / "rows.bin").u16string();
  const PsdLayout layout = psdLayoutFor(1);
  const Bytes encoded = {0xFE, 0x41};
  int64_t refused = forEachSeekFailure(8, [&](int64_t k) {
    KrnFile file = krnFileOpen(path.c_str(), kKrnOpenCreate | kKrnOpenReadWrite,
                               kKrnPermissionWrite);
    EXPECT_NE(file, kKrnInvalidFile);
    krnFaultSetSeekFailure(k);
    RowTable table;
    StatusCode status = psdBeginRowTable(file, &table, &layout, 0, 2);
    if (status == kStatusSuccess) status = psdWriteRleRow(file, &table, encoded.data(), 2);
    if (status == kStatusSuccess) status = psdFlushRowTable(file, &table);
    SeekRun run{status, krnFaultSeekFailed() != 0};
    EXPECT_EQ(status, run.seekFailed ? kStatusSeekFailed : kStatusSuccess);
    krnFaultReset();
    krnFileClose(file);
    return run;
  });
  EXPECT_EQ(refused, 3);
}

}  // namespace
}  // namespace psdtest
