// fltSave of a document built from the input: its depth, size, pixels,
// palette and row order, and layers of any size, depth, orientation, colour
// order, position and name (long, empty, unpaired surrogates), with masks of
// other sizes and of 1 bit, or default records. Every save ends in a status
// code with nothing left in the kernel and memory that follows the host's
// bitmaps; a document saved is read back by the filter's own loader, whose
// composite and layers must give the host's pixels, names and positions.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "krn_host.h"
#include "psd_filter.h"
#include "work_bounds.h"
#include "zvkrn.h"

namespace {

// Ranges drawn with this limit start at 0 and include it, so empty images and layers are ordinary
// input and the code below has to cope with zero widths and heights.
constexpr int32_t kMostSide = 40;
// Some images are tall and narrow, so that a channel's counts take more
// than one block of held counts.
constexpr int32_t kMostHeight = 600;
// Keeps the tall images small: 600 rows of 3 pixels at 32 bits are 7200 bytes.
constexpr int32_t kMostNarrowWidth = 3;
constexpr int32_t kMostLayers = 4;

// The host's side of one save. The start and row callbacks reach it through userData and count
// their calls in it; the test checks the counts once fltSave returns. The filter gets pointers to
// its members, so it must stay in place until then.
struct Host {
  int32_t depth = 24;
  int32_t width = 0, height = 0;
  std::vector<uint8_t> rows;  // height rows of rowBytes
  // Bytes of one row without padding: a 1-bit row 10 pixels wide takes 2. It is 0 for an image
  // without width, and then rows is empty too.
  size_t rowBytes = 0;
  BitmapHandle bitmap{};
  BitmapHandle description{};
  // Lent to the filter by onStart and filled by onRow. Its size follows description.bytesPerLine,
  // which may differ from rowBytes.
  std::vector<uint8_t> rowBuffer;
  SavePaletteRecord palette{};
  int starts = 0, ends = 0;
  int32_t failRowCall = 0;  // counted from 1; 0 never
  int rowCalls = 0;
};

// The end callback's parameters carry no user data, so it finds the host here. Each input must set
// this before it calls fltSave.
Host* current = nullptr;

// Hands out pointers to the host's own description, row buffer and palette. Nothing is allocated,
// so the filter has nothing to free.
int32_t onStart(BitmapHandle*, BitmapHandle** description, int32_t, uint32_t*, uint8_t** rowBuffer,
                int32_t, void* userData, void*, SavePaletteRecord** palette) {
  Host* host = static_cast<Host*>(userData);
  ++host->starts;
  *description = &host->description;
  *rowBuffer = host->rowBuffer.data();
  *palette = &host->palette;
  return kStatusSuccess;
}

int32_t onRow(BitmapHandle*, BitmapHandle*, uint8_t* rowBuffer, int32_t row, int32_t lines,
              uint32_t, void* userData, void*, SavePaletteRecord*) {
  Host* host = static_cast<Host*>(userData);
  // One row is copied per call, so a request for several lines could not be met. The bound is the
  // host's real height, even where the bitmap's record was changed to disagree.
  if (row < 0 || row >= host->height || lines != 1) fuzz::fail("row %d of %d asked for", row, host->height);
  // The count goes up before the comparison: failRowCall 1 fails the first row, and 0 never
  // matches because the count is then at least 1. The test accepts -77 as a result of fltSave
  // besides the filter's own codes.
  if (++host->rowCalls == host->failRowCall) return -77;
  // With no bytes in a row, rows.data() may be null, which memcpy must not be given even for a
  // length of 0.
  if (host->rowBytes != 0) {
    std::memcpy(rowBuffer, host->rows.data() + size_t(row) * host->rowBytes, host->rowBytes);
  }
  return kStatusSuccess;
}

int32_t onEnd(BitmapHandle*, BitmapHandle**, uint32_t*, uint8_t**, SavePaletteRecord**) {
  ++current->ends;
  // The file must be closed before the host hears of the end, whether the save succeeded or
  // failed.
  if (krnAccountGet().openFiles != 0) fuzz::fail("the file is still open at the end callback");
  return kStatusSuccess;
}

// One layer as the host keeps it, and what the loader must give back.
struct Layer {
  // The list takes over the pixels, but this handle still describes them and expectLayer reads
  // through it. It is therefore usable only while the list exists, and must not be freed here.
  BitmapHandle bitmap{};  // moved into the list
  int32_t width = 0, height = 0, depth = 24, orientation = 1, colorOrder = 1;
  // On the heap so that its address holds while info.mask and the copies of info point to it. The
  // pointer frees only the handle; its pixels need krnBitmapFree first.
  std::unique_ptr<BitmapHandle> mask;
  LayerInfo info{};
  std::u16string name;
  // Upright BGRA pixels and their alpha, as the loader must deliver them.
  int32_t uprightWidth = 0, uprightHeight = 0;
  // Four bytes a pixel, rows from the top without padding. Filled by expectLayer only after a
  // successful save.
  std::vector<uint8_t> expected;
};

int32_t takeSide(FuzzedDataProvider& in) { return in.ConsumeIntegralInRange<int32_t>(0, kMostSide); }

// Width and height: mostly up to kMostSide each, sometimes narrow and tall.
void takeSize(FuzzedDataProvider& in, int32_t* width, int32_t* height) {
  // One value in eight gives the narrow, tall shape.
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
    *width = in.ConsumeIntegralInRange<int32_t>(0, kMostNarrowWidth);
    *height = in.ConsumeIntegralInRange<int32_t>(0, kMostHeight);
  } else {
    *width = takeSide(in);
    *height = takeSide(in);
  }
}

