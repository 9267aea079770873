// fltLoad of the composite image on documents built byte for byte: the row
// layout of every colour mode, raw and PackBits alike, the converter, row
// flags and stop codes, and every exit with what it releases.
#include <cstring>
#include <random>

#include "fault_sweep.h"
#include "filter_harness.h"
#include "load_harness.h"
#include "psd.h"
#include "psd_builder.h"
#include "psd_filter.h"
#include "psd_rows.h"
#include "zvclr.h"
#include "zvkrn.h"
#include "krn_host.h"

namespace psdtest {
namespace {

class LoadTest : public FilterTest {
 protected:
  LoadOutcome load(const TestDocument& doc, const LoadOptions& options = {}) {
    return loadComposite(writeFile("case.psd", build(doc).bytes), options);
  }
  LoadOutcome load(const Bytes& bytes, const LoadOptions& options = {}) {
    return loadComposite(writeFile("case.psd", bytes), options);
  }
};

TestDocument document(int16_t mode, int16_t depth, uint32_t width, uint32_t height,
                      std::vector<Bytes> planes, uint16_t compression = 0) {
  TestDocument doc;
  doc.mode = mode;
  doc.depth = depth;
  doc.width = width;
  doc.height = height;
  doc.channels = int16_t(planes.size());
  doc.planes = std::move(planes);
  doc.compression = compression;
  if (mode == kModeIndexed) doc.colorModeData = Bytes(768, 0);
  return doc;
}

// Planes of `bytes` each, runs and noise mixed so that PackBits writes both
// kinds of record.
std::vector<Bytes> randomPlanes(size_t count, size_t bytes, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<Bytes> planes(count, Bytes(bytes));
  for (Bytes& plane : planes) {
    for (size_t i = 0; i < bytes;) {
      size_t run = random() % 3 == 0 ? 1 + random() % 40 : 1;
      uint8_t value = uint8_t(random());
      for (size_t k = 0; k < run && i < bytes; ++k) plane[i++] = value;
    }
  }
  return planes;
}

uint16_t sample16(const Bytes& plane, size_t i) { return uint16_t(plane[2 * i] << 8 | plane[2 * i + 1]); }
// The file's sample as the converter receives it: v x 255 / 65535, truncated.
uint8_t reduced(const Bytes& plane, size_t i, int16_t depth) {
  return depth == 16 ? uint8_t(sample16(plane, i) * 255u / 65535u) : plane[i];
}

// What the built-in CMYK formula gives for samples as the file stores them
// (255 is no ink): each channel is colour x black / 255, rounded.
uint8_t cmykChannel(uint8_t stored, uint8_t storedBlack) {
  return uint8_t((stored * storedBlack + 127) / 255);
}

struct LayoutCase {
  const char* what;
  int16_t mode;
  int16_t depth;
  uint32_t width;
  std::vector<Bytes> planes;  // one row each
  Bytes row;                  // the row delivered
  int32_t paletteCount;
};

// One-row documents whose delivered row the contract fixes byte for byte;
// raw and PackBits data must give the same row.
TEST_F(LoadTest, EachModeDeliversItsLayout) {
  const LayoutCase cases[] = {
      {"bitmap, packed bits", kModeBitmap, 1, 10, {{0xA5, 0xC0}}, {0xA5, 0xC0}, 2},
      {"grey 8", kModeGrayscale, 8, 3, {{1, 2, 3}}, {1, 2, 3}, 256},
      {"grey with alpha: the first channel", kModeGrayscale, 8, 2, {{5, 6}, {7, 8}}, {5, 6}, 256},
      {"grey 16 as stored", kModeGrayscale, 16, 2, {{0x12, 0x34, 0xAB, 0xCD}}, {0x12, 0x34, 0xAB, 0xCD}, 0},
      {"duotone 8", kModeDuotone, 8, 2, {{9, 250}}, {9, 250}, 256},
      {"indexed", kModeIndexed, 8, 2, {{3, 200}}, {3, 200}, 256},
      {"rgb 8", kModeRgb, 8, 2, {{10, 11}, {20, 21}, {30, 31}}, {10, 20, 30, 11, 21, 31}, 0},
      {"rgba 8", kModeRgb, 8, 2, {{10, 11}, {20, 21}, {30, 31}, {40, 41}}, {10, 20, 30, 40, 11, 21, 31, 41}, 0},
      {"rgb with 6 channels uses 4", kModeRgb, 8, 1, {{1}, {2}, {3}, {4}, {5}, {6}}, {1, 2, 3, 4}, 0},
      {"rgb 16 least significant byte first", kModeRgb, 16, 2,
       {{0x12, 0x34, 0x00, 0xFF}, {0x56, 0x78, 0x01, 0x02}, {0x9A, 0xBC, 0xFF, 0x00}},
       {0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A, 0xFF, 0x00, 0x02, 0x01, 0x00, 0xFF}, 0},
      {"rgba 16", kModeRgb, 16, 1, {{1, 2}, {3, 4}, {5, 6}, {7, 8}}, {2, 1, 4, 3, 6, 5, 8, 7}, 0},
  };
  for (const LayoutCase& c : cases) {
    for (uint16_t compression : {0, 1}) {
      SCOPED_TRACE(std::string(c.what) + ", compression " + std::to_string(compression));
      TestDocument doc = document(c.mode, c.depth, c.width, 1, c.planes, compression);
      if (c.mode == kModeIndexed) {
        for (int i = 0; i < 256; ++i) {
          doc.colorModeData[size_t(i)] = uint8_t(i);
          doc.colorModeData[size_t(256 + i)] = uint8_t(255 - i);
          doc.colorModeData[size_t(512 + i)] = uint8_t(i / 2);
        }
      }
      Built built = build(doc);
      patchU16(built.bytes, built.compressionAt, compression);
      LoadOutcome got = load(built.bytes);
      ASSERT_EQ(got.status, kStatusSuccess);
      ASSERT_EQ(got.rows.size(), 1u);
      EXPECT_EQ(got.rows[0], c.row);
      EXPECT_FALSE(got.badArguments);
      EXPECT_EQ(got.orientation, kOrientationTopDown);
      EXPECT_EQ(got.colorOrder, kColorOrderRgb);
      EXPECT_EQ(got.paletteCount, c.paletteCount);
      if (c.mode == kModeBitmap) {
        EXPECT_EQ(got.palette, (Bytes{255, 255, 255, 0, 0, 0, 0, 0})) << "white, then black";
      } else if (c.mode == kModeIndexed) {
        ASSERT_EQ(got.palette.size(), 1024u);
        EXPECT_EQ(Bytes(got.palette.begin() + 4 * 7, got.palette.begin() + 4 * 8), (Bytes{3, 248, 7, 0}));
        EXPECT_EQ(Bytes(got.palette.begin() + 4 * 200, got.palette.begin() + 4 * 201), (Bytes{100, 55, 200, 0}));
      } else if (c.paletteCount == 256) {
        ASSERT_EQ(got.palette.size(), 1024u);
        EXPECT_EQ(Bytes(got.palette.begin() + 4 * 77, got.palette.begin() + 4 * 78), (Bytes{77, 77, 77, 0}));
      }
      if (got.info.bitsPerPixel == 16) {
        EXPECT_EQ(got.target.sampleFirstBit, 0);
        EXPECT_EQ(got.target.sampleLastBit, 15);
        EXPECT_EQ(got.target.sampleMinimum, 0);
        EXPECT_EQ(got.target.sampleMaximum, 65535);
      }
      EXPECT_TRUE(got.storageReleased);
    }
  }
}

struct ConvertedCase {
  const char* what;
  int16_t mode;
  int16_t depth;
  int16_t channels;
};

// CMYK and Lab through the host's converter, raw and PackBits, with a
// further plane delivered as alpha: the expected row is built here from the
// planes, the built-in CMYK formula and the colour library's Lab conversion
// of the reduced samples.
TEST_F(LoadTest, CmykAndLabPixelsGoThroughTheConverter) {
  const ConvertedCase cases[] = {
      {"cmyk 8", kModeCmyk, 8, 4},        {"cmyk 8, fifth plane as alpha", kModeCmyk, 8, 5},
      {"cmyk 8, 6 channels", kModeCmyk, 8, 6}, {"cmyk 16", kModeCmyk, 16, 4},
      {"lab 8", kModeLab, 8, 3},          {"lab 8 with alpha", kModeLab, 8, 4},
      {"lab 16", kModeLab, 16, 3},        {"lab 16 with alpha", kModeLab, 16, 4},
  };
  const uint32_t width = 37, height = 3;
  for (const ConvertedCase& c : cases) {
    size_t colour = c.mode == kModeCmyk ? 4 : 3;
    bool alpha = size_t(c.channels) > colour;
    size_t planeRow = width * size_t(c.depth / 8);
    std::vector<Bytes> planes = randomPlanes(size_t(c.channels), planeRow * height, uint32_t(c.channels * 31 + c.depth));

    std::vector<Bytes> expected(height);
    ClrParameters parameters{};
    parameters.size = kClrParametersSize;
    ClrConverter lab = nullptr;
    ASSERT_EQ(clrStart(&lab, kClrSourceLab, 0, &parameters), kStatusSuccess);
    for (uint32_t y = 0; y < height; ++y) {
      Bytes pixels, rgb(3 * width);
      for (uint32_t x = 0; x < width; ++x) {
        for (size_t k = 0; k < colour; ++k) pixels.push_back(reduced(planes[k], y * width + x, c.depth));
      }
      if (c.mode == kModeLab) {
        clrConvert(lab, pixels.data(), rgb.data(), int32_t(width), 1, 0, 0);
      } else {
        for (uint32_t x = 0; x < width; ++x) {
          for (size_t k = 0; k < 3; ++k) rgb[3 * x + k] = cmykChannel(pixels[4 * x + k], pixels[4 * x + 3]);
        }
      }
      for (uint32_t x = 0; x < width; ++x) {
        expected[y].insert(expected[y].end(), rgb.begin() + 3 * x, rgb.begin() + 3 * x + 3);
        if (alpha) expected[y].push_back(reduced(planes[colour], y * width + x, c.depth));
      }
    }
    clrStop(lab);

    for (uint16_t compression : {0, 1}) {
      SCOPED_TRACE(std::string(c.what) + ", compression " + std::to_string(compression));
      LoadOutcome got = load(document(c.mode, c.depth, width, height, planes, compression));
      ASSERT_EQ(got.status, kStatusSuccess);
      EXPECT_EQ(got.info.bitsPerPixel, alpha ? 32 : 24);
      EXPECT_EQ(got.rows, expected);
      EXPECT_EQ(got.paletteCount, 0);
      EXPECT_TRUE(got.storageReleased);
    }
  }
}

// A row the colour library refuses to convert ends the load with its answer
// (here the stand-in's for a converter it never made), instead of reaching
// the host unconverted.
TEST_F(LoadTest, ARowTheConverterRefusesIsItsStatus) {
  uint8_t row[4] = {}, converted[3] = {};
  EXPECT_EQ(psdConvertCmykRow(row, 1, nullptr, converted), kStatusBadStructure);
  EXPECT_EQ(psdConvertLabRow(row, 1, nullptr, converted), kStatusBadStructure);
}

struct TwinCase {
  int16_t mode;
  int16_t depth;
  int16_t channels;
};

// The same planes stored raw and as PackBits give the same rows, for every
// layout and for widths around the record limits.
TEST_F(LoadTest, RawAndPackBitsTwinsGiveIdenticalRows) {
  const TwinCase cases[] = {
      {kModeBitmap, 1, 1}, {kModeGrayscale, 8, 2}, {kModeGrayscale, 16, 1}, {kModeIndexed, 8, 1},
      {kModeRgb, 8, 3},    {kModeRgb, 8, 4},       {kModeRgb, 16, 3},       {kModeRgb, 16, 4},
      {kModeRgb, 16, 5},   {kModeCmyk, 8, 4},      {kModeCmyk, 8, 5},       {kModeCmyk, 8, 7},
      {kModeCmyk, 16, 4},  {kModeLab, 8, 3},       {kModeLab, 16, 3},       {kModeLab, 16, 4},
  };
  for (const TwinCase& c : cases) {
    for (uint32_t width : {1u, 2u, 7u, 33u, 130u, 300u}) {
      SCOPED_TRACE("mode " + std::to_string(c.mode) + ", depth " + std::to_string(c.depth) + ", " +
                   std::to_string(c.channels) + " channels, width " + std::to_string(width));
      const uint32_t height = 4;
      size_t planeRow = (size_t(c.depth) * width + 7) / 8;
      std::vector<Bytes> planes = randomPlanes(size_t(c.channels), planeRow * height, width);
      LoadOutcome raw = load(document(c.mode, c.depth, width, height, planes, 0));
      LoadOutcome packed = load(document(c.mode, c.depth, width, height, planes, 1));
      ASSERT_EQ(raw.status, kStatusSuccess);
      ASSERT_EQ(packed.status, kStatusSuccess);
      ASSERT_EQ(raw.rows.size(), height);
      EXPECT_EQ(raw.rows, packed.rows);
    }
  }
}

TEST_F(LoadTest, SixteenBitSamplesAreReducedByTruncation) {
  const uint16_t samples[] = {0x0000, 0x0100, 0x0101, 0x7FFF, 0x8000, 0xFF00, 0xFFFE, 0xFFFF};
  const uint8_t expected[] = {0, 0, 1, 127, 127, 254, 254, 255};
  PsdHeader header{};
  header.channels = 4;
  header.width = 8;
  header.height = 1;
  header.depth = 16;
  header.mode = kModeCmyk;
  BitmapHandle target{};
  ASSERT_EQ(krnBitmapInit(&target, kBitmapHandleSize, 8, 1, 24), kStatusSuccess);
  CompositeRows rows{};
  ASSERT_EQ(psdPlanRows(&header, 4, 0, 100, &target, &rows), kStatusSuccess);
  ASSERT_EQ(psdAllocateRows(&rows), kStatusSuccess);
  Bytes plane;
  for (uint16_t v : samples) putU16(plane, v);
  psdPlacePlane(&rows, 2, plane.data());
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(rows.pixelRow[2 + 4 * i], expected[i]) << std::hex << samples[i];
  psdReleaseRows(&rows);
}

TEST_F(LoadTest, RowFlagsMarkTheFirstAndLastRow) {
  const struct {
    uint32_t height;
    std::vector<int32_t> flags;
  } cases[] = {{1, {0x0F}}, {2, {0x07, 0x0B}}, {3, {0x07, 0x03, 0x0B}}};
  for (const auto& c : cases) {
    for (uint16_t compression : {0, 1}) {
      LoadOutcome got = load(document(kModeRgb, 8, 2, c.height, randomPlanes(3, 2 * c.height, 1), compression));
      ASSERT_EQ(got.status, kStatusSuccess);
      EXPECT_EQ(got.flags, c.flags);
      std::vector<int32_t> numbers;
      for (uint32_t r = 0; r < c.height; ++r) numbers.push_back(int32_t(r));
      EXPECT_EQ(got.rowNumbers, numbers);
    }
  }
}

// Any callback result other than 1 ends the load after that row and is
// returned; everything is released, the target's storage too.
TEST_F(LoadTest, CallbackResultStopsTheLoad) {
  const struct {
    int32_t row;
    int32_t result;
  } stops[] = {{0, 0}, {5, 0}, {5, 2}, {5, -3}, {9, 2}};
  const struct {
    int16_t mode, depth, channels;
  } documents[] = {{kModeRgb, 8, 3}, {kModeIndexed, 8, 1}, {kModeCmyk, 8, 5}, {kModeLab, 16, 3}};
  for (const auto& d : documents) {
    for (uint16_t compression : {0, 1}) {
      for (const auto& stop : stops) {
        SCOPED_TRACE("mode " + std::to_string(d.mode) + ", compression " + std::to_string(compression) +
                     ": " + std::to_string(stop.result) + " at row " + std::to_string(stop.row));
        size_t planeRow = 3 * size_t(d.depth / 8);
        LoadOptions options;
        options.stopAtRow = stop.row;
        options.stopWith = stop.result;
        LoadOutcome got = load(document(d.mode, d.depth, 3, 10, randomPlanes(size_t(d.channels), planeRow * 10, 2), compression),
                               options);
        EXPECT_EQ(got.status, stop.result);
        EXPECT_EQ(got.rows.size(), size_t(stop.row + 1));
        EXPECT_TRUE(got.storageReleased);
        expectKernelAccountEmpty();
      }
    }
  }
}

// A document that is one byte short at each field the load reads.
Bytes cutAt(const Bytes& bytes, size_t length) { return Bytes(bytes.begin(), bytes.begin() + long(length)); }

struct ExitCase {
  const char* what;
  Bytes bytes;
  LoadOptions options;
  StatusCode status;
  size_t rows;
  bool storageReleased;  // fltLoad passed the target to krnBitmapFree
};

TEST_F(LoadTest, EveryExitReturnsItsStatusAndReleasesWhatItHolds) {
  TestDocument rgb = document(kModeRgb, 8, 4, 3, randomPlanes(3, 12, 3));
  rgb.resources = resourceBlock(1005, resolutionData(72u << 16, 1, 72u << 16, 1));
  Built plain = build(rgb);
  TestDocument packedDoc = rgb;
  packedDoc.compression = 1;
  Built packed = build(packedDoc);

  // The colour table is read at offset 30 whatever the colour mode data's
  // length; here the file ends before 768 bytes.
  TestDocument indexed = document(kModeIndexed, 8, 2, 2, randomPlanes(1, 4, 4));
  indexed.colorModeData.clear();
  Built palette = build(indexed);

  TestDocument badSignature = rgb;
  badSignature.signature = "8BPX";
  TestDocument version3 = rgb;
  version3.version = 3;
  TestDocument multichannel = document(kModeMultichannel, 8, 4, 3, randomPlanes(3, 12, 3));
  TestDocument float32 = document(kModeRgb, 24, 1, 1, randomPlanes(3, 3, 3));
  TestDocument undefinedMode = document(int16_t(0xBEEF), 8, 4, 3, randomPlanes(3, 12, 3));
  auto withCompression = [](Built built, uint16_t word) {
    patchU16(built.bytes, built.compressionAt, word);
    return built.bytes;
  };
  // More records than the file can hold: the info query refuses them, and
  // so does the composite load, which never needs them.
  TestDocument layered = rgb;
  LayerSpec one;
  one.bottom = one.right = 1;
  for (int16_t id : {0, 1, 2}) one.channels.push_back({id, 0, Bytes(1, 0)});
  layered.layers = {one};
  Built badRecords = build(layered);
  patchU16(badRecords.bytes, badRecords.layerSectionAt + 8, 0x7FFF);
  TestDocument cmyk3 = document(kModeCmyk, 8, 4, 3, randomPlanes(3, 12, 3));
  TestDocument lab2 = document(kModeLab, 8, 4, 3, randomPlanes(2, 12, 3));
  // Rows of 1-bit samples hold an eighth of the bytes a Lab pixel row needs.
  TestDocument lab1bit = document(kModeLab, 1, 9, 2, randomPlanes(4, 4, 3), 1);

  // Planes of 4 x 3 bytes one after the other; the third row of plane 2 is cut short.
  Bytes rawCut = cutAt(plain.bytes, plain.compressionAt + 2 + 12 + 12 + 8 + 2);

  LayerInfo layer545{};
  layer545.size = 545;
  LoadOptions wrongLayer;
  wrongLayer.layerInfo = &layer545;
  LoadOptions wider, shorter, deeper, grey;
  wider.width = 5;
  shorter.height = 2;
  deeper.bitsPerPixel = 32;
  grey.bitsPerPixel = 8;
  LoadOptions missing;
  missing.fileName = dir_ / "no such file.psd";

  const ExitCase cases[] = {
      {"a file of 29 bytes", cutAt(plain.bytes, 29), {}, kStatusReadFailed, 0, false},
      {"no image resources length", cutAt(plain.bytes, plain.resourcesLengthAt + 3), {}, kStatusReadFailed, 0, false},
      {"no layer section length", cutAt(plain.bytes, plain.layerSectionAt + 2), {}, kStatusReadFailed, 0, false},
      {"no compression word", cutAt(plain.bytes, plain.compressionAt + 1), {}, kStatusReadFailed, 0, false},
      {"indexed: short colour table", palette.bytes, {}, kStatusReadFailed, 0, true},
      {"raw data cut in the third row of plane 2", rawCut, {}, kStatusReadFailed, 2, true},
      {"PackBits count table cut", cutAt(packed.bytes, packed.compressionAt + 2 + 7), {}, kStatusReadFailed, 0, true},
      {"PackBits rows cut", cutAt(packed.bytes, packed.bytes.size() - 1), {}, kStatusReadFailed, 2, true},
      {"signature", build(badSignature).bytes, {}, kStatusBadStructure, 0, false},
      {"version 3", build(version3).bytes, {}, kStatusBadStructure, 0, false},
      {"multichannel", build(multichannel).bytes, {}, kStatusUnsupportedMode, 0, false},
      {"24-bit samples", build(float32).bytes, {}, kStatusUnsupportedMode, 0, false},
      {"a mode the format does not define", build(undefinedMode).bytes, {}, kStatusUnsupportedMode, 0, false},
      {"compression word 4", withCompression(plain, 4), {}, kStatusBadCompression, 0, false},
      {"compression word 0xFFFF", withCompression(plain, 0xFFFF), {}, kStatusBadCompression, 0, false},
      {"layer records the info query refuses", badRecords.bytes, {}, kStatusReadFailed, 0, false},
      {"cmyk with 3 channels", build(cmyk3).bytes, {}, kStatusUnsupportedMode, 0, false},
      {"lab with 2 channels", build(lab2).bytes, {}, kStatusUnsupportedMode, 0, true},
      {"lab of 1-bit samples with a fourth channel", build(lab1bit).bytes, {}, kStatusUnsupportedMode, 0, true},
      {"layer info of 545 bytes", plain.bytes, wrongLayer, kStatusBadLayer, 0, false},
      {"target one pixel wider", plain.bytes, wider, kStatusBadBitsPerPixel, 0, false},
      {"target one row shorter", plain.bytes, shorter, kStatusBadBitsPerPixel, 0, false},
      {"target of 32 bits", plain.bytes, deeper, kStatusBadBitsPerPixel, 0, false},
      {"target of 8 bits", plain.bytes, grey, kStatusBadBitsPerPixel, 0, false},
      {"no such file", plain.bytes, missing, kStatusOpenFailed, 0, false},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.what);
    LoadOutcome got = load(c.bytes, c.options);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.rows.size(), c.rows);
    EXPECT_EQ(got.storageReleased, c.storageReleased);
    expectKernelAccountEmpty();
  }
}

