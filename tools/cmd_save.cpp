// psdfilter save [--depth 1|8|24|32] [--layer LAYER.png[@X,Y][:NAME]]...
//                [--resolution DPI] IN.png OUT.psd
//
// A host's side of fltSave: the flattened image comes from IN.png and is
// handed over row by row through the save callbacks; each --layer becomes a
// kernel bitmap in a layer list, with its LayerInfo record.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>
#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#endif

#include "commands.h"
#include "delivery.h"
#include "interrupt.h"
#include "krn_host.h"
#include "png_io.h"
#include "status_names.h"
#include "paths.h"
#include "text.h"
#include "zvkrn.h"

namespace {

constexpr int32_t kDefaultResolution = 72;

struct LayerArgument {
  std::string path;
  int32_t left = 0;
  int32_t top = 0;
  std::optional<std::string> name;  // none: the file's stem
};

struct SaveArguments {
  std::string input;
  std::string output;
  int32_t depth = 0;  // 0: from the PNG's type
  int32_t resolution = 0;
  std::vector<LayerArgument> layers;
};

bool parseInt(const std::string& text, int32_t* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *value = int32_t(v);
  return true;
}

// LAYER.png[@X,Y][:NAME]. The path ends at the first ".png" that is followed
// by '@', ':' or the end, so paths and names may hold either character;
// without ".png" it ends at the first '@' or ':'.
bool parseLayer(const std::string& text, LayerArgument* layer) {
  size_t end = std::string::npos;
  for (size_t at = 0; at + 4 <= text.size(); ++at) {
    std::string ext = text.substr(at, 4);
    for (char& c : ext) c = char(std::tolower(uint8_t(c)));
    if (ext == ".png" && (at + 4 == text.size() || text[at + 4] == '@' || text[at + 4] == ':')) {
      end = at + 4;
      break;
    }
  }
  if (end == std::string::npos) end = std::min(text.find('@'), text.find(':'));
  if (end == std::string::npos) end = text.size();
  layer->path = text.substr(0, end);
  if (layer->path.empty()) return false;
  std::string rest = text.substr(end);
  if (!rest.empty() && rest[0] == '@') {
    size_t colon = rest.find(':');
    std::string place = rest.substr(1, colon == std::string::npos ? std::string::npos : colon - 1);
    size_t comma = place.find(',');
    if (comma == std::string::npos || !parseInt(place.substr(0, comma), &layer->left) ||
        !parseInt(place.substr(comma + 1), &layer->top)) {
      return false;
    }
    rest = colon == std::string::npos ? "" : rest.substr(colon);
  }
  if (!rest.empty()) layer->name = rest.substr(1);  // rest starts with ':'
  return true;
}

bool parseArguments(const CommandLine& line, SaveArguments* out, std::string* error) {
  if (const std::string* value = line.value("depth")) {
    if (!parseInt(*value, &out->depth) ||
        (out->depth != 1 && out->depth != 8 && out->depth != 24 && out->depth != 32)) {
      *error = "--depth must be 1, 8, 24 or 32";
      return false;
    }
  }
  if (const std::string* value = line.value("resolution")) {
    if (!parseInt(*value, &out->resolution) || out->resolution < 1 || out->resolution > 65535) {
      *error = "--resolution must be 1 to 65535 pixels per inch";
      return false;
    }
  }
  for (const std::string& value : line.values("layer")) {
    LayerArgument layer;
    if (!parseLayer(value, &layer)) {
      *error = "cannot read --layer '" + value + "'";
      return false;
    }
    out->layers.push_back(layer);
  }
  out->input = line.operands[0];
  out->output = line.operands[1];
  // The filter writes a file in place of its name; standard output is no file.
  if (out->output == "-") {
    *error = "a document cannot be written to standard output; name the OUT.psd file";
    return false;
  }
  return true;
}

// A PNG row (as the reader delivers it) in the save-side format.
using RowConversion = std::function<void(const uint8_t* png, uint8_t* saved)>;

// Where the held rows live. Elsewhere than on Windows they are mapped on
// their own and asked for in huge pages: the image is touched once, row
// after row, and a few thousand faults of 2 MB cost less than half a
// million of 4 KB. Not zero-filled: every row is written before it is read.
class HeldRows {
 public:
  HeldRows() = default;
  HeldRows(const HeldRows&) = delete;
  HeldRows& operator=(const HeldRows&) = delete;
  ~HeldRows() { release(); }
  bool allocate(size_t bytes) {
    release();
#if defined(_WIN32)
    data_ = new (std::nothrow) uint8_t[bytes == 0 ? 1 : bytes];
    return data_ != nullptr;
#else
    size_ = bytes == 0 ? 1 : bytes;
    void* map = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return false;
#if defined(MADV_HUGEPAGE)
    madvise(map, size_, MADV_HUGEPAGE);  // advice only: without it, small pages
#endif
    data_ = static_cast<uint8_t*>(map);
    return true;
#endif
  }
  uint8_t* get() const { return data_; }

