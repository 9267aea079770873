// A layer's rows: each channel read row by row through its cursor, each row
// composed by colour mode with the transparency as its alpha and brought to
// the host's depth by the kernel, and the user mask placed into the host's
// mask bitmap.
#include "layer.h"
#include "psd_load.h"
#include "psd_rows.h"
#include "zvimgclr.h"

namespace {

constexpr int32_t kRgbSlots = 3;
constexpr int32_t kNoChannel = -1;

// Samples to 8 bits: 16-bit big-endian ones the way the composite reduces
// them (v x 255 / 65535, truncated), 32-bit floats clamped to 0..1, times
// 255, rounded to nearest (NaN 0).
void reduceSamples(const uint8_t* row, uint8_t* out, uint32_t width, uint32_t sampleBytes) {
  if (sampleBytes == 2) {
    for (uint32_t i = 0; i < width; ++i) {
      uint32_t v = uint32_t(row[2 * i]) << 8 | row[2 * i + 1];
      out[i] = uint8_t(v * 255u / 65535u);
    }
  } else {
    for (uint32_t i = 0; i < width; ++i) out[i] = psdFloatTo8(row + 4 * i);
  }
}

// The next row of `cursor` at 8 bits: as stored for 8-bit samples, else
// reduced into `scratch`.
StatusCode nextReduced(ChannelRows* cursor, uint32_t width, uint32_t sampleBytes, uint8_t* scratch,
                       const uint8_t** row) {
  const uint8_t* stored = nullptr;
  StatusCode status = layerChannelRowsNext(cursor, &stored);
  if (status != kStatusSuccess) return status;
  if (sampleBytes == 1) {
    *row = stored;
  } else {
    reduceSamples(stored, scratch, width, sampleBytes);
    *row = scratch;
  }
  return kStatusSuccess;
}

// The slot a channel's rows fill in the load's mode, or -1 when the
// composition does not use it.
int32_t slotOf(int16_t mode, int16_t id) {
  if (id == kChannelTransparency) return int32_t(kTransparencySlot);
  switch (mode) {
    case kModeGrayscale:
    case kModeIndexed:
      return id == 0 ? 0 : kNoChannel;
    case kModeRgb:
    case kModeLab:
      return id >= 0 && id < kRgbSlots ? id : kNoChannel;
    case kModeCmyk:
      return id >= 0 && id < int16_t(kInkPlanes) ? id : kNoChannel;
    default:
      return kNoChannel;
  }
}

bool composable(int16_t mode) {
  return mode == kModeGrayscale || mode == kModeRgb || mode == kModeCmyk || mode == kModeLab ||
         mode == kModeIndexed;
}

// The last user-mask channel, whose rows the host's mask receives; -1 when
// the host asks for no mask or the layer has none.
int32_t maskChannelOf(const LayerRows* rows) {
  if (rows->load->request->layerInfo->mask == nullptr) return kNoChannel;
  int32_t found = kNoChannel;
  for (uint16_t i = 0; i < rows->entry->channelCount; ++i) {
    if (rows->channels[i].id == kChannelUserMask) found = i;
  }
  return found;
}

bool readsRows(const LayerRows* rows, int32_t channel) {
  for (uint32_t k = 0; k < kLayerSlots; ++k) {
    if (rows->slotChannel[k] == channel) return true;
  }
  return channel == maskChannelOf(rows);
}

// Every row of channel `index`, for its status only.
StatusCode readThrough(LayerRows* rows, uint16_t index) {
  const MapChannel* channel = &rows->channels[index];
  int64_t width = 0;
  int64_t height = 0;
  StatusCode status = layerChannelSize(rows->entry, &rows->mask, channel->id, &width, &height);
  if (status != kStatusSuccess || width == 0 || height == 0) return status;
  ChannelRows cursor = {};
  status = layerChannelRowsOpen(&cursor, rows->load->file, channel, uint32_t(width),
                                uint32_t(height), rows->sampleBytes,
                                rows->load->map.header.version);
  const uint8_t* row = nullptr;
  for (int64_t r = 0; r < height && status == kStatusSuccess; ++r) {
    status = layerChannelRowsNext(&cursor, &row);
  }
  layerChannelRowsClose(&cursor);
  return status;
}

// A band bitmap of the kernel's: `height` rows of `width` pixels of
// `bitsPerPixel`, top-down, blue, green, red. Whatever the record held is
// released first.
StatusCode makeBand(BitmapHandle* bitmap, uint32_t width, uint32_t height, int32_t bitsPerPixel) {
  krnBitmapReleaseAccess(bitmap);
  krnBitmapFree(bitmap);
  StatusCode status =
      krnBitmapInit(bitmap, kBitmapHandleSize, int32_t(width), int32_t(height), bitsPerPixel);
  if (status != kStatusSuccess) return status;
  bitmap->colorOrder = kColorOrderBgr;
  bitmap->orientation = kOrientationTopDown;
  return krnBitmapAllocate(bitmap, 1);
}

// A grey band as a channel's own bitmap: 8 bits with the grey palette.
StatusCode makeGreyBand(BitmapHandle* bitmap, uint32_t width, uint32_t height) {
  StatusCode status = makeBand(bitmap, width, height, 8);
  if (status != kStatusSuccess) return status;
  krnBitmapAccess(bitmap);
  status = krnBitmapGrayPalette(bitmap);
  bitmap->paletteCount = 256;
  return status;
}

StatusCode putRow(BitmapHandle* bitmap, const uint8_t* row, int32_t r, int32_t column,
                  int32_t length) {
  int32_t put = krnBitmapPutRowAt(bitmap, row, r, column, length);
  if (put == length) return kStatusSuccess;
  // A row the bitmap clipped would leave pixels of the band unset.
  return put < 0 ? put : PSD_FAIL(kStatusIncomplete);
}

// The user mask covers the layer's bounds; the mask channel covers the mask
// rectangle, in the same document coordinates. The mask starts as its
// default colour; the channel goes in at its offset from the layer's
// top-left corner, clipped to the layer; a mask that starts above or left of
// the layer contributes from the matching offset into the channel. Every row
// of the channel is read, also those the layer clips away.
StatusCode readUserMask(LayerRows* rows, int32_t index) {
  BitmapHandle* userMask = rows->load->request->layerInfo->mask;
  const LayerEntry* entry = rows->entry;
  const MapChannel* channel = &rows->channels[index];
  int64_t channelWidth = 0;
  int64_t channelHeight = 0;
  StatusCode status =
      layerChannelSize(entry, &rows->mask, channel->id, &channelWidth, &channelHeight);
  if (status != kStatusSuccess) return status;
  const bool empty = channelWidth == 0 || channelHeight == 0;
  // A mask channel with an empty rectangle is its default colour throughout.
  const uint8_t* palette = empty ? nullptr : rows->grey.palette;
  // The record may hold storage of the host.
  krnBitmapFree(userMask);
  status = krnBitmapCreate(userMask, kBitmapHandleSize, 1, int32_t(rows->width),
                           int32_t(rows->height), 8, kColorOrderBgr, palette,
                           kOrientationTopDown, nullptr, 0);
  if (status != kStatusSuccess) return status;
  rows->maskMade = 1;
  uint32_t d = rows->mask.defaultColour;
  status = krnBitmapFill(userMask, d * 0x010101u);
  if (status != kStatusSuccess || empty) return status;

  int64_t x = int64_t(entry->maskLeft) - entry->left;
  int64_t y = int64_t(entry->maskTop) - entry->top;
  int64_t sourceX = x < 0 ? -x : 0;
  int64_t sourceY = y < 0 ? -y : 0;
  if (x < 0) x = 0;
  if (y < 0) y = 0;
  int64_t width = channelWidth - sourceX;
  int64_t height = channelHeight - sourceY;
  if (width > int64_t(rows->width) - x) width = int64_t(rows->width) - x;
  if (height > int64_t(rows->height) - y) height = int64_t(rows->height) - y;

  ChannelRows cursor = {};
  status = layerChannelRowsOpen(&cursor, rows->load->file, channel, uint32_t(channelWidth),
                                uint32_t(channelHeight), rows->sampleBytes,
                                rows->load->map.header.version);
  uint8_t* scratch = nullptr;
  if (status == kStatusSuccess && rows->sampleBytes != 1) {
    scratch = static_cast<uint8_t*>(LAYER_ALLOC(uint64_t(channelWidth), 1));
    if (scratch == nullptr) status = PSD_FAIL(kStatusNoMemory);
  }
  for (int64_t r = 0; r < channelHeight && status == kStatusSuccess; ++r) {
    const uint8_t* row = nullptr;
    status = nextReduced(&cursor, uint32_t(channelWidth), rows->sampleBytes, scratch, &row);
    if (status != kStatusSuccess || width <= 0 || r < sourceY || r >= sourceY + height) continue;
    status = putRow(userMask, row + sourceX, int32_t(y + r - sourceY), int32_t(x), int32_t(width));
  }
  LAYER_FREE(scratch);
  layerChannelRowsClose(&cursor);
  return status;
}

// Lab rows through the load's colour converter, or indexed ones through the
// document's colour table, into the composed row (blue, green, red).
// Missing Lab channels are neutral (L 0, a and b 128).
StatusCode composeConverted(LayerRows* rows, int32_t j) {
  const uint32_t width = rows->width;
  uint8_t* pixels = rows->pixels;
  uint8_t* converted = rows->pixels + uint64_t(width) * 3;
  if (rows->mode == kModeLab) {
    for (int32_t k = 0; k < kRgbSlots; ++k) {
      const uint8_t* plane = rows->slotRows[k];
      uint8_t missing = k == 0 ? 0 : 128;
      for (uint32_t x = 0; x < width; ++x) pixels[3 * x + k] = plane ? plane[x] : missing;
    }
    StatusCode status =
        psdConvertLabRow(pixels, int32_t(width), rows->load->converter, converted);
    if (status != kStatusSuccess) return status;
  } else {
    const uint8_t* indices = rows->slotRows[0];
    const uint8_t* table = rows->load->colourTable;
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t index = indices[x];
      converted[3 * x] = table[index];
      converted[3 * x + 1] = table[256 + index];
      converted[3 * x + 2] = table[512 + index];
    }
  }
  // Red, green, blue to the kernel's blue, green, red.
  for (uint32_t x = 0; x < width; ++x) {
    uint8_t red = converted[3 * x];
    converted[3 * x] = converted[3 * x + 2];
    converted[3 * x + 2] = red;
  }
  return putRow(&rows->composed, converted, j, 0, int32_t(width * 3));
}

