// The layer load as it was before layers were delivered row by row: every
// channel decoded whole into an 8-bit bitmap, the bitmaps composed into one
// bitmap of the layer, converted to the host's depth and delivered. Kept
// only as the reference the row-by-row load is compared with, on every layer
// of every corpus document.
#include "layer_reference.h"

#include "layer.h"
#include "psd_filter.h"
#include "psd_load.h"
#include "psd_rows.h"
#include "psd_zip.h"
#include "zvimgclr.h"
#include "zvimgefx.h"

namespace psdtest {
namespace reference {

struct LayerStream {
  KrnFile file;
  uint8_t* buffer;
  uint32_t capacity;
  uint32_t begin;   // first byte not yet taken
  uint32_t end;     // end of the bytes read
  int64_t filePos;  // file position of buffer[end]
  int64_t limit;    // no byte at or beyond this position is taken
};

// A piece taken at once is at most this long, but for a raw row, which is
// taken whole; a PackBits row (16-bit count) always fits.
constexpr uint32_t kLayerStreamBytes = 128 * 1024;

StatusCode layerLoad(BitmapHandle* composed, LayerInfo* info, const PsdMap* map, KrnFile file,
                     int32_t index, LoadContext* load, int32_t* maskMade);
StatusCode layerCreateChannelBitmaps(BitmapHandle** bitmaps, uint16_t count,
                                     const LayerEntry* entry, const LayerMaskData* mask,
                                     const MapChannel* channels);
StatusCode layerReadChannels(BitmapHandle* bitmaps, const LayerEntry* entry,
                             const LayerMaskData* mask, const MapChannel* channels, KrnFile file,
                             uint32_t sampleBytes, uint16_t version);
StatusCode layerCompose(BitmapHandle* destination, const LayerMaskData* mask,
                        BitmapHandle* userMask, const LayerEntry* entry, BitmapHandle* bitmaps,
                        const MapChannel* channels, LoadContext* load, int32_t* maskMade);
StatusCode layerFreeChannelBitmaps(BitmapHandle* bitmaps, uint16_t count);
StatusCode layerStreamOpen(LayerStream* stream, KrnFile file, uint32_t longest);
void layerStreamClose(LayerStream* stream);
StatusCode layerStreamTake(LayerStream* stream, uint32_t count, uint8_t** bytes);
void layerStreamPlace(LayerStream* stream, int64_t position, uint64_t length);
int64_t layerStreamTell(const LayerStream* stream);

namespace {

// krnBitmapFill's colour (0x00BBGGRR) of a channel before its data: white.
constexpr uint32_t kFillWhite = 0xFFFFFF;
constexpr int32_t kRgbSlots = 3;
constexpr int32_t kCmykSlots = 4;

bool hasStorage(const BitmapHandle* bitmap) { return (bitmap->flags & kBitmapHasStorage) != 0; }

// Samples to 8 bits in place: 16-bit big-endian ones the way the composite
// reduces them (v x 255 / 65535, truncated), 32-bit floats clamped to 0..1,
// times 255, rounded to nearest (NaN 0).
void reduceSamples(uint8_t* row, uint32_t width, uint32_t sampleBytes) {
  if (sampleBytes == 2) {
    for (uint32_t i = 0; i < width; ++i) {
      uint32_t v = uint32_t(row[2 * i]) << 8 | row[2 * i + 1];
      row[i] = uint8_t(v * 255u / 65535u);
    }
  } else if (sampleBytes == 4) {
    for (uint32_t i = 0; i < width; ++i) row[i] = psdFloatTo8(row + 4 * i);
  }
}

StatusCode putRow(BitmapHandle* bitmap, const uint8_t* row, int32_t r, int32_t width) {
  int32_t put = krnBitmapPutRowAt(bitmap, row, r, 0, width);
  return put == width ? kStatusSuccess : put;
}

StatusCode readRawChannel(BitmapHandle* bitmap, LayerStream* stream, uint32_t width,
                          uint32_t height, uint32_t sampleBytes) {
  for (uint32_t r = 0; r < height; ++r) {
    uint8_t* row = nullptr;
    StatusCode status = layerStreamTake(stream, width * sampleBytes, &row);
    if (status != kStatusSuccess) return status;
    reduceSamples(row, width, sampleBytes);
    status = putRow(bitmap, row, int32_t(r), int32_t(width));
    if (status != kStatusSuccess) return status;
  }
  return kStatusSuccess;
}

StatusCode readPackBitsChannel(BitmapHandle* bitmap, LayerStream* stream, uint32_t width,
                               uint32_t height, uint32_t sampleBytes, uint32_t countBytes) {
  uint32_t rowBytes = width * sampleBytes;
  const uint32_t perTake = kLayerStreamBytes / countBytes;
  uint8_t* counts = nullptr;
  uint8_t* row = nullptr;
  StatusCode status = kStatusSuccess;

  counts = static_cast<uint8_t*>(LAYER_ALLOC(height, countBytes));
  row = static_cast<uint8_t*>(LAYER_ALLOC(rowBytes, 1));
  if (counts == nullptr || row == nullptr) {
    status = kStatusNoMemory;
    goto done;
  }
  // A table that cannot be read in full is a damaged structure.
  for (uint32_t r = 0; r < height; r += perTake) {
    uint32_t n = height - r < perTake ? height - r : perTake;
    uint8_t* table = nullptr;
    status = layerStreamTake(stream, countBytes * n, &table);
    if (status != kStatusSuccess) {
      if (status == kStatusReadFailed) status = kStatusBadStructure;
      goto done;
    }
    __builtin_memcpy(counts + uint64_t(countBytes) * r, table, uint64_t(countBytes) * n);
  }
  for (uint32_t r = 0; r < height; ++r) {
    // A 16-bit count always fits the stream's buffer; the stream of a
    // version 2 layer has room for the longest row an encoder makes, and a
    // longer count is a short read.
    const uint8_t* field = counts + uint64_t(countBytes) * r;
    uint32_t count = countBytes == 4 ? psdGetU32(field) : psdGetU16(field);
    uint8_t* packed = nullptr;
    status = layerStreamTake(stream, count, &packed);
    if (status != kStatusSuccess) goto done;
    // Records that end before the row is full are a short read of the row.
    status = psdDecodePackBits(packed, count, row, rowBytes);
    if (status != kStatusSuccess) goto done;
    reduceSamples(row, width, sampleBytes);
    status = putRow(bitmap, row, int32_t(r), int32_t(width));
    if (status != kStatusSuccess) goto done;
  }

done:
  LAYER_FREE(row);
  LAYER_FREE(counts);
  return status;
}

// A ZIP channel, inflated row by row from its place in the file.
StatusCode readZipChannel(BitmapHandle* bitmap, KrnFile file, const MapChannel* channel,
                          uint16_t compression, uint32_t width, uint32_t height,
                          uint32_t sampleBytes) {
  PsdZipChannel zip = {};
  uint8_t* row = static_cast<uint8_t*>(LAYER_ALLOC(width, sampleBytes));
  StatusCode status = row == nullptr ? kStatusNoMemory : kStatusSuccess;
  if (status == kStatusSuccess) {
    status = psdZipOpen(&zip, file, channel->position + 2, channel->length - 2, compression, width,
                        height, sampleBytes);
  }
  for (uint32_t r = 0; r < height && status == kStatusSuccess; ++r) {
    status = psdZipNextRow(&zip, row);
    if (status != kStatusSuccess) break;
    reduceSamples(row, width, sampleBytes);
    status = putRow(bitmap, row, int32_t(r), int32_t(width));
  }
  psdZipClose(&zip);
  LAYER_FREE(row);
  return status;
}

// Lab channels through the load's colour converter, or indexed ones through
// the document's colour table, into a 24-bit bitmap of the kernel's order
// (blue, green, red). Missing Lab channels are neutral (L 0, a and b 128);
// `slots` holds L, a, b or the index channel first.
StatusCode composeConverted(BitmapHandle* destination, BitmapHandle* const* slots,
                            const LayerEntry* entry, LoadContext* load) {
  const bool lab = load->header.mode == kModeLab;
  const BitmapHandle* first = nullptr;
  for (int32_t k = 0; k < kRgbSlots && first == nullptr; ++k) {
    if (slots[k] != nullptr && hasStorage(slots[k])) first = slots[k];
  }
  if (first == nullptr) return kStatusBadStructure;
  const int32_t width = first->width;
  const int32_t height = first->height;
  (void)entry;
  uint8_t table[kColourTableBytes];
  uint8_t* planes = nullptr;
  uint8_t* pixels = nullptr;
  uint8_t* converted = nullptr;
  StatusCode status = kStatusSuccess;
  if (!lab) {
    krnFileSeek(load->file, load->map.colourData.position, kKrnSeekSet);
    if (load->map.colourData.length < kColourTableBytes) return kStatusBadStructure;
    status = psdReadBytes(load->file, table, kColourTableBytes);
    if (status != kStatusSuccess) return status;
  } else if (!load->converterStarted) {
    return kStatusBadStructure;
  }
  planes = static_cast<uint8_t*>(LAYER_ALLOC(uint64_t(width) * kRgbSlots, 1));
  pixels = static_cast<uint8_t*>(LAYER_ALLOC(uint64_t(width) * 3, 1));
  converted = static_cast<uint8_t*>(LAYER_ALLOC(uint64_t(width) * 3, 1));
  if (planes == nullptr || pixels == nullptr || converted == nullptr) {
    status = kStatusNoMemory;
    goto done;
  }
  krnBitmapFree(destination);
  status = krnBitmapInit(destination, kBitmapHandleSize, width, height, 24);
  if (status != kStatusSuccess) goto done;
  destination->colorOrder = kColorOrderBgr;
  destination->orientation = kOrientationTopDown;
  status = krnBitmapAllocate(destination, 1);
  if (status != kStatusSuccess) goto done;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t k = 0; k < kRgbSlots; ++k) {
      uint8_t* plane = planes + int64_t(width) * k;
      const BitmapHandle* slot = slots[k];
      if (slot == nullptr || !hasStorage(slot) || slot->width != width ||
          slot->height != height) {
        krnMemSet(plane, k == 0 ? 0 : 128, uint64_t(width));
        continue;
      }
      if (krnBitmapGetRowAt(slot, plane, y, 0, width) != width) {
        status = kStatusIncomplete;
        goto done;
      }
    }
    if (lab) {
      for (int32_t x = 0; x < width; ++x) {
        for (int32_t k = 0; k < kRgbSlots; ++k) pixels[3 * x + k] = planes[int64_t(width) * k + x];
      }
      status = psdConvertLabRow(pixels, width, load->converter, converted);
      if (status != kStatusSuccess) goto done;
    } else {
      for (int32_t x = 0; x < width; ++x) {
        uint8_t index = planes[x];
        converted[3 * x] = table[index];
        converted[3 * x + 1] = table[256 + index];
        converted[3 * x + 2] = table[512 + index];
      }
    }
    // Red, green, blue to the kernel's blue, green, red.
    for (int32_t x = 0; x < width; ++x) {
      uint8_t red = converted[3 * x];
      converted[3 * x] = converted[3 * x + 2];
      converted[3 * x + 2] = red;
    }
    if (krnBitmapPutRowAt(destination, converted, y, 0, width * 3) != width * 3) {
      status = kStatusIncomplete;
      goto done;
    }
  }

done:
  LAYER_FREE(planes);
  LAYER_FREE(pixels);
  LAYER_FREE(converted);
  return status;
}

// The user mask covers the layer's bounds; the mask channel covers the mask
// rectangle, in the same document coordinates. The channel goes in at its
// offset from the layer's top-left corner, clipped to the layer; a mask that
// starts above or left of the layer contributes from the matching offset
// into the channel.
StatusCode placeUserMask(BitmapHandle* userMask, BitmapHandle* channel, const LayerMaskData* mask,
                         const LayerEntry* entry, int32_t* maskMade) {
  int64_t layerWidth = int64_t(entry->right) - entry->left;
  int64_t layerHeight = int64_t(entry->bottom) - entry->top;
  // A mask channel with an empty rectangle has no storage: the user mask is
  // then its default colour throughout.
  const uint8_t* palette = hasStorage(channel) ? channel->palette : nullptr;
  int32_t colorOrder = hasStorage(channel) ? channel->colorOrder : kColorOrderBgr;
  channel->orientation = kOrientationTopDown;
  // The record may hold storage of an earlier mask channel or of the host.
  krnBitmapFree(userMask);
  StatusCode status = krnBitmapCreate(userMask, kBitmapHandleSize, 1, int32_t(layerWidth),
                                      int32_t(layerHeight), 8, colorOrder, palette,
                                      kOrientationTopDown, nullptr, 0);
  if (status != kStatusSuccess) return status;
  *maskMade = 1;
  uint32_t d = mask->defaultColour;
  status = krnBitmapFill(userMask, d * 0x010101u);
  if (status != kStatusSuccess || !hasStorage(channel)) return status;

  int64_t x = int64_t(entry->maskLeft) - entry->left;
  int64_t y = int64_t(entry->maskTop) - entry->top;
  int64_t sourceX = x < 0 ? -x : 0;
  int64_t sourceY = y < 0 ? -y : 0;
  if (x < 0) x = 0;
  if (y < 0) y = 0;
  int64_t width = int64_t(channel->width) - sourceX;
  int64_t height = int64_t(channel->height) - sourceY;
  if (width > layerWidth - x) width = layerWidth - x;
  if (height > layerHeight - y) height = layerHeight - y;
  if (width <= 0 || height <= 0) return kStatusSuccess;
  return efxCombine(userMask, int32_t(x), int32_t(y), int32_t(width), int32_t(height), channel,
                    int32_t(sourceX), int32_t(sourceY), kEfxCombineCopy);
}

}  // namespace