 private:
  void release() {
#if defined(_WIN32)
    delete[] data_;
#else
    if (data_ != nullptr) munmap(data_, size_);
#endif
    data_ = nullptr;
  }
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// The host's side of one save: the image as the save callbacks hand it
// out, one row of the save-side format at a time, from one reading of the
// PNG. A save of one plane asks for each row once, top to bottom: its rows
// come from the PNG as they are asked for. A save of several planes asks
// for every row once per plane: its rows are decoded as the first plane
// asks for them and held, in the save-side format, for the others.
struct SaveHost {
  BitmapHandle bitmap{};       // what the host saves (no storage of its own)
  BitmapHandle description{};  // the image as saved
  SavePaletteRecord palette{};
  HeldRows rows;               // the rows in the save-side format, when held
  size_t rowBytes = 0;
  std::vector<uint8_t> rowBuffer;
  PngReader reader;            // its header read first, then the rows in order
  RowConversion convert;       // none: the PNG's rows are already the save's
  std::vector<uint8_t> pngRow;
  uint32_t nextRow = 0;        // rows read from the PNG so far
  bool held = false;
  bool decodingAhead = false;  // the held rows come from `ahead`'s thread
  std::string error;           // why a row could not be given
#if !defined(_WIN32)
  // Held rows decoded ahead of the filter's requests on a thread of the
  // tool's (the filter itself starts none), so that the decoding of the
  // PNG and the filter's encoding and writing of the first plane overlap.
  // The thread alone uses the reader, the conversion and pngRow; the
  // callbacks wait, under `lock`, for the row they are asked for.
  struct Ahead {
    std::thread thread;
    std::mutex lock;
    std::condition_variable changed;
    uint32_t decoded = 0;          // rows ready in `rows`, under lock
    uint32_t awaited = 0;          // the row a callback waits for, under lock
    bool failed = false;           // the next row could not be read, under lock
    std::string error;             // why, once failed is set
    std::atomic<bool> stop{false}; // the save ended: no more rows wanted
  } ahead;
  ~SaveHost() { stopAhead(); }
  // Ends the thread, if one runs; its rows stay.
  void stopAhead() {
    if (!ahead.thread.joinable()) return;
    ahead.stop = true;
    ahead.thread.join();
  }
#endif
};

// The next row of the PNG in the save-side format, into `saved`.
bool readSavedRow(SaveHost* host, uint8_t* saved, std::string* error) {
  if (!host->convert) return host->reader.readRow(saved, error);
  if (!host->reader.readRow(host->pngRow.data(), error)) return false;
  host->convert(host->pngRow.data(), saved);
  return true;
}

#if !defined(_WIN32)
// The thread's work: the PNG's rows into the held rows, top to bottom, up
// to the last one or to the first that cannot be read.
void decodeAhead(SaveHost* host) {
  SaveHost::Ahead& ahead = host->ahead;
  const uint32_t height = uint32_t(host->description.height);
  std::string error;
  for (uint32_t y = 0; y < height && !ahead.stop; ++y) {
    const bool read = readSavedRow(host, host->rows.get() + size_t(y) * host->rowBytes, &error);
    std::lock_guard<std::mutex> hold(ahead.lock);
    if (read) {
      ahead.decoded = y + 1;
    } else {
      ahead.failed = true;
      ahead.error = error;
    }
    if (!read || y >= ahead.awaited) ahead.changed.notify_one();
    if (!read) return;
  }
}

// Starts decoding the held rows ahead; without a thread to be had, they are
// decoded as they are asked for. The thread starts with SIGINT and SIGTERM
// blocked, so that they reach the thread that runs the save.
void startAhead(SaveHost* host) {
  if (!host->held || host->description.height <= 0) return;
  host->reader.preferFastRows();
  sigset_t interrupts, before;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &interrupts, &before);
  try {
    host->ahead.thread = std::thread(decodeAhead, host);
    host->decodingAhead = true;
  } catch (const std::system_error&) {
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Waits for held row `row`: kStatusSuccess once it is decoded, else what
// the callback returns. The callbacks outrun the decoding while the first
// plane is written; they wait for a few rows at a time, not for every one.
int32_t awaitRow(SaveHost* host, uint32_t row) {
  constexpr uint32_t kRowsPerWait = 32;
  const uint32_t last = uint32_t(host->description.height) - 1;
  const uint32_t until = row + kRowsPerWait < last ? row + kRowsPerWait : last;
  SaveHost::Ahead& ahead = host->ahead;
  std::unique_lock<std::mutex> hold(ahead.lock);
  ahead.awaited = until;
  while (ahead.decoded <= until && !ahead.failed) {
    // A signal does not end the wait; the next look at the flag does.
    ahead.changed.wait_for(hold, std::chrono::milliseconds(50));
    if (interruptSignal() != 0) return kStatusInterrupted;
  }
  host->nextRow = ahead.decoded;
  if (row < host->nextRow) return kStatusSuccess;
  host->error = ahead.error;
  return kStatusReadFailed;
}
#endif

int32_t startSave(BitmapHandle*, BitmapHandle** description, int32_t, uint32_t*,
                  uint8_t** rowBuffer, int32_t, void* userData, void*,
                  SavePaletteRecord** palette) {
  auto* host = static_cast<SaveHost*>(userData);
  *description = &host->description;
  *rowBuffer = host->rowBuffer.data();
  *palette = &host->palette;
  return kStatusSuccess;
}

int32_t saveRow(BitmapHandle*, BitmapHandle*, uint8_t* rowBuffer, int32_t row, int32_t, uint32_t,
                void* userData, void*, SavePaletteRecord*) {
  auto* host = static_cast<SaveHost*>(userData);
  if (interruptSignal() != 0) return kStatusInterrupted;
  if (row < 0 || row >= host->description.height) return kKrnStatusBadArgument;
  if (host->held) {
#if !defined(_WIN32)
    if (host->decodingAhead && uint32_t(row) >= host->nextRow) {
      const int32_t waited = awaitRow(host, uint32_t(row));
      if (waited != kStatusSuccess) return waited;
    }
#endif
    for (; host->nextRow <= uint32_t(row); ++host->nextRow) {
      if (!readSavedRow(host, host->rows.get() + size_t(host->nextRow) * host->rowBytes, &host->error)) {
        return kStatusReadFailed;
      }
    }
    std::memcpy(rowBuffer, host->rows.get() + size_t(row) * host->rowBytes, host->rowBytes);
    return kStatusSuccess;
  }
  // A row before the last one given (a bottom-up save, a second pass)
  // starts the PNG again.
  if (uint32_t(row) < host->nextRow) {
    if (!host->reader.rewind(&host->error)) return kStatusReadFailed;
    host->nextRow = 0;
  }
  for (; host->nextRow <= uint32_t(row); ++host->nextRow) {
    if (!readSavedRow(host, rowBuffer, &host->error)) return kStatusReadFailed;
  }
  return kStatusSuccess;
}

int32_t endSave(BitmapHandle*, BitmapHandle**, uint32_t*, uint8_t**, SavePaletteRecord**) {
  return kStatusSuccess;
}

void setEntry(SavePaletteRecord* palette, int index, uint8_t red, uint8_t green, uint8_t blue) {
  uint8_t* e = palette->entries + 4 * index;
  e[0] = blue;
  e[1] = green;
  e[2] = red;
  e[3] = 0;
}

int32_t defaultDepth(const PngFormat& format, bool withLayers) {
  switch (format.colourType) {
    case kPngGrey:
      return format.bitDepth == 1 && !withLayers ? 1 : 8;
    case kPngPalette:
    case kPngGreyAlpha:
      return 8;
    default:
      return 24;
  }
}

// Palette indices of one row of a palette PNG, one byte each.
void unpackIndices(const uint8_t* row, uint32_t width, uint8_t bitDepth, uint8_t* out) {
  for (uint32_t x = 0; x < width; ++x) {
    uint32_t bit = x * bitDepth;
    out[x] = uint8_t((row[bit / 8] >> (8 - bitDepth - bit % 8)) & ((1u << bitDepth) - 1));
  }
}

// Opens the PNG for an 8-bit document, one byte per pixel: palette indices
// as stored, or grey values (the red byte of its RGBA form, which also
// carries a grey PNG's alpha). `convert` makes one such row. A reader that
// is `open` already holds the file's own layout.
bool openIndexed(const std::string& path, PngReader* reader, bool open, RowConversion* convert,
                 std::string* error) {
  if (!open && !reader->open(path, PngPixels::kStored, error)) return false;
  const PngFormat format = reader->format();
  if (format.colourType == kPngPalette) {
    *convert = [format](const uint8_t* png, uint8_t* saved) {
      unpackIndices(png, format.width, format.bitDepth, saved);
    };
    return true;
  }
  if (format.colourType != kPngGrey && format.colourType != kPngGreyAlpha) {
    *error = path + ": depth 8 needs a grey or palette PNG";
    return false;
  }
  if (!reader->open(path, PngPixels::kRgba8, error)) return false;
  *convert = [width = format.width](const uint8_t* png, uint8_t* saved) {
    for (uint32_t x = 0; x < width; ++x) saved[x] = png[4 * x];
  };
  return true;
}

// The rows of an 8-bit document, one byte per pixel, with its colour
// table: a palette PNG's indices and palette, or grey values and a ramp of
// greys.
bool prepareIndexedRows(const std::string& path, SaveHost* host, std::string* error) {
  if (!openIndexed(path, &host->reader, true, &host->convert, error)) return false;
  const PngFormat& format = host->reader.format();
  host->rowBytes = format.width;
  if (format.colourType == kPngPalette) {
    const std::vector<uint8_t>& p = format.palette;
    for (size_t i = 0; i < p.size() / 3 && i < 256; ++i)
      setEntry(&host->palette, int(i), p[3 * i], p[3 * i + 1], p[3 * i + 2]);
  } else {
    for (int i = 0; i < 256; ++i) setEntry(&host->palette, i, uint8_t(i), uint8_t(i), uint8_t(i));
  }
  return true;
}

// The rows of a 1-bit document: each pixel black or white by its grey.
bool prepareBitmapRows(const std::string& path, SaveHost* host, std::string* error) {
  if (!host->reader.open(path, PngPixels::kRgba8, error)) return false;
  const uint32_t width = host->reader.format().width;
  host->rowBytes = (size_t(width) + 7) / 8;
  // Bit 1 is white, as in a grey PNG; entry 0 is black.
  host->convert = [width](const uint8_t* png, uint8_t* saved) {
    std::memset(saved, 0, (size_t(width) + 7) / 8);
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = png + 4 * size_t(x);
      int grey = (p[0] * 299 + p[1] * 587 + p[2] * 114) / 1000;
      if (grey >= 128) saved[x / 8] |= uint8_t(0x80 >> (x % 8));
    }
  };
  setEntry(&host->palette, 0, 0, 0, 0);
  setEntry(&host->palette, 1, 255, 255, 255);
  return true;
}

// The rows of an RGB document of `depth` 24 or 32, held for its planes.
// 8-bit RGB and RGBA rows are used as the file holds them; any other
// layout (and RGB with a transparent colour, for depth 32) as RGBA.
bool prepareColourRows(const std::string& path, int32_t depth, SaveHost* host, std::string* error) {
  PngReader& reader = host->reader;
  const PngFormat& stored = reader.format();
  const size_t step = size_t(depth / 8);
  size_t pixelBytes = stored.bitDepth != 8            ? 0
                      : stored.colourType == kPngRgb  ? 3
                      : stored.colourType == kPngRgba ? 4
                                                      : 0;
  if (pixelBytes < step) {
    if (!reader.open(path, PngPixels::kRgba8, error)) return false;
    pixelBytes = 4;
  }
  const uint32_t width = reader.format().width;
  host->rowBytes = width * step;
  if (pixelBytes != step) {
    host->convert = [width, step, pixelBytes](const uint8_t* png, uint8_t* saved) {
      for (size_t i = 0; i < width; ++i) std::memcpy(saved + i * step, png + pixelBytes * i, step);
    };
  }
  host->held = true;
  return true;
}

// Memory for the held rows, once the machine is known to have it.
bool allocateHeldRows(const std::string& path, int32_t depth, SaveHost* host, std::string* error) {
  const PngFormat& format = host->reader.format();
  const uint64_t bytes = uint64_t(host->rowBytes) * format.height;
  if (!checkMemory(path + ": an image of " + std::to_string(format.width) + " x " +
                       std::to_string(format.height) + " at " + std::to_string(depth) +
                       " bits per pixel",
                   bytes, error)) {
    return false;
  }
  if (!host->rows.allocate(size_t(bytes))) {
    *error = path + ": no memory for the image's rows";
    return false;
  }
  return true;
}

// The flattened image in the save-side format of `depth`, from the PNG
// whose header host->reader has read (in the file's own layout), and the
// bitmaps that describe it to the filter. A `resolution` of 0 becomes the
// PNG's, else the default.
bool prepareComposite(const std::string& path, int32_t depth, SaveHost* host, int32_t* resolution,
                      std::string* error) {
  const bool prepared = depth == 8   ? prepareIndexedRows(path, host, error)
                        : depth == 1 ? prepareBitmapRows(path, host, error)
                                     : prepareColourRows(path, depth, host, error);
  if (!prepared) return false;
  PngReader& reader = host->reader;
  host->pngRow.assign(reader.rowBytes(), 0);
  if (host->held && !allocateHeldRows(path, depth, host, error)) return false;
  const PngFormat& format = reader.format();
  if (*resolution == 0) *resolution = int32_t(format.pixelsPerInch);
  if (*resolution == 0) *resolution = kDefaultResolution;

  const int32_t width = int32_t(format.width), height = int32_t(format.height);
  krnBitmapInit(&host->bitmap, kBitmapHandleSize, width, height, depth);
  krnBitmapInit(&host->description, kBitmapHandleSize, width, height, depth);
  host->description.xResolution = host->description.yResolution = *resolution;
  host->rowBuffer.assign(size_t(host->description.bytesPerLine) + 1, 0);
  return true;
}

// The layer name field: at most 259 units, never half a pair.
void putName(LayerInfo* info, const std::u16string& name) {
  size_t units = std::min<size_t>(name.size(), kLayerNameUnits - 1);
  if (units > 0 && units < name.size() && name[units - 1] >= 0xD800 && name[units - 1] < 0xDC00)
    --units;
  uint8_t* field = reinterpret_cast<uint8_t*>(info) + offsetof(LayerInfo, name);
  std::memset(field, 0, size_t(kLayerNameUnits) * 2);
  for (size_t i = 0; i < units; ++i) {
    field[2 * i] = uint8_t(name[i]);
    field[2 * i + 1] = uint8_t(name[i] >> 8);
  }
}

// The layers of one save: the list, the records, and the masks of 8-bit
// layers, which carry their transparency.
struct SaveLayers {
  LayerList* list = nullptr;
  std::vector<LayerInfo> infos;
  std::vector<std::unique_ptr<BitmapHandle>> masks;
  ~SaveLayers() {
    for (auto& mask : masks) krnBitmapFree(mask.get());
    krnLayerListDestroy(list);
  }
};

bool putRows(BitmapHandle* bitmap, const uint8_t* pixels, size_t rowBytes, std::string* error) {
  for (int32_t y = 0; y < bitmap->height; ++y) {
    if (krnBitmapPutRowAt(bitmap, pixels + size_t(y) * rowBytes, y, 0, int32_t(rowBytes)) !=
        int32_t(rowBytes)) {
      *error = "the kernel refused a layer row";
      return false;
    }
  }
  return true;
}

// A layer's pixels as the kernel takes them, top row first, and the
// transparency of a grey 8-bit layer, which its mask carries.
struct LayerPixels {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitsPerPixel = 0;
  std::vector<uint8_t> rows;
  std::vector<uint8_t> alpha;  // one byte a pixel; empty: opaque, or no grey layer
};

// The record of a layer: its place, opaque, blended normally, named as
// given or after its file.
LayerInfo layerRecordOf(const LayerArgument& argument) {
  LayerInfo info{};
  info.size = kLayerInfoSize;
  info.left = argument.left;
  info.top = argument.top;
  info.opacity = 255;
  std::memcpy(info.blendKey, "norm", 4);
  std::string name = argument.name ? *argument.name : textOf(pathOf(argument.path).stem());
  putName(&info, utf8ToUtf16(name));
  return info;
}

// A layer of an 8-bit document: palette indices, or grey values and their
// alpha.
bool readIndexedLayer(const std::string& path, LayerPixels* layer, std::string* error) {
  PngReader reader;
  RowConversion convert;
  if (!openIndexed(path, &reader, false, &convert, error)) return false;
  const PngFormat format = reader.format();
  const int32_t w = int32_t(format.width), h = int32_t(format.height);
  const bool grey = format.colourType != kPngPalette;
  // The samples, and a grey layer's alpha.
  if (!checkMemory(path + ": a layer of " + std::to_string(w) + " x " + std::to_string(h),
                   uint64_t(w) * uint64_t(h) * (grey ? 2 : 1), error)) {
    return false;
  }
  layer->width = w;
  layer->height = h;
  layer->bitsPerPixel = 8;
  layer->rows.assign(size_t(w) * h, 0);
  std::vector<uint8_t>& alpha = layer->alpha;
  alpha.assign(grey ? size_t(w) * h : 0, 0);
  std::vector<uint8_t> row(reader.rowBytes());
  for (int32_t y = 0; y < h; ++y) {
    if (!reader.readRow(row.data(), error)) return false;
    convert(row.data(), layer->rows.data() + size_t(y) * w);
    for (int32_t x = 0; grey && x < w; ++x) alpha[size_t(y) * w + x] = row[4 * size_t(x) + 3];
  }
  // A grey PNG read as RGBA has its alpha; an opaque one needs no mask.
  if (std::all_of(alpha.begin(), alpha.end(), [](uint8_t value) { return value == 255; })) {
    alpha.clear();
  }
  return true;
}

// A layer of an RGB document: blue, green, red, and alpha when any pixel
// is not opaque.
bool readColourLayer(const std::string& path, LayerPixels* layer, std::string* error) {
  PngImage image;
  {
    PngReader probe;
    if (!probe.open(path, PngPixels::kRgba8, error)) return false;
    // The decoded image and the kernel's copy of it.
    if (!checkMemory(path + ": a layer of " + std::to_string(probe.format().width) + " x " +
                         std::to_string(probe.format().height),
                     uint64_t(probe.rowBytes()) * probe.format().height * 2, error)) {
      return false;
    }
  }
  if (!readPng(path, PngPixels::kRgba8, &image, error)) return false;
  const int32_t w = int32_t(image.format.width), h = int32_t(image.format.height);
  bool hasAlpha = false;
  for (size_t i = 3; i < image.pixels.size(); i += 4) hasAlpha = hasAlpha || image.pixels[i] != 255;
  // The kernel's own order: blue, green, red (and alpha).
  const int32_t step = hasAlpha ? 4 : 3;
  layer->width = w;
  layer->height = h;
  layer->bitsPerPixel = step * 8;
  layer->rows.assign(size_t(w) * h * step, 0);
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    const uint8_t* in = image.pixels.data() + 4 * i;
    uint8_t* out = layer->rows.data() + step * i;
    out[0] = in[2];
    out[1] = in[1];
    out[2] = in[0];
    if (hasAlpha) out[3] = in[3];
  }
  return true;
}

// A top-down bitmap of the kernel's holding `rows`, `bitsPerPixel` deep;
// false with `error` set when the kernel refuses it (nothing is left then).
bool bitmapOfRows(BitmapHandle* bitmap, const LayerPixels& layer, int32_t bitsPerPixel,
                  const std::vector<uint8_t>& rows, const std::string& path, std::string* error) {
  const StatusCode status =
      krnBitmapCreate(bitmap, kBitmapHandleSize, 1, layer.width, layer.height, bitsPerPixel,
                      kColorOrderBgr, nullptr, kOrientationTopDown, nullptr, 0);
  if (status != kStatusSuccess) {
    krnBitmapFree(bitmap);
    *error = path + ": the kernel failed with " + statusText(status);
    return false;
  }
  if (!putRows(bitmap, rows.data(), size_t(layer.width) * size_t(bitsPerPixel / 8), error)) {
    krnBitmapFree(bitmap);
    return false;
  }
  return true;
}

// One --layer into the layer list: its bitmap, its mask, its record.
bool prepareLayer(const LayerArgument& argument, int32_t depth, SaveLayers* layers,
                  std::string* error) {
  LayerInfo info = layerRecordOf(argument);
  LayerPixels layer;
  const bool read = depth == 8 ? readIndexedLayer(argument.path, &layer, error)
                               : readColourLayer(argument.path, &layer, error);
  if (!read) return false;
  BitmapHandle bitmap{};
  if (!bitmapOfRows(&bitmap, layer, layer.bitsPerPixel, layer.rows, argument.path, error)) return false;
  if (!layer.alpha.empty()) {
    auto mask = std::make_unique<BitmapHandle>();
    if (!bitmapOfRows(mask.get(), layer, 8, layer.alpha, argument.path, error)) {
      krnBitmapFree(&bitmap);
      return false;
    }
    info.mask = mask.get();
    layers->masks.push_back(std::move(mask));
  }
  const StatusCode status = krnLayerListAppend(layers->list, &bitmap);
  if (status != kStatusSuccess) {
    krnBitmapFree(&bitmap);
    *error = argument.path + ": the kernel failed with " + statusText(status);
    return false;
  }
  layers->infos.push_back(info);
  return true;
}

// Every --layer, in order, into a layer list of their own; no list without
// layers.
bool prepareLayers(const std::vector<LayerArgument>& arguments, int32_t depth, SaveLayers* layers,
                   std::string* error) {
  if (arguments.empty()) return true;
  layers->list = krnLayerListCreate();
  for (const LayerArgument& layer : arguments) {
    if (!prepareLayer(layer, depth, layers, error)) return false;
  }
  return true;
}

// The PNG a document would replace, when the output is one of its inputs
// (the same file under any name: same device and inode); the save reads
// them as it writes. Null when it is none.
const std::string* inputAtOutput(const SaveArguments& a) {
  std::vector<const std::string*> inputs{&a.input};
  for (const LayerArgument& layer : a.layers) inputs.push_back(&layer.path);
  for (const std::string* input : inputs) {
    std::error_code unknown;
    if (std::filesystem::equivalent(pathOf(*input), pathOf(a.output), unknown)) return input;
  }
  return nullptr;
}

// fltSave of the prepared image and layers into `fileName`, its held rows
// decoded ahead on a thread of the tool's where there is one.
StatusCode saveDocument(const FilterLibrary& filter, const std::u16string& fileName,
                        int32_t depth, SaveHost* host, SaveLayers* layers) {
  SaveRequest request{};
  request.fileName = fileName.c_str();
  request.bitmap = &host->bitmap;
  request.bitsPerPixel = depth;
  request.userData = host;
  request.startCallback = startSave;
  request.rowCallback = saveRow;
  request.endCallback = endSave;
  if (layers->list != nullptr) {
    request.layerList = layers->list;
    request.layerInfos = layers->infos.data();
    request.layerCount = int32_t(layers->infos.size());
  }
#if !defined(_WIN32)
  startAhead(host);
#endif
  const StatusCode status = filter.save(&request);
#if !defined(_WIN32)
  host->stopAhead();
#endif
  return status;
}

// "psdfilter save: MESSAGE" on standard error; returns the exit status.
int saveFailure(const std::string& message) {
  std::fprintf(stderr, "psdfilter save: %s\n", message.c_str());
  return kExitFailure;
}

}  // namespace

