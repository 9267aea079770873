// PNG files on Windows through the Windows Imaging Component (WIC), the
// system's own codecs: no PNG library is packaged for mingw-w64. Rows come
// and go in PNG layout, as with libspng elsewhere: samples red first, 16-bit
// samples most significant byte first; WIC's formats hold blue first (8-bit
// colour) and 16-bit samples least significant byte first.
#include "png_io.h"

// The GUIDs of the codecs and formats, defined in this file.
#include <initguid.h>

#include <objbase.h>
#include <wincodec.h>
#include <windows.h>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "win32_path.h"

namespace {

template <typename T>
void release(T*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}

std::string hresultText(const char* what, HRESULT result) {
  char text[96];
  std::snprintf(text, sizeof text, "%s failed (HRESULT 0x%08lX)", what, static_cast<unsigned long>(result));
  return text;
}

// COM on this thread for as long as the object lives (every worker thread
// of extract initialises its own).
class ComScope {
 public:
  ComScope() : result_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  // RPC_E_CHANGED_MODE: the thread runs COM in another mode, which serves as well.
  bool ok() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }

 private:
  HRESULT result_;
};

IWICImagingFactory* createFactory(std::string* error) {
  IWICImagingFactory* factory = nullptr;
  HRESULT result = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IWICImagingFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(result)) {
    *error = hresultText("creating the imaging factory", result);
    return nullptr;
  }
  return factory;
}

// The WIC pixel format for a PNG layout, and the bytes of one of its rows.
bool wicFormatOf(const PngFormat& f, GUID* format) {
  switch (f.colourType) {
    case kPngPalette:
      if (f.bitDepth == 1) *format = GUID_WICPixelFormat1bppIndexed;
      else if (f.bitDepth == 2) *format = GUID_WICPixelFormat2bppIndexed;
      else if (f.bitDepth == 4) *format = GUID_WICPixelFormat4bppIndexed;
      else if (f.bitDepth == 8) *format = GUID_WICPixelFormat8bppIndexed;
      else return false;
      return true;
    case kPngGrey:
      if (f.bitDepth == 1) *format = GUID_WICPixelFormatBlackWhite;
      else if (f.bitDepth == 2) *format = GUID_WICPixelFormat2bppGray;
      else if (f.bitDepth == 4) *format = GUID_WICPixelFormat4bppGray;
      else if (f.bitDepth == 8) *format = GUID_WICPixelFormat8bppGray;
      else if (f.bitDepth == 16) *format = GUID_WICPixelFormat16bppGray;
      else return false;
      return true;
    case kPngRgb:
      *format = f.bitDepth == 16 ? GUID_WICPixelFormat48bppRGB : GUID_WICPixelFormat24bppBGR;
      return true;
    case kPngRgba:
    case kPngGreyAlpha:  // written as colour with alpha
      *format = f.bitDepth == 16 ? GUID_WICPixelFormat64bppRGBA : GUID_WICPixelFormat32bppBGRA;
      return true;
    default:
      return false;
  }
}

