#include "delivery.h"

#if defined(_WIN32)
#include <windows.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "clr_host.h"
#include "interrupt.h"
#include "png_io.h"
#include "paths.h"
#include "status_names.h"
#include "text.h"
#include "zvkrn.h"

namespace {

bool isGreyRamp(const BitmapHandle& bitmap) {
  if (bitmap.palette == nullptr || bitmap.paletteCount != 256) return false;
  for (int i = 0; i < 256; ++i) {
    const uint8_t* e = bitmap.palette + 4 * i;
    if (e[0] != i || e[1] != i || e[2] != i) return false;
  }
  return true;
}

// Red, green, blue triples of the target's palette, padded to `entries` so
// that every index a row may hold is in the PNG palette.
std::vector<uint8_t> paletteOf(const BitmapHandle& bitmap, int entries) {
  std::vector<uint8_t> palette(size_t(entries) * 3, 0);
  int count = bitmap.palette == nullptr ? 0 : std::min(bitmap.paletteCount, entries);
  for (int i = 0; i < count; ++i) {
    const uint8_t* e = bitmap.palette + 4 * i;  // blue, green, red, 0
    palette[3 * i] = e[2];
    palette[3 * i + 1] = e[1];
    palette[3 * i + 2] = e[0];
  }
  return palette;
}

struct Session {
  Delivery* delivery;
  BitmapHandle bitmap{};
  uint32_t width = 0, height = 0;
  std::optional<PngWriter> png;
  PngFormat format;
  bool started = false;
  std::vector<uint8_t> pngRow;
  size_t deliveredBytes = 0;  // pixel bytes of a delivered row, padding excluded
};

// A grey PNG carries a grey profile, every other one an RGB profile.
void attachProfile(Session* s) {
  const IccProfile* profile = s->delivery->profile;
  PngFormat& f = s->format;
  if (profile == nullptr || f.bitDepth == 1) return;
  bool greyPng = f.colourType == kPngGrey || f.colourType == kPngGreyAlpha;
  if (profile->colourSpace != (greyPng ? kIccSpaceGrey : kIccSpaceRgb)) return;
  f.iccProfile = profile->bytes;
  f.iccName = pngProfileName(profile->description);
}

// The PNG layout for the target. The filter has set the palette and colour
// order by the time the first row arrives.
bool choosePngLayout(Session* s) {
  PngFormat& f = s->format;
  f.width = s->width;
  f.height = s->height;
  f.pixelsPerInch = s->delivery->pixelsPerInch;
  const BitmapHandle& b = s->bitmap;
  switch (b.bitsPerPixel) {
    case 1:
      f.colourType = kPngPalette;
      f.bitDepth = 1;
      f.palette = b.palette != nullptr && b.paletteCount >= 2
                      ? paletteOf(b, 2)
                      : std::vector<uint8_t>{255, 255, 255, 0, 0, 0};
      return true;
    case 8:
      f.bitDepth = 8;
      if (b.palette == nullptr || b.paletteCount <= 0 || isGreyRamp(b) || s->delivery->layer) {
        f.colourType = kPngGrey;
      } else {
        f.colourType = kPngPalette;
        f.palette = paletteOf(b, 256);
      }
      return true;
    case 16:
      f.colourType = kPngGrey;
      f.bitDepth = 16;
      return true;
    case 24:
    case 48:
      f.colourType = kPngRgb;
      f.bitDepth = b.bitsPerPixel == 24 ? 8 : 16;
      return true;
    case 32:
    case 64:
      if (s->delivery->layer && s->delivery->greyDocument && b.bitsPerPixel == 32) {
        f.colourType = kPngGreyAlpha;
        f.bitDepth = 8;
        return true;
      }
      f.colourType = kPngRgba;
      f.bitDepth = b.bitsPerPixel == 32 ? 8 : 16;
      return true;
    default:
      s->delivery->error = "no PNG layout for " + std::to_string(b.bitsPerPixel) + " bits per pixel";
      return false;
  }
}

// A delivered row in PNG layout: 16-bit RGB samples come least significant
// byte first and PNG wants the most significant first; blue-first colour is
// turned to red first.
const uint8_t* toPngRow(Session* s, const uint8_t* row) {
  const int32_t bits = s->bitmap.bitsPerPixel;
  if (s->format.colourType == kPngGreyAlpha) {
    uint8_t* out = s->pngRow.data();
    for (size_t x = 0; x < size_t(s->width); ++x) {
      out[2 * x] = row[4 * x];
      out[2 * x + 1] = row[4 * x + 3];
    }
    return out;
  }
  const bool swapBytes = bits == 48 || bits == 64;
  const bool blueFirst =
      bits >= 24 && (s->delivery->layer || s->bitmap.colorOrder == kColorOrderBgr);
  if (!swapBytes && !blueFirst) return row;
  uint8_t* out = s->pngRow.data();
  std::memcpy(out, row, s->pngRow.size());
  const size_t sampleBytes = swapBytes ? 2 : 1;
  const size_t pixelBytes = size_t(bits / 8);
  for (size_t x = 0; x < size_t(s->width); ++x) {
    uint8_t* p = out + x * pixelBytes;
    if (swapBytes) {
      for (size_t k = 0; k < pixelBytes; k += 2) std::swap(p[k], p[k + 1]);
    }
    if (blueFirst) {
      for (size_t k = 0; k < sampleBytes; ++k) std::swap(p[k], p[2 * sampleBytes + k]);
    }
  }
  return out;
}

bool choosePngFormat(Session* s) {
  if (!choosePngLayout(s)) return false;
  attachProfile(s);
  return true;
}

bool startPng(Session* s) {
  s->started = true;
  if (!choosePngFormat(s)) return false;
  s->png.emplace().setCompression(s->delivery->pngCompression);
  if (!s->png->open(s->delivery->out, s->format, &s->delivery->error)) {
    return false;
  }
  s->pngRow.resize(pngRowBytes(s->format));
  return true;
}

int32_t onRow(void* context, BitmapHandle*, uint8_t* row, int32_t, int32_t number, int32_t, void*) {
  Session* s = static_cast<Session*>(context);
  Delivery* d = s->delivery;
  if (interruptSignal() != 0) return kStatusInterrupted;
  if (d->progress) d->progress(number);
  if (d->out == "-") {
    if (std::fwrite(row, 1, s->deliveredBytes, stdout) != s->deliveredBytes) {
      d->error = "cannot write to standard output";
      return kStatusWriteFailed;
    }
    return kStatusSuccess;
  }
  if (!s->started && !startPng(s)) return kStatusWriteFailed;
  if (!s->png->writeRow(toPngRow(s, row), &d->error)) return kStatusWriteFailed;
  return kStatusSuccess;
}

void removeFile(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(pathOf(path), ignored);
}

// A 16-bit field of a host record may sit at any address.
std::string nameOf(const LayerInfo& info) {
  return utf16ToUtf8(readNameField(
      reinterpret_cast<const uint8_t*>(&info) + offsetof(LayerInfo, name), kLayerNameUnits));
}

struct FirstRow {
  bool reached = false;
};

int32_t stopAtFirstRow(void* context, BitmapHandle*, uint8_t*, int32_t, int32_t, int32_t, void*) {
  static_cast<FirstRow*>(context)->reached = true;
  return 0;
}

}  // namespace