int runSave(const FilterLibrary& filter, const CommandLine& line) {
  SaveArguments a;
  std::string error;
  if (!parseArguments(line, &a, &error)) return line.usageError(error);
  if (const std::string* input = inputAtOutput(a)) {
    return saveFailure(a.output + ": the output is the input file " + *input);
  }
  // The PNG's header says what it holds; its rows are read later, once,
  // as the filter asks for them.
  SaveHost host;
  if (!host.reader.open(a.input, PngPixels::kStored, &error)) return saveFailure(error);
  const int32_t depth =
      a.depth != 0 ? a.depth : defaultDepth(host.reader.format(), !a.layers.empty());
  if (depth == 32 && a.layers.empty()) return line.usageError("depth 32 needs at least one --layer");
  if (depth == 1 && !a.layers.empty()) return line.usageError("layers need depth 8, 24 or 32");

  int32_t resolution = a.resolution;
  if (!prepareComposite(a.input, depth, &host, &resolution, &error)) return saveFailure(error);
  SaveLayers layers;
  if (!prepareLayers(a.layers, depth, &layers, &error)) return saveFailure(error);
  std::u16string wide;
  if (!filterFileName(a.output, &wide, &error)) return saveFailure(a.output + ": " + error);
  const StatusCode status = saveDocument(filter, wide, depth, &host, &layers);
  if (status != kStatusSuccess) {
    return saveFailure(!host.error.empty() ? host.error
                                           : a.output + ": the filter failed with " + statusText(status));
  }
  std::printf("%s: %d x %d, %d bits per pixel, %zu layer%s, %d ppi\n", a.output.c_str(),
              host.description.width, host.description.height, depth, layers.infos.size(),
              layers.infos.size() == 1 ? "" : "s", resolution);
  return kExitSuccess;
}

const CommandSpec kSaveCommand = {
    "save",
    "IN.png OUT.psd",
    "write a PNG (and layers) as a document",
    {
        {"depth", 0, "1|8|24|32", "the document's bits per pixel (default: from the PNG)"},
        {"layer", 0, "LAYER.png[@X,Y][:NAME]", "add a layer placed at X,Y and named NAME\n(may be repeated)"},
        {"resolution", 0, "DPI", "pixels per inch (default: the PNG's, else 72)"},
    },
    2,
    2,
    "A 1-bit grey PNG becomes a bitmap document, another grey or a palette PNG an\n"
    "indexed one, an RGB or RGBA PNG an RGB document. Depth 32 needs a layer.\n",
    runSave,
};