// Fills rows in stored order, whatever orientation the handle is given later. Once the input runs
// out, a pattern continues: with seed 10, byte 2 of row 1 is 10 + 14 + 1 = 25.
void fillBitmap(FuzzedDataProvider& in, BitmapHandle* bitmap) {
  std::vector<uint8_t> row(size_t(bitmap->bytesPerLine));
  uint8_t seed = in.ConsumeIntegral<uint8_t>();
  for (int32_t y = 0; y < bitmap->height; ++y) {
    // Runs over bytesPerLine, so any padding at the end of a row gets arbitrary bytes as well.
    for (size_t x = 0; x < row.size(); ++x) {
      row[x] = in.remaining_bytes() > 0 ? in.ConsumeIntegral<uint8_t>() : uint8_t(seed + x * 7 + y);
    }
    krnBitmapPutRowAt(bitmap, row.data(), y, 0, int32_t(row.size()));
  }
}

// A kernel bitmap's pixels brought upright, read back as rows.
std::vector<uint8_t> uprightRows(const BitmapHandle& source, int32_t toDepth, int32_t* width,
                                 int32_t* height) {
  // Works on a copy, because the source still belongs to the layer and is needed unchanged.
  BitmapHandle copy{};
  krnBitmapCopy(&copy, &source, kBitmapHandleSize);
  if (copy.bitsPerPixel != toDepth) {
    krnBitmapConvertDepth(&copy, &copy, kBitmapHandleSize, toDepth, kKrnConvertDefault, nullptr,
                          nullptr, 0, nullptr, nullptr);
  }
  // The sizes are read after this step, not before: an orientation that turns by a quarter
  // exchanges width and height.
  krnBitmapReorient(&copy, &copy, kBitmapHandleSize, kOrientationTopDown);
  *width = copy.width;
  *height = copy.height;
  // Whole bytes per pixel are assumed, so toDepth must be a multiple of 8; a 1-bit mask has been
  // converted to 8 by now.
  size_t bytes = size_t(copy.width) * size_t(toDepth / 8);
  std::vector<uint8_t> rows(bytes * size_t(copy.height));
  for (int32_t y = 0; y < copy.height; ++y) {
    krnBitmapGetRowAt(&copy, rows.data() + bytes * size_t(y), y, 0, int32_t(bytes));
  }
  krnBitmapFree(&copy);
  return rows;
}