StatusCode queryInfo(const FilterLibrary& filter, KrnFile file, LoadRequest* load, FileInfo* info) {
  InfoRequest request{};
  request.fileHandle = file;
  request.fileInfo = info;
  request.loadRequest = load;
  return filter.info(&request);
}

StatusCode queryInfo(const FilterLibrary& filter, const std::u16string& path, LoadRequest* load,
                     FileInfo* info) {
  KrnFile file = krnFileOpen(path.c_str(), kKrnOpenReadOnly, kKrnPermissionRead);
  if (file == kKrnInvalidFile) return kStatusOpenFailed;
  StatusCode status = queryInfo(filter, file, load, info);
  krnFileClose(file);
  return status;
}

void selectLayer(LoadRequest* load, LayerInfo* layer, int32_t index) {
  layer->size = kLayerInfoSize;
  load->layerIndex = index;
  load->layerInfo = layer;
}

bool filterFileName(const std::string& path, std::u16string* name, std::string* error) {
  *name = utf8ToUtf16(path);
  if (name->size() < size_t(kFileNameUnits)) return true;
  const size_t units = name->size();
  namespace fs = std::filesystem;
  std::error_code failure;
  bool climbs = false;
#if defined(_WIN32)
  // Windows takes "." and ".." by the name alone, before any link, so the
  // full path name is the file the system opens; made relative, it must be
  // compared with the current directory in the same plain form (pathOf
  // would give the extended form, whose root is no drive).
  fs::path absolute, here;
  {
    const std::wstring wide(name->begin(), name->end());
    std::wstring full(GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr), L'\0');
    const DWORD length = full.empty() ? 0 : GetFullPathNameW(wide.c_str(), DWORD(full.size()), full.data(), nullptr);
    std::wstring current(GetCurrentDirectoryW(0, nullptr), L'\0');
    const DWORD currentLength = current.empty() ? 0 : GetCurrentDirectoryW(DWORD(current.size()), current.data());
    const bool named = length != 0 && length < full.size() && currentLength != 0 && currentLength < current.size();
    if (named) {
      full.resize(length);
      current.resize(currentLength);
    }
    // A drive's path in the extended form is the same path; a server's share
    // (\\server\share, \\?\UNC\...) is left to the message.
    if (named && full.rfind(L"\\\\?\\", 0) == 0 && full.size() > 6 && full[5] == L':') full.erase(0, 4);
    if (!named || full.rfind(L"\\\\", 0) == 0) {
      failure = std::make_error_code(std::errc::invalid_argument);
    } else {
      absolute = full;
      here = current;
    }
  }