// A path fits the name buffer with its terminator, 260 units; a longer one
// is refused, not cut to another file's name.
TEST_F(LoadTest, PathsOfTwoHundredSixtyUnitsAreRefused) {
  Bytes bytes = build(document(kModeGrayscale, 8, 1, 1, {{7}})).bytes;
  std::string base = (dir_ / "").string();
  for (size_t units : {259u, 260u, 261u}) {
    std::string name = base + std::string(units - base.size() - 4, 'n') + ".psd";
    ASSERT_EQ(toUtf16(name).size(), units);
    auto path = writeFile(std::filesystem::path(name).filename().string(), bytes);
    LoadOutcome got = loadComposite(path);
    EXPECT_EQ(got.status, units < 260 ? kStatusSuccess : kStatusOpenFailed) << units;
  }
}

// The k-th allocation fails for every k until the load needs no more: each
// failure is -1 with nothing left behind. The converter's blocks come before
// the target is given up, so their failure leaves its storage alone; a
// palette or row buffer that fails releases it.
TEST_F(LoadTest, EachAllocationFailureIsNoMemory) {
  const struct {
    const char* what;
    TestDocument doc;
    int64_t storageKeptBelow;  // failures of allocations before this one keep the storage
  } documents[] = {
      {"indexed, raw", document(kModeIndexed, 8, 3, 2, randomPlanes(1, 6, 5)), 0},
      {"grey, PackBits", document(kModeGrayscale, 8, 3, 2, randomPlanes(1, 6, 5), 1), 0},
      {"rgb 16, PackBits", document(kModeRgb, 16, 3, 2, randomPlanes(3, 12, 5), 1), 0},
      {"cmyk, fifth plane, PackBits", document(kModeCmyk, 8, 3, 2, randomPlanes(5, 6, 5), 1), 2},
      {"lab 16, raw", document(kModeLab, 16, 3, 2, randomPlanes(4, 12, 5)), 2},
  };
  for (const auto& d : documents) {
    SCOPED_TRACE(d.what);
    auto path = writeFile("case.psd", build(d.doc).bytes);
    LoadOutcome whole = loadComposite(path);
    ASSERT_EQ(whole.status, kStatusSuccess);
    int64_t failures = forEachAllocationFailure(20, [&](int64_t k) {
      LoadOptions options;
      options.allocationBudget = k;
      LoadOutcome got = loadComposite(path, options);
      expectKernelAccountEmpty();
      if (got.status == kStatusSuccess) {
        EXPECT_EQ(got.rows, whole.rows);
      } else {
        EXPECT_EQ(got.status, kStatusNoMemory);
        EXPECT_TRUE(got.rows.empty());
        EXPECT_EQ(got.storageReleased, k >= d.storageKeptBelow);
      }
      return got.status;
    });
    EXPECT_GE(failures, 2);
  }
}