// WIC's 16-bit formats hold samples least significant byte first, and its
// encoder takes them so. Wine's PNG decoder hands them over as the file
// stores them, most significant first; which order this system's decoder
// delivers is learnt once, from a pixel of known value that its own encoder
// wrote to memory.
bool decoderSwaps16(IWICImagingFactory* factory) {
  static const bool swaps = [factory] {
    const uint8_t sample[2] = {0x01, 0x02};  // 0x0201, least significant byte first
    uint8_t file[4096];
    IWICStream* out = nullptr;
    IWICBitmapEncoder* encoder = nullptr;
    IWICBitmapFrameEncode* frame = nullptr;
    IWICStream* in = nullptr;
    IWICBitmapDecoder* decoder = nullptr;
    IWICBitmapFrameDecode* decoded = nullptr;
    GUID format = GUID_WICPixelFormat16bppGray;
    uint8_t got[2] = {0, 0};
    ULARGE_INTEGER size{};
    LARGE_INTEGER zero{};
    HRESULT result = factory->CreateStream(&out);
    if (SUCCEEDED(result)) result = out->InitializeFromMemory(file, sizeof file);
    if (SUCCEEDED(result)) result = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder);
    if (SUCCEEDED(result)) result = encoder->Initialize(out, WICBitmapEncoderNoCache);
    if (SUCCEEDED(result)) result = encoder->CreateNewFrame(&frame, nullptr);
    if (SUCCEEDED(result)) result = frame->Initialize(nullptr);
    if (SUCCEEDED(result)) result = frame->SetSize(1, 1);
    if (SUCCEEDED(result)) result = frame->SetPixelFormat(&format);
    if (SUCCEEDED(result)) result = frame->WritePixels(1, 2, 2, const_cast<uint8_t*>(sample));
    if (SUCCEEDED(result)) result = frame->Commit();
    if (SUCCEEDED(result)) result = encoder->Commit();
    if (SUCCEEDED(result)) result = out->Seek(zero, STREAM_SEEK_CUR, &size);
    if (SUCCEEDED(result)) result = factory->CreateStream(&in);
    if (SUCCEEDED(result)) result = in->InitializeFromMemory(file, DWORD(size.QuadPart));
    if (SUCCEEDED(result)) {
      result = factory->CreateDecoderFromStream(in, nullptr, WICDecodeMetadataCacheOnDemand, &decoder);
    }
    if (SUCCEEDED(result)) result = decoder->GetFrame(0, &decoded);
    if (SUCCEEDED(result)) result = decoded->CopyPixels(nullptr, 2, 2, got);
    release(decoded);
    release(decoder);
    release(in);
    release(frame);
    release(encoder);
    release(out);
    // Without an answer, the documented order.
    return !(SUCCEEDED(result) && got[0] == 0x02 && got[1] == 0x01);
  }();
  return swaps;
}

// PNG layout to WIC layout and back (the same swaps both ways): 16-bit
// samples change byte order (when `swap16`), 8-bit colour red and blue.
void swapLayout(uint8_t* row, const PngFormat& f, uint32_t width, bool swap16 = true) {
  if (f.bitDepth == 16) {
    if (!swap16) return;
    size_t samples = size_t(width) * (f.colourType == kPngGrey ? 1 : f.colourType == kPngRgb ? 3 : 4);
    for (size_t i = 0; i < samples; ++i) std::swap(row[2 * i], row[2 * i + 1]);
  } else if (f.bitDepth == 8 && (f.colourType == kPngRgb || f.colourType == kPngRgba)) {
    size_t step = f.colourType == kPngRgb ? 3 : 4;
    for (size_t x = 0; x < width; ++x) std::swap(row[x * step], row[x * step + 2]);
  }
}

// What the file's own chunks say before its image data: the header, the
// palette and the resolution (WIC reports 96 dpi for a file that states none).
struct PngChunks {
  PngFormat format;
  bool found = false;
};

