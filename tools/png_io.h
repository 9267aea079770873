// PNG files through libspng (on Windows through the system's Imaging
// Component, png_io_wic.cpp): a row-by-row writer and a whole-image reader.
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
size_t pngRowBytes(const PngFormat& format);

// Writes rows as they come, so that memory does not grow with the image.
class PngWriter {
 public:
  PngWriter() = default;
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;
  ~PngWriter();
  bool open(const std::string& path, const PngFormat& format, std::string* error);
  bool writeRow(const uint8_t* row, std::string* error);
  // Closes the file; false when a row is missing or the file cannot be written.
  bool finish(std::string* error);

 private:
  struct spng_ctx* context_ = nullptr;
  FILE* file_ = nullptr;
  uint32_t rowsLeft_ = 0;
  size_t rowBytes_ = 0;
  struct WicWriter* wic_ = nullptr;  // the Windows build's encoder (png_io_wic.cpp)
  std::vector<uint8_t> iccProfile_;
};

struct PngImage {
  PngFormat format;            // as stored in the file
  std::vector<uint8_t> pixels; // rows of `rowBytes` bytes
  size_t rowBytes = 0;
};

// What readPng delivers.
enum class PngPixels {
  kStored,  // the file's own layout, sub-byte samples packed
  kRgba8,   // red, green, blue, alpha bytes
  kGrey8,   // one grey byte
};

bool readPng(const std::string& path, PngPixels pixels, PngImage* image, std::string* error);