StatusCode layerCreateChannelBitmaps(BitmapHandle** bitmaps, uint16_t count,
                                     const LayerEntry* entry, const LayerMaskData* mask,
                                     const MapChannel* channels) {
  BitmapHandle* all = *bitmaps;
  StatusCode status = kStatusSuccess;
  for (uint16_t i = 0; i < count && status == kStatusSuccess; ++i) {
    int64_t width = 0;
    int64_t height = 0;
    if (!layerUsesChannel(channels[i].id)) continue;
    status = layerChannelSize(entry, mask, channels[i].id, &width, &height);
    if (status != kStatusSuccess || width == 0 || height == 0) continue;
    BitmapHandle* bitmap = &all[i];
    status = krnBitmapInit(bitmap, kBitmapHandleSize, int32_t(width), int32_t(height), 8);
    if (status == kStatusSuccess) status = krnBitmapAllocate(bitmap, 1);
    if (status != kStatusSuccess) break;
    krnBitmapAccess(bitmap);
    krnBitmapGrayPalette(bitmap);
    bitmap->paletteCount = 256;
    status = krnBitmapFill(bitmap, kFillWhite);
  }
  if (status != kStatusSuccess) {
    layerFreeChannelBitmaps(all, count);
    *bitmaps = nullptr;
  }
  return status;
}