uint32_t bigEndian(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

bool isChunk(const uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

// An iCCP chunk of `length` (2 or more) bytes: only the profile's name,
// the rest skipped (its bytes come from the decoder).
bool readProfileName(FILE* file, uint32_t length, PngFormat* format, std::string* error) {
  const uint32_t head = length < 81 ? length : 81;
  std::vector<uint8_t> data(head);
  if (std::fread(data.data(), 1, head, file) != head ||
      _fseeki64(file, int64_t(length - head) + 4, SEEK_CUR) != 0) {
    *error = "the PNG file ends inside a chunk";
    return false;
  }
  format->iccName.assign(reinterpret_cast<const char*>(data.data()),
                         strnlen(reinterpret_cast<const char*>(data.data()), head));
  return true;
}

// What a header chunk's body says, into `out`.
void takeHeaderChunk(const uint8_t* type, const std::vector<uint8_t>& data, PngChunks* out) {
  PngFormat& f = out->format;
  if (isChunk(type, "IHDR") && data.size() == 13) {
    f.width = bigEndian(data.data());
    f.height = bigEndian(data.data() + 4);
    f.bitDepth = data[8];
    f.colourType = data[9];
    out->found = true;
  } else if (isChunk(type, "PLTE") && !data.empty()) {
    f.palette.assign(data.begin(), data.end() - long(data.size() % 3));
  } else if (isChunk(type, "pHYs") && data.size() == 9 && data[8] == 1) {
    f.pixelsPerInch = uint32_t(bigEndian(data.data()) * 0.0254 + 0.5);
  }
}

// One chunk before the image data, of `type` and `length`, the file at its
// body: IHDR, PLTE and pHYs of at most 768 bytes are read, an iCCP's name
// is, any other chunk is skipped; then its CRC.
bool readChunk(FILE* file, const uint8_t* type, uint32_t length, PngChunks* out, std::string* error) {
  if (isChunk(type, "iCCP") && length >= 2) return readProfileName(file, length, &out->format, error);
  const bool wanted = isChunk(type, "IHDR") || isChunk(type, "PLTE") || isChunk(type, "pHYs");
  if (!wanted || length > 768) {
    if (_fseeki64(file, int64_t(length) + 4, SEEK_CUR) == 0) return true;
    *error = "the PNG file ends inside a chunk";
    return false;
  }
  std::vector<uint8_t> data(length);
  if ((length > 0 && std::fread(data.data(), 1, length, file) != length) ||
      std::fseek(file, 4, SEEK_CUR) != 0) {
    *error = "the PNG file ends inside a chunk";
    return false;
  }
  takeHeaderChunk(type, data, out);
  return true;
}

// The signature, then the chunks up to the image data.
bool readChunksOf(FILE* file, PngChunks* out, std::string* error) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  uint8_t head[8];
  if (std::fread(head, 1, 8, file) != 8 || std::memcmp(head, kSignature, 8) != 0) {
    *error = "not a PNG file";
    return false;
  }
  // At most this many chunks before the image data are looked at.
  for (int count = 0; count < 4096; ++count) {
    uint8_t chunk[8];
    if (std::fread(chunk, 1, 8, file) != 8) {
      *error = "not a readable PNG (it ends before its image data)";
      return false;
    }
    const uint32_t length = bigEndian(chunk);
    if (length > 0x7FFFFFFF) {
      *error = "a PNG chunk is too long";
      return false;
    }
    if (isChunk(chunk + 4, "IDAT")) break;
    if (!readChunk(file, chunk + 4, length, out, error)) return false;
  }
  return true;
}

bool readChunks(const std::wstring& path, PngChunks* out, std::string* error) {
  FILE* file = _wfopen(path.c_str(), L"rb");
  if (file == nullptr) {
    *error = "cannot open";
    return false;
  }
  const bool read = readChunksOf(file, out, error);
  std::fclose(file);
  if (read && !out->found) {
    *error = "the PNG file has no header";
    return false;
  }
  return read;
}

// Every chunk's checksum, from the first to the end (IEND), in one pass over
// the file: the system's decoder takes a damaged file without a word.
bool checkChunks(const std::wstring& path, std::string* error) {
  FILE* file = _wfopen(path.c_str(), L"rb");
  if (file == nullptr) {
    *error = "cannot open";
    return false;
  }
  std::vector<uint8_t> block(1 << 16);
  bool ok = std::fseek(file, 8, SEEK_SET) == 0;  // the signature (readChunks checks it)
  bool damaged = false;
  for (bool ended = false; ok && !ended;) {
    uint8_t head[8], stored[4];
    ok = std::fread(head, 1, 8, file) == 8 && bigEndian(head) <= 0x7FFFFFFF;
    uLong crc = crc32(0, head + 4, 4);
    for (uint32_t left = ok ? bigEndian(head) : 0; ok && left > 0;) {
      const size_t n = std::min<size_t>(left, block.size());
      ok = std::fread(block.data(), 1, n, file) == n;
      crc = crc32(crc, block.data(), uInt(n));
      left -= uint32_t(n);
    }
    ok = ok && std::fread(stored, 1, 4, file) == 4;
    damaged = ok && bigEndian(stored) != uint32_t(crc);
    ok = ok && !damaged;
    ended = std::memcmp(head + 4, "IEND", 4) == 0;
  }
  std::fclose(file);
  if (!ok) {
    *error = damaged ? "damaged file (a chunk's checksum is wrong)" : "the image data is damaged or cut short";
  }
  return ok;
}

// The header chunks of `path` and, with `checkAll`, every chunk's
// checksum; a failure's message names the file.
bool readHeaderChunks(const std::string& path, bool checkAll, PngChunks* chunks,
                      std::string* error) {
  const std::wstring wide = widePath(path);
  if (readChunks(wide, chunks, error) && (!checkAll || checkChunks(wide, error))) return true;
  *error = *error == "cannot open" ? "cannot open " + path : path + ": " + *error;
  return false;
}

// The size the header declares, against the largest side a PNG may have here.
bool checkSides(const std::string& path, const PngFormat& format, std::string* error) {
  if (format.width != 0 && format.height != 0 && format.width <= kPngLargestSide &&
      format.height <= kPngLargestSide) {
    return true;
  }
  *error = path + ": the PNG declares a size of more than " + std::to_string(kPngLargestSide) +
           " pixels a side, or none";
  return false;
}

// The layout delivered: the file's own, or the one asked for.
PngFormat deliveredFormat(const PngFormat& stored, PngPixels pixels) {
  PngFormat delivered = stored;
  if (pixels == PngPixels::kRgba8) {
    delivered.colourType = kPngRgba;
    delivered.bitDepth = 8;
  } else if (pixels == PngPixels::kGrey8) {
    delivered.colourType = kPngGrey;
    delivered.bitDepth = 8;
  }
  return delivered;
}

}  // namespace

