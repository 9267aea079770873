// Row buffers of the imaging libraries. They come from the kernel's allocator
// so that its account and fault budget cover these libraries too.
#pragma once

#include <cstdint>
#include <utility>

#include "host_records.h"
#include "zvkrn.h"

namespace img {

class RowBuffer {
 public:
  RowBuffer(uint64_t bytes, const char* tag)
      : data_(static_cast<uint8_t*>(krnAlloc(bytes == 0 ? 1 : bytes, 1, __LINE__, tag))) {}
  RowBuffer(const RowBuffer&) = delete;
  RowBuffer& operator=(const RowBuffer&) = delete;
  ~RowBuffer() {
    if (data_ != nullptr) krnFree(data_, __LINE__, __FILE__);
  }
  explicit operator bool() const { return data_ != nullptr; }
  uint8_t* get() const { return data_; }

 private:
  uint8_t* data_;
};

inline bool imgHasStorage(const BitmapHandle& bitmap) {
  return (bitmap.flags & kBitmapHasStorage) != 0;
}

// Bytes of one row's pixels, without the padding.
inline int64_t imgPixelBytes(int64_t width, int32_t bitsPerPixel) {
  return (width * bitsPerPixel + 7) / 8;
}

// A row transfer that moved fewer bytes than asked is a failure; the kernel's
// own negative status passes on unchanged.
inline StatusCode imgRowStatus(int32_t transferred, int64_t expected) {
  if (transferred == expected) return kStatusSuccess;
  return transferred < 0 ? transferred : kKrnStatusBadArgument;
}

}  // namespace img