StatusCode layerStreamOpen(LayerStream* stream, KrnFile file, uint32_t longest) {
  int64_t here = psdTell(file);
  int64_t left = krnFileSeek(file, 0, kKrnSeekEnd) - here;
  krnFileSeek(file, here, kKrnSeekSet);
  // No piece is longer than what the file still holds: a longer one could
  // only be taken from bytes that are not there.
  uint32_t capacity = longest > kLayerStreamBytes ? longest : kLayerStreamBytes;
  if (left < int64_t(capacity)) capacity = uint32_t(left < 2 ? 2 : left);
  *stream = {file, nullptr, capacity, 0, 0, here, INT64_MAX};
  stream->buffer = static_cast<uint8_t*>(LAYER_ALLOC(capacity, 1));
  return stream->buffer != nullptr ? kStatusSuccess : kStatusNoMemory;
}

void layerStreamClose(LayerStream* stream) {
  LAYER_FREE(stream->buffer);
  stream->buffer = nullptr;
}

StatusCode layerStreamTake(LayerStream* stream, uint32_t count, uint8_t** bytes) {
  if (count > stream->limit - layerStreamTell(stream)) return kStatusReadFailed;
  if (stream->end - stream->begin < count) {
    if (count > stream->capacity) return kStatusReadFailed;
    uint32_t kept = stream->end - stream->begin;
    if (kept != 0) __builtin_memmove(stream->buffer, stream->buffer + stream->begin, kept);
    stream->begin = 0;
    stream->end = kept;
    krnFileSeek(stream->file, stream->filePos, kKrnSeekSet);
    while (stream->end < count) {
      int32_t got = krnFileRead(stream->file, stream->buffer + stream->end,
                                stream->capacity - stream->end);
      if (got <= 0) return kStatusReadFailed;
      stream->end += uint32_t(got);
      stream->filePos += got;
    }
  }
  *bytes = stream->buffer + stream->begin;
  stream->begin += count;
  return kStatusSuccess;
}