struct WicWriter {
  ComScope com;
  IWICImagingFactory* factory = nullptr;
  IWICStream* stream = nullptr;
  IWICBitmapEncoder* encoder = nullptr;
  IWICBitmapFrameEncode* frame = nullptr;
  PngFormat format;     // as written: grey with alpha becomes colour with alpha
  bool greyAlpha = false;
  std::vector<uint8_t> row;
  ~WicWriter() {
    release(frame);
    release(encoder);
    release(stream);
    release(factory);
  }
};

PngWriter::~PngWriter() { delete wic_; }

bool PngWriter::open(const std::string& path, const PngFormat& format, std::string* error) {
  if (path == "-") {
    *error = "PNG files are not written to standard output here";
    return false;
  }
  // Grey with alpha is written as colour with alpha, which a grey profile
  // does not fit.
  PngFormat written = format;
  if (format.colourType == kPngGreyAlpha) {
    written.colourType = kPngRgba;
    written.iccProfile.clear();
  }
  GUID pixelFormat;
  if (!wicFormatOf(written, &pixelFormat) || (format.colourType == kPngGreyAlpha && format.bitDepth != 8)) {
    *error = "PNG: no such layout";
    return false;
  }
  wic_ = new WicWriter;
  WicWriter& w = *wic_;
  w.format = written;
  w.greyAlpha = format.colourType == kPngGreyAlpha;
  if (!w.com.ok()) {
    *error = "PNG: COM is not available";
    return false;
  }
  w.factory = createFactory(error);
  if (w.factory == nullptr) return false;
  std::wstring wide = widePath(path);
  HRESULT result = w.factory->CreateStream(&w.stream);
  if (SUCCEEDED(result)) result = w.stream->InitializeFromFilename(wide.c_str(), GENERIC_WRITE);
  if (FAILED(result)) {
    *error = "cannot create " + path;
    return false;
  }
  IPropertyBag2* options = nullptr;
  result = w.factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &w.encoder);
  if (SUCCEEDED(result)) result = w.encoder->Initialize(w.stream, WICBitmapEncoderNoCache);
  if (SUCCEEDED(result)) result = w.encoder->CreateNewFrame(&w.frame, &options);
  if (SUCCEEDED(result)) result = w.frame->Initialize(options);
  if (options != nullptr) options->Release();
  if (SUCCEEDED(result)) result = w.frame->SetSize(format.width, format.height);
  if (SUCCEEDED(result) && format.pixelsPerInch != 0) {
    result = w.frame->SetResolution(format.pixelsPerInch, format.pixelsPerInch);
  }
  GUID accepted = pixelFormat;
  if (SUCCEEDED(result)) result = w.frame->SetPixelFormat(&accepted);
  if (SUCCEEDED(result) && accepted != pixelFormat) {
    *error = "PNG: the system's encoder does not write this layout";
    return false;
  }
  if (SUCCEEDED(result) && format.colourType == kPngPalette) {
    IWICPalette* palette = nullptr;
    std::vector<WICColor> colours;
    for (size_t i = 0; i + 2 < format.palette.size() && colours.size() < 256; i += 3) {
      colours.push_back(0xFF000000u | uint32_t(format.palette[i]) << 16 |
                        uint32_t(format.palette[i + 1]) << 8 | format.palette[i + 2]);
    }
    result = w.factory->CreatePalette(&palette);
    if (SUCCEEDED(result)) result = palette->InitializeCustom(colours.data(), UINT(colours.size()));
    if (SUCCEEDED(result)) result = w.frame->SetPalette(palette);
    release(palette);
  }
  if (SUCCEEDED(result) && !written.iccProfile.empty()) {
    // The profile as the frame's colour context, which the system's encoder
    // writes as iCCP; an encoder that takes none (Wine's) leaves it out.
    IWICColorContext* context = nullptr;
    HRESULT given = w.factory->CreateColorContext(&context);
    if (SUCCEEDED(given)) {
      given = context->InitializeFromMemory(written.iccProfile.data(), UINT(written.iccProfile.size()));
    }
    if (SUCCEEDED(given)) given = w.frame->SetColorContexts(1, &context);
    release(context);
  }
  if (FAILED(result)) {
    *error = hresultText("PNG: starting the encoder", result);
    return false;
  }
  rowsLeft_ = format.height;
  rowBytes_ = pngRowBytes(format);
  w.row.resize(pngRowBytes(written));
  return true;
}