// The ink planes of the host's merge; the file stores ink inverted (255 is
// none) and the merge takes ink.
StatusCode putInks(LayerRows* rows, int32_t j) {
  const uint32_t width = rows->width;
  for (uint32_t k = 0; k < kInkPlanes; ++k) {
    const uint8_t* plane = rows->slotRows[k];
    if (plane == nullptr) continue;
    uint8_t* ink = rows->pixels;
    for (uint32_t x = 0; x < width; ++x) ink[x] = uint8_t(255 - plane[x]);
    StatusCode status = putRow(&rows->inks[k], ink, j, 0, int32_t(width));
    if (status != kStatusSuccess) return status;
  }
  return kStatusSuccess;
}

// Cyan, magenta, yellow, black go into the merge's yellow, magenta, cyan,
// black slots; a missing plane stays out.
StatusCode mergeInks(LayerRows* rows) {
  static constexpr uint32_t kCmykSlot[kInkPlanes] = {2, 1, 0, 3};
  BitmapHandle* table[kInkPlanes] = {};
  for (uint32_t k = 0; k < kInkPlanes; ++k) {
    if (rows->slotChannel[k] != kNoChannel) table[kCmykSlot[k]] = &rows->inks[k];
  }
  return imgMergePlanes(&rows->composed, table, kBitmapHandleSize, kImgMergeCmyk);
}