void layerStreamSkip(LayerStream* stream, int64_t count) {
  uint32_t held = stream->end - stream->begin;
  if (count <= int64_t(held)) {
    stream->begin += uint32_t(count);
    return;
  }
  stream->filePos += count - held;
  stream->begin = stream->end = 0;
}

void layerStreamPlace(LayerStream* stream, int64_t position, uint64_t length) {
  stream->begin = stream->end = 0;
  stream->filePos = position;
  // The map has checked the channel against the file.
  stream->limit = position + int64_t(length);
}

int64_t layerStreamTell(const LayerStream* stream) {
  return stream->filePos - (stream->end - stream->begin);
}

StatusCode layerReadChannels(BitmapHandle* bitmaps, const LayerEntry* entry,
                             const LayerMaskData* mask, const MapChannel* channels, KrnFile file,
                             uint32_t sampleBytes, uint16_t version) {
  // A raw row is taken whole, and so is a PackBits row up to its bound.
  uint32_t widest = 0;
  for (uint16_t i = 0; i < entry->channelCount; ++i) {
    int64_t width = 0;
    int64_t height = 0;
    if (!layerUsesChannel(channels[i].id)) continue;
    StatusCode status = layerChannelSize(entry, mask, channels[i].id, &width, &height);
    if (status != kStatusSuccess) return status;
    uint64_t longest = psdMostPackedRow(version, uint64_t(width) * sampleBytes);
    if (longest < uint64_t(width) * sampleBytes) longest = uint64_t(width) * sampleBytes;
    if (longest > widest) widest = uint32_t(longest);
  }
  LayerStream stream;
  StatusCode status = layerStreamOpen(&stream, file, widest);
  for (uint16_t i = 0; i < entry->channelCount && status == kStatusSuccess; ++i) {
    const MapChannel* channel = &channels[i];
    int64_t width = 0;
    int64_t height = 0;
    if (!layerUsesChannel(channel->id)) continue;
    layerChannelSize(entry, mask, channel->id, &width, &height);
    // Each channel is read from where the map puts it and within its
    // recorded length, so that nothing of one channel, whatever its
    // compression, can shift the next.
    if (width == 0 || height == 0) continue;
    layerStreamPlace(&stream, channel->position, channel->length);
    uint8_t* word = nullptr;
    status = layerStreamTake(&stream, 2, &word);
    if (status != kStatusSuccess) break;
    uint16_t compression = psdGetU16(word);
    switch (compression) {
      case kCompressionRaw:
        status = readRawChannel(&bitmaps[i], &stream, uint32_t(width), uint32_t(height),
                                sampleBytes);
        break;
      case kCompressionPackBits:
        status = readPackBitsChannel(&bitmaps[i], &stream, uint32_t(width), uint32_t(height),
                                     sampleBytes, psdRowCountBytes(version));
        break;
      case kCompressionZip:
      case kCompressionZipPrediction:
        status = readZipChannel(&bitmaps[i], file, channel, compression, uint32_t(width),
                                uint32_t(height), sampleBytes);
        break;
      default:
        status = kStatusBadCompression;
        break;
    }
  }
  layerStreamClose(&stream);
  return status;
}