#else
  // Relative to the current directory, whose name the system gives with
  // every link resolved: climbing out of it with ".." is climbing out of
  // the directory itself. A path that holds ".." of its own could mean
  // another file once made relative, and is passed over.
  const fs::path here = fs::current_path(failure);
  const fs::path absolute = fs::absolute(pathOf(path), failure);
  for (const fs::path& part : absolute) climbs = climbs || part == "..";
#endif
  if (!failure && !climbs) {
    const std::u16string relative = absolute.lexically_relative(here).u16string();
    if (!relative.empty() && relative.size() < size_t(kFileNameUnits)) {
      *name = relative;
      return true;
    }
  }
  *error = "path too long for the filter: " + std::to_string(units) + " characters, " +
           std::to_string(kFileNameUnits - 1) + " at most";
  return false;
}

std::string openFailureText(const std::string& path) {
#if defined(_WIN32)
  const std::u16string wide = utf8ToUtf16(path);
  const std::filesystem::path name(std::wstring(wide.begin(), wide.end()));
#else
  const std::filesystem::path name(path);
#endif
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(name, error);
  using std::filesystem::file_type;
  if (!error && status.type() != file_type::not_found && status.type() != file_type::regular) {
    return "not a regular file";
  }
#if defined(_WIN32)
  // Devices (NUL, CON) and pipes open, but are no files of a disk.
  const HANDLE handle = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    const DWORD type = GetFileType(handle);
    CloseHandle(handle);
    if (type != FILE_TYPE_DISK) return "not a regular file";
  }
#endif
  return kCannotOpenText;
}

std::string filterFailureText(const std::string& path, StatusCode status) {
  return status == kStatusOpenFailed ? openFailureText(path)
                                     : "the filter failed with " + statusText(status);
}

int32_t layerTargetBits(int32_t reportedBits, int32_t documentBits) {
  // Grey documents are the ones delivered at 8 or 16 bits per pixel (indexed
  // layers are not composed at all).
  bool greyDocument = documentBits == 8 || documentBits == 16;
  return reportedBits == 8 && greyDocument ? 8 : 32;
}

