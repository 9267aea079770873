// PNG files through libspng (on Windows through the system's Imaging
// Component, png_io_wic.cpp): a row-by-row writer and a row-by-row reader,
// which can leave the unfiltering of the rows to libpng (preferFastRows).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// PNG colour types.
constexpr uint8_t kPngGrey = 0;
constexpr uint8_t kPngRgb = 2;
constexpr uint8_t kPngPalette = 3;
constexpr uint8_t kPngGreyAlpha = 4;
constexpr uint8_t kPngRgba = 6;

struct PngFormat {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t colourType = kPngRgb;
  uint8_t bitDepth = 8;             // 1, 8 or 16
  std::vector<uint8_t> palette;     // red, green, blue triples for kPngPalette
  uint32_t pixelsPerInch = 0;       // 0: not stated
  // An ICC profile as the iCCP chunk under this name (Latin-1, 1 to 79
  // characters); empty: no chunk.
  std::vector<uint8_t> iccProfile;
  std::string iccName;
};

// Bytes of one row in PNG layout (16-bit samples most significant byte first).
inline size_t pngRowBytes(const PngFormat& format) {
  int channels = format.colourType == kPngRgb        ? 3
                 : format.colourType == kPngRgba      ? 4
                 : format.colourType == kPngGreyAlpha ? 2
                                                      : 1;
  return (size_t(format.width) * channels * format.bitDepth + 7) / 8;
}

// The deflate level of the PNG files the tool writes, 0 (stored, no
// filtering) to 9. The default is chosen for speed at a size close to other
// writers' usual output: every row filtered with Paeth, level 4, zlib's
// strategy for filtered data. Levels 1 to 6 filter the same way; 7 to 9
// also try every filter on every row and keep the best, as most writers do
// by default, for the smallest files at several times the time. The
// Windows build's encoder has no such setting and takes its own.
constexpr int kPngDefaultCompression = 4;
constexpr int kPngMostCompression = 9;

// Writes rows as they come, so that memory does not grow with the image.
class PngWriter {
 public:
  PngWriter() = default;
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;
  ~PngWriter();
  // Before open: the deflate level, 0 to kPngMostCompression.
  void setCompression(int level) { compression_ = level; }
  bool open(const std::string& path, const PngFormat& format, std::string* error);
  bool writeRow(const uint8_t* row, std::string* error);
  // Closes the file; false when a row is missing or the file cannot be written.
  bool finish(std::string* error);

 private:
  struct spng_ctx* context_ = nullptr;
  FILE* file_ = nullptr;
  uint32_t rowsLeft_ = 0;
  size_t rowBytes_ = 0;
  int compression_ = kPngDefaultCompression;
  struct WicWriter* wic_ = nullptr;  // the Windows build's encoder (png_io_wic.cpp)
  std::vector<uint8_t> iccProfile_;
};

struct PngImage {
  PngFormat format;            // as stored in the file
  std::vector<uint8_t> pixels; // rows of `rowBytes` bytes
  size_t rowBytes = 0;
};

// What a PngReader delivers.
enum class PngPixels {
  kStored,  // the file's own layout, sub-byte samples packed
  kRgba8,   // red, green, blue, alpha bytes
  kGrey8,   // one grey byte
};

// The largest side a PNG may declare here: the largest document the filter
// writes. A larger one is refused from its header, before anything is
// allocated for it.
constexpr uint32_t kPngLargestSide = 300000;

// Refuses, with a message naming `what`, an amount of memory that this
// machine could not give (more than its physical memory or the process's
// limit on its address space), before it is asked for.
bool checkMemory(const std::string& what, uint64_t bytes, std::string* error);
// A lower bound for checkMemory than the machine's, for a host that runs
// many saves in one process (the fuzz target); 0 restores the machine's.
void setMemoryLimit(uint64_t bytes);

// Reads a PNG row by row, top to bottom: the header first (its size checked
// against kPngLargestSide), then each row as it is asked for, so that
// memory does not grow with the image (an interlaced image, whose rows come
// in passes, is decoded whole, after checkMemory). Every chunk's CRC is
// checked, up to the end of the file: a damaged file is refused with a
// message.
class PngReader {
 public:
  PngReader() = default;
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;
  ~PngReader();
  bool open(const std::string& path, PngPixels pixels, std::string* error);
  const PngFormat& format() const { return format_; }
  // Bytes of one delivered row.
  size_t rowBytes() const { return rowBytes_; }
  // The next row into `row` (rowBytes() bytes); after the last row, the
  // rest of the file is checked.
  bool readRow(uint8_t* row, std::string* error);
  // Starts again at the first row.
  bool rewind(std::string* error);
  // Before the first row of a reader opened in the file's own layout: the
  // rows that follow are decoded by libpng, which unfilters faster. libspng
  // still has the word on damage: should libpng find any, libspng decodes
  // the file again from its first row, and its message (or its rows, if it
  // finds nothing) is what the reader gives. No effect elsewhere.
  void preferFastRows();

 private:
  void close();
  bool fail(int status, std::string* error);
  bool readFastRow(uint8_t* row);
  bool leaveFastRows(std::string* error);

  std::string path_;
  PngPixels pixels_ = PngPixels::kStored;
  struct spng_ctx* context_ = nullptr;
  FILE* file_ = nullptr;
  PngFormat format_;
  size_t rowBytes_ = 0;
  uint32_t nextRow_ = 0;
  std::vector<uint8_t> whole_;  // an interlaced image, decoded at once
  struct FastRows* fast_ = nullptr;  // libpng's reader, after preferFastRows
  const uint8_t* memory_ = nullptr;  // a memory file's bytes
  size_t memorySize_ = 0;
};

// The whole image through a PngReader, after checkMemory.
bool readPng(const std::string& path, PngPixels pixels, PngImage* image, std::string* error);

// Names that the readers serve from memory instead of the file system, as
// the kernel's memory files do for documents (the fuzz target's input).
void pngMemoryFileSet(const std::string& name, std::vector<uint8_t> bytes);
void pngMemoryFileRemove(const std::string& name);