StatusCode composeRgb(LayerRows* rows, int32_t j) {
  const uint32_t width = rows->width;
  uint8_t* out = rows->pixels;
  const uint8_t* red = rows->slotRows[0];
  const uint8_t* green = rows->slotRows[1];
  const uint8_t* blue = rows->slotRows[2];
  for (uint32_t x = 0; x < width; ++x) {
    out[3 * x] = blue ? blue[x] : 0;
    out[3 * x + 1] = green ? green[x] : 0;
    out[3 * x + 2] = red ? red[x] : 0;
  }
  return putRow(&rows->composed, out, j, 0, int32_t(width * 3));
}

StatusCode openSlots(LayerRows* rows) {
  const uint16_t version = rows->load->map.header.version;
  for (uint32_t k = 0; k < kLayerSlots; ++k) {
    int32_t index = rows->slotChannel[k];
    if (index == kNoChannel) continue;
    StatusCode status = layerChannelRowsOpen(&rows->cursors[k], rows->load->file,
                                             &rows->channels[index], rows->width, rows->height,
                                             rows->sampleBytes, version);
    if (status != kStatusSuccess) return status;
  }
  return kStatusSuccess;
}

StatusCode makeBuffers(LayerRows* rows) {
  const uint32_t width = rows->width;
  if (rows->sampleBytes != 1) {
    rows->planes = static_cast<uint8_t*>(LAYER_ALLOC(uint64_t(width), kLayerSlots));
    if (rows->planes == nullptr) return PSD_FAIL(kStatusNoMemory);
  }
  rows->pixels = static_cast<uint8_t*>(LAYER_ALLOC(uint64_t(width), 6));
  if (rows->pixels == nullptr) return PSD_FAIL(kStatusNoMemory);
  uint32_t limit = kLayerBandPixels / (width == 0 ? 1 : width);
  if (limit > kLayerBandMostRows) limit = kLayerBandMostRows;
  rows->bandLimit = limit == 0 ? 1 : limit;
  rows->bandSize = 1;
  int32_t composedBits = rows->mode == kModeGrayscale ? 8 : 24;
  int32_t hostBits = rows->load->request->bitmap->bitsPerPixel;
  rows->converts = hostBits != composedBits ? 1 : 0;
  rows->widens = hostBits == 32 ? 1 : 0;
  return kStatusSuccess;
}