Delivery documentDelivery(const FileInfo& document, const std::string& out, bool layer,
                          const IccProfile* profile, int compression) {
  Delivery delivery;
  delivery.out = out;
  delivery.pngCompression = compression;
  delivery.pixelsPerInch = document.xResolution > 0 ? uint32_t(document.xResolution) : 0;
  delivery.layer = layer;
  delivery.greyDocument = document.bitsPerPixel == 8 || document.bitsPerPixel == 16;
  delivery.profile = profile;
  return delivery;
}

StatusCode deliverToPng(const FilterLibrary& filter, LoadRequest* request, int32_t width,
                        int32_t height, int32_t bitsPerPixel, Delivery* delivery) {
  Session s;
  s.delivery = delivery;
  s.width = uint32_t(std::max(width, 0));
  s.height = uint32_t(std::max(height, 0));
  StatusCode status = krnBitmapInit(&s.bitmap, kBitmapHandleSize, width, height, bitsPerPixel);
  if (status != kStatusSuccess) return status;
  s.deliveredBytes = (size_t(bitsPerPixel) * s.width + 7) / 8;
  request->bitmap = &s.bitmap;
  request->rowCallback = onRow;
  request->callbackContext = &s;
  status = filter.load(request);
  krnBitmapFree(&s.bitmap);
  request->bitmap = nullptr;

  bool written = status == kStatusSuccess;
  if (written && delivery->out == "-") {
    written = std::fflush(stdout) == 0;
    if (!written) delivery->error = "cannot write to standard output";
  } else if (written) {
    // A document without rows still makes a file.
    if (!s.started) written = startPng(&s);
    written = written && s.png->finish(&delivery->error);
  }
  if (written) return kStatusSuccess;
  if (s.started && delivery->out != "-") {
    s.png.reset();
    removeFile(delivery->out);
  }
  return status == kStatusSuccess ? kStatusWriteFailed : status;
}

bool pngCompressionOf(const CommandLine& line, int* level, int* exit) {
  *level = kPngDefaultCompression;
  const std::string* text = line.value(kPngCompressionOption.name);
  if (text == nullptr) return true;
  if (text->size() != 1 || (*text)[0] < '0' || (*text)[0] > '0' + kPngMostCompression) {
    *exit = line.usageError("--png-compression takes a level from 0 to 9");
    return false;
  }
  *level = (*text)[0] - '0';
  return true;
}

bool writeMaskPng(BitmapHandle* mask, const std::string& path, uint32_t pixelsPerInch,
                  int compression, std::string* error) {
  PngFormat format;
  format.width = uint32_t(mask->width);
  format.height = uint32_t(mask->height);
  format.colourType = kPngGrey;
  format.bitDepth = 8;
  format.pixelsPerInch = pixelsPerInch;
  if (mask->bitsPerPixel != 8 || mask->width <= 0 || mask->height <= 0) {
    *error = "the user mask is not an 8-bit image";
    return false;
  }
  std::vector<uint8_t> row(size_t(mask->width));
  bool ok = false;
  {
    PngWriter png;
    png.setCompression(compression);
    ok = png.open(path, format, error);
    for (int32_t y = 0; ok && y < mask->height; ++y) {
      if (krnBitmapGetRowAt(mask, row.data(), y, 0, mask->width) != mask->width) {
        *error = "cannot read row " + std::to_string(y) + " of the user mask";
        ok = false;
      } else {
        ok = png.writeRow(row.data(), error);
      }
    }
    ok = ok && png.finish(error);
  }
  if (!ok) removeFile(path);
  return ok;
}

LayerProperties propertiesOf(const LayerInfo& info, bool known) {
  LayerProperties p;
  p.known = known;
  if (!known) return p;
  p.name = nameOf(info);
  p.opacity = info.opacity;
  p.clipping = info.clipping;
  std::u16string key;
  for (char c : info.blendKey) key.push_back(char16_t(uint8_t(c)));
  p.blendKey = utf16ToUtf8(key);
  return p;
}