bool PngWriter::writeRow(const uint8_t* row, std::string* error) {
  if (wic_ == nullptr || wic_->frame == nullptr) {
    *error = "PNG: the file is not open";
    return false;
  }
  if (rowsLeft_ == 0) {
    *error = "PNG: more rows than the image holds";
    return false;
  }
  WicWriter& w = *wic_;
  if (w.greyAlpha) {
    // Grey, alpha to blue, green, red, alpha.
    for (size_t x = 0; x < w.format.width; ++x) {
      uint8_t* p = w.row.data() + 4 * x;
      p[0] = p[1] = p[2] = row[2 * x];
      p[3] = row[2 * x + 1];
    }
  } else {
    std::memcpy(w.row.data(), row, rowBytes_);
    swapLayout(w.row.data(), w.format, w.format.width);
  }
  HRESULT result = w.frame->WritePixels(1, UINT(w.row.size()), UINT(w.row.size()), w.row.data());
  --rowsLeft_;
  if (FAILED(result)) {
    *error = hresultText("PNG: writing a row", result);
    return false;
  }
  return true;
}

bool PngWriter::finish(std::string* error) {
  if (wic_ == nullptr || wic_->frame == nullptr) {
    *error = "PNG: the file is not open";
    return false;
  }
  if (rowsLeft_ != 0) {
    *error = "PNG: the image is incomplete";
    return false;
  }
  WicWriter& w = *wic_;
  HRESULT result = w.frame->Commit();
  if (SUCCEEDED(result)) result = w.encoder->Commit();
  if (SUCCEEDED(result)) result = w.stream->Commit(STGC_DEFAULT);
  delete wic_;  // closes the file
  wic_ = nullptr;
  if (FAILED(result)) {
    *error = "cannot write the PNG file";
    return false;
  }
  return true;
}