// The band's bitmaps for `height` rows, made again only when the height changes.
StatusCode makeBands(LayerRows* rows, uint32_t height) {
  if (rows->bandRows == height) return kStatusSuccess;
  const uint32_t width = rows->width;
  StatusCode status = kStatusSuccess;
  if (rows->mode == kModeGrayscale) {
    status = makeGreyBand(&rows->composed, width, height);
  } else if (rows->mode != kModeCmyk) {
    status = makeBand(&rows->composed, width, height, 24);
  }
  if (status != kStatusSuccess) return status;
  // The alpha counts only where the depth changes: rows delivered as
  // composed carry none.
  if (rows->slotChannel[kTransparencySlot] != kNoChannel && rows->converts) {
    status = makeBand(&rows->alpha, width, height, 8);
    if (status != kStatusSuccess) return status;
  }
  for (uint32_t k = 0; k < kInkPlanes && rows->mode == kModeCmyk; ++k) {
    if (rows->slotChannel[k] == kNoChannel) continue;
    status = makeBand(&rows->inks[k], width, height, 8);
    if (status != kStatusSuccess) return status;
  }
  rows->bandRows = height;
  return kStatusSuccess;
}

// Decodes and composes the next band of rows and converts it to the host's depth.
StatusCode fillBand(LayerRows* rows) {
  uint32_t height = rows->height - rows->nextRow;
  if (height > rows->bandSize) height = rows->bandSize;
  if (rows->bandSize < rows->bandLimit) {
    rows->bandSize = rows->bandSize * 2 < rows->bandLimit ? rows->bandSize * 2 : rows->bandLimit;
  }
  StatusCode status = makeBands(rows, height);
  if (status != kStatusSuccess) return status;
  for (uint32_t j = 0; j < height; ++j) {
    for (uint32_t k = 0; k < kLayerSlots; ++k) {
      rows->slotRows[k] = nullptr;
      if (rows->slotChannel[k] == kNoChannel) continue;
      uint8_t* scratch =
          rows->planes != nullptr ? rows->planes + uint64_t(rows->width) * k : nullptr;
      status = nextReduced(&rows->cursors[k], rows->width, rows->sampleBytes, scratch,
                           &rows->slotRows[k]);
      if (status != kStatusSuccess) return status;
    }
    switch (rows->mode) {
      case kModeGrayscale:
        status = putRow(&rows->composed, rows->slotRows[0], int32_t(j), 0, int32_t(rows->width));
        break;
      case kModeRgb:
        status = composeRgb(rows, int32_t(j));
        break;
      case kModeCmyk:
        status = putInks(rows, int32_t(j));
        break;
      default:
        status = composeConverted(rows, int32_t(j));
        break;
    }
    if (status != kStatusSuccess) return status;
    const uint8_t* transparency = rows->slotRows[kTransparencySlot];
    if (transparency != nullptr && rows->converts) {
      status = putRow(&rows->alpha, transparency, int32_t(j), 0, int32_t(rows->width));
      if (status != kStatusSuccess) return status;
    }
  }
  if (rows->mode == kModeCmyk) {
    status = mergeInks(rows);
    if (status != kStatusSuccess) return status;
  }
  if (rows->converts && !rows->widens) {
    if (rows->slotChannel[kTransparencySlot] != kNoChannel) {
      status = krnBitmapSetAlpha(&rows->composed, &rows->alpha);
      if (status != kStatusSuccess) return status;
    }
    // A failed conversion would hand the host rows of the wrong layout.
    status = krnBitmapConvertDepth(&rows->converted, &rows->composed, kBitmapHandleSize,
                                   rows->load->request->bitmap->bitsPerPixel, kKrnConvertDefault,
                                   nullptr, nullptr, 0, nullptr, nullptr);
    if (status != kStatusSuccess) return status;
  }
  rows->bandNext = 0;
  return kStatusSuccess;
}