StatusCode layerCompose(BitmapHandle* destination, const LayerMaskData* mask,
                        BitmapHandle* userMask, const LayerEntry* entry, BitmapHandle* bitmaps,
                        const MapChannel* channels, LoadContext* load, int32_t* maskMade) {
  int16_t mode = load->header.mode;
  // Duotone documents' layers hold one ink's density, read as grey.
  if (mode == kModeDuotone) mode = kModeGrayscale;
  if (mode != kModeGrayscale && mode != kModeRgb && mode != kModeCmyk && mode != kModeLab &&
      mode != kModeIndexed) {
    return kStatusBadStructure;
  }
  BitmapHandle* slots[kCmykSlots] = {};
  BitmapHandle* transparency = nullptr;
  bool anyColour = false;
  StatusCode status = kStatusSuccess;

  for (uint16_t i = 0; i < entry->channelCount; ++i) {
    int16_t id = channels[i].id;
    BitmapHandle* channel = &bitmaps[i];
    if (id == kChannelTransparency) {
      transparency = channel;
    } else if (id == kChannelUserMask) {
      if (userMask == nullptr) continue;
      status = placeUserMask(userMask, channel, mask, entry, maskMade);
    } else if (mode == kModeGrayscale && id == 0) {
      status = krnBitmapCopy(destination, channel, kBitmapHandleSize);
      anyColour = true;
    } else if ((mode == kModeRgb || mode == kModeLab) && id >= 0 && id < kRgbSlots) {
      slots[id] = channel;
      anyColour = true;
    } else if (mode == kModeIndexed && id == 0) {
      slots[0] = channel;
      anyColour = true;
    } else if (mode == kModeCmyk && id >= 0 && id < kCmykSlots) {
      // The file stores ink inverted (255 is none); the merge takes ink.
      status = imgInvert(channel);
      // Cyan, magenta, yellow, black into the merge's yellow, magenta, cyan, black.
      static constexpr int32_t kCmykSlot[kCmykSlots] = {2, 1, 0, 3};
      slots[kCmykSlot[id]] = channel;
      anyColour = true;
    }
    if (status != kStatusSuccess) return status;
  }
  // A layer without colour channels has nothing to show; delivering an empty
  // image as success would hide the damage.
  if (!anyColour) return kStatusBadStructure;
  if (mode == kModeRgb || mode == kModeCmyk) {
    status = imgMergePlanes(destination, slots, kBitmapHandleSize,
                            mode == kModeRgb ? kImgMergeRgb : kImgMergeCmyk);
  } else if (mode == kModeLab || mode == kModeIndexed) {
    status = composeConverted(destination, slots, entry, load);
  }
  if (status != kStatusSuccess) return status;
  if (transparency != nullptr && hasStorage(transparency)) {
    status = krnBitmapSetAlpha(destination, transparency);
  }
  return status;
}