namespace {

// The frame's embedded profile into `profile`, when the system's decoder
// reports one; left empty otherwise.
void readEmbeddedProfile(IWICImagingFactory* factory, IWICBitmapFrameDecode* frame,
                         std::vector<uint8_t>* profile) {
  UINT count = 0;
  IWICColorContext* context = nullptr;
  if (SUCCEEDED(frame->GetColorContexts(0, nullptr, &count)) && count >= 1 &&
      SUCCEEDED(factory->CreateColorContext(&context)) && SUCCEEDED(frame->GetColorContexts(1, &context, &count))) {
    WICColorContextType type{};
    UINT size = 0;
    if (SUCCEEDED(context->GetType(&type)) && type == WICColorContextProfile &&
        SUCCEEDED(context->GetProfileBytes(0, nullptr, &size)) && size > 0) {
      profile->resize(size);
      if (FAILED(context->GetProfileBytes(size, profile->data(), &size))) profile->clear();
    }
  }
  release(context);
}

// The frame's pixels in the format `wanted`: the frame itself when it holds
// them, else a converter over it (palette indices asked for as stored,
// `keepIndices`, are never converted).
HRESULT sourceOf(IWICImagingFactory* factory, IWICBitmapFrameDecode* frame, const GUID& wanted,
                 bool keepIndices, IWICFormatConverter** converter, IWICBitmapSource** source) {
  GUID native{};
  HRESULT result = frame->GetPixelFormat(&native);
  if (FAILED(result)) return result;
  if (native == wanted) {
    *source = frame;
    (*source)->AddRef();
    return S_OK;
  }
  if (keepIndices) return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
  result = factory->CreateFormatConverter(converter);
  if (SUCCEEDED(result)) {
    result = (*converter)->Initialize(frame, wanted, WICBitmapDitherTypeNone, nullptr, 0.0,
                                      WICBitmapPaletteTypeCustom);
  }
  if (SUCCEEDED(result)) {
    *source = *converter;
    (*source)->AddRef();
  }
  return result;
}

// The whole image of `path` (whose header chunks gave `stored`) in the
// format `wanted`, `stride` bytes a row, into image->pixels, and its
// embedded profile into image->format.
HRESULT decodeWhole(IWICImagingFactory* factory, const std::wstring& path, const PngFormat& stored,
                    const GUID& wanted, bool keepIndices, size_t stride, PngImage* image) {
  IWICBitmapDecoder* decoder = nullptr;
  IWICBitmapFrameDecode* frame = nullptr;
  IWICFormatConverter* converter = nullptr;
  IWICBitmapSource* source = nullptr;
  HRESULT result = factory->CreateDecoderFromFilename(path.c_str(), nullptr, GENERIC_READ,
                                                      WICDecodeMetadataCacheOnDemand, &decoder);
  if (SUCCEEDED(result)) result = decoder->GetFrame(0, &frame);
  if (SUCCEEDED(result)) readEmbeddedProfile(factory, frame, &image->format.iccProfile);
  if (SUCCEEDED(result)) result = sourceOf(factory, frame, wanted, keepIndices, &converter, &source);
  UINT width = 0, height = 0;
  if (SUCCEEDED(result)) result = source->GetSize(&width, &height);
  if (SUCCEEDED(result) && (width != stored.width || height != stored.height)) result = E_FAIL;
  if (SUCCEEDED(result)) {
    image->pixels.resize(stride * height);
    result = source->CopyPixels(nullptr, UINT(stride), UINT(image->pixels.size()), image->pixels.data());
  }
  release(source);
  release(converter);
  release(frame);
  release(decoder);
  return result;
}

// Rows as WIC decoded them (`delivered`'s layout, `stride` bytes) into PNG
// layout.
void toPngLayout(PngImage* image, const PngFormat& delivered, size_t stride, bool swap16) {
  const uint32_t width = image->format.width, height = image->format.height;
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = image->pixels.data() + y * stride;
    swapLayout(row, delivered, width, swap16);
    // The bits after the last pixel of a packed row are zero, as a PNG
    // decoder leaves them (WIC leaves whatever it had).
    const unsigned tail = unsigned(size_t(width) * delivered.bitDepth % 8);
    if (delivered.bitDepth < 8 && tail != 0) row[stride - 1] &= uint8_t(0xFF00 >> tail);
  }
  image->rowBytes = stride;
}

