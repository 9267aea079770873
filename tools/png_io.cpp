/*
 * Writes and reads PNG images row by row, so that an image need not be held whole. PngWriter hands
 * its settings and rows to libspng and must be opened, given exactly the declared number of rows,
 * and finished. PngReader decodes through libspng from a disk file or from bytes registered under
 * a name, and holds the full image only when it is interlaced. On request it takes rows from a
 * second reader, libpng's, over the same data, and returns to libspng when that one fails. readPng
 * puts PngReader's rows together into one image in memory.
 */
#include "png_io.h"

#include <png.h>
#include <spng.h>
#include <zlib.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <map>
#include <new>

// Cleans up after a writer that was not finished. The context goes first, as it writes to the
// file; standard output is not ours to close.
PngWriter::~PngWriter() {
  if (context_ != nullptr) spng_ctx_free(context_);
  if (file_ != nullptr && file_ != stdout) std::fclose(file_);
}

// A failure may leave the context and the file in place; the destructor releases them.
bool PngWriter::open(const std::string& path, const PngFormat& format, std::string* error) {
  file_ = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) {
    *error = "cannot create " + path;
    return false;
  }
  context_ = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_png_file(context_, file_);
  // Paeth suits photographs and drawings alike, and one filter for every row
  // costs a fifth of trying all five; zlib's strategy for filtered data
  // favours the short literals that filtered rows leave. Stored data is
  // left unfiltered: filtering would only cost time.
  const int level = compression_ < 0 ? 0 : compression_ > kPngMostCompression ? kPngMostCompression : compression_;
  // From this compression level up, the time for trying all five filters on a row is accepted.
  constexpr int kTryEveryFilter = 7;
  spng_set_option(context_, SPNG_IMG_COMPRESSION_LEVEL, level);
  spng_set_option(context_, SPNG_FILTER_CHOICE,
                  level == 0                 ? SPNG_FILTER_CHOICE_NONE
                  : level < kTryEveryFilter ? SPNG_FILTER_CHOICE_PAETH
                                            : SPNG_FILTER_CHOICE_ALL);
  spng_set_option(context_, SPNG_IMG_COMPRESSION_STRATEGY, level == 0 ? Z_DEFAULT_STRATEGY : Z_FILTERED);
  spng_ihdr header{};
  header.width = format.width;
  header.height = format.height;
  header.bit_depth = format.bitDepth;
  header.color_type = format.colourType;
  int status = spng_set_ihdr(context_, &header);
  if (status == 0 && format.colourType == kPngPalette) {
    spng_plte palette{};
    palette.n_entries = uint32_t(format.palette.size() / 3);
    // The bound of 256 is the size of the entries array, so a longer palette cannot write past it.
    for (uint32_t i = 0; i < palette.n_entries && i < 256; ++i) {
      palette.entries[i].red = format.palette[3 * i];
      palette.entries[i].green = format.palette[3 * i + 1];
      palette.entries[i].blue = format.palette[3 * i + 2];
    }
    status = spng_set_plte(context_, &palette);
  }
  if (status == 0 && !format.iccProfile.empty()) {
    // libspng compresses the profile when it writes the chunk, from the
    // caller's bytes: they are kept until the image is finished.
    iccProfile_ = format.iccProfile;
    spng_iccp iccp{};
    // Cuts the name to the field, which holds 79 characters and the closing NUL, the most a PNG
    // allows.
    std::snprintf(iccp.profile_name, sizeof iccp.profile_name, "%s", format.iccName.c_str());
    iccp.profile_len = iccProfile_.size();
    iccp.profile = reinterpret_cast<char*>(iccProfile_.data());
    status = spng_set_iccp(context_, &iccp);
  }
  if (status == 0 && format.pixelsPerInch != 0) {
    spng_phys phys{};
    // An inch is 0.0254 metres, and adding 0.5 rounds: 300 pixels per inch are 11811.02 per metre,
    // stored as 11811.
    phys.ppu_x = phys.ppu_y = uint32_t(format.pixelsPerInch / 0.0254 + 0.5);
    phys.unit_specifier = 1;  // metres
    status = spng_set_phys(context_, &phys);
  }
  if (status == 0) {
    // No pixels are passed yet: the progressive flag makes this call prepare for spng_encode_row,
    // and the finalize flag has the end of the file written after the last row.
    status = spng_encode_image(context_, nullptr, 0, SPNG_FMT_PNG,
                               SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
  }
  if (status != 0) {
    *error = std::string("PNG: ") + spng_strerror(status);
    return false;
  }
  rowsLeft_ = format.height;
  rowBytes_ = pngRowBytes(format);
  return true;
}

