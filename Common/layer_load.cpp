// The single-layer branch of fltLoad: the selected record's properties into
// the host's LayerInfo, its channels composed into a temporary bitmap, and
// that bitmap delivered row by row at the host's depth.
#include "layer.h"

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
  BitmapHandle* temp;      // the composed layer
  uint8_t* row;            // one delivered row
  int32_t decoding;        // 1 once the layer's own data is being read
  int32_t maskMade;        // 1 once the host's user mask holds our storage
};

void releaseBranch(LayerBranch* branch) {
  if (branch->temp != nullptr) {
    krnBitmapReleaseAccess(branch->temp);
    krnBitmapFree(branch->temp);
    LAYER_FREE(branch->temp);
  }
  LAYER_FREE(branch->row);
}

StatusCode deliverRows(const LoadRequest* request, BitmapHandle* temp, LayerBranch* branch) {
  // A failed conversion would hand the host rows of the wrong layout.
  int32_t bitsPerPixel = request->bitmap->bitsPerPixel;
  if (temp->bitsPerPixel != bitsPerPixel) {
    StatusCode status = krnBitmapConvertDepth(temp, temp, temp->size, bitsPerPixel,
                                              kKrnConvertDefault, nullptr, nullptr, 0, nullptr,
                                              nullptr);
    if (status != kStatusSuccess) return status;
  }
  int32_t bytesPerLine = temp->bytesPerLine;
  branch->row = static_cast<uint8_t*>(LAYER_ALLOC(bytesPerLine, 1));
  if (branch->row == nullptr) return kStatusNoMemory;
  int32_t height = temp->height;
  for (int32_t r = 0; r < height; ++r) {
    krnMemSet(branch->row, 0, uint64_t(bytesPerLine));
    if (krnBitmapGetRowAt(temp, branch->row, r, 0, bytesPerLine) != bytesPerLine) {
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

  branch->temp = static_cast<BitmapHandle*>(LAYER_ALLOC(1, kBitmapHandleSize));
  if (branch->temp == nullptr) return kStatusNoMemory;

  const PsdMap* map = &load->map;
  int32_t count = map->layerCount;
  if (count == 0) return kStatusBadLayer;
  // A negative index names no record either.
  int32_t index = request->layerIndex;
  if (index < 0 || index >= count) return kStatusNoSuchLayer;

  const LayerEntry* entry = &map->layers[index];
  if (entry->right == entry->left || entry->bottom == entry->top) return kStatusSuccess;

  branch->decoding = 1;
  StatusCode status = layerLoad(branch->temp, info, map, file, index, load, &branch->maskMade);
  if (status != kStatusSuccess) return status;
  status = deliverRows(request, branch->temp, branch);
  if (status != kStatusSuccess) return status;

  info->size = kLayerInfoSize;
  info->left = entry->left;
  info->top = entry->top;
  return kStatusSuccess;
}

}  // namespace

StatusCode layerChannelSize(const LayerEntry* entry, const LayerMaskData* mask, int16_t id,
                            int64_t* width, int64_t* height) {
  int64_t top = entry->top, left = entry->left, bottom = entry->bottom, right = entry->right;
  if (id == kChannelUserMask) {
    top = entry->maskTop, left = entry->maskLeft, bottom = entry->maskBottom, right = entry->maskRight;
  } else if (id == kChannelRealUserMask && mask != nullptr && mask->hasRealMask) {
    top = mask->realTop, left = mask->realLeft, bottom = mask->realBottom, right = mask->realRight;
  }
  int64_t w = right - left;
  int64_t h = bottom - top;
  if (w < 0 || h < 0 || w > kPsdMaxDimension || h > kPsdMaxDimension) return kStatusBadStructure;
  *width = w;
  *height = h;
  return kStatusSuccess;
}

namespace {

// Bytes of the parameters a parameter-flags byte announces: user mask
// density (1) and feather (8), vector mask density (1) and feather (8).
uint32_t maskParameterBytes(uint8_t parameterFlags) {
  return (parameterFlags & 0x01 ? 1u : 0u) + (parameterFlags & 0x02 ? 8u : 0u) +
         (parameterFlags & 0x04 ? 1u : 0u) + (parameterFlags & 0x08 ? 8u : 0u);
}

// Whether a body of `length` bytes ends in padding of 0 to 3 bytes once
// the parameters (when the flags announce them) are read from `at` on.
bool maskStructureFits(const uint8_t* body, uint32_t length, uint32_t at, uint8_t flags) {
  uint32_t end = at;
  if (flags & kMaskFlagParameters) {
    if (at >= length) return false;
    end = at + 1 + maskParameterBytes(body[at]);
  }
  return end <= length && length - end <= kMaskPaddingMost;
}

}  // namespace

StatusCode layerCheckMaskData(LayerMaskData* mask, const uint8_t* body, uint32_t length) {
  if (length < kMaskBodyOpening || length > kMaskBodyMost) return kStatusBadStructure;
  uint8_t flags = body[kMaskBodyOpening - 1];
  // Photoshop puts the real user mask in front of the parameters (56 bytes
  // for a layer with both masks and their parameters).
  uint32_t withReal = kMaskBodyOpening + kMaskRealBytes;
  bool real = length >= withReal && maskStructureFits(body, length, withReal, flags);
  if (!real && !maskStructureFits(body, length, kMaskBodyOpening, flags)) {
    return kStatusBadStructure;
  }
  mask->length = int32_t(length);
  mask->maskTop = int32_t(psdGetU32(body));
  mask->maskLeft = int32_t(psdGetU32(body + 4));
  mask->maskBottom = int32_t(psdGetU32(body + 8));
  mask->maskRight = int32_t(psdGetU32(body + 12));
  mask->defaultColour = body[16];
  mask->flags = flags;
  mask->hasRealMask = real ? 1 : 0;
  if (real) {
    mask->realTop = int32_t(psdGetU32(body + 20));
    mask->realLeft = int32_t(psdGetU32(body + 24));
    mask->realBottom = int32_t(psdGetU32(body + 28));
    mask->realRight = int32_t(psdGetU32(body + 32));
  }
  return kStatusSuccess;
}

StatusCode layerReadMaskData(LayerMaskData* mask, KrnFile file, const uint8_t lengthBytes[4]) {
  uint32_t length = psdGetU32(lengthBytes);
  if (length == 0) {
    mask->length = 0;
    return kStatusSuccess;
  }
  // A length no structure has is refused before anything is read.
  if (length < kMaskBodyOpening || length > kMaskBodyMost) return kStatusBadStructure;
  uint8_t body[kMaskBodyMost];
  StatusCode status = psdReadBytes(file, body, length);
  if (status != kStatusSuccess) return status;
  return layerCheckMaskData(mask, body, length);
}

StatusCode layerLoad(BitmapHandle* temp, LayerInfo* info, const PsdMap* map, KrnFile file,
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
  status = layerCompose(temp, &mask, info->mask, entry, bitmaps, channels, load, maskMade);
  if (status != kStatusSuccess) goto done;
  krnFileSeek(file, start, kKrnSeekSet);

done:
  layerFreeChannelBitmaps(bitmaps, channelCount);
  LAYER_FREE(name);
  return status;
}

StatusCode layerLoadSelected(LoadContext* load) {
  LayerBranch branch = {};
  StatusCode status = runBranch(load, &branch);
  // Once the layer's own data is being read, a failure leaves the host's
  // bitmaps without storage of this call, the user mask included.
  if (status != kStatusSuccess && branch.decoding) {
    load->releaseTarget = 1;
    if (branch.maskMade) krnBitmapFree(load->request->layerInfo->mask);
  }
  releaseBranch(&branch);
  return status;
}