// The band's next row at 32 bits a pixel: its colour (a grey value three
// times) and its transparency, or full alpha without one.
StatusCode widenRow(LayerRows* rows) {
  const uint32_t width = rows->width;
  if (rows->line == nullptr) {
    rows->lineBytes = int32_t(4 * width);
    rows->line = static_cast<uint8_t*>(LAYER_ALLOC(width, 4));
    if (rows->line == nullptr) return PSD_FAIL(kStatusNoMemory);
  }
  const int32_t j = int32_t(rows->bandNext);
  const bool grey = rows->mode == kModeGrayscale;
  const int32_t colourBytes = int32_t(width) * (grey ? 1 : 3);
  uint8_t* colour = rows->pixels;
  uint8_t* alpha = rows->pixels + uint64_t(width) * 3;
  if (krnBitmapGetRowAt(&rows->composed, colour, j, 0, colourBytes) != colourBytes) {
    return PSD_FAIL(kStatusIncomplete);
  }
  if (rows->slotChannel[kTransparencySlot] == kNoChannel) {
    krnMemSet(alpha, 0xFF, width);
  } else if (krnBitmapGetRowAt(&rows->alpha, alpha, j, 0, int32_t(width)) != int32_t(width)) {
    return PSD_FAIL(kStatusIncomplete);
  }
  uint8_t* out = rows->line;
  if (grey) {
    for (uint32_t x = 0; x < width; ++x, out += 4) {
      out[0] = out[1] = out[2] = colour[x];
      out[3] = alpha[x];
    }
  } else {
    for (uint32_t x = 0; x < width; ++x, out += 4) {
      out[0] = colour[3 * x];
      out[1] = colour[3 * x + 1];
      out[2] = colour[3 * x + 2];
      out[3] = alpha[x];
    }
  }
  return kStatusSuccess;
}

// The channel of each slot in the rows' mode: the last channel of each
// identifier is the one the layer shows. False when no colour channel fills
// a slot.
bool assignSlots(LayerRows* rows) {
  bool anyColour = false;
  for (uint32_t k = 0; k < kLayerSlots; ++k) rows->slotChannel[k] = kNoChannel;
  for (uint16_t i = 0; i < rows->entry->channelCount; ++i) {
    int16_t id = rows->channels[i].id;
    if (!layerUsesChannel(id)) continue;
    int32_t slot = slotOf(rows->mode, id);
    if (slot == kNoChannel) continue;
    rows->slotChannel[slot] = i;
    if (slot != int32_t(kTransparencySlot)) anyColour = true;
  }
  return anyColour;
}

}  // namespace