LayerProperties readLayerProperties(const FilterLibrary& filter, LoadRequest* request,
                                    const FileInfo& layerInfo, int32_t documentBits,
                                    StatusCode* status) {
  LayerInfo* info = request->layerInfo;
  // What fltLoad writes starts cleared, so that a load that ends before the
  // record is read can be told apart.
  info->opacity = info->clipping = 0;
  std::memset(info->blendKey, 0, sizeof info->blendKey);
  std::memset(reinterpret_cast<uint8_t*>(info) + offsetof(LayerInfo, name), 0,
              sizeof(char16_t) * kLayerNameUnits);
  int32_t bits = layerTargetBits(layerInfo.bitsPerPixel, documentBits);
  BitmapHandle target{};
  *status = krnBitmapInit(&target, kBitmapHandleSize, std::max(layerInfo.width, 1),
                          std::max(layerInfo.height, 1), bits);
  if (*status != kStatusSuccess) return {};
  FirstRow first;
  request->bitmap = &target;
  request->rowCallback = stopAtFirstRow;
  request->callbackContext = &first;
  *status = filter.load(request);
  krnBitmapFree(&target);
  request->bitmap = nullptr;
  if (first.reached) *status = kStatusSuccess;
  // Opacity, clipping, blend key and name are written as soon as they are
  // read, so a load that failed later still has them; a blend key is never
  // four zero bytes in a record that was read.
  bool known = first.reached || std::any_of(std::begin(info->blendKey), std::end(info->blendKey),
                                            [](char c) { return c != 0; });
  return propertiesOf(*info, known);
}

void writeLayerProperties(JsonWriter& json, const LayerProperties& p) {
  json.key("name");
  p.known ? json.value(p.name) : json.null();
  json.key("opacity");
  p.known ? json.value(p.opacity) : json.null();
  json.key("blendKey");
  p.known ? json.value(p.blendKey) : json.null();
  json.key("clipping");
  p.known ? json.value(p.clipping) : json.null();
}

void chooseProfile(const std::string& path, bool cmykProfileGiven, ProfileChoice* choice) {
  static std::mutex cmykProfileInUse;
  auto note = [&](const std::string& text) { choice->notes.push_back(text); };
  choice->embedded = readEmbeddedProfile(path);
  const EmbeddedProfile& embedded = choice->embedded;
  if (!embedded.note.empty()) note(embedded.note);
  const bool cmykDocument = embedded.mode == kModeCmyk;
  if (cmykDocument && !cmykProfileGiven) {
    choice->cmykLock = std::unique_lock<std::mutex>(cmykProfileInUse);
    clrHostSetCmykProfile(nullptr);  // the formula, unless the profile below is taken
  }
  if (!embedded.found) return;
  const IccProfile& profile = embedded.profile;
  const std::string named = "the embedded colour profile" +
                            (profile.description.empty() ? "" : " \"" + profile.description + "\"");
  const uint32_t wanted = cmykDocument ? kIccSpaceCmyk : pngProfileSpace(embedded.mode);
  // Bitmap and Lab documents: their PNG carries no profile.
  if (wanted == 0) return;
  if (profile.colourSpace != wanted) {
    note(named + " is for " + iccSignatureText(profile.colourSpace) + " colour, not " +
         iccSignatureText(wanted) + "; it is not used");
    return;
  }
  if (cmykDocument) {
    if (cmykProfileGiven) return;
    StatusCode status = clrHostSetCmykProfileData(profile.bytes.data(), profile.bytes.size());
    if (status == kStatusSuccess) {
      choice->cmyk = true;
    } else if (clrHostCheckProfile(profile.bytes.data(), profile.bytes.size()) == kStatusIncomplete) {
      note("this build converts CMYK by its built-in formula; " + named + " is not used");
    } else {
      note("the colour library refuses " + named + "; CMYK is converted by the built-in formula");
    }
    return;
  }
  // Where the colour library cannot tell (no engine), the profile's own
  // structure has been checked.
  if (clrHostCheckProfile(profile.bytes.data(), profile.bytes.size()) == kStatusBadStructure) {
    note("the colour library refuses " + named + "; the PNG files carry no profile");
    return;
  }
  choice->png = &profile;
}