// Writes the name byte by byte, low byte first: unit 0xD83D is stored as 3D D8. The name may have
// at most kLayerNameUnits - 1 units, which takeName ensures, so that a zero unit ends it.
void putName(LayerInfo* info, const std::u16string& name) {
  uint8_t* field = reinterpret_cast<uint8_t*>(info) + offsetof(LayerInfo, name);
  std::memset(field, 0, 2 * size_t(kLayerNameUnits));
  for (size_t i = 0; i < name.size(); ++i) {
    field[2 * i] = uint8_t(name[i]);
    field[2 * i + 1] = uint8_t(name[i] >> 8);
  }
}

// The name as written: cut to 255 units, never after half a pair; an empty
// one becomes ZOVA and the layer's index in three places.
std::u16string savedName(const std::u16string& name, size_t index) {
  if (name.empty()) {
    // Index 2 gives "ZOVA" followed by two spaces and "2".
    std::string digits = std::to_string(index);
    while (digits.size() < 3) digits.insert(digits.begin(), ' ');
    std::string text = "ZOVA" + digits;
    return std::u16string(text.begin(), text.end());
  }
  std::u16string cut = name.substr(0, 255);
  // Applies only where the cut was made. A name of 256 units with a high surrogate at unit 254 is
  // saved with 254 units, while one of exactly 255 units keeps an unpaired surrogate at its end.
  if (name.size() > 255 && cut.back() >= 0xD800 && cut.back() <= 0xDBFF) cut.pop_back();
  return cut;
}

std::u16string takeName(FuzzedDataProvider& in) {
  // Leaves one unit of the field for the terminating zero.
  size_t length = in.ConsumeIntegralInRange<size_t>(0, kLayerNameUnits - 1);
  std::u16string name;
  uint16_t fill = in.ConsumeIntegral<uint16_t>();
  for (size_t i = 0; i < length; ++i) {
    uint16_t unit = in.remaining_bytes() >= 2 ? in.ConsumeIntegral<uint16_t>() : uint16_t(fill + i);
    // A zero unit would end the name early in the record, and the comparison after loading would
    // then expect more than was stored.
    name.push_back(unit == 0 ? u'x' : char16_t(unit));
  }
  return name;
}

// Builds the bitmap, record and optional mask of one layer. Sizes are those of the stored pixels;
// the upright sizes come later, from expectLayer.
void makeLayer(FuzzedDataProvider& in, int32_t documentDepth, Layer* layer) {
  takeSize(in, &layer->width, &layer->height);
  // One layer in sixteen gets a depth that does not suit the document: 24 in an 8-bit one, 8 in
  // the others.
  bool wrongDepth = in.ConsumeIntegralInRange<int>(0, 15) == 0;
  if (documentDepth == 8) {
    layer->depth = wrongDepth ? 24 : 8;
  } else {
    layer->depth = wrongDepth ? 8 : in.ConsumeBool() ? 32 : 24;
  }
  layer->orientation = in.ConsumeIntegralInRange<int32_t>(1, 8);
  layer->colorOrder = in.ConsumeIntegralInRange<int32_t>(0, 1);
  krnBitmapCreate(&layer->bitmap, kBitmapHandleSize, 1, layer->width, layer->height, layer->depth,
                  layer->colorOrder, nullptr, 1, nullptr, 0);
  fillBitmap(in, &layer->bitmap);
  // Set after the pixels are written: it only declares how the stored rows are to be read and
  // moves nothing.
  layer->bitmap.orientation = layer->orientation;

  LayerInfo& info = layer->info;
  info.size = kLayerInfoSize;
  // A quarter of the layers sit at the origin, a quarter near it on either side, and half anywhere
  // in 32 bits, where left plus width may exceed the range.
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: info.left = 0, info.top = 0; break;
    case 1: info.left = in.ConsumeIntegralInRange<int32_t>(-50, 50), info.top = in.ConsumeIntegralInRange<int32_t>(-50, 50); break;
    default: info.left = in.ConsumeIntegral<int32_t>(), info.top = in.ConsumeIntegral<int32_t>(); break;
  }
  info.opacity = in.ConsumeIntegral<uint8_t>();
  info.clipping = in.ConsumeIntegral<uint8_t>();
  for (char& c : info.blendKey) c = char(in.ConsumeIntegral<uint8_t>());
  layer->name = takeName(in);
  putName(&info, layer->name);

  int maskKind = in.ConsumeIntegralInRange<int>(0, 3);  // none, 8-bit, 1-bit, without storage
  if (maskKind != 0) {
    layer->mask = std::make_unique<BitmapHandle>();
    int32_t width = takeSide(in), height = takeSide(in);
    // This mask has a size but no pixels. expectLayer tells it by the missing storage flag and
    // treats the layer as unmasked.
    if (maskKind == 3) {
      krnBitmapInit(layer->mask.get(), kBitmapHandleSize, width, height, 8);
    } else {
      krnBitmapCreate(layer->mask.get(), kBitmapHandleSize, 1, width, height, maskKind == 1 ? 8 : 1,
                      1, nullptr, 1, nullptr, 0);
      fillBitmap(in, layer->mask.get());
      layer->mask->orientation = in.ConsumeIntegralInRange<int32_t>(1, 8);
    }
    // A plain pointer that is later copied into the request's records, so the mask must live until
    // fltSave has returned.
    info.mask = layer->mask.get();
  }
}

