// The layer and mask section of a saved document: one record per layer of
// the host's list, then the channels of every layer, PackBits-compressed,
// and last the lengths that depend on the compressed sizes, patched in.
//
// Channels are written straight from the rows of the host's layer bitmaps,
// one channel row at a time, so memory does not grow with the layers' size;
// only a bitmap stored turned or mirrored is first brought upright in a copy.
#include "layer.h"
#include "platform/platform.h"

namespace {

constexpr int32_t kMaxChannels = 4;
// The layer count is a signed 16-bit field; negative counts mean something
// else to readers.
constexpr int32_t kMaxLayers = 32767;
constexpr int32_t kMaxNameUnits = 255;  // what the name's length byte can say
// A layer the host hands over without a name is written with the name the
// host uses for such layers: this prefix and the layer's index.
constexpr char kUnnamedLayerPrefix[] = "ZOVA";
// The record's flags byte: transparency protected, and bit 3, which says
// that bit 4 (the pixels do not matter to the document) is valid; bit 4 is
// clear, and so is bit 1 (hidden).
constexpr uint8_t kLayerFlagTransparencyProtected = 0x01;
constexpr uint8_t kLayerFlagBit4Valid = 0x08;
constexpr uint8_t kWrittenLayerFlags = kLayerFlagTransparencyProtected | kLayerFlagBit4Valid;
constexpr uint32_t kBlendingRangesBytes = 40;
constexpr uint8_t kOpaque = 255;
constexpr int32_t kOrientationTurned = 5;  // codes 5 to 8 exchange width and height
// The layer information's length is a multiple of this; so is the section's.
constexpr uint32_t kInfoAlignment = 4;

// A layer's names as written: the legacy name in the code page, L bytes,
// and the same name as L UTF-16 units (little-endian, as in host records).
struct LayerName {
  uint8_t text[kMaxNameUnits];
  uint8_t units[2 * kMaxNameUnits];
  int32_t length;  // L
};

// Everything the section writer holds; releaseSection frees what is set.
struct SectionWriter {
  KrnFile file;
  SaveRequest* request;
  PsdLayout layout;
  int32_t layerCount;
  int32_t channelCount;
  uint64_t start;  // position of the section length field
  uint64_t total;  // bytes written after that field
  LayerEntry* entries;
  uint64_t* patches;      // per layer, the positions of its channel length fields
  BitmapHandle* probe;    // the bounds pass's record of one layer
  BitmapHandle layer;     // a view of the list's layer
  BitmapHandle upright;   // a copy brought to orientation 1, when needed
  BitmapHandle maskCopy;  // an 8-bit upright copy of the mask, when needed
  uint8_t* unicode;       // one big-endian UTF-16 name
  uint8_t* rows;          // stored row, channel row, encoded row of one layer
};

void releaseSection(SectionWriter* w) {
  LAYER_FREE(w->entries);
  LAYER_FREE(w->patches);
  LAYER_FREE(w->probe);
  LAYER_FREE(w->unicode);
  LAYER_FREE(w->rows);
  krnBitmapFree(&w->layer);
  krnBitmapFree(&w->upright);
  krnBitmapFree(&w->maskCopy);
}

uint64_t position(const SectionWriter* w) { return w->start + w->layout.lengthBytes + w->total; }

// Adds to the running total; nothing may end beyond what the layout allows
// (2 GiB in version 1).
bool grow(SectionWriter* w, uint64_t length) {
  if (position(w) + length > w->layout.fileEnd) return false;
  w->total += length;
  return true;
}

StatusCode put(SectionWriter* w, const void* bytes, uint32_t length) {
  if (position(w) + length > w->layout.fileEnd) return PSD_FAIL(kStatusWriteFailed);
  StatusCode status = psdWriteBytes(w->file, bytes, length);
  if (status == kStatusSuccess) w->total += length;
  return status;
}

StatusCode putU16(SectionWriter* w, uint16_t value) {
  uint8_t bytes[2];
  psdPutU16(bytes, value);
  return put(w, bytes, 2);
}

StatusCode putU32(SectionWriter* w, uint32_t value) {
  uint8_t bytes[4];
  psdPutU32(bytes, value);
  return put(w, bytes, 4);
}

// A length field of the layout's width.
void putLength(uint8_t* field, const PsdLayout* layout, uint64_t value) {
  for (uint32_t i = 0; i < layout->lengthBytes; ++i) {
    field[i] = uint8_t(value >> (8 * (layout->lengthBytes - 1 - i)));
  }
}

bool isTurned(int32_t orientation) { return orientation >= kOrientationTurned && orientation <= 8; }

// Orientations whose rows the writer reads as stored, top-down or
// bottom-up; the kernel takes unknown codes as upright too.
bool readsAsStored(int32_t orientation) {
  return orientation < 2 || orientation > 8 || orientation == kOrientationBottomUp;
}

int32_t storedRow(const BitmapHandle* bitmap, int32_t row) {
  return bitmap->orientation == kOrientationBottomUp ? bitmap->height - 1 - row : row;
}

// The name as written. A name without units becomes kUnnamedLayerPrefix and
// the layer's index right-aligned in three places; a longer one is cut to what the
// length byte can say, never between the two halves of a pair.
void prepareName(const LayerInfo* info, int32_t index, LayerName* name) {
  const uint8_t* field = reinterpret_cast<const uint8_t*>(info) + offsetof(LayerInfo, name);
  int32_t length = 0;
  while (length < kLayerNameUnits && (field[2 * length] | field[2 * length + 1]) != 0) ++length;
  if (length > kMaxNameUnits) {
    length = kMaxNameUnits;
    char16_t last = char16_t(field[2 * (length - 1)] | field[2 * (length - 1) + 1] << 8);
    if (last >= 0xD800 && last <= 0xDBFF) --length;
  }
  krnMemSet(name->text, 0, sizeof name->text);
  if (length > 0) {
    krnMemCopy(name->units, field, uint64_t(length) * 2);
    // At most L bytes and never part of a character; the rest stays zero.
    platformUtf16ToAnsi(field, length, name->text, length);
    name->length = length;
    return;
  }
  uint8_t* text = name->text;
  int32_t at = 0;
  for (const char* c = kUnnamedLayerPrefix; *c != '\0'; ++c) text[at++] = uint8_t(*c);
  uint8_t digits[10];
  int32_t count = 0;
  uint32_t value = uint32_t(index);
  do {
    digits[count++] = uint8_t('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int32_t pad = count; pad < 3; ++pad) text[at++] = ' ';
  while (count > 0) text[at++] = digits[--count];
  name->length = platformAnsiToUtf16(text, at, name->units, kMaxNameUnits);
}

// Bounds and channel count of every layer, checked before anything of the
// section is written: a layer whose rows the writer could not read would
// leave records that announce data that never comes.
StatusCode boundsPass(SectionWriter* w) {
  const SaveRequest* request = w->request;
  for (int32_t i = 0; i < w->layerCount; ++i) {
    w->probe = static_cast<BitmapHandle*>(LAYER_ALLOC(1, sizeof(BitmapHandle)));
    if (w->probe == nullptr) return PSD_FAIL(kStatusIncomplete);
    StatusCode status = krnLayerListGet(request->layerList, i, w->probe, kBitmapHandleSize);
    if (status != kStatusSuccess) return status;
    BitmapHandle bitmap = *w->probe;
    LAYER_FREE(w->probe);
    w->probe = nullptr;

    int32_t bits = bitmap.bitsPerPixel;
    bool depthFits = w->channelCount == 2 ? bits == 8 : bits == 24 || bits == 32;
    if (!depthFits) return PSD_FAIL(kStatusBadLayer);
    if (bitmap.width < 0 || bitmap.height < 0 || uint32_t(bitmap.width) > kPsdMaxDimension ||
        uint32_t(bitmap.height) > kPsdMaxDimension) {
      return PSD_FAIL(kStatusBadLayer);
    }
    if (bitmap.width > 0 && bitmap.height > 0 &&
        ((bitmap.flags & kBitmapHasStorage) == 0 ||
         int64_t(bitmap.bytesPerLine) < (int64_t(bitmap.width) * bits + 7) / 8)) {
      return PSD_FAIL(kStatusBadLayer);
    }
    const LayerInfo* info = &request->layerInfos[i];
    bool turned = isTurned(bitmap.orientation);
    int64_t top = info->top;
    int64_t left = info->left;
    int64_t bottom = top + (turned ? bitmap.width : bitmap.height);
    int64_t right = left + (turned ? bitmap.height : bitmap.width);
    if (bottom > INT32_MAX || right > INT32_MAX) return PSD_FAIL(kStatusBadLayer);
    LayerEntry* entry = &w->entries[i];
    entry->top = int32_t(top);
    entry->left = int32_t(left);
    entry->bottom = int32_t(bottom);
    entry->right = int32_t(right);
    entry->channelCount = uint16_t(w->channelCount);
  }
  return kStatusSuccess;
}

StatusCode writeRecord(SectionWriter* w, int32_t index) {
  const LayerInfo* info = &w->request->layerInfos[index];
  const LayerEntry* entry = &w->entries[index];
  LayerName name;
  prepareName(info, index, &name);
  int32_t length = name.length;
  int32_t pad = (4 - (1 + length) % 4) % 4;

  StatusCode status = putU32(w, uint32_t(entry->top));
  if (status == kStatusSuccess) status = putU32(w, uint32_t(entry->left));
  if (status == kStatusSuccess) status = putU32(w, uint32_t(entry->bottom));
  if (status == kStatusSuccess) status = putU32(w, uint32_t(entry->right));
  if (status == kStatusSuccess) status = putU16(w, entry->channelCount);
  // Placeholders: compressed channels get their real length once written.
  uint64_t pixels = uint64_t(uint32_t(entry->right - entry->left)) *
                    uint32_t(entry->bottom - entry->top);
  for (int32_t k = 0; k < w->channelCount && status == kStatusSuccess; ++k) {
    w->patches[index * kMaxChannels + k] = position(w) + 2;
    uint8_t channel[2 + 8];
    psdPutU16(channel, uint16_t(k - 1));
    putLength(channel + 2, &w->layout, pixels + 2);
    status = put(w, channel, 2 + w->layout.lengthBytes);
  }
  if (status != kStatusSuccess) return status;

  uint8_t tail[kLayerRecordTail] = {'8', 'B', 'I', 'M'};
  krnMemCopy(tail + 4, info->blendKey, 4);
  tail[8] = info->opacity;
  tail[9] = info->clipping;
  tail[10] = kWrittenLayerFlags;
  psdPutU32(tail + 12, uint32_t(65 + 3 * length + pad));
  status = put(w, tail, sizeof tail);
  if (status == kStatusSuccess) status = putU32(w, 0);  // no layer mask data
  if (status == kStatusSuccess) status = putU32(w, kBlendingRangesBytes);
  uint8_t ranges[kBlendingRangesBytes];
  for (uint32_t k = 0; k < kBlendingRangesBytes; k += 4) {
    ranges[k] = ranges[k + 1] = 0;
    ranges[k + 2] = ranges[k + 3] = 0xFF;
  }
  if (status == kStatusSuccess) status = put(w, ranges, sizeof ranges);
  uint8_t pascal[1 + kMaxNameUnits + 3] = {uint8_t(length)};
  krnMemCopy(pascal + 1, name.text, uint64_t(length));
  if (status == kStatusSuccess) status = put(w, pascal, uint32_t(1 + length + pad));
  if (status == kStatusSuccess) status = put(w, "8BIMluni", 8);
  if (status == kStatusSuccess) status = putU32(w, uint32_t(2 * length + 4));
  if (status == kStatusSuccess) status = putU32(w, uint32_t(length));
  if (status != kStatusSuccess) return status;

  w->unicode = static_cast<uint8_t*>(LAYER_ALLOC(length, 2));
  if (w->unicode == nullptr) return PSD_FAIL(kStatusNoMemory);
  for (int32_t k = 0; k < length; ++k) {
    w->unicode[2 * k] = name.units[2 * k + 1];
    w->unicode[2 * k + 1] = name.units[2 * k];
  }
  status = put(w, w->unicode, uint32_t(2 * length));
  LAYER_FREE(w->unicode);
  w->unicode = nullptr;
  return status;
}

// Where one channel's rows come from, and which byte of each pixel.
struct ChannelSource {
  const BitmapHandle* bitmap;  // null: every sample is opaque
  int32_t offset;              // byte of the pixel
  int32_t step;                // bytes per pixel
};

// One row of a channel, width bytes, cut from its source or padded with
// opaque samples where the source (a mask of another size) has none.
StatusCode channelRow(const ChannelSource* source, int32_t row, int32_t width, uint8_t* stored,
                      uint8_t* out) {
  const BitmapHandle* bitmap = source->bitmap;
  int32_t have = 0;
  if (bitmap != nullptr && row < bitmap->height) {
    have = bitmap->width < width ? bitmap->width : width;
    int32_t bytes = have * source->step;
    if (have > 0) {
      int32_t got = krnBitmapGetRow(bitmap, stored, storedRow(bitmap, row), bytes);
      if (got != bytes) return got < 0 ? got : PSD_FAIL(kStatusIncomplete);
    }
    if (source->step == 1) {
      krnMemCopy(out, stored, uint64_t(have));
    } else {
      const uint8_t* in = stored + source->offset;
      for (int32_t x = 0; x < have; ++x, in += source->step) out[x] = *in;
    }
  }
  if (have < width) krnMemSet(out + have, kOpaque, uint64_t(width - have));
  return kStatusSuccess;
}

// Encodes one row of a compressed channel into `scratch` (room for twice the
// row), writes it into the channel's table and adds its length to both
// totals. -5 for a short write or a row whose encoded length does not fit
// its count.
StatusCode writeRleRow(KrnFile file, const uint8_t* row, uint32_t rowLength, uint8_t* scratch,
                       RowTable* table, uint64_t* sectionTotal, uint64_t* channelTotal) {
  uint32_t count = psdEncodePackBits(row, rowLength, scratch);
  StatusCode status = psdWriteRleRow(file, table, scratch, count);
  if (status != kStatusSuccess) return status;
  *channelTotal += count;
  *sectionTotal += count;
  return kStatusSuccess;
}

StatusCode writeChannel(SectionWriter* w, int32_t index, int32_t channel,
                        const ChannelSource* source) {
  const LayerEntry* entry = &w->entries[index];
  int32_t width = entry->right - entry->left;
  int32_t height = entry->bottom - entry->top;
  StatusCode status = putU16(w, kCompressionPackBits);
  if (status != kStatusSuccess) return status;
  // The table of counts is reserved, not written: the rows fill it.
  const uint64_t countPos = position(w);
  const uint64_t tableBytes = uint64_t(w->layout.countBytes) * uint32_t(height);
  if (!grow(w, tableBytes)) return PSD_FAIL(kStatusWriteFailed);
  RowTable table;
  status = psdBeginRowTable(w->file, &table, &w->layout, countPos, position(w));
  if (status != kStatusSuccess) return status;

  uint8_t* stored = w->rows;
  uint8_t* row = stored + 4 * uint64_t(width);
  uint8_t* encoded = row + width;
  uint64_t channelTotal = 0;
  for (int32_t y = 0; y < height; ++y) {
    status = channelRow(source, y, width, stored, row);
    if (status != kStatusSuccess) return status;
    status = writeRleRow(w->file, row, uint32_t(width), encoded, &table, &w->total,
                         &channelTotal);
    if (status != kStatusSuccess) return status;
  }
  status = psdFlushRowTable(w->file, &table);
  if (status != kStatusSuccess) return status;
  status = psdSeekToWrite(w->file, int64_t(w->patches[index * kMaxChannels + channel]));
  if (status != kStatusSuccess) return status;
  status = psdWriteLength(w->file, &w->layout, channelTotal + tableBytes + 2);
  if (status != kStatusSuccess) return status;
  return psdSeekToWrite(w->file, int64_t(table.dataPos));
}

// The layer's colour rows, upright: the list's own bitmap when its rows can
// be read as stored, else a copy turned upright.
StatusCode uprightLayer(SectionWriter* w, const BitmapHandle** bitmap) {
  *bitmap = &w->layer;
  if (readsAsStored(w->layer.orientation)) return kStatusSuccess;
  StatusCode status = krnBitmapCopy(&w->upright, &w->layer, kBitmapHandleSize);
  if (status == kStatusSuccess) {
    status = krnBitmapReorient(&w->upright, &w->upright, kBitmapHandleSize, kOrientationTopDown);
  }
  *bitmap = &w->upright;
  return status;
}

// The host's mask as 8-bit upright rows. Other depths (a 1-bit mask) are
// widened by the kernel's conversion to one byte per pixel, 0 or 255.
StatusCode uprightMask(SectionWriter* w, const BitmapHandle* mask, const BitmapHandle** plane) {
  *plane = mask;
  if (mask->bitsPerPixel != 8 || !readsAsStored(mask->orientation)) {
    StatusCode status = krnBitmapCopy(&w->maskCopy, mask, kBitmapHandleSize);
    if (status != kStatusSuccess) return status;
    if (w->maskCopy.bitsPerPixel != 8) {
      status = krnBitmapConvertDepth(&w->maskCopy, &w->maskCopy, kBitmapHandleSize, 8,
                                     kKrnConvertDefault, nullptr, nullptr, 0, nullptr, nullptr);
      if (status != kStatusSuccess) return status;
    }
    status = krnBitmapReorient(&w->maskCopy, &w->maskCopy, kBitmapHandleSize, kOrientationTopDown);
    if (status != kStatusSuccess) return status;
    *plane = &w->maskCopy;
  }
  const BitmapHandle* p = *plane;
  if (p->bitsPerPixel != 8 || p->width < 0 || p->height < 0 ||
      uint32_t(p->width) > kPsdMaxDimension || uint32_t(p->height) > kPsdMaxDimension) {
    return PSD_FAIL(kStatusBadLayer);
  }
  return kStatusSuccess;
}

StatusCode writeLayerChannels(SectionWriter* w, int32_t index) {
  const SaveRequest* request = w->request;
  const LayerInfo* info = &request->layerInfos[index];
  const LayerEntry* entry = &w->entries[index];
  StatusCode status = krnLayerListGet(request->layerList, index, &w->layer, kBitmapHandleSize);
  if (status != kStatusSuccess) return status;
  int32_t width = entry->right - entry->left;
  int32_t height = entry->bottom - entry->top;
  if (width == 0 || height == 0) {
    // Raw and empty, as the records' length of 2 says.
    for (int32_t k = 0; k < w->channelCount && status == kStatusSuccess; ++k) {
      status = putU16(w, 0);
    }
    return status;
  }

  const BitmapHandle* colour = nullptr;
  status = uprightLayer(w, &colour);
  if (status != kStatusSuccess) return status;
  ChannelSource sources[kMaxChannels] = {};
  const BitmapHandle* mask = info->mask;
  if (mask != nullptr && (mask->flags & kBitmapHasStorage) != 0) {
    status = uprightMask(w, mask, &sources[0].bitmap);
    if (status != kStatusSuccess) return status;
    sources[0].step = 1;
  } else if (colour->bitsPerPixel == 32) {
    sources[0] = {colour, 3, 4};
  }
  if (w->channelCount == 2) {
    sources[1] = {colour, 0, 1};
  } else {
    // Channels 0, 1, 2 are red, green, blue; the kernel's own bitmaps keep
    // blue first in memory.
    int32_t step = colour->bitsPerPixel / 8;
    bool rgb = colour->colorOrder == kColorOrderRgb;
    sources[1] = {colour, rgb ? 0 : 2, step};
    sources[2] = {colour, 1, step};
    sources[3] = {colour, rgb ? 2 : 0, step};
  }

  w->rows = static_cast<uint8_t*>(LAYER_ALLOC(width, 7));  // 4 stored, 1 channel, 2 encoded
  if (w->rows == nullptr) return PSD_FAIL(kStatusNoMemory);
  for (int32_t k = 0; k < w->channelCount && status == kStatusSuccess; ++k) {
    status = writeChannel(w, index, k, &sources[k]);
  }
  LAYER_FREE(w->rows);
  w->rows = nullptr;
  krnBitmapFree(&w->upright);
  krnBitmapFree(&w->maskCopy);
  krnBitmapFree(&w->layer);
  return status;
}

// The checks of the request and the bounds pass, shared by measuring and
// writing; nothing of the file is touched.
StatusCode prepareSection(SectionWriter* w) {
  SaveRequest* request = w->request;
  int32_t count = 0;
  StatusCode status = krnLayerListCount(request->layerList, &count);
  if (status != kStatusSuccess) return status;
  if (count != request->layerCount) return PSD_FAIL(kStatusBadLayer);
  int32_t bits = request->bitsPerPixel;
  if (bits != 8 && bits != 24 && bits != 32) return PSD_FAIL(kStatusBadLayer);
  if (count <= 0 || count > kMaxLayers || request->layerInfos == nullptr) return PSD_FAIL(kStatusBadLayer);
  w->layerCount = count;
  w->channelCount = bits == 8 ? 2 : 4;

  w->entries = static_cast<LayerEntry*>(LAYER_ALLOC(count, sizeof(LayerEntry)));
  w->patches = static_cast<uint64_t*>(LAYER_ALLOC(count, kMaxChannels * sizeof(uint64_t)));
  if (w->entries == nullptr || w->patches == nullptr) return PSD_FAIL(kStatusNoMemory);
  return boundsPass(w);
}

StatusCode writeSection(SectionWriter* w) {
  SaveRequest* request = w->request;
  int64_t here = psdTell(w->file);
  if (here < 0) return PSD_FAIL(kStatusSeekFailed);
  if (uint64_t(here) + w->layout.lengthBytes > w->layout.fileEnd) return PSD_FAIL(kStatusWriteFailed);
  w->start = uint64_t(here);
  if (request->layerList == nullptr) return psdWriteLength(w->file, &w->layout, 0);

  StatusCode status = prepareSection(w);
  if (status != kStatusSuccess) return status;

  // Section length and layer info length, both patched at the end. A
  // 32-bit document's fourth channel is its transparency, which readers
  // learn from a negative count.
  uint8_t zeros[8] = {};
  status = psdWriteBytes(w->file, zeros, w->layout.lengthBytes);
  if (status == kStatusSuccess) status = put(w, zeros, w->layout.lengthBytes);
  int32_t stored = request->bitsPerPixel == 32 ? -w->layerCount : w->layerCount;
  if (status == kStatusSuccess) status = putU16(w, uint16_t(int16_t(stored)));
  for (int32_t i = 0; i < w->layerCount && status == kStatusSuccess; ++i) {
    status = writeRecord(w, i);
  }
  for (int32_t i = 0; i < w->layerCount && status == kStatusSuccess; ++i) {
    status = writeLayerChannels(w, i);
  }
  // The layer information is padded to a multiple of 4 bytes, as the
  // format's own editor writes it (readers need at least an even length;
  // the length fields before it take 4 or 8 bytes). The global layer mask
  // information follows, empty, its length 4 bytes in either version:
  // readers look for it and some refuse a section without it.
  static const uint8_t kZeros[kInfoAlignment] = {};
  uint32_t pad = uint32_t((kInfoAlignment - w->total % kInfoAlignment) % kInfoAlignment);
  if (status == kStatusSuccess && pad != 0) status = put(w, kZeros, pad);
  uint64_t infoLength = w->total - w->layout.lengthBytes;
  if (status == kStatusSuccess) status = putU32(w, 0);
  if (status != kStatusSuccess) return status;

  uint64_t end = position(w);
  status = psdSeekToWrite(w->file, int64_t(w->start));
  if (status == kStatusSuccess) status = psdWriteLength(w->file, &w->layout, w->total);
  if (status == kStatusSuccess) status = psdWriteLength(w->file, &w->layout, infoLength);
  if (status != kStatusSuccess) return status;
  return psdSeekToWrite(w->file, int64_t(end));
}

}  // namespace

StatusCode layerMeasureSection(SaveRequest* request, LayerSectionMeasure* measure) {
  // A record with the longest name and 8-byte channel lengths takes less.
  constexpr uint64_t kRecordMostBytes = 1024;
  measure->largestSide = 0;
  measure->worstBytes = 0;
  if (request->layerList == nullptr) return kStatusSuccess;
  SectionWriter w = {};
  w.request = request;
  w.layout = psdLayoutFor(1);
  StatusCode status = prepareSection(&w);
  if (status == kStatusSuccess) {
    uint64_t worst = 4 + 4 + 2 + 1;  // the two lengths, the count, the padding
    for (int32_t i = 0; i < w.layerCount; ++i) {
      const LayerEntry* entry = &w.entries[i];
      const uint32_t width = uint32_t(entry->right - entry->left);
      const uint32_t height = uint32_t(entry->bottom - entry->top);
      if (width > measure->largestSide) measure->largestSide = width;
      if (height > measure->largestSide) measure->largestSide = height;
      const uint64_t channel = 2 + uint64_t(height) * (2 + psdWorstPackBits(width));
      worst += kRecordMostBytes + uint64_t(w.channelCount) * channel;
    }
    measure->worstBytes = worst;
  }
  releaseSection(&w);
  return status;
}

StatusCode layerWriteSection(KrnFile file, const PsdLayout* layout, SaveRequest* request) {
  SectionWriter w = {};
  w.file = file;
  w.request = request;
  w.layout = *layout;
  StatusCode status = writeSection(&w);
  releaseSection(&w);
  return status;
}
