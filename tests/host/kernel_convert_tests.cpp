// Depth conversion and alpha, with exact pixel values.

#include "kernel_test_support.h"

namespace kt {
namespace {

using ConvertTest = KernelTest;

StatusCode convert(BitmapHandle* destination, const BitmapHandle* source, int32_t bitsPerPixel) {
  return krnBitmapConvertDepth(destination, source, kBitmapHandleSize, bitsPerPixel,
                               kKrnConvertDefault, nullptr, nullptr, 0, nullptr, nullptr);
}

enum class Palette { kNone, kGrey, kWhiteBlack };

TEST_F(ConvertTest, PairsTheFilterUses) {
  struct Case {
    const char* what;
    int32_t from, order;
    Palette palette;
    Bytes pixels;  // one row of 3 pixels as stored
    Bytes alpha;   // attached plane (or alpha samples to set); empty: none
    int32_t to;
    Bytes expected;  // the converted row, padding left out
    int32_t expectedOrder, expectedEntries;
    Bytes expectedAlpha;
  } const cases[] = {
      {"8 grey to 24", 8, kColorOrderBgr, Palette::kGrey, {0, 128, 255}, {}, 24,
       {0, 0, 0, 128, 128, 128, 255, 255, 255}, kColorOrderBgr, 0, {255, 255, 255}},
      {"8 grey to 32", 8, kColorOrderBgr, Palette::kGrey, {0, 128, 255}, {}, 32,
       {0, 0, 0, 255, 128, 128, 128, 255, 255, 255, 255, 255}, kColorOrderBgr, 0,
       {255, 255, 255}},
      {"8 grey with plane to 32", 8, kColorOrderBgr, Palette::kGrey, {0, 128, 255}, {10, 20, 30},
       32, {0, 0, 0, 10, 128, 128, 128, 20, 255, 255, 255, 30}, kColorOrderBgr, 0, {10, 20, 30}},
      {"8 without palette is grey", 8, kColorOrderBgr, Palette::kNone, {7, 8, 9}, {}, 24,
       {7, 7, 7, 8, 8, 8, 9, 9, 9}, kColorOrderBgr, 0, {255, 255, 255}},
      {"24 with plane to 32", 24, kColorOrderBgr, Palette::kNone, {1, 2, 3, 4, 5, 6, 7, 8, 9},
       {10, 20, 30}, 32, {1, 2, 3, 10, 4, 5, 6, 20, 7, 8, 9, 30}, kColorOrderBgr, 0,
       {10, 20, 30}},
      {"32 to 24 keeps alpha as a plane", 32, kColorOrderBgr, Palette::kNone,
       {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0}, {10, 20, 30}, 24, {1, 2, 3, 4, 5, 6, 7, 8, 9},
       kColorOrderBgr, 0, {10, 20, 30}},
      // 0.299 r + 0.587 g + 0.114 b, rounded
      {"24 to 8 by luma", 24, kColorOrderBgr, Palette::kNone,
       {0, 0, 255, 0, 255, 0, 255, 0, 0}, {}, 8, {76, 150, 29}, kColorOrderBgr, 256,
       {255, 255, 255}},
      {"24 red-green-blue to 8", 24, kColorOrderRgb, Palette::kNone,
       {0, 0, 255, 200, 100, 50, 128, 128, 128}, {}, 8, {29, 124, 128}, kColorOrderRgb, 256,
       {255, 255, 255}},
      {"8 to 16", 8, kColorOrderBgr, Palette::kGrey, {0, 128, 255}, {}, 16,
       {0, 0, 0x80, 0x80, 0xFF, 0xFF}, kColorOrderBgr, 0, {255, 255, 255}},
      {"48 grey to 16 keeps the sample", 48, kColorOrderRgb, Palette::kNone,
       {0x34, 0x12, 0x34, 0x12, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       {}, 16, {0x12, 0x34, 0, 0, 0xFF, 0xFF}, kColorOrderRgb, 0, {255, 255, 255}},
      {"24 red-green-blue to 48 keeps the order", 24, kColorOrderRgb, Palette::kNone,
       {1, 2, 3, 4, 5, 6, 7, 8, 9}, {}, 48,
       {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9}, kColorOrderRgb, 0,
       {255, 255, 255}},
      {"64 to 32 rounds each sample", 64, kColorOrderBgr, Palette::kNone,
       {0xFF, 0x01, 0x00, 0x02, 0x80, 0x03, 0x00, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       {}, 32, {0x02, 0x02, 0x03, 0x40, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, kColorOrderBgr, 0,
       {0x40, 0, 0xFF}},
      {"8 to 1 at 128", 8, kColorOrderBgr, Palette::kGrey, {127, 128, 255}, {}, 1, {0x60},
       kColorOrderBgr, 2, {255, 255, 255}},
      {"8 to 4 in 16 levels", 8, kColorOrderBgr, Palette::kGrey, {8, 9, 255}, {}, 4,
       {0x01, 0xF0}, kColorOrderBgr, 16, {255, 255, 255}},
      {"1 white-black to 24", 1, kColorOrderBgr, Palette::kWhiteBlack, {0x40}, {1, 2, 3}, 24,
       {255, 255, 255, 0, 0, 0, 255, 255, 255}, kColorOrderBgr, 0, {1, 2, 3}},
  };
  const Bytes whiteBlack = {255, 255, 255, 0, 0, 0, 0, 0};
  for (const Case& c : cases) {
    Bitmap bitmap;
    make(bitmap, 3, 1, c.from, {c.pixels}, c.order);
    if (c.palette == Palette::kGrey) {
      ASSERT_EQ(krnBitmapGrayPalette(bitmap.get()), kStatusSuccess);
    } else if (c.palette == Palette::kWhiteBlack) {
      ASSERT_EQ(krnBitmapSetPalette(bitmap.get(), whiteBlack.data(), 2), kStatusSuccess);
    }
    if (!c.alpha.empty()) setAlpha(bitmap.get(), c.alpha);

    ASSERT_EQ(convert(bitmap.get(), bitmap.get(), c.to), kStatusSuccess) << c.what;
    EXPECT_EQ(bitmap->bitsPerPixel, c.to) << c.what;
    EXPECT_EQ(bitmap->width, 3) << c.what;
    EXPECT_EQ(row(bitmap.get(), 0, int32_t(c.expected.size())), c.expected) << c.what;
    EXPECT_EQ(bitmap->paletteCount, c.expectedEntries) << c.what;
    EXPECT_EQ(bitmap->palette != nullptr, c.expectedEntries != 0) << c.what;
    if (c.to >= 24) {
      EXPECT_EQ(bitmap->colorOrder, c.expectedOrder) << c.what;
    }
    EXPECT_EQ(alphaOf(bitmap.get()), c.expectedAlpha) << c.what;
  }
}

TEST_F(ConvertTest, LowDepthTargetsGetGreyPalettes) {
  struct Case {
    int32_t to, entries;
    Bytes first, last;  // entries 0 and entries - 1
  } const cases[] = {{1, 2, {0, 0, 0, 0}, {255, 255, 255, 0}},
                     {4, 16, {0, 0, 0, 0}, {255, 255, 255, 0}},
                     {8, 256, {0, 0, 0, 0}, {255, 255, 255, 0}}};
  for (const Case& c : cases) {
    Bitmap bitmap;
    make(bitmap, 2, 2, 24);
    ASSERT_EQ(convert(bitmap.get(), bitmap.get(), c.to), kStatusSuccess);
    ASSERT_EQ(bitmap->paletteCount, c.entries);
    EXPECT_EQ(Bytes(bitmap->palette, bitmap->palette + 4), c.first);
    const uint8_t* last = bitmap->palette + 4 * (c.entries - 1);
    EXPECT_EQ(Bytes(last, last + 4), c.last);
    if (c.to == 4) {
      EXPECT_EQ(bitmap->palette[4], 17);
    }
  }
}

TEST_F(ConvertTest, EveryDepthPairKeepsBlackAndWhite) {
  const int32_t depths[] = {1, 4, 8, 16, 24, 32, 48, 64};
  for (int32_t from : depths) {
    for (int32_t to : depths) {
      Bitmap bitmap;
      make(bitmap, 2, 1, from);
      // Pixel 1 white, pixel 0 black, whatever the depth.
      ASSERT_EQ(krnBitmapFill(bitmap.get(), 0xFFFFFF), kStatusSuccess);
      Bitmap black;
      make(black, 1, 1, from);
      ASSERT_EQ(krnBitmapFill(black.get(), 0), kStatusSuccess);
      if (from >= 8) {
        ASSERT_EQ(krnBitmapPutRowAt(bitmap.get(), row(black.get(), 0).data(), 0, 0, from / 8),
                  from / 8);
      } else {
        uint8_t first = row(bitmap.get(), 0)[0];
        first &= uint8_t(0xFF >> from);  // index 0 of the grey ramp is black
        ASSERT_EQ(krnBitmapPutRowAt(bitmap.get(), &first, 0, 0, 1), 1);
      }
      ASSERT_EQ(convert(bitmap.get(), bitmap.get(), to), kStatusSuccess) << from << " to " << to;
      Bitmap back;
      ASSERT_EQ(convert(back.get(), bitmap.get(), 24), kStatusSuccess);
      EXPECT_EQ(row(back.get(), 0, 6), (Bytes{0, 0, 0, 255, 255, 255})) << from << " to " << to;
    }
  }
}

TEST_F(ConvertTest, OtherDestinationSameDepthAndRefusals) {
  Bitmap source, destination;
  make(source, 2, 1, 8, {{5, 6}});
  make(destination, 7, 7, 32);
  ASSERT_EQ(convert(destination.get(), source.get(), 24), kStatusSuccess);
  EXPECT_EQ(row(destination.get(), 0, 6), (Bytes{5, 5, 5, 6, 6, 6}));
  EXPECT_EQ(destination->width, 2);
  EXPECT_EQ(source->bitsPerPixel, 8);
  EXPECT_EQ(row(source.get(), 0, 2), (Bytes{5, 6}));
  EXPECT_EQ(liveBlocks(), 2) << "the destination's old storage is gone";

  ASSERT_EQ(convert(source.get(), source.get(), 8), kStatusSuccess);
  EXPECT_EQ(row(source.get(), 0, 2), (Bytes{5, 6}));
  ASSERT_EQ(convert(destination.get(), source.get(), 8), kStatusSuccess) << "a plain copy";
  EXPECT_EQ(destination->bitsPerPixel, 8);

  Bitmap empty;
  ASSERT_EQ(krnBitmapInit(empty.get(), kBitmapHandleSize, 2, 2, 8), kStatusSuccess);
  EXPECT_EQ(convert(source.get(), source.get(), 12), kKrnStatusBadArgument);
  EXPECT_EQ(convert(empty.get(), empty.get(), 24), kKrnStatusBadArgument);
  EXPECT_EQ(krnBitmapConvertDepth(source.get(), source.get(), 0, 24, 6, nullptr, nullptr, 0,
                                  nullptr, nullptr),
            kKrnStatusBadArgument);
}

TEST_F(ConvertTest, GetAlphaFromEachSource) {
  struct Case {
    const char* what;
    int32_t bitsPerPixel;
    Bytes pixels;  // one row of 2 pixels
    Bytes plane;
    Bytes expected;
  } const cases[] = {
      {"32 byte 3", 32, {1, 2, 3, 40, 5, 6, 7, 80}, {}, {40, 80}},
      {"64 high byte of sample 4", 64, {0, 0, 0, 0, 0, 0, 0xFF, 0x12, 0, 0, 0, 0, 0, 0, 0, 0xEE},
       {}, {0x12, 0xEE}},
      {"24 attached plane", 24, {}, {33, 44}, {33, 44}},
      {"8 attached plane", 8, {}, {55, 66}, {55, 66}},
      {"24 opaque", 24, {}, {}, {255, 255}},
  };
  for (const Case& c : cases) {
    Bitmap bitmap;
    make(bitmap, 2, 1, c.bitsPerPixel, {c.pixels});
    bitmap->orientation = 6;
    if (!c.plane.empty()) setAlpha(bitmap.get(), c.plane);

    Bitmap created;
    ASSERT_EQ(krnBitmapGetAlpha(bitmap.get(), created.get(), kBitmapHandleSize), kStatusSuccess);
    EXPECT_EQ(created->bitsPerPixel, 8) << c.what;
    EXPECT_EQ(created->paletteCount, 256) << c.what;
    EXPECT_EQ(created->orientation, 6) << c.what << ": laid out as its source";
    EXPECT_EQ(row(created.get(), 0, 2), c.expected) << c.what;

    // Existing storage of the right size is written over.
    Bitmap existing;
    make(existing, 2, 1, 8, {{9, 9}});
    ASSERT_EQ(krnBitmapGetAlpha(bitmap.get(), existing.get(), kBitmapHandleSize), kStatusSuccess);
    EXPECT_EQ(row(existing.get(), 0, 2), c.expected) << c.what;
  }

  Bitmap source, wrongSize, wrongDepth, empty;
  make(source, 2, 1, 32);
  make(wrongSize, 3, 1, 8);
  make(wrongDepth, 2, 1, 24);
  ASSERT_EQ(krnBitmapInit(empty.get(), kBitmapHandleSize, 2, 1, 32), kStatusSuccess);
  EXPECT_EQ(krnBitmapGetAlpha(source.get(), wrongSize.get(), kBitmapHandleSize), kKrnStatusBadArgument);
  EXPECT_EQ(krnBitmapGetAlpha(source.get(), wrongDepth.get(), kBitmapHandleSize), kKrnStatusBadArgument);
  EXPECT_EQ(krnBitmapGetAlpha(empty.get(), wrongSize.get(), kBitmapHandleSize), kKrnStatusBadArgument);
  EXPECT_EQ(krnBitmapGetAlpha(source.get(), wrongSize.get(), 0), kKrnStatusBadArgument);
}

TEST_F(ConvertTest, SetAlphaWritesSamplesOrAttachesAPlane) {
  struct Case {
    const char* what;
    int32_t bitsPerPixel;
    Bytes expectedRow;  // empty: the pixels stay as they were
    int64_t blocks;     // live afterwards: storage, and the plane if any
  } const cases[] = {
      {"32 samples", 32, {0x11, 0x11, 0x11, 7, 0x11, 0x11, 0x11, 200}, 1},
      {"64 samples", 64,
       {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 7, 7, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 200, 200}, 1},
      {"24 plane", 24, {}, 2},
      {"16 plane", 16, {}, 2},
  };
  for (const Case& c : cases) {
    Bitmap bitmap;
    make(bitmap, 2, 1, c.bitsPerPixel);
    ASSERT_EQ(krnBitmapFill(bitmap.get(), 0x111111), kStatusSuccess);
    const Bytes before = row(bitmap.get(), 0);
    setAlpha(bitmap.get(), {1, 2});
    setAlpha(bitmap.get(), {7, 200});  // the second replaces the first
    EXPECT_EQ(liveBlocks(), c.blocks) << c.what;
    EXPECT_EQ(row(bitmap.get(), 0), c.expectedRow.empty() ? before : [&] {
      Bytes expected = c.expectedRow;
      expected.resize(before.size());
      return expected;
    }()) << c.what;
    EXPECT_EQ(alphaOf(bitmap.get()), (Bytes{7, 200})) << c.what;
  }

  Bitmap bitmap, wrongSize, wrongDepth, empty;
  make(bitmap, 2, 1, 24);
  make(wrongSize, 2, 2, 8);
  make(wrongDepth, 2, 1, 16);
  ASSERT_EQ(krnBitmapInit(empty.get(), kBitmapHandleSize, 2, 1, 8), kStatusSuccess);
  for (BitmapHandle* alpha : {wrongSize.get(), wrongDepth.get(), empty.get()})
    EXPECT_EQ(krnBitmapSetAlpha(bitmap.get(), alpha), kKrnStatusBadArgument);
  EXPECT_EQ(alphaOf(bitmap.get()), (Bytes{255, 255}));
}

}  // namespace
}  // namespace kt
