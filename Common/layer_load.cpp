// The single-layer branch of fltLoad: the selected record's properties into
// the host's LayerInfo, then the layer's rows, each composed as it is read
// and delivered at the host's depth.
#include "layer.h"
#include "psd_load.h"

namespace {

// Besides the parts they announce, the extra data holds the mask data
// length, the blending ranges length and the name's length byte.
constexpr int64_t kExtraFixedBytes = 9;

// 16- and 32-bit samples are reduced to 8 bits; reading them as bytes
// would give a wrong image of twice or four times the width.
StatusCode sampleBytesOf(int16_t depth, uint32_t* sampleBytes) {
  switch (depth) {
    case 8: *sampleBytes = 1; return kStatusSuccess;
    case 16: *sampleBytes = 2; return kStatusSuccess;
    case 32: *sampleBytes = 4; return kStatusSuccess;
    default: return PSD_FAIL(kStatusUnsupportedMode);
  }
}

// The fixed part in front of the extra data: blend key, opacity, clipping.
// The file is left at the extra data.
StatusCode readBlendFields(KrnFile file, const LayerEntry* entry, LayerInfo* info) {
  uint8_t tail[kLayerRecordTail];
  StatusCode status = psdSeekToRead(file, entry->extraPos - kLayerRecordTail);
  if (status != kStatusSuccess) return status;
  status = psdReadBytes(file, tail, sizeof tail);
  if (status != kStatusSuccess) return status;
  info->opacity = tail[8];
  info->clipping = tail[9];
  krnMemCopy(info->blendKey, tail + 4, 4);
  return kStatusSuccess;
}

// The mask data that opens the extra data, the file positioned there. The
// map has checked the extra data against the records' part and the file.
StatusCode readMask(KrnFile file, const LayerEntry* entry, LayerMaskData* mask) {
  if (entry->extraLength < 4) return PSD_FAIL(kStatusBadStructure);
  uint8_t lengthBytes[4];
  StatusCode status = psdReadBytes(file, lengthBytes, sizeof lengthBytes);
  if (status != kStatusSuccess) return status;
  if (psdGetU32(lengthBytes) > entry->extraLength - 4) return PSD_FAIL(kStatusBadStructure);
  return layerReadMaskData(mask, file, lengthBytes);
}

// Every channel rectangle is checked before anything of its size exists,
// and each channel's recorded length must hold the shortest encoding of its
// rectangle in its compression.
StatusCode checkChannels(const LayerRows* rows) {
  const LayerEntry* entry = rows->entry;
  const uint16_t version = rows->load->map.header.version;
  for (uint16_t i = 0; i < entry->channelCount; ++i) {
    const MapChannel* channel = &rows->channels[i];
    if (!layerUsesChannel(channel->id)) continue;
    int64_t width = 0;
    int64_t height = 0;
    StatusCode status = layerChannelSize(entry, &rows->mask, channel->id, &width, &height);
    if (status != kStatusSuccess) return status;
    if (width == 0 || height == 0) continue;
    if (channel->length < 2) return PSD_FAIL(kStatusReadFailed);
    uint16_t compression = 0;
    status = layerReadChannelCompression(rows->load->file, channel, uint32_t(width),
                                         uint32_t(height), rows->sampleBytes, version,
                                         &compression);
    if (status != kStatusSuccess) return status;
  }
  return kStatusSuccess;
}

// The name that ends the extra data's fixed parts, behind the mask data and
// the blending ranges, into the LayerInfo.
StatusCode readName(const LayerRows* rows, LayerInfo* info) {
  KrnFile file = rows->load->file;
  const LayerEntry* entry = rows->entry;
  uint32_t blendingLength = 0;
  StatusCode status = psdSeekToRead(file, entry->extraPos + 4 + rows->mask.length);
  if (status != kStatusSuccess) return status;
  status = psdReadU32(file, &blendingLength);
  if (status != kStatusSuccess) return status;
  if (int32_t(blendingLength) < 0) return PSD_FAIL(kStatusBadStructure);
  // A record whose parts announce more than its extra data holds has no
  // name to read.
  int64_t nameBytes =
      int64_t(entry->extraLength) - rows->mask.length - int64_t(blendingLength) - kExtraFixedBytes;
  if (nameBytes < 0) return PSD_FAIL(kStatusBadStructure);
  if (nameBytes == 0) return kStatusSuccess;
  uint8_t* name = static_cast<uint8_t*>(LAYER_ALLOC(nameBytes, 1));
  if (name == nullptr) return PSD_FAIL(kStatusNoMemory);
  status = psdSkip(file, blendingLength + 1);
  if (status == kStatusSuccess) status = psdReadBytes(file, name, uint32_t(nameBytes));
  if (status == kStatusSuccess) {
    layerResolveName(name, int32_t(nameBytes),
                     reinterpret_cast<uint8_t*>(info) + offsetof(LayerInfo, name),
                     rows->load->map.header.version);
  }
  LAYER_FREE(name);
  return status;
}

// The selected record's blend key, opacity, clipping and name into the
// LayerInfo, its mask data into `rows`, every channel checked.
StatusCode readRecord(LayerRows* rows, LayerInfo* info) {
  StatusCode status = sampleBytesOf(rows->load->map.header.depth, &rows->sampleBytes);
  if (status != kStatusSuccess) return status;
  int64_t width = 0;
  int64_t height = 0;
  status = layerChannelSize(rows->entry, nullptr, 0, &width, &height);
  if (status != kStatusSuccess) return status;
  status = readBlendFields(rows->load->file, rows->entry, info);
  if (status != kStatusSuccess) return status;
  status = readMask(rows->load->file, rows->entry, &rows->mask);
  if (status != kStatusSuccess) return status;
  status = checkChannels(rows);
  if (status != kStatusSuccess) return status;
  return readName(rows, info);
}

StatusCode deliverRows(const LoadRequest* request, LayerRows* rows) {
  for (uint32_t r = 0; r < rows->height; ++r) {
    const uint8_t* line = nullptr;
    int32_t bytes = 0;
    StatusCode status = layerNextRow(rows, &line, &bytes);
    if (status != kStatusSuccess) return status;
    int32_t flags = kRowFlagsAlways;
    if (r == 0) flags |= kRowFlagFirst;
    if (r == rows->height - 1) flags |= kRowFlagLast;
    // The host may keep what it is given only until it returns.
    int32_t result = request->rowCallback(request->callbackContext, request->bitmap,
                                          const_cast<uint8_t*>(line), flags, int32_t(r), 1,
                                          request->userData);
    if (result != kStatusSuccess) return result;
  }
  return layerFinishRows(rows);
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
  if (w < 0 || h < 0 || w > kPsdMaxDimension || h > kPsdMaxDimension) {
    return PSD_FAIL(kStatusBadStructure);
  }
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

// Decodes a mask data body of `length` bytes (length not 0) into `mask`:
// -9 unless the length is exactly one of the body's structures. When both
// readings fit, the one with the real user mask is taken.
StatusCode checkMaskData(LayerMaskData* mask, const uint8_t* body, uint32_t length) {
  if (length < kMaskBodyOpening || length > kMaskBodyMost) return PSD_FAIL(kStatusBadStructure);
  uint8_t flags = body[kMaskBodyOpening - 1];
  // Photoshop puts the real user mask in front of the parameters (56 bytes
  // for a layer with both masks and their parameters).
  uint32_t withReal = kMaskBodyOpening + kMaskRealBytes;
  bool real = length >= withReal && maskStructureFits(body, length, withReal, flags);
  if (!real && !maskStructureFits(body, length, kMaskBodyOpening, flags)) {
    return PSD_FAIL(kStatusBadStructure);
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

}  // namespace

StatusCode layerReadMaskData(LayerMaskData* mask, KrnFile file, const uint8_t lengthBytes[4]) {
  uint32_t length = psdGetU32(lengthBytes);
  if (length == 0) {
    mask->length = 0;
    return kStatusSuccess;
  }
  // A length no structure has is refused before anything is read.
  if (length < kMaskBodyOpening || length > kMaskBodyMost) return PSD_FAIL(kStatusBadStructure);
  uint8_t body[kMaskBodyMost];
  StatusCode status = psdReadBytes(file, body, length);
  if (status != kStatusSuccess) return status;
  return checkMaskData(mask, body, length);
}

StatusCode layerFindSelected(const LoadContext* load, const LayerEntry** entry) {
  *entry = nullptr;
  const PsdMap* map = &load->map;
  int32_t count = map->layerCount;
  if (count == 0) return PSD_FAIL(kStatusBadLayer);
  // A negative index names no record either.
  int32_t index = load->request->layerIndex;
  if (index < 0 || index >= count) return PSD_FAIL(kStatusNoSuchLayer);
  // The map kept the selected record, and only that one.
  if (map->selected != index || map->layers == nullptr) return PSD_FAIL(kStatusBadStructure);
  const LayerEntry* selected = &map->layers[0];
  if (selected->right == selected->left || selected->bottom == selected->top) {
    return kStatusSuccess;
  }
  *entry = selected;
  return kStatusSuccess;
}

StatusCode layerLoadSelected(LoadContext* load, const LayerEntry* entry) {
  LayerInfo* info = load->request->layerInfo;
  LayerRows* rows = &load->layer;
  rows->load = load;
  rows->entry = entry;
  rows->channels = psdMapChannels(&load->map, entry);
  StatusCode status = readRecord(rows, info);
  if (status != kStatusSuccess) return status;
  status = layerOpenRows(rows);
  if (status != kStatusSuccess) return status;
  status = deliverRows(load->request, rows);
  if (status != kStatusSuccess) return status;
  info->size = kLayerInfoSize;
  info->left = entry->left;
  info->top = entry->top;
  return kStatusSuccess;
}
