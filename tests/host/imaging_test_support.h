// Bitmaps for the imaging tests, built and read back through the kernel's
// public calls, and a fixture that checks the kernel's account at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "host_records.h"
#include "krn_host.h"
#include "zvkrn.h"

namespace imgtest {

// Owns one record and frees it when the test body ends, before the account
// is checked.
struct Bitmap {
  BitmapHandle handle{};
  Bitmap() = default;
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;
  ~Bitmap() { krnBitmapFree(&handle); }
  BitmapHandle* operator->() { return &handle; }
  BitmapHandle* get() { return &handle; }
};

// Byte `index` of the pixel at (x, y) in memory order.
using ByteAt = std::function<uint8_t(int32_t x, int32_t y, int32_t index)>;

// A bitmap with storage whose pixel bytes come from `byteAt`; padding bytes
// are 0xA5 so that writes past the pixels show.
inline void makeBitmap(BitmapHandle* bitmap, int32_t width, int32_t height, int32_t bitsPerPixel,
                       const ByteAt& byteAt) {
  ASSERT_EQ(krnBitmapInit(bitmap, kBitmapHandleSize, width, height, bitsPerPixel), kStatusSuccess);
  ASSERT_EQ(krnBitmapAllocate(bitmap, 1), kStatusSuccess);
  const int32_t step = bitsPerPixel / 8;
  std::vector<uint8_t> row(bitmap->bytesPerLine, 0xA5);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x)
      for (int32_t i = 0; i < step; ++i) row[x * step + i] = byteAt(x, y, i);
    ASSERT_EQ(krnBitmapPutRowAt(bitmap, row.data(), y, 0, bitmap->bytesPerLine),
              bitmap->bytesPerLine);
  }
}

// A stored row with its padding.
inline std::vector<uint8_t> storedRow(const BitmapHandle* bitmap, int32_t y) {
  std::vector<uint8_t> row(bitmap->bytesPerLine);
  EXPECT_EQ(krnBitmapGetRowAt(bitmap, row.data(), y, 0, bitmap->bytesPerLine),
            bitmap->bytesPerLine);
  return row;
}

// Every stored byte, row after row, padding included.
inline std::vector<uint8_t> storedBytes(const BitmapHandle* bitmap) {
  std::vector<uint8_t> bytes;
  for (int32_t y = 0; y < bitmap->height; ++y) {
    const std::vector<uint8_t> row = storedRow(bitmap, y);
    bytes.insert(bytes.end(), row.begin(), row.end());
  }
  return bytes;
}

class ImagingTest : public ::testing::Test {
 protected:
  void SetUp() override { krnFaultReset(); }
  void TearDown() override {
    krnFaultReset();
    const KrnAccount account = krnAccountGet();
    EXPECT_EQ(account.liveBlocks, 0) << "blocks left behind";
    if (account.liveBlocks != 0) krnAccountReport();
  }
};

}  // namespace imgtest