// Grey with alpha decoded as red, green, blue, alpha (each of the stored
// bit depth) cut to grey, alpha.
void cutToGreyAlpha(PngImage* image, const PngFormat& stored) {
  const size_t width = stored.width, height = stored.height;
  const size_t sample = stored.bitDepth / 8;
  const size_t stride = image->rowBytes;
  const size_t rowBytes = pngRowBytes(stored);
  std::vector<uint8_t> out(rowBytes * height);
  for (size_t y = 0; y < height; ++y) {
    for (size_t x = 0; x < width; ++x) {
      const uint8_t* in = image->pixels.data() + y * stride + x * 4 * sample;
      uint8_t* to = out.data() + y * rowBytes + x * 2 * sample;
      std::memcpy(to, in, sample);
      std::memcpy(to + sample, in + 3 * sample, sample);
    }
  }
  image->pixels = std::move(out);
  image->rowBytes = rowBytes;
}

}  // namespace

bool readPng(const std::string& path, PngPixels pixels, PngImage* image, std::string* error) {
  PngChunks chunks;
  if (!readHeaderChunks(path, true, &chunks, error)) return false;
  const PngFormat& stored = chunks.format;
  if (!checkSides(path, stored, error)) return false;
  image->format = stored;

  PngFormat delivered = deliveredFormat(stored, pixels);
  // Grey with alpha is read as colour, then cut to grey and alpha.
  if (delivered.colourType == kPngGreyAlpha) delivered.colourType = kPngRgba;
  GUID wanted;
  if (!wicFormatOf(delivered, &wanted)) {
    *error = path + ": unsupported PNG layout";
    return false;
  }
  ComScope com;
  if (!com.ok()) {
    *error = "PNG: COM is not available";
    return false;
  }
  IWICImagingFactory* factory = createFactory(error);
  if (factory == nullptr) return false;
  const bool swap16 = delivered.bitDepth == 16 && decoderSwaps16(factory);
  const bool keepIndices = stored.colourType == kPngPalette && pixels == PngPixels::kStored;
  const size_t stride = pngRowBytes(delivered);
  const HRESULT result = decodeWhole(factory, widePath(path), stored, wanted, keepIndices, stride, image);
  release(factory);
  if (FAILED(result)) {
    image->pixels.clear();
    *error = path + ": " + hresultText("decoding the PNG", result);
    return false;
  }
  toPngLayout(image, delivered, stride, swap16);
  if (pixels == PngPixels::kStored && stored.colourType == kPngGreyAlpha) cutToGreyAlpha(image, stored);
  return true;
}

void pngMemoryFileSet(const std::string&, std::vector<uint8_t>) {}

void pngMemoryFileRemove(const std::string&) {}

// The row-by-row reader over the Imaging Component: the header from the
// file's own chunks at open, the whole image decoded at the first row (the
// component decodes frames whole), after the memory check.
PngReader::~PngReader() { close(); }

void PngReader::close() { whole_.clear(); }

bool PngReader::fail(int, std::string* error) {
  *error = path_ + ": not a readable PNG";
  close();
  return false;
}

bool PngReader::open(const std::string& path, PngPixels pixels, std::string* error) {
  close();
  path_ = path;
  pixels_ = pixels;
  nextRow_ = 0;
  PngChunks chunks;
  if (!readHeaderChunks(path, false, &chunks, error)) return false;
  format_ = chunks.format;
  if (!checkSides(path, format_, error)) return false;
  rowBytes_ = pngRowBytes(deliveredFormat(format_, pixels));
  return true;
}

bool PngReader::readRow(uint8_t* row, std::string* error) {
  if (nextRow_ >= format_.height) {
    *error = path_ + ": no more rows";
    return false;
  }
  if (whole_.empty()) {
    if (!checkMemory(path_ + ": an image of " + std::to_string(format_.width) + " x " +
                         std::to_string(format_.height),
                     uint64_t(rowBytes_) * format_.height, error)) {
      return false;
    }
    PngImage image;
    if (!readPng(path_, pixels_, &image, error)) return false;
    if (image.rowBytes != rowBytes_ || image.pixels.size() != rowBytes_ * format_.height) {
      *error = path_ + ": the decoded image is not the size its header gives";
      return false;
    }
    whole_ = std::move(image.pixels);
  }
  std::memcpy(row, whole_.data() + size_t(nextRow_++) * rowBytes_, rowBytes_);
  return true;
}

bool PngReader::rewind(std::string*) {
  nextRow_ = 0;
  return true;
}
