// Shared inside the stand-in kernel only: the tracked allocator, the private
// state that a BitmapHandle carries in its reserved bytes, and the geometry
// checks that every pixel operation starts with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "host_records.h"
#include "zvkrn.h"

namespace krn {

// ---- Tracked memory (krn_memory.cpp) ---------------------------------------

// Every block, the filter's and the kernel's own (storage, palettes, alpha
// planes), goes through here, so that the account and the allocation budget
// see all of them. Zero-filled; null when refused.
void* allocate(uint64_t bytes, int32_t line, const char* tag);
// Null is a no-op; a block the account does not know aborts the process.
void release(void* block, int32_t line, const char* tag);

// Anything larger is a corrupt size, not a request to serve.
constexpr uint64_t kMaxBlockBytes = uint64_t{16} << 30;

// Owns one tracked block until it is released or handed over with take().
class Block {
 public:
  Block() = default;
  Block(uint64_t bytes, int32_t line, const char* tag)
      : data_(static_cast<uint8_t*>(allocate(bytes, line, tag))), size_(data_ ? bytes : 0) {}
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  Block(Block&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  Block& operator=(Block&& other) noexcept {
    if (this != &other) {
      release(data_, __LINE__, __FILE__);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~Block() { release(data_, __LINE__, __FILE__); }

  explicit operator bool() const { return data_ != nullptr; }
  uint8_t* get() const { return data_; }
  uint64_t size() const { return size_; }
  uint8_t* take() {
    size_ = 0;
    return std::exchange(data_, nullptr);
  }

 private:
  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

#define KRN_BLOCK(bytes, tag) ::krn::Block((bytes), __LINE__, (tag))

// Tags of the kernel's own blocks, as the account reports them.
constexpr const char* kStorageTag = "kernel: bitmap storage";
constexpr const char* kAlphaTag = "kernel: alpha plane";
constexpr const char* kPaletteTag = "kernel: palette";

// ---- Private state of a BitmapHandle ---------------------------------------
//
// Kept in the record's reserved bytes, which the filter never touches; a
// zero-filled record is an empty bitmap. Byte offsets in the record:
//     4  storage pointer        (reserved4, 8 bytes)
//    12  attached alpha plane   (reserved4, 8 bytes)
//    36  storage byte size      (reserved36, 8 bytes)
//    44  marks                  (reserved36, 4 bytes: kMark*)
//    72  access count           (reserved72, 4 bytes)
//   108  alpha plane byte size  (reserved108, 8 bytes)

// The record is a view of a layer list's bitmap: storage and alpha plane
// belong to the list.
constexpr uint32_t kMarkBorrowed = 0x1;
// The palette pointer is a block of the kernel's that the record owns.
constexpr uint32_t kMarkOwnsPalette = 0x2;

struct BitmapState {
  uint8_t* storage = nullptr;
  uint8_t* alpha = nullptr;  // width x height bytes, or null
  uint64_t storageBytes = 0;
  uint64_t alphaBytes = 0;
  uint32_t marks = 0;
  int32_t accessCount = 0;

  bool borrowed() const { return (marks & kMarkBorrowed) != 0; }
  bool ownsPalette() const { return (marks & kMarkOwnsPalette) != 0; }
};

namespace field {
constexpr size_t kStorage = offsetof(BitmapHandle, reserved4);
constexpr size_t kAlpha = kStorage + 8;
constexpr size_t kStorageBytes = offsetof(BitmapHandle, reserved36);
constexpr size_t kMarks = kStorageBytes + 8;
constexpr size_t kAccessCount = offsetof(BitmapHandle, reserved72);
constexpr size_t kAlphaBytes = offsetof(BitmapHandle, reserved108);
static_assert(kAlpha + 8 <= offsetof(BitmapHandle, width));
static_assert(kMarks + 4 <= offsetof(BitmapHandle, flags));
static_assert(kAccessCount + 4 <= offsetof(BitmapHandle, xResolution));
static_assert(kAlphaBytes + 8 <= offsetof(BitmapHandle, sampleFirstBit));
}  // namespace field

template <typename T>
T loadAt(const BitmapHandle* bitmap, size_t offset) {
  T value;
  std::memcpy(&value, reinterpret_cast<const uint8_t*>(bitmap) + offset, sizeof value);
  return value;
}

template <typename T>
void storeAt(BitmapHandle* bitmap, size_t offset, T value) {
  std::memcpy(reinterpret_cast<uint8_t*>(bitmap) + offset, &value, sizeof value);
}

inline BitmapState loadState(const BitmapHandle* bitmap) {
  BitmapState state;
  state.storage = loadAt<uint8_t*>(bitmap, field::kStorage);
  state.alpha = loadAt<uint8_t*>(bitmap, field::kAlpha);
  state.storageBytes = loadAt<uint64_t>(bitmap, field::kStorageBytes);
  state.alphaBytes = loadAt<uint64_t>(bitmap, field::kAlphaBytes);
  state.marks = loadAt<uint32_t>(bitmap, field::kMarks);
  state.accessCount = loadAt<int32_t>(bitmap, field::kAccessCount);
  return state;
}

// Also keeps flags bit 0 in step with the storage pointer.
inline void storeState(BitmapHandle* bitmap, const BitmapState& state) {
  storeAt(bitmap, field::kStorage, state.storage);
  storeAt(bitmap, field::kAlpha, state.alpha);
  storeAt(bitmap, field::kStorageBytes, state.storageBytes);
  storeAt(bitmap, field::kAlphaBytes, state.alphaBytes);
  storeAt(bitmap, field::kMarks, state.marks);
  storeAt(bitmap, field::kAccessCount, state.accessCount);
  if (state.storage)
    bitmap->flags |= kBitmapHasStorage;
  else
    bitmap->flags &= ~kBitmapHasStorage;
}

// ---- Geometry ----------------------------------------------------------------

inline bool isDepth(int32_t bitsPerPixel) {
  switch (bitsPerPixel) {
    case 1: case 4: case 8: case 16: case 24: case 32: case 48: case 64:
      return true;
    default:
      return false;
  }
}

// Rows are padded to 32 bits. -1 when the result does not fit int32.
inline int64_t rowBytes(int64_t width, int32_t bitsPerPixel) {
  const int64_t bytes = (int64_t{bitsPerPixel} * width + 31) / 32 * 4;
  return bytes > INT32_MAX ? -1 : bytes;
}

inline bool isRecord(const BitmapHandle* bitmap, int32_t structSize) {
  return bitmap != nullptr && structSize == kBitmapHandleSize;
}

// The fields describe a bitmap the kernel can address and the storage covers
// every row: guards pixel loops against fields changed behind the kernel's back.
inline bool hasPixels(const BitmapHandle& bitmap, const BitmapState& state) {
  if (!state.storage || !isDepth(bitmap.bitsPerPixel) || bitmap.width < 0 || bitmap.height < 0)
    return false;
  const int64_t minimum = rowBytes(bitmap.width, bitmap.bitsPerPixel);
  if (minimum < 0 || bitmap.bytesPerLine < minimum) return false;
  return uint64_t(bitmap.bytesPerLine) * uint64_t(bitmap.height) <= state.storageBytes;
}

inline uint64_t pixelCount(const BitmapHandle& bitmap) {
  return uint64_t(bitmap.width) * uint64_t(bitmap.height);
}

// The attached plane when it matches the bitmap's size, else null.
inline const uint8_t* alphaPlane(const BitmapHandle& bitmap, const BitmapState& state) {
  return state.alpha && state.alphaBytes == pixelCount(bitmap) ? state.alpha : nullptr;
}

// ---- Palettes ----------------------------------------------------------------

constexpr int32_t kPaletteCapacity = 256;
constexpr uint64_t kPaletteEntryBytes = 4;
// Owned palettes always take the full 256 entries, so that any entry count
// the filter writes into the record stays inside the block.
constexpr uint64_t kPaletteBlockBytes = kPaletteCapacity * kPaletteEntryBytes;

// Entries readable through the record's palette pointer.
inline int32_t paletteEntries(const BitmapHandle& bitmap) {
  if (!bitmap.palette || bitmap.paletteCount <= 0) return 0;
  return bitmap.paletteCount > kPaletteCapacity ? kPaletteCapacity : bitmap.paletteCount;
}

// An owned palette block holding `count` grey entries evenly spread over
// 0..255, for 2, 16 or 256 levels.
Block newGreyPalette(int32_t count);
// Entries a grey palette has for a depth: 2, 16, else 256.
int32_t greyLevels(int32_t bitsPerPixel);

// Releases what the record owns and clears storage, alpha plane and palette;
// geometry stays.
void releaseOwned(BitmapHandle* bitmap);

// Stores the pieces of a rebuilt bitmap into `bitmap`, releasing what it held
// before. Pieces are handed over even when null.
void commitStorage(BitmapHandle* bitmap, Block storage);
void commitAlpha(BitmapHandle* bitmap, Block alpha);
void commitPalette(BitmapHandle* bitmap, Block palette, int32_t count);

// For operations that work in place: runs `operation` on `destination`
// itself when it is `source`, else on an owned copy of `source` whose result
// then moves into `destination`, which is left as it was when anything
// fails.
StatusCode inPlaceOrThroughCopy(BitmapHandle* destination, const BitmapHandle* source,
                                StatusCode (*operation)(BitmapHandle*, int32_t),
                                int32_t argument);

}  // namespace krn
