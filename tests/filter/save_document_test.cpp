// fltSave without layers: where each part of the document lands, the rows
// the host is asked for, and what the composite holds.
#include <cstring>
#include <fstream>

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

// A row count is 16-bit: a row that encodes to more is refused, not written
// with a wrapped count; one that compresses well is fine at the same width.
TEST_F(SaveDocumentTest, RowsWhoseEncodingExceedsTheirCount) {
  const int32_t width = 70000;
  SaveImage wide = patternImage(8, width, 2);
  for (int32_t i = 0; i < width * 2; ++i) wide.rows[size_t(i)] = uint8_t(i % 2 ? i : i * 3 + 1);
  SaveHost noisy(wide);
  EXPECT_EQ(save(noisy), kStatusWriteFailed);
  EXPECT_EQ(noisy.log.endCalls, 1);

  SaveImage flat = wide;
  std::fill(flat.rows.begin(), flat.rows.end(), 9);
  SaveHost calm(flat);
  Bytes file;
  ASSERT_EQ(save(calm, &file), kStatusSuccess);
  SavedDocument doc = readSaved(file);
  ASSERT_TRUE(doc.ok) << doc.error;
  EXPECT_EQ(doc.planes[0], flat.rows);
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

// Rows that a count or a 32-bit position cannot address are refused before
// anything is written.
TEST_F(SaveDocumentTest, RowTableRefusesWhatItCannotAddress) {
  std::u16string path = (dir_ / "rows.bin").u16string();
  KrnFile file = krnFileOpen(path.c_str(), kKrnOpenCreate | kKrnOpenReadWrite, kKrnPermissionWrite);
  ASSERT_NE(file, kKrnInvalidFile);
  Bytes encoded(70000, 0x11);
  const struct {
    uint32_t dataPos;
    uint32_t count;
    StatusCode status;
  } cases[] = {{8, 65535, kStatusSuccess}, {8, 65536, kStatusWriteFailed},
               {0x7FFFFFF0, 16, kStatusWriteFailed}, {0xFFFFFFF0, 1, kStatusWriteFailed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dataPos << " " << c.count);
    RowTable table;
    psdBeginRowTable(file, &table, 0, c.dataPos);
    EXPECT_EQ(psdWriteRleRow(file, &table, encoded.data(), c.count), c.status);
    EXPECT_EQ(table.cursor.dataPos, c.dataPos + (c.status == kStatusSuccess ? c.count : 0));
  }
  krnFileClose(file);
  EXPECT_EQ(std::filesystem::file_size(dir_ / "rows.bin"), 8u + 65535);
}

}  // namespace
}  // namespace psdtest
