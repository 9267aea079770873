// PNG files where no PNG library is at hand (the Windows build: neither
// libspng nor libpng is packaged for mingw-w64). Every PNG operation fails
// with a message; `load FILE -` writes raw rows without this file's help.
#include "png_io.h"

namespace {

constexpr const char* kUnavailable = "PNG files are not supported by this build of psdfilter";

}  // namespace

size_t pngRowBytes(const PngFormat& format) {
  int channels = format.colourType == kPngRgb        ? 3
                 : format.colourType == kPngRgba      ? 4
                 : format.colourType == kPngGreyAlpha ? 2
                                                      : 1;
  return (size_t(format.width) * channels * format.bitDepth + 7) / 8;
}

PngWriter::~PngWriter() = default;

bool PngWriter::open(const std::string&, const PngFormat&, std::string* error) {
  *error = kUnavailable;
  return false;
}

bool PngWriter::writeRow(const uint8_t*, std::string* error) {
  *error = kUnavailable;
  return false;
}

bool PngWriter::finish(std::string* error) {
  *error = kUnavailable;
  return false;
}

bool readPng(const std::string&, PngPixels, PngImage*, std::string* error) {
  *error = kUnavailable;
  return false;
}

bool checkMemory(const std::string&, uint64_t, std::string*) { return true; }

void setMemoryLimit(uint64_t) {}

PngReader::~PngReader() = default;

void PngReader::close() {}

bool PngReader::fail(int, std::string* error) {
  *error = kUnavailable;
  return false;
}

bool PngReader::open(const std::string&, PngPixels, std::string* error) { return fail(0, error); }

bool PngReader::readRow(uint8_t*, std::string* error) { return fail(0, error); }

bool PngReader::rewind(std::string* error) { return fail(0, error); }

void pngMemoryFileSet(const std::string&, std::vector<uint8_t>) {}

void pngMemoryFileRemove(const std::string&) {}