// What the loader delivers at 32 bits per pixel for a layer of an RGB
// document: blue, green, red from the layer, alpha from its mask (255 where
// the mask has no pixel), its own alpha, or 255.
void expectLayer(Layer* layer) {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> colour = uprightRows(layer->bitmap, 32, &width, &height);
  layer->uprightWidth = width;
  layer->uprightHeight = height;
  std::vector<uint8_t> alpha;
  int32_t maskWidth = 0, maskHeight = 0;
  // A handle alone is not enough: without storage there is nothing to read, and the layer's own
  // alpha or 255 applies.
  bool masked = layer->mask && (layer->mask->flags & kBitmapHasStorage) != 0;
  if (masked) alpha = uprightRows(*layer->mask, 8, &maskWidth, &maskHeight);
  layer->expected.resize(size_t(width) * size_t(height) * 4);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      const uint8_t* in = colour.data() + (size_t(y) * size_t(width) + size_t(x)) * 4;
      uint8_t* out = layer->expected.data() + (size_t(y) * size_t(width) + size_t(x)) * 4;
      // The loader delivers the kernel's order, blue first.
      bool rgb = layer->colorOrder == kColorOrderRgb;
      // Bytes 0 and 2 change places for a layer in RGB order: 10 20 30 is expected as 30 20 10.
      out[0] = in[rgb ? 2 : 0];
      out[1] = in[1];
      out[2] = in[rgb ? 0 : 2];
      out[3] = in[3];
      if (masked) {
        // Mask and layer share their upper left corner after both are brought upright. With a mask
        // 2 wide on a layer 3 wide, column 2 gets 255; mask pixels outside the layer are ignored.
        // The index uses the mask's own width.
        out[3] = x < maskWidth && y < maskHeight ? alpha[size_t(y) * size_t(maskWidth) + size_t(x)] : 255;
      } else if (layer->depth != 32) {
        // The fourth byte of a layer converted up to 32 bits is not an alpha of its own, so it is
        // replaced.
        out[3] = 255;
      }
    }
  }
}

struct Collected {
  int32_t bytesPerRow = 0;
  std::vector<uint8_t> pixels;
};

// Appends rows as they arrive and ignores the row number, so rows delivered out of order show up
// as wrong pixels. bytesPerRow must be set before the load starts.
int32_t collectRow(void* context, BitmapHandle*, uint8_t* row, int32_t, int32_t, int32_t, void*) {
  Collected* c = static_cast<Collected*>(context);
  c->pixels.insert(c->pixels.end(), row, row + c->bytesPerRow);
  return kStatusSuccess;
}