StatusCode layerFreeChannelBitmaps(BitmapHandle* bitmaps, uint16_t count) {
  if (bitmaps == nullptr) return kStatusSuccess;
  for (uint16_t i = 0; i < count; ++i) {
    krnBitmapReleaseAccess(&bitmaps[i]);
    krnBitmapFree(&bitmaps[i]);
  }
  LAYER_FREE(bitmaps);
  return kStatusSuccess;
}


namespace {

// Besides the parts they announce, the extra data holds the mask data
// length, the blending ranges length and the name's length byte.
constexpr int64_t kExtraFixedBytes = 9;
// Channel records and row counts are read this many at a time.
constexpr uint32_t kChunk = 256;

// Deflate's longest match gives at most this many bytes per byte of stream.
constexpr int64_t kDeflateMostRatio = 1032;

// The fewest bytes a channel of this size and compression takes in the
// file: its compression word, then the raw samples, a row table (counts of
// `countBytes` each) with the shortest PackBits rows (one two-byte record
// per 128 bytes), or the shortest deflate stream that could inflate to the
// samples.
int64_t leastChannelBytes(int64_t width, int64_t height, uint32_t sampleBytes,
                          uint16_t compression, uint32_t countBytes) {
  if (width == 0 || height == 0) return 0;
  int64_t rowBytes = width * sampleBytes;
  switch (compression) {
    case kCompressionRaw:
      return 2 + rowBytes * height;
    case kCompressionPackBits:
      return 2 + height * (countBytes + 2 * ((rowBytes + 127) / 128));
    default:
      return 2 + rowBytes * height / kDeflateMostRatio;
  }
}

// What the branch holds; releaseBranch frees whatever is set.
struct LayerBranch {
  BitmapHandle* composed;  // the layer as composed, before its rows go out
  uint8_t* row;            // one delivered row
  int32_t decoding;        // 1 once the layer's own data is being read
  int32_t maskMade;        // 1 once the host's user mask holds our storage
};

void releaseBranch(LayerBranch* branch) {
  if (branch->composed != nullptr) {
    krnBitmapReleaseAccess(branch->composed);
    krnBitmapFree(branch->composed);
    LAYER_FREE(branch->composed);
  }
  LAYER_FREE(branch->row);
}

StatusCode deliverRows(const LoadRequest* request, BitmapHandle* composed, LayerBranch* branch) {
  // A failed conversion would hand the host rows of the wrong layout.
  int32_t bitsPerPixel = request->bitmap->bitsPerPixel;
  if (composed->bitsPerPixel != bitsPerPixel) {
    StatusCode status = krnBitmapConvertDepth(composed, composed, composed->size, bitsPerPixel,
                                              kKrnConvertDefault, nullptr, nullptr, 0, nullptr,
                                              nullptr);
    if (status != kStatusSuccess) return status;
  }
  int32_t bytesPerLine = composed->bytesPerLine;
  branch->row = static_cast<uint8_t*>(LAYER_ALLOC(bytesPerLine, 1));
  if (branch->row == nullptr) return kStatusNoMemory;
  int32_t height = composed->height;
  for (int32_t r = 0; r < height; ++r) {
    krnMemSet(branch->row, 0, uint64_t(bytesPerLine));
    if (krnBitmapGetRowAt(composed, branch->row, r, 0, bytesPerLine) != bytesPerLine) {
      return kStatusIncomplete;
    }
    int32_t flags = kRowFlagsAlways;
    if (r == 0) flags |= kRowFlagFirst;
    if (r == height - 1) flags |= kRowFlagLast;
    int32_t result = request->rowCallback(request->callbackContext, request->bitmap, branch->row,
                                          flags, r, 1, request->userData);
    if (result != kStatusSuccess) return result;
  }
  return kStatusSuccess;
}

StatusCode runBranch(LoadContext* load, LayerBranch* branch) {
  const LoadRequest* request = load->request;
  LayerInfo* info = request->layerInfo;
  KrnFile file = load->file;

  branch->composed = static_cast<BitmapHandle*>(LAYER_ALLOC(1, kBitmapHandleSize));
  if (branch->composed == nullptr) return kStatusNoMemory;

  const PsdMap* map = &load->map;
  int32_t count = map->layerCount;
  if (count == 0) return kStatusBadLayer;
  // A negative index names no record either.
  int32_t index = request->layerIndex;
  if (index < 0 || index >= count) return kStatusNoSuchLayer;

  const LayerEntry* entry = &map->layers[index];
  if (entry->right == entry->left || entry->bottom == entry->top) return kStatusSuccess;

  branch->decoding = 1;
  StatusCode status = layerLoad(branch->composed, info, map, file, index, load, &branch->maskMade);
  if (status != kStatusSuccess) return status;
  status = deliverRows(request, branch->composed, branch);
  if (status != kStatusSuccess) return status;

  info->size = kLayerInfoSize;
  info->left = entry->left;
  info->top = entry->top;
  return kStatusSuccess;
}

}  // namespace

