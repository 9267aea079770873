// Reorientation to row 0 on top, for every code and depth, alpha plane
// included.

#include "kernel_test_support.h"

namespace kt {
namespace {

using ReorientTest = KernelTest;

StatusCode upright(BitmapHandle* destination, const BitmapHandle* source) {
  return krnBitmapReorient(destination, source, kBitmapHandleSize, kOrientationTopDown);
}

std::vector<Bytes> rowsOf(const BitmapHandle* bitmap) {
  std::vector<Bytes> rows;
  for (int32_t y = 0; y < bitmap->height; ++y) rows.push_back(row(bitmap, y, bitmap->width));
  return rows;
}

// The stored image  1 2 3  (3 x 2) as each code displays it.
//                   4 5 6
TEST_F(ReorientTest, EachCodeGivesTheDisplayedImage) {
  struct Case {
    int32_t orientation;
    std::vector<Bytes> displayed;
  } const cases[] = {
      {0, {{1, 2, 3}, {4, 5, 6}}},          {1, {{1, 2, 3}, {4, 5, 6}}},
      {2, {{3, 2, 1}, {6, 5, 4}}},          {3, {{6, 5, 4}, {3, 2, 1}}},
      {4, {{4, 5, 6}, {1, 2, 3}}},          {5, {{1, 4}, {2, 5}, {3, 6}}},
      {6, {{4, 1}, {5, 2}, {6, 3}}},        {7, {{6, 3}, {5, 2}, {4, 1}}},
      {8, {{3, 6}, {2, 5}, {1, 4}}},        {9, {{1, 2, 3}, {4, 5, 6}}},
  };
  for (const Case& c : cases) {
    Bitmap bitmap;
    make(bitmap, 3, 2, 8, {{1, 2, 3}, {4, 5, 6}});
    setAlpha(bitmap.get(), {11, 12, 13, 14, 15, 16});
    bitmap->orientation = c.orientation;
    ASSERT_EQ(upright(bitmap.get(), bitmap.get()), kStatusSuccess) << c.orientation;
    EXPECT_EQ(bitmap->orientation, kOrientationTopDown);
    ASSERT_EQ(bitmap->height, int32_t(c.displayed.size())) << c.orientation;
    EXPECT_EQ(rowsOf(bitmap.get()), c.displayed) << c.orientation;
    Bytes alpha;
    for (const Bytes& r : c.displayed)
      for (uint8_t v : r) alpha.push_back(uint8_t(v + 10));
    EXPECT_EQ(alphaOf(bitmap.get()), alpha) << c.orientation;
  }
}

// Sub-byte and multi-byte pixels move as whole pixels. The stored image is
// 5 x 3 with scrambled pixel values, so that no pattern survives a wrong turn.
TEST_F(ReorientTest, EveryDepthMovesWholePixels) {
  const int32_t w = 5, h = 3;
  struct Codec {
    int32_t bitsPerPixel;
  } const depths[] = {{1}, {4}, {8}, {16}, {24}, {32}, {48}, {64}};
  static const uint8_t kValues[15] = {0x9E, 0x37, 0x79, 0xB9, 0x7F, 0x4A, 0x7C, 0x15,
                                      0xF3, 0x91, 0xE1, 0x0B, 0x62, 0xD4, 0xA8};
  const auto value = [](int32_t x, int32_t y) { return uint32_t(kValues[x + 5 * y]); };
  const auto put = [](Bytes& r, int32_t x, int32_t bpp, uint32_t v) {
    if (bpp == 1) {
      if (v & 1) r[x / 8] |= uint8_t(0x80 >> (x % 8));
    } else if (bpp == 4) {
      r[x / 2] |= uint8_t((v & 0xF) << (x % 2 ? 0 : 4));
    } else {
      for (int32_t i = 0; i < bpp / 8; ++i) r[x * (bpp / 8) + i] = uint8_t(v * (i + 1));
    }
  };
  for (const Codec& d : depths) {
    for (int32_t code : {4, 6, 8}) {
      const bool exchanged = code >= 5;
      std::vector<Bytes> stored(h, Bytes((w * d.bitsPerPixel + 31) / 32 * 4));
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) put(stored[y], x, d.bitsPerPixel, value(x, y));
      Bitmap bitmap;
      make(bitmap, w, h, d.bitsPerPixel, stored);
      bitmap->orientation = code;
      ASSERT_EQ(upright(bitmap.get(), bitmap.get()), kStatusSuccess);

      const int32_t dw = exchanged ? h : w, dh = exchanged ? w : h;
      ASSERT_EQ(bitmap->width, dw);
      ASSERT_EQ(bitmap->height, dh);
      std::vector<Bytes> expected(dh, Bytes((dw * d.bitsPerPixel + 31) / 32 * 4));
      for (int32_t y = 0; y < dh; ++y) {
        for (int32_t x = 0; x < dw; ++x) {
          const uint32_t v = code == 4   ? value(x, h - 1 - y)
                             : code == 6 ? value(y, h - 1 - x)
                                         : value(w - 1 - y, x);
          put(expected[y], x, d.bitsPerPixel, v);
        }
      }
      for (int32_t y = 0; y < dh; ++y)
        EXPECT_EQ(row(bitmap.get(), y), expected[y])
            << d.bitsPerPixel << " bpp, code " << code << ", row " << y;
    }
  }
}

TEST_F(ReorientTest, OtherDestinationAndRefusals) {
  Bitmap source, destination;
  make(source, 2, 1, 24, {{1, 2, 3, 4, 5, 6}});
  source->orientation = 8;
  make(destination, 9, 9, 8);
  ASSERT_EQ(upright(destination.get(), source.get()), kStatusSuccess);
  EXPECT_EQ(rowsOf(destination.get()).size(), 2u);
  EXPECT_EQ(row(destination.get(), 0, 3), (Bytes{4, 5, 6}));
  EXPECT_EQ(row(destination.get(), 1, 3), (Bytes{1, 2, 3}));
  EXPECT_EQ(source->orientation, 8) << "the source stays as it was";
  EXPECT_EQ(source->width, 2);
  EXPECT_EQ(liveBlocks(), 2);

  EXPECT_EQ(krnBitmapReorient(source.get(), source.get(), kBitmapHandleSize, 4),
            kKrnStatusBadArgument);
  Bitmap empty;
  ASSERT_EQ(krnBitmapInit(empty.get(), kBitmapHandleSize, 2, 2, 8), kStatusSuccess);
  empty->orientation = 6;
  EXPECT_EQ(upright(empty.get(), empty.get()), kKrnStatusBadArgument);
}

}  // namespace
}  // namespace kt