StatusCode loadBack(const fuzz::Output& output, int32_t depth, int32_t width, int32_t height,
                    int32_t layerIndex, LayerInfo* layerInfo, Collected* collected) {
  BitmapHandle target{};
  krnBitmapInit(&target, kBitmapHandleSize, width, height, depth);
  // Rounds up to whole bytes in 64 bits, so that depth times width cannot overflow.
  collected->bytesPerRow = int32_t((int64_t(depth) * width + 7) / 8);
  LoadRequest request{};
  request.fileName = output.name();
  request.bitmap = &target;
  request.rowCallback = collectRow;
  request.callbackContext = collected;
  // Index 0 serves both the composite and the first layer; the record pointer, null for the
  // composite, is what sets the two requests apart.
  request.layerIndex = layerIndex;
  request.layerInfo = layerInfo;
  StatusCode status = fltLoad(&request);
  krnBitmapFree(&target);
  return status;
}

// Must run before the layer list is destroyed, because expectLayer still reads the layers' pixels.
void readBack(const fuzz::Output& output, const Host& host, std::vector<Layer>& layers) {
  int32_t depth = host.depth;
  Collected composite;
  StatusCode status = loadBack(output, depth, host.width, host.height, 0, nullptr, &composite);
  if (status != kStatusSuccess) fuzz::fail("a saved document loads with %d", status);
  bool bottomUp = host.bitmap.orientation == kOrientationBottomUp;
  // A 1-bit image comes back complemented unless this palette byte is 255. Whole bytes are
  // compared, so the unused bits at a row's end count too.
  bool invert = depth == 1 && host.palette.entries[2] != 255;
  for (int32_t r = 0; r < host.height; ++r) {
    const uint8_t* want = host.rows.data() + size_t(bottomUp ? host.height - 1 - r : r) * host.rowBytes;
    const uint8_t* got = composite.pixels.data() + size_t(r) * host.rowBytes;
    for (size_t i = 0; i < host.rowBytes; ++i) {
      if (depth == 32 && i % 4 != 3) {
        // A 32-bit document's colour is stored on white and taken off it
        // again: each way rounds, which the load's division by the alpha
        // magnifies, |got - want| <= 255 / (2 alpha) + 1/2. Alpha 0 keeps no
        // colour.
        int alpha = want[i - i % 4 + 3];
        int difference = std::abs(int(got[i]) - int(want[i]));
        // The bound multiplied by 2 alpha, to stay in integers. At alpha 100 a difference of 1
        // passes (200 <= 355) and 2 fails (400 > 355); at alpha 255 a difference of 1 just passes.
        // The alpha byte itself goes to the exact comparison below.
        if (alpha != 0 && 2 * alpha * difference > 255 + alpha) {
          fuzz::fail("composite row %d byte %zu differs by %d at alpha %d", r, i, difference, alpha);
        }
      } else if (got[i] != uint8_t(invert ? ~want[i] : want[i])) {
        fuzz::fail("composite row %d byte %zu differs", r, i);
      }
    }
  }
  // Layers of indexed documents are not read by the loader.
  if (depth == 8) return;
  for (size_t i = 0; i < layers.size(); ++i) {
    Layer& layer = layers[i];
    expectLayer(&layer);
    LayerInfo info{};
    info.size = kLayerInfoSize;
    Collected pixels;
    status = loadBack(output, 32, layer.uprightWidth, layer.uprightHeight, int32_t(i), &info, &pixels);
    if (status != kStatusSuccess) fuzz::fail("saved layer %zu loads with %d", i, status);
    // Compares lengths as well, so a missing or extra row fails even if all the bytes before it
    // agree.
    if (pixels.pixels != layer.expected) {
      size_t at = 0;
      while (at < pixels.pixels.size() && at < layer.expected.size() && pixels.pixels[at] == layer.expected[at]) ++at;
      fuzz::fail("saved layer %zu (%d x %d, %d bits, order %d, orientation %d, mask %d) gives other "
                 "pixels from byte %zu of %zu/%zu: %d, not %d",
                 i, layer.width, layer.height, layer.depth, layer.colorOrder, layer.orientation,
                 layer.mask ? layer.mask->bitsPerPixel : 0, at, pixels.pixels.size(),
                 layer.expected.size(), at < pixels.pixels.size() ? pixels.pixels[at] : -1,
                 at < layer.expected.size() ? layer.expected[at] : -1);
    }
    // A layer without pixels must load and deliver none, but its name and record are not compared.
    if (layer.uprightWidth == 0 || layer.uprightHeight == 0) continue;
    std::u16string name = savedName(layer.name, i);
    const uint8_t* field = reinterpret_cast<const uint8_t*>(&info) + offsetof(LayerInfo, name);
    // Goes one past the name to check the terminating zero.
    for (size_t k = 0; k <= name.size(); ++k) {
      char16_t unit = char16_t(field[2 * k] | field[2 * k + 1] << 8);
      if (unit != (k < name.size() ? name[k] : 0)) fuzz::fail("layer %zu name unit %zu differs", i, k);
    }
    if (info.left != layer.info.left || info.top != layer.info.top ||
        info.opacity != layer.info.opacity || info.clipping != layer.info.clipping ||
        std::memcmp(info.blendKey, layer.info.blendKey, 4) != 0) {
      fuzz::fail("layer %zu record differs", i);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Host host;
  current = &host;
  static constexpr int32_t kDepths[] = {1, 8, 24, 32};
  host.depth = kDepths[in.ConsumeIntegralInRange<int>(0, 3)];
  takeSize(in, &host.width, &host.height);
  host.rowBytes = host.depth == 1 ? (size_t(host.width) + 7) / 8 : size_t(host.width) * size_t(host.depth / 8);
  host.rows.resize(host.rowBytes * size_t(host.height));
  uint8_t seed = in.ConsumeIntegral<uint8_t>();
  for (size_t i = 0; i < host.rows.size(); ++i) {
    // The fallback gives runs of three equal bytes: seed 5 yields 5 5 5 6 6 6.
    host.rows[i] = in.remaining_bytes() > 0 && in.ConsumeBool() ? in.ConsumeIntegral<uint8_t>() : uint8_t(seed + i / 3);
  }
  for (size_t i = 0; i < sizeof host.palette.entries; ++i) host.palette.entries[i] = uint8_t(i * 37 + seed);
  // Makes the palette value that keeps 1-bit pixels as they are common; otherwise only one seed in
  // 256 would give it.
  if (in.ConsumeBool()) host.palette.entries[2] = 255;
  // A 24-bit save may start from a bitmap recorded as 32-bit. The rows stay 24-bit, as the
  // description says.
  int32_t hostDepth = host.depth == 24 && in.ConsumeBool() ? 32 : host.depth;
  krnBitmapInit(&host.bitmap, kBitmapHandleSize, host.width, host.height, hostDepth);
  host.bitmap.orientation = in.ConsumeBool() ? kOrientationBottomUp : kOrientationTopDown;
  krnBitmapInit(&host.description, kBitmapHandleSize, host.width, host.height, host.depth);
  host.description.xResolution = in.ConsumeIntegral<int32_t>();
  host.description.yResolution = in.ConsumeIntegral<int32_t>();
  // One input in 32 is to fail at a row; an image with fewer rows than the chosen call is not
  // interrupted.
  if (in.ConsumeIntegralInRange<int>(0, 31) == 0) host.failRowCall = in.ConsumeIntegralInRange<int32_t>(1, 8);
  // Now and then the host's records disagree: rows shorter or longer than
  // the image, or a bitmap of another height than its description. The
  // filter refuses what it cannot read and saves the rest unchanged.
  bool disagreeing = false;
  switch (in.ConsumeIntegralInRange<int>(0, 15)) {
    case 0:
      host.description.bytesPerLine += in.ConsumeIntegralInRange<int32_t>(-8, 8);
      // Only rows that are too short must be refused. With 9 bytes needed, 8 disagrees while 10 is
      // merely padding.
      disagreeing = host.description.bytesPerLine < int32_t(host.rowBytes);
      break;
    case 1:
      host.bitmap.height += in.ConsumeBool() ? 1 : -1;
      disagreeing = true;
      break;
    default:
      break;
  }
  // At least one byte, so that the filter gets a real pointer, and a negative line length never
  // becomes a huge size.
  host.rowBuffer.resize(host.description.bytesPerLine > 0 ? size_t(host.description.bytesPerLine) : 1);

  int64_t hostBefore = krnAccountGet().liveBytes;
  int32_t layerCount = in.ConsumeIntegralInRange<int32_t>(0, kMostLayers);
  bool defaultRecords = layerCount > 0 && in.ConsumeIntegralInRange<int>(0, 3) == 0;
  std::vector<Layer> layers(static_cast<size_t>(layerCount));
  LayerList* list = layerCount > 0 ? krnLayerListCreate() : nullptr;
  for (Layer& layer : layers) makeLayer(in, host.depth, &layer);
  std::vector<LayerInfo> infos;
  for (Layer& layer : layers) {
    // The filter will get no records, so the layer's own are replaced by the defaults that
    // readBack then expects. The mask goes too, since a default record has none and expectLayer
    // would otherwise apply it.
    if (defaultRecords) {
      layer.info = LayerInfo{};
      layer.info.size = kLayerInfoSize;
      layer.info.opacity = 255;
      std::memcpy(layer.info.blendKey, "norm", 4);
      layer.name = u"Layer";
      putName(&layer.info, layer.name);
      if (layer.mask) krnBitmapFree(layer.mask.get());
      layer.mask.reset();
    }
    infos.push_back(layer.info);
    // The append gets a copy of the handle, which leaves layer.bitmap as it was for expectLayer.
    BitmapHandle moved = layer.bitmap;
    krnLayerListAppend(list, &moved);
  }
  // What the layers and masks alone hold, from which the save's memory bound is worked out.
  int64_t hostBytes = krnAccountGet().liveBytes - hostBefore;

  fuzz::Output output;
  SaveRequest request{};
  request.fileName = output.name();
  request.bitmap = &host.bitmap;
  request.bitsPerPixel = host.depth;
  request.userData = &host;
  request.startCallback = onStart;
  request.rowCallback = onRow;
  request.endCallback = onEnd;
  request.layerList = list;
  request.layerInfos = defaultRecords || list == nullptr ? nullptr : infos.data();
  request.layerCount = layerCount;

  // After the host's own allocations and right before the save, so that earlier peaks do not
  // count.
  krnAccountResetPeak();
  int64_t live = krnAccountGet().liveBytes;
  StatusCode status = fltSave(&request);
  uint64_t bound = uint64_t(live) + psdbounds::savePeak(uint64_t(hostBytes), uint64_t(layerCount),
                                                        host.rowBytes);
  // Checked before readBack, whose loads would raise the peak.
  fuzz::requirePeakWithin(bound, "fltSave");
  if (krnAccountGet().liveBytes != live) fuzz::fail("fltSave left %lld bytes", (long long)(krnAccountGet().liveBytes - live));
  if (!fuzz::isFilterStatus(status) && status != -77) fuzz::fail("fltSave returned %d", status);
  output.requireAlone("fltSave");
  // A 32-bit document without layers is exempt from the callback counts. Every other save must
  // start once and end once, even when it fails between the two.
  bool accepted = host.depth != 32 || layerCount > 0;
  if (accepted && (host.starts != 1 || host.ends != 1)) fuzz::fail("%d starts, %d ends", host.starts, host.ends);
  if (defaultRecords && request.layerInfos != nullptr) fuzz::fail("default records kept");
  if (disagreeing && status == kStatusSuccess) fuzz::fail("a save from records that disagree succeeded");
  // The order matters: the layers' pixels go with the list below, and after that only the masks
  // remain to be freed here before the account can be empty.
  if (status == kStatusSuccess) readBack(output, host, layers);

  krnLayerListDestroy(list);
  for (Layer& layer : layers) {
    if (layer.mask) krnBitmapFree(layer.mask.get());
  }
  fuzz::requireAccountEmpty("fltSave");
  return 0;
}