struct PackBitsCase {
  const char* what;
  std::vector<Bytes> rows;  // encoded rows of the one plane, counts written from their sizes
  std::vector<uint16_t> counts;  // when not empty, written in place of the sizes
  StatusCode status;
  Bytes delivered;  // the rows delivered, one after the other
};

// Damaged PackBits data never reads or writes outside a buffer: records that
// end before the row is full, a zero count, a count beyond the file. A header
// byte of 0x80 is skipped, as the published scheme has it; ImageMagick pads
// its rows with it.
TEST_F(LoadTest, DamagedPackBitsRows) {
  const uint32_t width = 6;
  const PackBitsCase cases[] = {
      {"0x80 is no operation", {{0x80, 0x02, 1, 2, 3, 0x80, 0xFE, 9}, {0xFB, 4, 0x80}}, {}, kStatusSuccess,
       {1, 2, 3, 9, 9, 9, 4, 4, 4, 4, 4, 4}},
      {"records longer than the row are clipped", {{0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {0x81, 5}}, {}, kStatusSuccess,
       {1, 2, 3, 4, 5, 6, 5, 5, 5, 5, 5, 5}},
      {"bytes after the last record are ignored", {{0xFB, 1, 0xFF, 0xFF}, {0xFB, 2}}, {}, kStatusSuccess,
       {1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2}},
      {"records end early", {{0xFB, 1}, {0xFD, 2}}, {}, kStatusReadFailed, {1, 1, 1, 1, 1, 1}},
      {"a literal cut by the count", {{0x05, 1, 2, 3}, {0xFB, 2}}, {}, kStatusReadFailed, {}},
      {"a repeat without its byte", {{0xFB}, {0xFB, 2}}, {}, kStatusReadFailed, {}},
      {"a zero count", {{}, {0xFB, 2}}, {}, kStatusReadFailed, {}},
      {"padding with 0x80 after each record", {{0x00, 1, 0x80, 0xFC, 2, 0x80, 0x80}, {0xFB, 3, 0x80}}, {}, kStatusSuccess,
       {1, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3}},
      {"no-ops only", {Bytes(200, 0x80), {0xFB, 2}}, {}, kStatusReadFailed, {}},
      {"a count beyond the file", {{0xFB, 1}, {0xFB, 2}}, {65535, 2}, kStatusReadFailed, {}},
  };
  for (const PackBitsCase& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes data;
    for (size_t r = 0; r < c.rows.size(); ++r) putU16(data, c.counts.empty() ? uint16_t(c.rows[r].size()) : c.counts[r]);
    for (const Bytes& row : c.rows) putBytes(data, row);
    TestDocument doc = document(kModeGrayscale, 8, width, uint32_t(c.rows.size()), {}, 1);
    doc.channels = 1;
    doc.imageData = data;
    LoadOutcome got = load(doc);
    EXPECT_EQ(got.status, c.status);
    Bytes delivered;
    for (const Bytes& row : got.rows) putBytes(delivered, row);
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_TRUE(got.storageReleased);
  }
}

// Positions are 64-bit: data that would lie beyond 4 GiB is looked for
// there, and a file that does not reach so far is a short read before any
// row is delivered.
TEST_F(LoadTest, DataBeyondFourGibibytesIsAShortRead) {
  TestDocument raw = document(kModeRgb, 8, 300000, 300000, {}, 0);
  raw.channels = 3;
  raw.imageData = Bytes(16, 0);
  LoadOutcome got = load(raw);
  EXPECT_EQ(got.status, kStatusReadFailed);
  EXPECT_TRUE(got.rows.empty());

  // 70000 rows of 65535 encoded bytes each.
  TestDocument packed = document(kModeGrayscale, 8, 1, 70000, {}, 1);
  packed.channels = 1;
  Bytes counts;
  for (int r = 0; r < 70000; ++r) putU16(counts, 65535);
  packed.imageData = counts;
  got = load(packed);
  EXPECT_EQ(got.status, kStatusReadFailed);
  EXPECT_TRUE(got.rows.empty());

  // The count tables alone would reach past 4 GiB.
  TestDocument tables = document(kModeRgb, 8, 1, 300000, {}, 1);
  tables.channels = 32000;
  tables.imageData = Bytes(64, 0);
  got = load(tables);
  EXPECT_EQ(got.status, kStatusReadFailed);
  EXPECT_TRUE(got.rows.empty());
}

// A document without rows delivers none and succeeds; one without columns
// delivers empty rows.
TEST_F(LoadTest, EmptyDocuments) {
  for (uint16_t compression : {0, 1}) {
    LoadOutcome none = load(document(kModeRgb, 8, 5, 0, {{}, {}, {}}, compression));
    EXPECT_EQ(none.status, kStatusSuccess);
    EXPECT_TRUE(none.rows.empty());
    LoadOutcome narrow = load(document(kModeRgb, 8, 0, 3, {{}, {}, {}}, compression));
    EXPECT_EQ(narrow.status, kStatusSuccess);
    EXPECT_EQ(narrow.rows.size(), 3u);
  }
}

}  // namespace
}  // namespace psdtest
