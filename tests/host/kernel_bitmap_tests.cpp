// Bitmap records: geometry, storage, copies, palettes, fill and rows.

#include <cstring>

#include "kernel_test_support.h"

namespace kt {
namespace {

using BitmapTest = KernelTest;

Bytes paletteOf(const BitmapHandle* bitmap) {
  if (!bitmap->palette) return {};
  return Bytes(bitmap->palette, bitmap->palette + 4 * bitmap->paletteCount);
}

TEST_F(BitmapTest, InitSetsGeometryPerDepthAndAllocateSizesStorage) {
  struct Case {
    int32_t bitsPerPixel, width, bytesPerLine;
  } const cases[] = {
      {1, 1, 4},   {1, 32, 4},  {1, 33, 8},  {4, 8, 4},   {4, 9, 8},    {8, 5, 8},
      {16, 3, 8},  {24, 5, 16}, {32, 3, 12}, {48, 3, 20}, {64, 3, 24},  {24, 0, 0},
  };
  for (const Case& c : cases) {
    Bitmap bitmap;
    // Whatever the record held before is forgotten, private bytes included.
    std::memset(static_cast<void*>(bitmap.get()), 0x5A, sizeof bitmap.h);
    ASSERT_EQ(krnBitmapInit(bitmap.get(), kBitmapHandleSize, c.width, 3, c.bitsPerPixel),
              kStatusSuccess);
    EXPECT_EQ(bitmap->size, kBitmapHandleSize);
    EXPECT_EQ(bitmap->bytesPerLine, c.bytesPerLine) << c.bitsPerPixel << " bpp, " << c.width;
    EXPECT_EQ(bitmap->orientation, kOrientationTopDown);
    EXPECT_EQ(bitmap->colorOrder, kColorOrderBgr);
    EXPECT_EQ(bitmap->flags, 0u);
    EXPECT_EQ(bitmap->palette, nullptr);
    EXPECT_EQ(bitmap->xResolution, 0);

    ASSERT_EQ(krnBitmapAllocate(bitmap.get(), 1), kStatusSuccess);
    EXPECT_EQ(bitmap->flags & kBitmapHasStorage, kBitmapHasStorage);
    EXPECT_EQ(krnAccountGet().liveBytes, 3 * c.bytesPerLine);
    // A second allocation replaces the first.
    ASSERT_EQ(krnBitmapAllocate(bitmap.get(), 1), kStatusSuccess);
    EXPECT_EQ(liveBlocks(), 1);
  }
}

TEST_F(BitmapTest, InitRejectsBadArgumentsAndLeavesTheRecord) {
  struct Case {
    int32_t structSize, width, height, bitsPerPixel;
  } const cases[] = {
      {211, 1, 1, 8},  {213, 1, 1, 8},     {212, 1, 1, 0},  {212, 1, 1, 2},
      {212, 1, 1, 12}, {212, 1, 1, -8},    {212, -1, 1, 8}, {212, 1, -1, 8},
      {212, INT32_MAX, 1, 64},  // bytes per line beyond int32
  };
  for (const Case& c : cases) {
    BitmapHandle bitmap{};
    bitmap.width = 77;
    EXPECT_EQ(krnBitmapInit(&bitmap, c.structSize, c.width, c.height, c.bitsPerPixel),
              kKrnStatusBadArgument)
        << c.structSize << " " << c.width << "x" << c.height << " " << c.bitsPerPixel;
    EXPECT_EQ(bitmap.width, 77);
  }
  EXPECT_EQ(krnBitmapInit(nullptr, kBitmapHandleSize, 1, 1, 8), kKrnStatusBadArgument);
  BitmapHandle wide{};
  EXPECT_EQ(krnBitmapInit(&wide, kBitmapHandleSize, INT32_MAX / 8, 1, 8), kStatusSuccess);
}

TEST_F(BitmapTest, FreeIsSafeOnZeroedAndFreedRecordsAndKeepsGeometry) {
  BitmapHandle zero{};
  EXPECT_EQ(krnBitmapAccess(&zero), kStatusSuccess);
  EXPECT_EQ(krnBitmapReleaseAccess(&zero), kStatusSuccess);
  EXPECT_EQ(krnBitmapReleaseAccess(&zero), kStatusSuccess);
  EXPECT_EQ(krnBitmapFree(&zero), kStatusSuccess);

  Bitmap bitmap;
  make(bitmap, 4, 2, 8);
  ASSERT_EQ(krnBitmapGrayPalette(bitmap.get()), kStatusSuccess);
  setAlpha(bitmap.get(), Bytes(8, 1));
  EXPECT_EQ(liveBlocks(), 3);
  EXPECT_EQ(krnBitmapFree(bitmap.get()), kStatusSuccess);
  EXPECT_EQ(krnBitmapFree(bitmap.get()), kStatusSuccess);
  EXPECT_EQ(liveBlocks(), 0);
  EXPECT_EQ(bitmap->flags & kBitmapHasStorage, 0u);
  EXPECT_EQ(bitmap->palette, nullptr);
  EXPECT_EQ(bitmap->paletteCount, 0);
  EXPECT_EQ(bitmap->width, 4);
  EXPECT_EQ(bitmap->height, 2);
  EXPECT_EQ(bitmap->bitsPerPixel, 8);

  // A palette the host set itself is not the kernel's to free.
  uint8_t hostPalette[8] = {};
  bitmap->palette = hostPalette;
  bitmap->paletteCount = 2;
  EXPECT_EQ(krnBitmapFree(bitmap.get()), kStatusSuccess);
  EXPECT_EQ(bitmap->palette, nullptr);
}

TEST_F(BitmapTest, EmptyBitmapGetsStorageButNoRows) {
  Bitmap bitmap;
  make(bitmap, 0, 0, 24);
  EXPECT_EQ(bitmap->flags & kBitmapHasStorage, kBitmapHasStorage);
  uint8_t buffer[4];
  EXPECT_EQ(krnBitmapGetRow(bitmap.get(), buffer, 0, 4), kKrnStatusBadArgument);
  EXPECT_EQ(krnBitmapFill(bitmap.get(), 0xFFFFFF), kStatusSuccess);
  Bitmap copy;
  EXPECT_EQ(krnBitmapCopy(copy.get(), bitmap.get(), kBitmapHandleSize), kStatusSuccess);
  EXPECT_EQ(copy->flags & kBitmapHasStorage, kBitmapHasStorage);
}

TEST_F(BitmapTest, CreateCopiesThePaletteForTheDepth) {
  Bytes source(256 * 4);
  for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i * 7);
  struct Case {
    int32_t bitsPerPixel, entries;
  } const cases[] = {{1, 2}, {4, 16}, {8, 256}, {24, 0}};
  for (const Case& c : cases) {
    Bitmap bitmap;
    ASSERT_EQ(krnBitmapCreate(bitmap.get(), kBitmapHandleSize, 1, 5, 3, c.bitsPerPixel,
                              kColorOrderRgb, source.data(), 4, nullptr, 0),
              kStatusSuccess);
    EXPECT_EQ(bitmap->colorOrder, kColorOrderRgb);
    EXPECT_EQ(bitmap->orientation, 4);
    EXPECT_EQ(bitmap->flags & kBitmapHasStorage, kBitmapHasStorage);
    EXPECT_EQ(bitmap->paletteCount, c.entries);
    EXPECT_EQ(paletteOf(bitmap.get()), Bytes(source.begin(), source.begin() + 4 * c.entries));
    EXPECT_NE(bitmap->palette, source.data());
  }
  Bitmap lazy;
  ASSERT_EQ(krnBitmapCreate(lazy.get(), kBitmapHandleSize, 0, 5, 3, 8, kColorOrderBgr, nullptr,
                            1, nullptr, 0),
            kStatusSuccess);
  EXPECT_EQ(lazy->flags & kBitmapHasStorage, 0u);
  EXPECT_EQ(krnBitmapCreate(lazy.get(), kBitmapHandleSize, 1, 5, 3, 8, 2, nullptr, 1, nullptr, 0),
            kKrnStatusBadArgument);
}

TEST_F(BitmapTest, CopyIsIndependentAndReplacesTheDestination) {
  Bitmap source, destination;
  make(source, 3, 2, 8, {{1, 2, 3}, {4, 5, 6}});
  ASSERT_EQ(krnBitmapGrayPalette(source.get()), kStatusSuccess);
  setAlpha(source.get(), {10, 20, 30, 40, 50, 60});
  source->xResolution = 300;
  make(destination, 9, 9, 32);

  ASSERT_EQ(krnBitmapCopy(destination.get(), source.get(), kBitmapHandleSize), kStatusSuccess);
  EXPECT_EQ(liveBlocks(), 6) << "storage, palette and plane each, the old storage gone";
  EXPECT_EQ(destination->width, 3);
  EXPECT_EQ(destination->bitsPerPixel, 8);
  EXPECT_EQ(destination->xResolution, 300);
  EXPECT_EQ(destination->paletteCount, 256);
  EXPECT_NE(destination->palette, source->palette);
  EXPECT_EQ(paletteOf(destination.get()), paletteOf(source.get()));

  const uint8_t changed[3] = {9, 9, 9};
  ASSERT_EQ(krnBitmapPutRowAt(source.get(), changed, 0, 0, 3), 3);
  setAlpha(source.get(), Bytes(6, 0));
  EXPECT_EQ(row(destination.get(), 0, 3), (Bytes{1, 2, 3}));
  EXPECT_EQ(row(destination.get(), 1, 3), (Bytes{4, 5, 6}));
  EXPECT_EQ(alphaOf(destination.get()), (Bytes{10, 20, 30, 40, 50, 60}));

  EXPECT_EQ(krnBitmapCopy(source.get(), source.get(), kBitmapHandleSize), kStatusSuccess);
  EXPECT_EQ(row(source.get(), 0, 3), (Bytes{9, 9, 9}));
  EXPECT_EQ(krnBitmapCopy(destination.get(), source.get(), 200), kKrnStatusBadArgument);
}

TEST_F(BitmapTest, Palettes) {
  struct Case {
    int32_t bitsPerPixel, entries, step;
  } const cases[] = {{1, 2, 255}, {4, 16, 17}, {8, 256, 1}, {24, 256, 1}};
  for (const Case& c : cases) {
    Bitmap bitmap;
    ASSERT_EQ(krnBitmapInit(bitmap.get(), kBitmapHandleSize, 2, 2, c.bitsPerPixel),
              kStatusSuccess);
    ASSERT_EQ(krnBitmapGrayPalette(bitmap.get()), kStatusSuccess);
    ASSERT_EQ(bitmap->paletteCount, c.entries);
    for (int32_t i = 0; i < c.entries; ++i) {
      const uint8_t v = uint8_t(i * c.step);
      ASSERT_EQ(Bytes(bitmap->palette + 4 * i, bitmap->palette + 4 * i + 4), (Bytes{v, v, v, 0}))
          << c.bitsPerPixel << " bpp, entry " << i;
    }
    // Replacing a palette releases the old one, also when given its own entries.
    ASSERT_EQ(krnBitmapSetPalette(bitmap.get(), bitmap->palette + 4, 1), kStatusSuccess);
    EXPECT_EQ(bitmap->paletteCount, 1);
    EXPECT_EQ(paletteOf(bitmap.get()), (Bytes{uint8_t(c.step), uint8_t(c.step), uint8_t(c.step), 0}));
    EXPECT_EQ(liveBlocks(), 1);
  }

  Bitmap bitmap;
  const uint8_t entries[4] = {1, 2, 3, 0};
  EXPECT_EQ(krnBitmapSetPalette(bitmap.get(), entries, 0), kKrnStatusBadArgument);
  EXPECT_EQ(krnBitmapSetPalette(bitmap.get(), entries, 257), kKrnStatusBadArgument);
  EXPECT_EQ(krnBitmapSetPalette(bitmap.get(), nullptr, 1), kKrnStatusBadArgument);
  EXPECT_EQ(liveBlocks(), 0);
}

TEST_F(BitmapTest, FillPerDepth) {
  const Bytes rgbw = {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0};  // r, g, b, white
  const Bytes whiteBlack = {255, 255, 255, 0, 0, 0, 0, 0};
  struct Case {
    const char* what;
    int32_t bitsPerPixel, colorOrder;
    Bytes palette;
    uint32_t colour;  // 0x00BBGGRR
    int32_t width;
    Bytes row;        // the whole stored row
  } const cases[] = {
      {"24 blue-green-red", 24, kColorOrderBgr, {}, 0x332211, 2, {0x33, 0x22, 0x11, 0x33, 0x22, 0x11, 0, 0}},
      {"24 red-green-blue", 24, kColorOrderRgb, {}, 0x332211, 1, {0x11, 0x22, 0x33, 0}},
      {"32 opaque", 32, kColorOrderBgr, {}, 0x332211, 1, {0x33, 0x22, 0x11, 0xFF}},
      {"48 red-green-blue", 48, kColorOrderRgb, {}, 0x332211, 1,
       {0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0, 0}},
      {"64 blue-green-red", 64, kColorOrderBgr, {}, 0x332211, 1,
       {0x33, 0x33, 0x22, 0x22, 0x11, 0x11, 0xFF, 0xFF}},
      {"16 grey of red", 16, kColorOrderBgr, {}, 0x332211, 1, {0x11, 0x11, 0, 0}},
      {"8 without palette", 8, kColorOrderBgr, {}, 0x0000AB, 3, {0xAB, 0xAB, 0xAB, 0}},
      {"8 nearest entry", 8, kColorOrderBgr, rgbw, 0x10E020, 2, {1, 1, 0, 0}},
      {"8 exact white", 8, kColorOrderBgr, rgbw, 0xFFFFFF, 1, {3, 0, 0, 0}},
      {"4 without palette", 4, kColorOrderBgr, {}, 0x0000FF, 3, {0xFF, 0xF0, 0, 0}},
      {"1 white is entry 0", 1, kColorOrderBgr, whiteBlack, 0xF0F0F0, 10, {0, 0, 0, 0}},
      {"1 black is entry 1", 1, kColorOrderBgr, whiteBlack, 0x101010, 10, {0xFF, 0xC0, 0, 0}},
  };
  for (const Case& c : cases) {
    Bitmap bitmap;
    make(bitmap, c.width, 2, c.bitsPerPixel, {}, c.colorOrder);
    if (!c.palette.empty()) {
      ASSERT_EQ(krnBitmapSetPalette(bitmap.get(), c.palette.data(), int32_t(c.palette.size() / 4)),
                kStatusSuccess);
    }
    ASSERT_EQ(krnBitmapFill(bitmap.get(), c.colour), kStatusSuccess) << c.what;
    EXPECT_EQ(row(bitmap.get(), 0), c.row) << c.what;
    EXPECT_EQ(row(bitmap.get(), 1), c.row) << c.what;
  }
  Bitmap empty;
  ASSERT_EQ(krnBitmapInit(empty.get(), kBitmapHandleSize, 2, 2, 8), kStatusSuccess);
  EXPECT_EQ(krnBitmapFill(empty.get(), 0), kKrnStatusBadArgument);
}

TEST_F(BitmapTest, RowAccessCountsAndClips) {
  Bitmap grey, nibbles, empty;
  make(grey, 5, 2, 8);     // 8 bytes a row
  make(nibbles, 7, 1, 4);  // 4 bytes a row
  ASSERT_EQ(krnBitmapInit(empty.get(), kBitmapHandleSize, 5, 2, 8), kStatusSuccess);
  const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  Bytes buffer(16);

  struct Case {
    const char* what;
    BitmapHandle* bitmap;
    bool put;
    int32_t row, column, length, expected;
  } const cases[] = {
      {"put the width", grey.get(), true, 1, 0, 5, 5},
      {"get the row", grey.get(), false, 1, 0, 8, 8},
      {"get clipped to the row", grey.get(), false, 1, 0, 100, 8},
      {"put clipped to the row", grey.get(), true, 0, 0, 10, 8},
      {"get from column 3", grey.get(), false, 0, 3, 8, 5},
      {"get at the right edge", grey.get(), false, 0, 5, 8, 3},
      {"nothing asked", grey.get(), false, 0, 0, 0, 0},
      {"4 bpp column 3 starts at byte 1", nibbles.get(), false, 0, 3, 8, 3},
      {"row below 0", grey.get(), false, -1, 0, 8, kKrnStatusBadArgument},
      {"row past the end", grey.get(), true, 2, 0, 8, kKrnStatusBadArgument},
      {"negative length", grey.get(), true, 0, 0, -1, kKrnStatusBadArgument},
      {"column past the width", grey.get(), false, 0, 6, 8, kKrnStatusBadArgument},
      {"negative column", grey.get(), false, 0, -1, 8, kKrnStatusBadArgument},
      {"no storage", empty.get(), false, 0, 0, 8, kKrnStatusBadArgument},
  };
  for (const Case& c : cases) {
    const int32_t got =
        c.put ? krnBitmapPutRowAt(c.bitmap, data.data(), c.row, c.column, c.length)
              : krnBitmapGetRowAt(c.bitmap, buffer.data(), c.row, c.column, c.length);
    EXPECT_EQ(got, c.expected) << c.what;
  }
  EXPECT_EQ(row(grey.get(), 0), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(row(grey.get(), 1), (Bytes{1, 2, 3, 4, 5, 0, 0, 0}));
  ASSERT_EQ(krnBitmapPutRowAt(grey.get(), data.data() + 8, 1, 2, 2), 2);
  EXPECT_EQ(row(grey.get(), 1), (Bytes{1, 2, 9, 10, 5, 0, 0, 0}));
  ASSERT_EQ(krnBitmapGetRowAt(grey.get(), buffer.data(), 1, 2, 3), 3);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 3), (Bytes{9, 10, 5}));
}

}  // namespace
}  // namespace kt
