// Shared by the kernel's tests: a fixture that ends every test with the
// account empty, and small helpers to build bitmaps from rows of bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "krn_host.h"
#include "zvkrn.h"

namespace kt {

using Bytes = std::vector<uint8_t>;

class KernelTest : public ::testing::Test {
 protected:
  void TearDown() override {
    krnFaultReset();
    const KrnAccount account = krnAccountGet();
    if (account.liveBlocks != 0 || account.openFiles != 0) krnAccountReport();
    EXPECT_EQ(account.liveBlocks, 0);
    EXPECT_EQ(account.liveBytes, 0);
    EXPECT_EQ(account.openFiles, 0);
  }
};

inline int64_t liveBlocks() { return krnAccountGet().liveBlocks; }

// A record released when it goes out of scope.
struct Bitmap {
  BitmapHandle h{};
  Bitmap() = default;
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;
  ~Bitmap() { krnBitmapFree(&h); }
  BitmapHandle* get() { return &h; }
  BitmapHandle* operator->() { return &h; }
};

// Storage of w x h at a depth, rows filled from `rows` (each from byte 0).
inline void make(Bitmap& bitmap, int32_t width, int32_t height, int32_t bitsPerPixel,
                 const std::vector<Bytes>& rows = {}, int32_t colorOrder = kColorOrderBgr) {
  ASSERT_EQ(krnBitmapCreate(bitmap.get(), kBitmapHandleSize, 1, width, height, bitsPerPixel,
                            colorOrder, nullptr, kOrientationTopDown, nullptr, 0),
            kStatusSuccess);
  for (size_t r = 0; r < rows.size(); ++r) {
    const int32_t length = int32_t(rows[r].size());
    ASSERT_EQ(krnBitmapPutRowAt(bitmap.get(), rows[r].data(), int32_t(r), 0, length), length);
  }
}

// The first `length` bytes of stored row `row` (a whole row when negative).
inline Bytes row(const BitmapHandle* bitmap, int32_t r, int32_t length = -1) {
  Bytes out(size_t(bitmap->bytesPerLine > 0 ? bitmap->bytesPerLine : 0));
  const int32_t got = krnBitmapGetRow(bitmap, out.data(), r, int32_t(out.size()));
  EXPECT_EQ(got, bitmap->bytesPerLine) << "row " << r;
  out.resize(length < 0 ? size_t(got > 0 ? got : 0) : size_t(length));
  return out;
}

// The bitmap's alpha, one byte per pixel, row after row.
inline Bytes alphaOf(const BitmapHandle* bitmap) {
  Bitmap alpha;
  EXPECT_EQ(krnBitmapGetAlpha(bitmap, alpha.get(), kBitmapHandleSize), kStatusSuccess);
  Bytes out;
  for (int32_t y = 0; y < alpha->height; ++y) {
    const Bytes r = row(alpha.get(), y, alpha->width);
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

// Attaches (or writes) an alpha given row after row.
inline void setAlpha(BitmapHandle* bitmap, const Bytes& values) {
  Bitmap alpha;
  const int32_t w = bitmap->width, h = bitmap->height;
  ASSERT_EQ(krnBitmapInit(alpha.get(), kBitmapHandleSize, w, h, 8), kStatusSuccess);
  ASSERT_EQ(krnBitmapAllocate(alpha.get(), 1), kStatusSuccess);
  for (int32_t y = 0; y < h; ++y)
    ASSERT_EQ(krnBitmapPutRowAt(alpha.get(), values.data() + y * w, y, 0, w), w);
  ASSERT_EQ(krnBitmapSetAlpha(bitmap, alpha.get()), kStatusSuccess);
}

}  // namespace kt