// `row` must hold rowBytes_ bytes in the format given to open().
bool PngWriter::writeRow(const uint8_t* row, std::string* error) {
  if (rowsLeft_ == 0) {
    *error = "PNG: more rows than the image holds";
    return false;
  }
  int status = spng_encode_row(context_, row, rowBytes_);
  --rowsLeft_;
  // libspng answers the last row with SPNG_EOI, which is success there and an error on any earlier
  // row.
  if (status != 0 && !(status == SPNG_EOI && rowsLeft_ == 0)) {
    *error = std::string("PNG: ") + spng_strerror(status);
    return false;
  }
  return true;
}

bool PngWriter::finish(std::string* error) {
  if (rowsLeft_ != 0) {
    *error = "PNG: the image is incomplete";
    return false;
  }
  // The context is released before the file it writes to is closed.
  spng_ctx_free(context_);
  context_ = nullptr;
  // Buffered bytes may fail only now, on a full disk for instance, so the flush and the stream's
  // error flag decide the result.
  bool ok = std::fflush(file_) == 0 && !std::ferror(file_);
  // fclose stands first in the condition so that the file is closed even when the flush has
  // failed.
  if (file_ != stdout) ok = std::fclose(file_) == 0 && ok;
  file_ = nullptr;
  if (!ok) *error = "cannot write the PNG file";
  return ok;
}

namespace {

// Chunks beside the image (text, profiles) are bounded too: none may make
// the reader hold more than this.
constexpr size_t kLargestChunk = size_t(64) << 20;

std::map<std::string, std::vector<uint8_t>>& memoryFiles() {
  static std::map<std::string, std::vector<uint8_t>> files;
  return files;
}

}  // namespace

// A PngReader keeps a pointer to these bytes, not a copy: they must not be replaced or removed
// while one is open on this name.
void pngMemoryFileSet(const std::string& name, std::vector<uint8_t> bytes) {
  memoryFiles()[name] = std::move(bytes);
}

void pngMemoryFileRemove(const std::string& name) { memoryFiles().erase(name); }

// libpng's reader of PngReader::preferFastRows: a reader of its own over the
// same open file, read by position so that neither moves the other, or over
// the same bytes. Its errors and those of the reading end the call that met
// them through `failed`.
struct FastRows {
  png_structp png = nullptr;
  png_infop info = nullptr;
  // Used only when `memory` is null.
  int descriptor = -1;
  const uint8_t* memory = nullptr;
  size_t size = 0;
  uint64_t position = 0;
  // Set by startFast and again by readFastRow, because a jump is valid only while the function
  // that called setjmp is still running.
  std::jmp_buf failed;
};