StatusCode layerLoad(BitmapHandle* composed, LayerInfo* info, const PsdMap* map, KrnFile file,
                     int32_t index, LoadContext* load, int32_t* maskMade) {
  const PsdHeader* header = &map->header;
  const LayerEntry* entry = &map->layers[index];
  const MapChannel* channels = psdMapChannels(map, entry);
  uint16_t channelCount = entry->channelCount;
  uint8_t* name = nullptr;
  BitmapHandle* bitmaps = nullptr;
  LayerMaskData mask = {};
  uint8_t tail[kLayerRecordTail];
  uint8_t lengthBytes[4];
  int64_t start = psdTell(file);
  int64_t width = 0;
  int64_t height = 0;
  int64_t nameBytes = 0;
  uint32_t extraLength = entry->extraLength;
  uint32_t blendingLength = 0;
  uint32_t sampleBytes = 0;
  StatusCode status = kStatusSuccess;

  // 16- and 32-bit samples are reduced to 8 bits; reading them as bytes
  // would give a wrong image of twice or four times the width.
  if (header->depth == 8) {
    sampleBytes = 1;
  } else if (header->depth == 16) {
    sampleBytes = 2;
  } else if (header->depth == 32) {
    sampleBytes = 4;
  } else {
    status = kStatusUnsupportedMode;
    goto done;
  }
  status = layerChannelSize(entry, nullptr, 0, &width, &height);
  if (status != kStatusSuccess) goto done;

  if (channelCount != 0) {
    bitmaps = static_cast<BitmapHandle*>(LAYER_ALLOC(channelCount, kBitmapHandleSize));
    if (bitmaps == nullptr) {
      status = kStatusNoMemory;
      goto done;
    }
  }
  // The fixed part in front of the extra data: blend key, opacity, clipping.
  krnFileSeek(file, entry->extraPos - kLayerRecordTail, kKrnSeekSet);
  status = psdReadBytes(file, tail, sizeof tail);
  if (status != kStatusSuccess) goto done;
  info->opacity = tail[8];
  info->clipping = tail[9];
  krnMemCopy(info->blendKey, tail + 4, 4);

  // The map has checked the extra data against the records' part and the file.
  if (extraLength < 4) {
    status = kStatusBadStructure;
    goto done;
  }
  status = psdReadBytes(file, lengthBytes, sizeof lengthBytes);
  if (status != kStatusSuccess) goto done;
  if (psdGetU32(lengthBytes) > extraLength - 4) {
    status = kStatusBadStructure;
    goto done;
  }
  status = layerReadMaskData(&mask, file, lengthBytes);
  if (status != kStatusSuccess) goto done;
  // Every rectangle is checked before anything of its size exists, and each
  // channel's recorded length must hold the shortest encoding of its
  // rectangle in its compression, which bounds each bitmap by the bytes that
  // are really there.
  for (uint16_t i = 0; i < channelCount; ++i) {
    int64_t w = 0;
    int64_t h = 0;
    if (!layerUsesChannel(channels[i].id)) continue;
    status = layerChannelSize(entry, &mask, channels[i].id, &w, &h);
    if (status != kStatusSuccess) goto done;
    if (w == 0 || h == 0) continue;
    uint8_t word[2];
    if (channels[i].length < 2) {
      status = kStatusReadFailed;
      goto done;
    }
    krnFileSeek(file, channels[i].position, kKrnSeekSet);
    status = psdReadBytes(file, word, sizeof word);
    if (status != kStatusSuccess) goto done;
    uint16_t compression = psdGetU16(word);
    if (compression > kCompressionZipPrediction) {
      status = kStatusBadCompression;
      goto done;
    }
    if (int64_t(channels[i].length) <
        leastChannelBytes(w, h, sampleBytes, compression, psdRowCountBytes(header->version))) {
      status = kStatusReadFailed;
      goto done;
    }
  }

  krnFileSeek(file, entry->extraPos + 4 + mask.length, kKrnSeekSet);
  status = psdReadU32(file, &blendingLength);
  if (status != kStatusSuccess) goto done;
  if (int32_t(blendingLength) < 0) {
    status = kStatusBadStructure;
    goto done;
  }
  // A record whose parts announce more than its extra data holds has no
  // name to read.
  nameBytes = int64_t(extraLength) - mask.length - int64_t(blendingLength) - kExtraFixedBytes;
  if (nameBytes < 0) {
    status = kStatusBadStructure;
    goto done;
  }
  if (nameBytes > 0) {
    name = static_cast<uint8_t*>(LAYER_ALLOC(nameBytes, 1));
    if (name == nullptr) {
      status = kStatusNoMemory;
      goto done;
    }
    psdSkip(file, blendingLength + 1);
    status = psdReadBytes(file, name, uint32_t(nameBytes));
    if (status != kStatusSuccess) goto done;
    layerResolveName(name, int32_t(nameBytes),
                     reinterpret_cast<uint8_t*>(info) + offsetof(LayerInfo, name),
                     header->version);
    LAYER_FREE(name);
    name = nullptr;
  }

  status = layerCreateChannelBitmaps(&bitmaps, channelCount, entry, &mask, channels);
  if (status != kStatusSuccess) goto done;
  status = layerReadChannels(bitmaps, entry, &mask, channels, file, sampleBytes,
                             header->version);
  if (status != kStatusSuccess) goto done;
  status = layerCompose(composed, &mask, info->mask, entry, bitmaps, channels, load, maskMade);
  if (status != kStatusSuccess) goto done;
  krnFileSeek(file, start, kKrnSeekSet);

done:
  layerFreeChannelBitmaps(bitmaps, channelCount);
  LAYER_FREE(name);
  return status;
}