StatusCode layerOpenRows(LayerRows* rows) {
  LoadContext* load = rows->load;
  const LayerEntry* entry = rows->entry;
  int16_t mode = load->header.mode;
  // Duotone documents' layers hold one ink's density, read as grey.
  if (mode == kModeDuotone) mode = kModeGrayscale;
  rows->mode = mode;
  int64_t width = 0;
  int64_t height = 0;
  StatusCode status = layerChannelSize(entry, nullptr, 0, &width, &height);
  if (status != kStatusSuccess) return status;
  rows->width = uint32_t(width);
  rows->height = uint32_t(height);

  // A layer without colour channels has nothing to show; delivering an empty
  // image as success would hide the damage. Its channels are read first, as
  // damage in them is the first thing to report.
  if (!assignSlots(rows) || !composable(mode)) {
    for (uint16_t i = 0; i < entry->channelCount; ++i) {
      if (!layerUsesChannel(rows->channels[i].id)) continue;
      status = readThrough(rows, i);
      if (status != kStatusSuccess) return status;
    }
    return PSD_FAIL(kStatusBadStructure);
  }

  // The load read the colour table with the target's palette; a layer's
  // colours need the whole table inside the colour mode data.
  if (mode == kModeIndexed) {
    if (load->map.colourData.length < kColourTableBytes) return PSD_FAIL(kStatusBadStructure);
  } else if (mode == kModeLab && !load->converterStarted) {
    return PSD_FAIL(kStatusBadStructure);
  }

  int32_t maskChannel = maskChannelOf(rows);
  if (maskChannel != kNoChannel) {
    status = makeGreyBand(&rows->grey, 1, 1);
    if (status == kStatusSuccess) status = readUserMask(rows, maskChannel);
    if (status != kStatusSuccess) return status;
  }
  status = openSlots(rows);
  if (status != kStatusSuccess) return status;
  return makeBuffers(rows);
}

StatusCode layerNextRow(LayerRows* rows, const uint8_t** line, int32_t* bytes) {
  if (rows->nextRow >= rows->height) return PSD_FAIL(kStatusReadFailed);
  if (rows->bandNext == rows->bandRows) {
    StatusCode status = fillBand(rows);
    if (status != kStatusSuccess) return status;
  }
  if (rows->widens) {
    StatusCode status = widenRow(rows);
    if (status != kStatusSuccess) return status;
  } else {
    const BitmapHandle* out = rows->converts ? &rows->converted : &rows->composed;
    if (rows->line == nullptr) {
      rows->lineBytes = out->bytesPerLine;
      rows->line = static_cast<uint8_t*>(LAYER_ALLOC(uint64_t(rows->lineBytes), 1));
      if (rows->line == nullptr) return PSD_FAIL(kStatusNoMemory);
    }
    if (out->bytesPerLine != rows->lineBytes ||
        krnBitmapGetRowAt(out, rows->line, int32_t(rows->bandNext), 0, rows->lineBytes) !=
            rows->lineBytes) {
      return PSD_FAIL(kStatusIncomplete);
    }
  }
  ++rows->bandNext;
  ++rows->nextRow;
  *line = rows->line;
  *bytes = rows->lineBytes;
  return kStatusSuccess;
}

StatusCode layerFinishRows(LayerRows* rows) {
  for (uint16_t i = 0; i < rows->entry->channelCount; ++i) {
    if (!layerUsesChannel(rows->channels[i].id) || readsRows(rows, i)) continue;
    StatusCode status = readThrough(rows, i);
    if (status != kStatusSuccess) return status;
  }
  return kStatusSuccess;
}

void layerReleaseRows(LayerRows* rows) {
  for (ChannelRows& cursor : rows->cursors) layerChannelRowsClose(&cursor);
  BitmapHandle* bitmaps[] = {&rows->composed, &rows->alpha, &rows->inks[0], &rows->inks[1],
                             &rows->inks[2],  &rows->inks[3], &rows->grey, &rows->converted};
  for (BitmapHandle* bitmap : bitmaps) {
    krnBitmapReleaseAccess(bitmap);
    krnBitmapFree(bitmap);
  }
  LAYER_FREE(rows->planes);
  LAYER_FREE(rows->pixels);
  LAYER_FREE(rows->line);
  rows->planes = rows->pixels = rows->line = nullptr;
}
