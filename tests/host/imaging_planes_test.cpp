// Plane merge, split and invert of the image-colour library.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fault_sweep.h"
#include "imaging_test_support.h"
#include "zvimgclr.h"

namespace {

using imgtest::Bitmap;
using imgtest::ImagingTest;
using imgtest::makeBitmap;
using imgtest::storedBytes;
using imgtest::storedRow;

// An 8-bit plane of one value, or of value + x + 8y when `ramp` is set.
void makePlane(BitmapHandle* plane, int32_t width, int32_t height, uint8_t value,
               bool ramp = false) {
  makeBitmap(plane, width, height, 8, [=](int32_t x, int32_t y, int32_t) {
    return uint8_t(ramp ? value + x + 8 * y : value);
  });
}

void expectPixel(const BitmapHandle* bitmap, int32_t x, int32_t y, std::vector<uint8_t> bytes,
                 const char* what) {
  const std::vector<uint8_t> row = storedRow(bitmap, y);
  const size_t step = bitmap->bitsPerPixel / 8;
  for (size_t i = 0; i < bytes.size(); ++i)
    EXPECT_EQ(row[x * step + i], bytes[i]) << what << " pixel " << x << "," << y << " byte " << i;
}

// 3 wide, so that a 24-bit row has padding and a wrong stride shows.
constexpr int32_t kWidth = 3;
constexpr int32_t kHeight = 2;

TEST_F(ImagingTest, MergeRgbStoresBlueGreenRed) {
  Bitmap red, green, blue, merged;
  makePlane(red.get(), kWidth, kHeight, 10, true);
  makePlane(green.get(), kWidth, kHeight, 20, true);
  makePlane(blue.get(), kWidth, kHeight, 30, true);
  // The destination held an 8-bit bitmap with a palette: both must go.
  makePlane(merged.get(), 5, 5, 0);
  ASSERT_EQ(krnBitmapGrayPalette(merged.get()), kStatusSuccess);

  BitmapHandle* planes[] = {red.get(), green.get(), blue.get()};
  ASSERT_EQ(imgMergePlanes(merged.get(), planes, kBitmapHandleSize, kImgMergeRgb), kStatusSuccess);
  EXPECT_EQ(merged->width, kWidth);
  EXPECT_EQ(merged->height, kHeight);
  EXPECT_EQ(merged->bitsPerPixel, 24);
  EXPECT_EQ(merged->colorOrder, kColorOrderBgr);
  EXPECT_EQ(merged->orientation, kOrientationTopDown);
  EXPECT_TRUE(merged->flags & kBitmapHasStorage);
  EXPECT_EQ(merged->palette, nullptr);
  expectPixel(merged.get(), 0, 0, {30, 20, 10}, "first");
  for (int32_t y = 0; y < kHeight; ++y)
    for (int32_t x = 0; x < kWidth; ++x) {
      const uint8_t ramp = uint8_t(x + 8 * y);
      expectPixel(merged.get(), x, y, {uint8_t(30 + ramp), uint8_t(20 + ramp), uint8_t(10 + ramp)},
                  "ramp");
    }
}

// Planes hold ink, 255 full; slots are yellow, magenta, cyan, black.
TEST_F(ImagingTest, MergeCmykMapsSlotsThroughTheFormula) {
  struct Case {
    int yellow, magenta, cyan, black;  // -1: null slot
    uint8_t bgr[3];
    const char* what;
  } const cases[] = {
      {0, 0, 0, 0, {255, 255, 255}, "no ink is white"},
      {0, 0, 0, 255, {0, 0, 0}, "full black"},
      {0, 0, 255, 0, {255, 255, 0}, "cyan takes red away"},
      {0, 255, 0, 0, {255, 0, 255}, "magenta takes green away"},
      {255, 0, 0, 0, {0, 255, 255}, "yellow takes blue away"},
      {10, 60, 200, 0, {245, 195, 55}, "each slot to its own channel"},
      {10, 60, 200, 50, {197, 157, 44}, "black scales all three, rounded"},
      {10, 60, 200, -1, {245, 195, 55}, "null black is no black"},
      {-1, -1, 200, 50, {205, 205, 44}, "null yellow and magenta are no ink"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bitmap slots[4], merged;
    const int values[4] = {c.yellow, c.magenta, c.cyan, c.black};
    BitmapHandle* planes[4] = {};
    for (int i = 0; i < 4; ++i)
      if (values[i] >= 0) {
        makePlane(slots[i].get(), kWidth, kHeight, uint8_t(values[i]));
        planes[i] = slots[i].get();
      }
    ASSERT_EQ(imgMergePlanes(merged.get(), planes, kBitmapHandleSize, kImgMergeCmyk),
              kStatusSuccess);
    EXPECT_EQ(merged->bitsPerPixel, 24);
    for (int32_t y = 0; y < kHeight; ++y)
      for (int32_t x = 0; x < kWidth; ++x)
        expectPixel(merged.get(), x, y, {c.bgr[0], c.bgr[1], c.bgr[2]}, c.what);
  }
}

TEST_F(ImagingTest, MergeRgbNullSlotIsZero) {
  Bitmap red, blue, merged;
  makePlane(red.get(), kWidth, kHeight, 200);
  makePlane(blue.get(), kWidth, kHeight, 100);
  BitmapHandle* planes[] = {red.get(), nullptr, blue.get()};
  ASSERT_EQ(imgMergePlanes(merged.get(), planes, kBitmapHandleSize, kImgMergeRgb), kStatusSuccess);
  expectPixel(merged.get(), kWidth - 1, kHeight - 1, {100, 0, 200}, "last");

  // The first plane present sets the size, even when it is not slot 0.
  BitmapHandle* onlyBlue[] = {nullptr, nullptr, blue.get()};
  ASSERT_EQ(imgMergePlanes(merged.get(), onlyBlue, kBitmapHandleSize, kImgMergeRgb),
            kStatusSuccess);
  EXPECT_EQ(merged->width, kWidth);
  expectPixel(merged.get(), 1, 1, {100, 0, 0}, "blue only");
}

TEST_F(ImagingTest, MergeRefusesBadArguments) {
  Bitmap a, b, wide, tall, deep, empty, previous;
  makePlane(a.get(), kWidth, kHeight, 1);
  makePlane(b.get(), kWidth, kHeight, 2);
  makePlane(wide.get(), kWidth + 1, kHeight, 3);
  makePlane(tall.get(), kWidth, kHeight + 1, 4);
  makeBitmap(deep.get(), kWidth, kHeight, 24, [](int32_t, int32_t, int32_t) { return 5; });
  ASSERT_EQ(krnBitmapInit(empty.get(), kBitmapHandleSize, kWidth, kHeight, 8), kStatusSuccess);
  makePlane(previous.get(), 2, 2, 77);

  struct Case {
    std::vector<BitmapHandle*> planes;
    int32_t structSize;
    int32_t mode;
    const char* what;
  } const cases[] = {
      {{a.get(), b.get(), a.get()}, kBitmapHandleSize - 1, kImgMergeRgb, "record size"},
      {{a.get(), b.get(), a.get(), b.get()}, kBitmapHandleSize, 2, "unknown mode"},
      {{a.get(), b.get(), a.get()}, kBitmapHandleSize, -1, "negative mode"},
      {{a.get(), wide.get(), b.get()}, kBitmapHandleSize, kImgMergeRgb, "width differs"},
      {{nullptr, a.get(), b.get(), tall.get()},
       kBitmapHandleSize,
       kImgMergeCmyk,
       "height differs in the black slot"},
      {{a.get(), deep.get(), b.get()}, kBitmapHandleSize, kImgMergeRgb, "24-bit plane"},
      {{a.get(), empty.get(), b.get()}, kBitmapHandleSize, kImgMergeRgb, "plane without storage"},
      {{nullptr, nullptr, nullptr}, kBitmapHandleSize, kImgMergeRgb, "no plane at all"},
      {{nullptr, nullptr, nullptr, nullptr}, kBitmapHandleSize, kImgMergeCmyk, "no CMYK plane"},
      {{a.get(), previous.get(), b.get()},
       kBitmapHandleSize,
       kImgMergeRgb,
       "destination as a plane"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(imgMergePlanes(previous.get(), c.planes.data(), c.structSize, c.mode),
              kKrnStatusBadArgument)
        << c.what;
    // Refused before anything is freed.
    EXPECT_EQ(previous->bitsPerPixel, 8) << c.what;
    EXPECT_TRUE(previous->flags & kBitmapHasStorage) << c.what;
  }
  BitmapHandle* planes[] = {a.get(), b.get(), a.get()};
  EXPECT_EQ(imgMergePlanes(nullptr, planes, kBitmapHandleSize, kImgMergeRgb),
            kKrnStatusBadArgument);
  EXPECT_EQ(imgMergePlanes(previous.get(), nullptr, kBitmapHandleSize, kImgMergeRgb),
            kKrnStatusBadArgument);
}

// Every allocation in turn fails: each gives -1, nothing leaks, and with
// enough budget the call succeeds.
TEST_F(ImagingTest, MergeAndSplitSurviveEachAllocationFailure) {
  Bitmap red, green, blue, source;
  makePlane(red.get(), kWidth, kHeight, 1);
  makePlane(green.get(), kWidth, kHeight, 2);
  makePlane(blue.get(), kWidth, kHeight, 3);
  makeBitmap(source.get(), kWidth, kHeight, 24, [](int32_t, int32_t, int32_t i) { return i; });
  const int64_t before = krnAccountGet().liveBlocks;

  BitmapHandle* planes[] = {red.get(), green.get(), blue.get()};
  psdtest::forEachAllocationFailure(20, [&](int64_t budget) {
    Bitmap merged;
    krnFaultSetAllocBudget(budget);
    const StatusCode status = imgMergePlanes(merged.get(), planes, kBitmapHandleSize, kImgMergeRgb);
    krnFaultReset();
    if (status != kStatusSuccess) {
      EXPECT_EQ(status, kStatusNoMemory);
      EXPECT_FALSE(merged->flags & kBitmapHasStorage);
      EXPECT_EQ(krnAccountGet().liveBlocks, before);
    }
    return status;
  });

  psdtest::forEachAllocationFailure(20, [&](int64_t budget) {
    Bitmap split[3];
    krnFaultSetAllocBudget(budget);
    const StatusCode status = imgSplitPlanes(source.get(), split[0].get(), kBitmapHandleSize, 0);
    krnFaultReset();
    if (status != kStatusSuccess) {
      EXPECT_EQ(status, kStatusNoMemory);
      for (Bitmap& plane : split) EXPECT_FALSE(plane->flags & kBitmapHasStorage);
    }
    for (Bitmap& plane : split) krnBitmapFree(plane.get());
    if (status != kStatusSuccess) {
      EXPECT_EQ(krnAccountGet().liveBlocks, before);
    }
    return status;
  });
}

static_assert(sizeof(Bitmap) == sizeof(BitmapHandle), "split takes consecutive records");

TEST_F(ImagingTest, SplitTakesBytesInMemoryOrder) {
  for (const int32_t depth : {24, 32}) {
    SCOPED_TRACE(depth);
    Bitmap source;
    // Byte i of pixel (x, y) is 50i + x + 8y; the fourth byte of a 32-bit
    // pixel is alpha and is dropped.
    makeBitmap(source.get(), kWidth, kHeight, depth,
               [](int32_t x, int32_t y, int32_t i) { return uint8_t(50 * i + x + 8 * y); });
    source->orientation = kOrientationBottomUp;
    source->xResolution = 300;
    Bitmap planes[3];
    // The second record held a bitmap already; it must be freed, not leaked.
    makePlane(planes[1].get(), 9, 9, 9);
    ASSERT_EQ(imgSplitPlanes(source.get(), planes[0].get(), kBitmapHandleSize, 0), kStatusSuccess);
    for (int32_t i = 0; i < 3; ++i) {
      const BitmapHandle& plane = planes[i].handle;
      EXPECT_EQ(plane.bitsPerPixel, 8);
      EXPECT_EQ(plane.width, kWidth);
      EXPECT_EQ(plane.height, kHeight);
      EXPECT_EQ(plane.orientation, kOrientationBottomUp) << "rows stay as stored";
      EXPECT_EQ(plane.xResolution, 300);
      EXPECT_TRUE(plane.flags & kBitmapHasStorage);
      ASSERT_EQ(plane.paletteCount, 256);
      ASSERT_NE(plane.palette, nullptr);
      for (int entry : {0, 128, 255}) {
        EXPECT_EQ(plane.palette[entry * 4 + 0], entry);
        EXPECT_EQ(plane.palette[entry * 4 + 2], entry);
      }
      for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x)
          EXPECT_EQ(storedRow(&plane, y)[x], uint8_t(50 * i + x + 8 * y))
              << "plane " << i << " pixel " << x << "," << y;
    }
  }
}

TEST_F(ImagingTest, SplitOfAKernelBitmapGivesRedLast) {
  for (const int32_t depth : {24, 32}) {
    SCOPED_TRACE(depth);
    Bitmap source, planes[3];
    ASSERT_EQ(krnBitmapCreate(source.get(), kBitmapHandleSize, 1, kWidth, kHeight, depth,
                              kColorOrderBgr, nullptr, kOrientationTopDown, nullptr, 0),
              kStatusSuccess);
    // 0x00BBGGRR: red 200, green 100, blue 50.
    ASSERT_EQ(krnBitmapFill(source.get(), 0x003264C8), kStatusSuccess);
    ASSERT_EQ(imgSplitPlanes(source.get(), planes[0].get(), kBitmapHandleSize, 0), kStatusSuccess);
    EXPECT_EQ(storedRow(planes[0].get(), 1)[2], 50);
    EXPECT_EQ(storedRow(planes[1].get(), 1)[2], 100);
    EXPECT_EQ(storedRow(planes[2].get(), 1)[2], 200);

    // And merging red, green, blue back gives the same pixels.
    Bitmap merged;
    BitmapHandle* slots[] = {planes[2].get(), planes[1].get(), planes[0].get()};
    ASSERT_EQ(imgMergePlanes(merged.get(), slots, kBitmapHandleSize, kImgMergeRgb), kStatusSuccess);
    for (int32_t y = 0; y < kHeight; ++y)
      for (int32_t x = 0; x < kWidth; ++x) expectPixel(merged.get(), x, y, {50, 100, 200}, "back");
  }
}

TEST_F(ImagingTest, SplitRefusesBadArguments) {
  Bitmap grey, noStorage, colour, planes[3];
  makePlane(grey.get(), kWidth, kHeight, 1);
  ASSERT_EQ(krnBitmapInit(noStorage.get(), kBitmapHandleSize, kWidth, kHeight, 24), kStatusSuccess);
  makeBitmap(colour.get(), kWidth, kHeight, 24, [](int32_t, int32_t, int32_t) { return 7; });
  EXPECT_EQ(imgSplitPlanes(grey.get(), planes[0].get(), kBitmapHandleSize, 0),
            kKrnStatusBadArgument);
  EXPECT_EQ(imgSplitPlanes(noStorage.get(), planes[0].get(), kBitmapHandleSize, 0),
            kKrnStatusBadArgument);
  EXPECT_EQ(imgSplitPlanes(colour.get(), planes[0].get(), kBitmapHandleSize - 1, 0),
            kKrnStatusBadArgument);
  EXPECT_EQ(imgSplitPlanes(colour.get(), planes[0].get(), kBitmapHandleSize, 1),
            kKrnStatusBadArgument);
  EXPECT_EQ(imgSplitPlanes(colour.get(), nullptr, kBitmapHandleSize, 0), kKrnStatusBadArgument);
  EXPECT_EQ(imgSplitPlanes(nullptr, planes[0].get(), kBitmapHandleSize, 0), kKrnStatusBadArgument);
  for (Bitmap& plane : planes) EXPECT_FALSE(plane->flags & kBitmapHasStorage);
}

TEST_F(ImagingTest, InvertFlipsSamplesAndKeepsPadding) {
  Bitmap plane;
  makeBitmap(plane.get(), kWidth, kHeight, 8,
             [](int32_t x, int32_t y, int32_t) { return uint8_t(x * 127 + y); });
  const std::vector<uint8_t> before = storedBytes(plane.get());
  ASSERT_EQ(imgInvert(plane.get()), kStatusSuccess);
  const std::vector<uint8_t> after = storedBytes(plane.get());
  const int32_t stride = plane->bytesPerLine;
  ASSERT_GT(stride, kWidth) << "the fixture needs padding";
  for (int32_t y = 0; y < kHeight; ++y)
    for (int32_t i = 0; i < stride; ++i) {
      const uint8_t was = before[y * stride + i];
      EXPECT_EQ(after[y * stride + i], i < kWidth ? 255 - was : was)
          << "row " << y << " byte " << i;
    }

  Bitmap deep, empty;
  makeBitmap(deep.get(), kWidth, kHeight, 24, [](int32_t, int32_t, int32_t) { return 7; });
  ASSERT_EQ(krnBitmapInit(empty.get(), kBitmapHandleSize, kWidth, kHeight, 8), kStatusSuccess);
  EXPECT_EQ(imgInvert(deep.get()), kKrnStatusBadArgument);
  EXPECT_EQ(imgInvert(empty.get()), kKrnStatusBadArgument);
  EXPECT_EQ(imgInvert(nullptr), kKrnStatusBadArgument);
}

}  // namespace