StatusCode loadSelected(LoadContext* load) {
  LayerBranch branch = {};
  StatusCode status = runBranch(load, &branch);
  // Once the layer's own data is being read, a failure leaves the host's
  // bitmaps without storage of this call, the user mask included.
  if (status != kStatusSuccess && branch.decoding) {
    load->end = kEndFreesOnFailure;
    if (branch.maskMade) krnBitmapFree(load->request->layerInfo->mask);
  }
  releaseBranch(&branch);
  return status;
}


StatusCode loadLayer(LoadRequest* request) {
  if (request->bitmap == nullptr) return kStatusBadBitsPerPixel;
  if (request->fileName == nullptr) return kStatusNoFileName;
  LoadContext load = {};
  load.request = request;
  load.target = request->bitmap;
  load.file = kKrnInvalidFile;
  StatusCode status = kStatusSuccess;
  for (int32_t i = 0; i < kFileNameUnits; ++i) {
    load.name[i] = request->fileName[i];
    if (request->fileName[i] == 0) break;
  }
  status = psdOpenSource(&load);
  if (status == kStatusSuccess) status = psdMapRead(load.file, &load.map, kMapKeepLayers);
  if (status == kStatusSuccess) {
    load.header = load.map.header;
    int32_t bitsPerPixel = 0;
    status = psdDocumentBitsPerPixel(&load.header, &bitsPerPixel);
  }
  if (status == kStatusSuccess) {
    // A target whose palette could not be attached is left without storage.
    load.end = kEndFreesOnFailure;
    status = psdPrepareTarget(&load);
    if (status == kStatusSuccess) load.end = kEndKeepsHostBitmaps;
  }
  if (status == kStatusSuccess) status = psdStartConverter(&load);
  if (status == kStatusSuccess) {
    status = request->layerInfo->size != kLayerInfoSize ? kStatusBadLayer
                                                        : loadSelected(&load);
  }
  psdReleaseLoad(&load, status);
  return status;
}

}  // namespace reference
}  // namespace psdtest
