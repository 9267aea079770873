// The rectangle combine of the image-effects library.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "imaging_test_support.h"
#include "zvimgefx.h"

namespace {

using imgtest::Bitmap;
using imgtest::ImagingTest;
using imgtest::makeBitmap;
using imgtest::storedBytes;

constexpr int32_t kSourceWidth = 6, kSourceHeight = 5;
constexpr int32_t kDestinationWidth = 7, kDestinationHeight = 4;

uint8_t sourceByte(int32_t x, int32_t y, int32_t i) { return uint8_t(1 + x + 8 * y + 64 * i); }
uint8_t destinationByte(int32_t x, int32_t y, int32_t i) { return uint8_t(200 + x + y + i); }

struct Rectangle {
  int32_t x, y, width, height, sourceX, sourceY;
  const char* what;
};

// What the destination must hold, pixel by pixel: a destination pixel inside
// both bitmaps and inside the rectangle takes the source pixel at the same
// offset from the rectangle's corners.
std::vector<uint8_t> expectedBytes(const BitmapHandle* destination, const Rectangle& r,
                                   int32_t step) {
  std::vector<uint8_t> bytes = storedBytes(destination);
  for (int32_t dy = 0; dy < kDestinationHeight; ++dy)
    for (int32_t dx = 0; dx < kDestinationWidth; ++dx) {
      if (dx < r.x || dy < r.y || int64_t(dx) >= int64_t(r.x) + r.width ||
          int64_t(dy) >= int64_t(r.y) + r.height)
        continue;
      const int64_t sx = int64_t(r.sourceX) + dx - r.x, sy = int64_t(r.sourceY) + dy - r.y;
      if (sx < 0 || sy < 0 || sx >= kSourceWidth || sy >= kSourceHeight) continue;
      for (int32_t i = 0; i < step; ++i)
        bytes[dy * destination->bytesPerLine + dx * step + i] =
            sourceByte(int32_t(sx), int32_t(sy), i);
    }
  return bytes;
}

TEST_F(ImagingTest, CombineCopiesTheClippedRectangle) {
  const Rectangle cases[] = {
      {1, 1, 3, 2, 2, 1, "inside both"},
      {0, 0, kSourceWidth, kSourceHeight, 0, 0, "whole source, clipped by the destination"},
      {4, 2, 10, 10, 0, 0, "past the destination's right and bottom"},
      {0, 0, 10, 10, 3, 2, "past the source's right and bottom"},
      {-2, 0, 4, 3, 1, 0, "x = -2: source columns from sx + 2 to column 0"},
      {0, -3, 3, 5, 0, 1, "negative y"},
      {-1, -1, 20, 20, -2, -3, "negative on both sides, rectangle larger than both"},
      {2, 1, 4, 3, -3, 0, "negative source x moves the destination start"},
      {1, 0, 3, 4, 0, -2, "negative source y"},
      {-5, -5, 30, 30, 0, 0, "everything that fits"},
      {kDestinationWidth, 0, 3, 3, 0, 0, "right of the destination"},
      {0, kDestinationHeight, 3, 3, 0, 0, "below the destination"},
      {-3, 0, 3, 3, 0, 0, "ends at the destination's left edge"},
      {0, 0, 3, 3, kSourceWidth, 0, "right of the source"},
      {0, 0, 3, 3, 0, -3, "ends at the source's top edge"},
      {1, 1, 0, 3, 0, 0, "zero width"},
      {1, 1, 3, -1, 0, 0, "negative height"},
      {INT32_MAX - 1, 0, INT32_MAX, 2, 0, 0, "huge offsets do not overflow"},
      {INT32_MIN, 0, INT32_MAX, 2, 0, 0, "most negative x"},
  };
  for (const int32_t depth : {8, 24, 32}) {
    const int32_t step = depth / 8;
    for (const Rectangle& r : cases) {
      SCOPED_TRACE(testing::Message() << depth << "-bit, " << r.what);
      Bitmap source, destination;
      makeBitmap(source.get(), kSourceWidth, kSourceHeight, depth, sourceByte);
      makeBitmap(destination.get(), kDestinationWidth, kDestinationHeight, depth, destinationByte);
      const std::vector<uint8_t> expected = expectedBytes(destination.get(), r, step);
      ASSERT_EQ(efxCombine(destination.get(), r.x, r.y, r.width, r.height, source.get(), r.sourceX,
                           r.sourceY, kEfxCombineCopy),
                kStatusSuccess);
      EXPECT_EQ(storedBytes(destination.get()), expected);
    }
  }
}

// Within one bitmap the rows must be read before they are overwritten.
TEST_F(ImagingTest, CombineWithinOneBitmap) {
  const Rectangle cases[] = {
      {1, 1, 4, 3, 0, 0, "down and right"},
      {0, 0, 4, 3, 1, 1, "up and left"},
  };
  for (const Rectangle& r : cases) {
    SCOPED_TRACE(r.what);
    Bitmap bitmap;
    makeBitmap(bitmap.get(), kSourceWidth, kSourceHeight, 8, sourceByte);
    const std::vector<uint8_t> before = storedBytes(bitmap.get());
    std::vector<uint8_t> expected = before;
    const int32_t stride = bitmap->bytesPerLine;
    for (int32_t y = 0; y < r.height; ++y)
      for (int32_t x = 0; x < r.width; ++x)
        expected[(r.y + y) * stride + r.x + x] = before[(r.sourceY + y) * stride + r.sourceX + x];
    ASSERT_EQ(efxCombine(bitmap.get(), r.x, r.y, r.width, r.height, bitmap.get(), r.sourceX,
                         r.sourceY, kEfxCombineCopy),
              kStatusSuccess);
    EXPECT_EQ(storedBytes(bitmap.get()), expected);
  }
}

TEST_F(ImagingTest, CombineRefusesBadArguments) {
  Bitmap grey, colour, nibbles, empty;
  makeBitmap(grey.get(), 4, 4, 8, sourceByte);
  makeBitmap(colour.get(), 4, 4, 24, sourceByte);
  ASSERT_EQ(krnBitmapCreate(nibbles.get(), kBitmapHandleSize, 1, 4, 4, 4, kColorOrderBgr, nullptr,
                            kOrientationTopDown, nullptr, 0),
            kStatusSuccess);
  ASSERT_EQ(krnBitmapInit(empty.get(), kBitmapHandleSize, 4, 4, 8), kStatusSuccess);
  const std::vector<uint8_t> before = storedBytes(grey.get());

  struct Case {
    BitmapHandle* destination;
    const BitmapHandle* source;
    int32_t flags;
    const char* what;
  } const cases[] = {
      {grey.get(), grey.get(), 0, "flags 0"},
      {grey.get(), colour.get(), kEfxCombineCopy + 1, "other flags"},
      {grey.get(), colour.get(), kEfxCombineCopy, "depths differ"},
      {nibbles.get(), nibbles.get(), kEfxCombineCopy, "4-bit pixels"},
      {grey.get(), empty.get(), kEfxCombineCopy, "source without storage"},
      {empty.get(), grey.get(), kEfxCombineCopy, "destination without storage"},
      {nullptr, grey.get(), kEfxCombineCopy, "null destination"},
      {grey.get(), nullptr, kEfxCombineCopy, "null source"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(efxCombine(c.destination, 0, 0, 2, 2, c.source, 1, 1, c.flags), kKrnStatusBadArgument)
        << c.what;
  EXPECT_EQ(storedBytes(grey.get()), before);
}

}  // namespace