namespace {

// Delivers exactly `length` bytes or does not return: png_error ends in fastError's jump.
void fastRead(png_structp png, png_bytep out, size_t length) {
  auto* fast = static_cast<FastRows*>(png_get_io_ptr(png));
  if (fast->memory != nullptr) {
    // position never exceeds size, so the subtraction cannot wrap.
    if (length > fast->size - fast->position) png_error(png, "cut short");
    std::memcpy(out, fast->memory + fast->position, length);
    fast->position += length;
    return;
  }
  while (length > 0) {
    // pread leaves the descriptor's own offset alone, and libspng, reading through the same open
    // file, finds it where it was.
    const ssize_t got = pread(fast->descriptor, out, length, off_t(fast->position));
    // A signal interrupted the call before any byte came; it is tried again. A result of 0 is the
    // end of the file.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) png_error(png, "cut short");
    out += got;
    length -= size_t(got);
    fast->position += uint64_t(got);
  }
}

// libpng requires that its error function does not return. The jump runs no destructors, so the
// functions it crosses must hold no objects that need one.
[[noreturn]] void fastError(png_structp png, png_const_charp) {
  std::longjmp(static_cast<FastRows*>(png_get_error_ptr(png))->failed, 1);
}

// Warnings are dropped; startFast has benign errors raised as real ones, and those arrive in
// fastError.
void fastWarning(png_structp, png_const_charp) {}

void freeFast(FastRows* fast) {
  if (fast == nullptr) return;
  if (fast->png != nullptr) png_destroy_read_struct(&fast->png, &fast->info, nullptr);
  delete fast;
}

// libpng's reader up to the first row, as strict as it goes: every checksum
// and every benign error is an error. False when it fails, or sees another
// image than libspng did.
bool startFast(FastRows* fast, const PngFormat& format, size_t rowBytes) {
  fast->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, fast, fastError, fastWarning);
  if (fast->png == nullptr) return false;
  fast->info = png_create_info_struct(fast->png);
  if (fast->info == nullptr) return false;
  // Later libpng errors in this function come back here; the caller then releases what was
  // created.
  if (setjmp(fast->failed) != 0) return false;
  png_set_read_fn(fast->png, fast, fastRead);
  png_set_user_limits(fast->png, kPngLargestSide, kPngLargestSide);
  png_set_chunk_malloc_max(fast->png, kLargestChunk);
  png_set_crc_action(fast->png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
  png_set_benign_errors(fast->png, 0);
  png_read_info(fast->png, fast->info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, type = 0, interlace = 0;
  png_get_IHDR(fast->png, fast->info, &width, &height, &depth, &type, &interlace, nullptr, nullptr);
  // The row size must agree too, since libpng will write into buffers of the size that libspng
  // reported.
  return width == format.width && height == format.height && depth == format.bitDepth &&
         type == format.colourType && interlace == PNG_INTERLACE_NONE &&
         png_get_rowbytes(fast->png, fast->info) == rowBytes;
}

}  // namespace

PngReader::~PngReader() { close(); }

// Has an effect only between open() and the first row. When libpng cannot start, nothing is
// reported: libspng has not moved and delivers the rows.
void PngReader::preferFastRows() {
  // A non-empty whole_ means an interlaced image that is already decoded. Only kStored qualifies,
  // because startFast asks libpng for no conversion of pixels.
  if (context_ == nullptr || fast_ != nullptr || !whole_.empty() || nextRow_ != 0 ||
      pixels_ != PngPixels::kStored) {
    return;
  }
  auto* fast = new (std::nothrow) FastRows;
  if (fast == nullptr) return;
  if (file_ != nullptr) {
    fast->descriptor = fileno(file_);
  } else {
    fast->memory = memory_;
    fast->size = memorySize_;
  }
  if (!startFast(fast, format_, rowBytes_)) {
    freeFast(fast);
    return;
  }
  fast_ = fast;
}

bool PngReader::readFastRow(uint8_t* row) {
  FastRows* fast = fast_;
  // A failed call may leave `row` partly filled; readRow then has libspng decode the same row over
  // it.
  if (setjmp(fast->failed) != 0) return false;
  png_read_row(fast->png, row, nullptr);
  // After the last row, the chunks up to the end are read and checked.
  if (nextRow_ + 1 == format_.height) png_read_end(fast->png, fast->info);
  return true;
}

// libpng found something wrong: libspng, whose reader still stands at the
// first row, reads the rows given so far again, and goes on from there.
bool PngReader::leaveFastRows(std::string* error) {
  freeFast(fast_);
  fast_ = nullptr;
  std::vector<uint8_t> again(rowBytes_);
  // If row 3 failed, nextRow_ is 3: rows 0 to 2 are decoded into a scratch buffer, and row 3 is
  // the next one libspng gives. The image's last row is not among them, so any status but 0 is an
  // error.
  for (uint32_t y = 0; y < nextRow_; ++y) {
    const int status = spng_decode_row(context_, again.data(), again.size());
    if (status != 0) return fail(status, error);
  }
  return true;
}

// Pointers are cleared as they are released, so it can be called again. Both readers go before the
// file they read from.
void PngReader::close() {
  freeFast(fast_);
  fast_ = nullptr;
  if (context_ != nullptr) spng_ctx_free(context_);
  context_ = nullptr;
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

bool PngReader::fail(int status, std::string* error) {
  *error = path_ + ": " + (status == SPNG_EIDAT_STREAM || status == SPNG_EIDAT_TOO_SHORT
                               ? std::string("the image data is damaged or cut short")
                               : status == SPNG_ECHUNK_CRC
                                     ? std::string("damaged file (a chunk's checksum is wrong)")
                                     : std::string("not a readable PNG (") + spng_strerror(status) + ")");
  // Closing makes later readRow calls fail with "no more rows". The result is false in all cases,
  // so callers can return it directly.
  close();
  return false;
}

bool PngReader::open(const std::string& path, PngPixels pixels, std::string* error) {
  // A reader can be opened again; what it held before is released first.
  close();
  path_ = path;
  pixels_ = pixels;
  format_ = PngFormat{};
  whole_.clear();
  memory_ = nullptr;
  memorySize_ = 0;
  nextRow_ = 0;
  context_ = spng_ctx_new(0);
  if (context_ == nullptr) {
    *error = path + ": no memory for the PNG reader";
    return false;
  }
  // Damage is an error wherever it is, in the image's chunks and the others.
  spng_set_crc_action(context_, SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  spng_set_image_limits(context_, kPngLargestSide, kPngLargestSide);
  spng_set_chunk_limits(context_, kLargestChunk, kLargestChunk);
  // A registered name takes precedence over a file of the same name on disk.
  const auto memory = memoryFiles().find(path);
  if (memory != memoryFiles().end()) {
    spng_set_png_buffer(context_, memory->second.data(), memory->second.size());
    memory_ = memory->second.data();
    memorySize_ = memory->second.size();
  } else {
    file_ = std::fopen(path.c_str(), "rb");
    if (file_ == nullptr) {
      close();
      *error = "cannot open " + path;
      return false;
    }
    spng_set_png_file(context_, file_);
  }
  spng_ihdr header{};
  int status = spng_get_ihdr(context_, &header);
  // These statuses get a message of their own, which names the limit; a side of 0 ends here as
  // well.
  if (status == SPNG_EWIDTH || status == SPNG_EHEIGHT || status == SPNG_EUSER_WIDTH ||
      status == SPNG_EUSER_HEIGHT) {
    close();
    *error = path + ": the PNG declares a size of more than " + std::to_string(kPngLargestSide) +
             " pixels a side, or none";
    return false;
  }
  if (status != 0) return fail(status, error);
  format_.width = header.width;
  format_.height = header.height;
  format_.colourType = header.color_type;
  format_.bitDepth = header.bit_depth;
  // Reading these reads every chunk before the image: damage there shows
  // here. A chunk that is not there is no damage.
  spng_plte palette{};
  status = spng_get_plte(context_, &palette);
  if (status == 0) {
    for (uint32_t i = 0; i < palette.n_entries; ++i) {
      // Three bytes an entry, red, green and blue, the layout PngWriter::open expects.
      format_.palette.insert(format_.palette.end(), {palette.entries[i].red,
                                                     palette.entries[i].green, palette.entries[i].blue});
    }
  } else if (status != SPNG_ECHUNKAVAIL) {
    return fail(status, error);
  }
  spng_iccp iccp{};
  status = spng_get_iccp(context_, &iccp);
  if (status == 0) {
    format_.iccName = iccp.profile_name;
    format_.iccProfile.assign(iccp.profile, iccp.profile + iccp.profile_len);
  } else if (status != SPNG_ECHUNKAVAIL) {
    return fail(status, error);
  }
  spng_phys phys{};
  status = spng_get_phys(context_, &phys);
  // Unit 1 is the metre; with another unit the numbers give only the pixel's shape, and
  // pixelsPerInch keeps its default. 11811 per metre gives 299.9994, rounded to 300.
  if (status == 0 && phys.unit_specifier == 1) {
    format_.pixelsPerInch = uint32_t(phys.ppu_x * 0.0254 + 0.5);
  } else if (status != 0 && status != SPNG_ECHUNKAVAIL) {
    return fail(status, error);
  }
  const int format = pixels == PngPixels::kRgba8 ? SPNG_FMT_RGBA8
                     : pixels == PngPixels::kGrey8 ? SPNG_FMT_G8
                                                   : SPNG_FMT_PNG;
  // Transparency from a tRNS chunk is applied only for RGBA, the one layout here that adds an
  // alpha channel.
  const int flags = pixels == PngPixels::kRgba8 ? SPNG_DECODE_TRNS : 0;
  size_t size = 0;
  status = spng_decoded_image_size(context_, format, &size);
  if (status != 0) return fail(status, error);
  // The height cannot be 0 here, as the header check above has refused that.
  rowBytes_ = size / header.height;
  if (header.interlace_method != 0) {
    // Passes cover the whole image before its first row is complete.
    if (!checkMemory(path + ": an interlaced image of " + std::to_string(header.width) + " x " +
                         std::to_string(header.height),
                     size, error)) {
      close();
      return false;
    }
    // From here on a non-empty whole_ marks the image as held in memory; readRow, rewind and
    // preferFastRows go by it.
    whole_.resize(size);
    status = spng_decode_image(context_, whole_.data(), size, format, flags);
    if (status == 0) status = spng_decode_chunks(context_);
    if (status != 0) return fail(status, error);
    return true;
  }
  // Only prepares the decoding; the rows follow through spng_decode_row.
  status = spng_decode_image(context_, nullptr, 0, format, flags | SPNG_DECODE_PROGRESSIVE);
  if (status != 0) return fail(status, error);
  return true;
}

// Takes the row from the held image, from libpng or from libspng, in that order. `row` must have
// room for rowBytes_ bytes.
bool PngReader::readRow(uint8_t* row, std::string* error) {
  if (context_ == nullptr || nextRow_ >= format_.height) {
    *error = path_ + ": no more rows";
    return false;
  }
  if (!whole_.empty()) {
    std::memcpy(row, whole_.data() + size_t(nextRow_++) * rowBytes_, rowBytes_);
    return true;
  }
  if (fast_ != nullptr) {
    if (readFastRow(row)) {
      // libpng has read up to the file's end with the last row, so its reader can go; the row
      // count refuses further calls.
      if (++nextRow_ == format_.height) {
        freeFast(fast_);
        fast_ = nullptr;
      }
      return true;
    }
    // On success control falls through, and libspng decodes the row that libpng could not.
    if (!leaveFastRows(error)) return false;
  }
  int status = spng_decode_row(context_, row, rowBytes_);
  // Counted before the test below, so that SPNG_EOI passes only on the last row; if it comes
  // earlier, the image is reported as failed.
  ++nextRow_;
  if (status == SPNG_EOI && nextRow_ == format_.height) {
    // The chunks after the image, up to the end, are checked too.
    status = spng_decode_chunks(context_);
  }
  if (status != 0) return fail(status, error);
  return true;
}

// A held image only needs its counter reset. Otherwise the source is opened anew, which also ends
// the fast rows: preferFastRows must be called again if they are wanted.
bool PngReader::rewind(std::string* error) {
  if (!whole_.empty()) {
    nextRow_ = 0;
    return true;
  }
  // A copy, because open() assigns path_ while it still uses its argument.
  const std::string path = path_;
  return open(path, pixels_, error);
}

bool readPng(const std::string& path, PngPixels pixels, PngImage* image, std::string* error) {
  PngReader reader;
  if (!reader.open(path, pixels, error)) return false;
  image->format = reader.format();
  image->rowBytes = reader.rowBytes();
  // Computed in 64 bits and checked before the allocation, so that a huge declared size ends in a
  // message.
  const uint64_t size = uint64_t(image->rowBytes) * image->format.height;
  if (!checkMemory(path + ": an image of " + std::to_string(image->format.width) + " x " +
                       std::to_string(image->format.height),
                   size, error)) {
    return false;
  }
  image->pixels.resize(size_t(size));
  for (uint32_t y = 0; y < image->format.height; ++y) {
    // On failure `image` keeps its format and the rows read so far; callers must go by the result.
    if (!reader.readRow(image->pixels.data() + size_t(y) * image->rowBytes, error)) return false;
  }
  return true;
}
