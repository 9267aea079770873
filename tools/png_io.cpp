#include "png_io.h"

#include <spng.h>

size_t pngRowBytes(const PngFormat& format) {
  int channels = format.colourType == kPngRgb        ? 3
                 : format.colourType == kPngRgba      ? 4
                 : format.colourType == kPngGreyAlpha ? 2
                                                      : 1;
  return (size_t(format.width) * channels * format.bitDepth + 7) / 8;
}

PngWriter::~PngWriter() {
  if (context_ != nullptr) spng_ctx_free(context_);
  if (file_ != nullptr && file_ != stdout) std::fclose(file_);
}

bool PngWriter::open(const std::string& path, const PngFormat& format, std::string* error) {
  file_ = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) {
    *error = "cannot create " + path;
    return false;
  }
  context_ = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_png_file(context_, file_);
  // Speed over size: these files are views of a document, not archives.
  spng_set_option(context_, SPNG_IMG_COMPRESSION_LEVEL, 3);
  spng_ihdr header{};
  header.width = format.width;
  header.height = format.height;
  header.bit_depth = format.bitDepth;
  header.color_type = format.colourType;
  int status = spng_set_ihdr(context_, &header);
  if (status == 0 && format.colourType == kPngPalette) {
    spng_plte palette{};
    palette.n_entries = uint32_t(format.palette.size() / 3);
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
    std::snprintf(iccp.profile_name, sizeof iccp.profile_name, "%s", format.iccName.c_str());
    iccp.profile_len = iccProfile_.size();
    iccp.profile = reinterpret_cast<char*>(iccProfile_.data());
    status = spng_set_iccp(context_, &iccp);
  }
  if (status == 0 && format.pixelsPerInch != 0) {
    spng_phys phys{};
    phys.ppu_x = phys.ppu_y = uint32_t(format.pixelsPerInch / 0.0254 + 0.5);
    phys.unit_specifier = 1;  // metres
    status = spng_set_phys(context_, &phys);
  }
  if (status == 0) {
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

bool PngWriter::writeRow(const uint8_t* row, std::string* error) {
  if (rowsLeft_ == 0) {
    *error = "PNG: more rows than the image holds";
    return false;
  }
  int status = spng_encode_row(context_, row, rowBytes_);
  --rowsLeft_;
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
  spng_ctx_free(context_);
  context_ = nullptr;
  bool ok = std::fflush(file_) == 0 && !std::ferror(file_);
  if (file_ != stdout) ok = std::fclose(file_) == 0 && ok;
  file_ = nullptr;
  if (!ok) *error = "cannot write the PNG file";
  return ok;
}

bool readPng(const std::string& path, PngPixels pixels, PngImage* image, std::string* error) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = "cannot open " + path;
    return false;
  }
  spng_ctx* context = spng_ctx_new(0);
  spng_set_png_file(context, file);
  spng_set_image_limits(context, 300000, 300000);
  spng_ihdr header{};
  int status = spng_get_ihdr(context, &header);
  int format = pixels == PngPixels::kRgba8 ? SPNG_FMT_RGBA8
               : pixels == PngPixels::kGrey8 ? SPNG_FMT_G8
                                             : SPNG_FMT_PNG;
  size_t size = 0;
  if (status == 0) {
    image->format.width = header.width;
    image->format.height = header.height;
    image->format.colourType = header.color_type;
    image->format.bitDepth = header.bit_depth;
    spng_plte palette{};
    if (spng_get_plte(context, &palette) == 0) {
      for (uint32_t i = 0; i < palette.n_entries; ++i) {
        image->format.palette.insert(image->format.palette.end(),
                                     {palette.entries[i].red, palette.entries[i].green,
                                      palette.entries[i].blue});
      }
    }
    spng_iccp iccp{};
    if (spng_get_iccp(context, &iccp) == 0) {
      image->format.iccName = iccp.profile_name;
      image->format.iccProfile.assign(iccp.profile, iccp.profile + iccp.profile_len);
    }
    spng_phys phys{};
    if (spng_get_phys(context, &phys) == 0 && phys.unit_specifier == 1) {
      image->format.pixelsPerInch = uint32_t(phys.ppu_x * 0.0254 + 0.5);
    }
    status = spng_decoded_image_size(context, format, &size);
  }
  if (status == 0) {
    image->pixels.resize(size);
    status = spng_decode_image(context, image->pixels.data(), size, format,
                               pixels == PngPixels::kRgba8 ? SPNG_DECODE_TRNS : 0);
    image->rowBytes = header.height == 0 ? 0 : size / header.height;
  }
  spng_ctx_free(context);
  std::fclose(file);
  if (status != 0) {
    *error = path + ": " + spng_strerror(status);
    return false;
  }
  return true;
}
