// The header, the image resources and the info query.
#include "layer.h"
#include "psd.h"
#include "psd_filter.h"

namespace {

constexpr uint16_t kUnitPixelsPerCentimetre = 2;

bool isSignature(const uint8_t* bytes, const char* text) {
  return bytes[0] == uint8_t(text[0]) && bytes[1] == uint8_t(text[1]) &&
         bytes[2] == uint8_t(text[2]) && bytes[3] == uint8_t(text[3]);
}

// Pixels per inch from the integer part of a 16.16 resolution and its unit;
// false for a unit the host has no use for.
bool resolutionPerInch(uint16_t value, uint16_t unit, int32_t* perInch) {
  if (unit == kUnitPixelsPerInch) {
    *perInch = value;
    return true;
  }
  if (unit == kUnitPixelsPerCentimetre) {
    *perInch = int32_t(uint32_t(value) * 254 / 100);
    return true;
  }
  return false;
}

// Steps of the info query from the layer section on: the non-empty layer
// count and, when the host asks about one layer, that layer's geometry.
StatusCode describeLayers(KrnFile file, FileInfo* info, const PsdHeader* header,
                          LoadRequest* load) {
  int32_t sectionLength = 0;
  int16_t storedCount = 0;
  StatusCode status = layerGetSectionInfo(file, &sectionLength, &storedCount);
  if (status != kStatusSuccess) return status;

  int32_t count = storedCount < 0 ? -int32_t(storedCount) : storedCount;
  LayerDirectory directory = {uint32_t(sectionLength), uint16_t(count), nullptr};
  int32_t nonEmpty = 0;
  int32_t index = 0;
  if (count > 0) {
    directory.entries = static_cast<LayerEntry*>(PSD_ALLOC(count, sizeof(LayerEntry)));
    if (directory.entries == nullptr) {
      // Without the records the layer count cannot be told; saying 0 would
      // hide the layers, so the query fails.
      info->layerCount = 0;
      return kStatusNoMemory;
    }
    status = layerReadDirectory(file, &directory, &nonEmpty);
    if (status != kStatusSuccess) goto done;
  }
  info->layerCount = nonEmpty;

  if (load == nullptr || load->layerInfo == nullptr || count == 0) goto done;
  index = load->layerIndex;
  if (index >= count) goto done;
  if (nonEmpty != count) {
    index = layerMapIndex(&directory, index);
    if (index < 0) {
      // No non-empty layer has that number. Left as it is, the index would
      // name some other record of the list and the load would deliver a
      // layer the host did not ask for; past the list, the load refuses it.
      load->layerIndex = count;
      goto done;
    }
    load->layerIndex = index;
  } else if (index < 0) {
    goto done;
  }

  {
    const LayerEntry& entry = directory.entries[index];
    int32_t channels = psdCountLayerChannels(&entry, file, header);
    if (channels < 0) {
      status = channels;
      goto done;
    }
    int64_t width = int64_t(entry.right) - entry.left;
    int64_t height = int64_t(entry.bottom) - entry.top;
    if (width < 0 || height < 0 || width > kPsdMaxDimension || height > kPsdMaxDimension) {
      status = kStatusBadStructure;
      goto done;
    }
    int32_t bitsPerPixel = header->depth * channels;
    info->bitsPerPixel = bitsPerPixel;
    info->width = int32_t(width);
    info->height = int32_t(height);
    info->imageSize = psdImageSize(bitsPerPixel, int32_t(width), int32_t(height));
    LayerInfo* layer = load->layerInfo;
    layer->left = entry.left;
    layer->top = entry.top;
  }

done:
  PSD_FREE(directory.entries);
  return status;
}

}  // namespace

void psdDecodeHeader(const uint8_t bytes[kPsdHeaderBytes], PsdHeader* header) {
  for (int i = 0; i < 4; ++i) header->signature[i] = char(bytes[i]);
  header->version = psdGetU16(bytes + 4);
  for (int i = 0; i < 6; ++i) header->reserved[i] = bytes[6 + i];
  header->channels = int16_t(psdGetU16(bytes + 12));
  header->height = psdGetU32(bytes + 14);
  header->width = psdGetU32(bytes + 18);
  header->depth = int16_t(psdGetU16(bytes + 22));
  header->mode = int16_t(psdGetU16(bytes + 24));
  header->colorModeDataLength = int32_t(psdGetU32(bytes + 26));
}

StatusCode psdReadHeader(KrnFile file, PsdHeader* header) {
  uint8_t bytes[kPsdHeaderBytes];
  krnFileSeek(file, 0, kKrnSeekSet);
  StatusCode status = psdReadBytes(file, bytes, kPsdHeaderBytes);
  if (status != kStatusSuccess) return status;
  psdDecodeHeader(bytes, header);
  return kStatusSuccess;
}

StatusCode psdCheckHeader(PsdHeader* header) {
  if (!isSignature(reinterpret_cast<const uint8_t*>(header->signature), "8BPS")) {
    return kStatusBadStructure;
  }
  // Only the first five channels of a CMYK document and the first four of any
  // other are ever used.
  if (header->channels > 5 && header->mode == kModeCmyk) {
    header->channels = 5;
  } else if (header->channels > 4 && header->mode != kModeCmyk) {
    header->channels = 4;
  }
  if (header->version != 1) return kStatusBadStructure;
  if (header->mode == kModeMultichannel) return kStatusUnsupportedMode;
  // A document needs a channel and a size within the format's limits, or
  // every size derived from them is meaningless.
  if (header->channels < 1 || header->width > kPsdMaxDimension ||
      header->height > kPsdMaxDimension) {
    return kStatusBadStructure;
  }
  // 32-bit floating-point samples are not read; reporting them as 8-bit would
  // deliver a wrong image.
  if (header->depth != 1 && header->depth != 8 && header->depth != 16) {
    return kStatusUnsupportedMode;
  }
  return kStatusSuccess;
}

StatusCode psdDocumentBitsPerPixel(const PsdHeader* header, int32_t* bitsPerPixel) {
  int32_t channels = header->channels;
  int32_t depth = header->depth;
  switch (header->mode) {
    case kModeGrayscale:
    case kModeDuotone:
      *bitsPerPixel = depth == 16 ? 16 : 8;
      return kStatusSuccess;
    case kModeCmyk:
      // The loader converts CMYK to three bytes per pixel, plus the fifth
      // plane as alpha for an 8-bit document with five channels.
      if (depth == 8 && channels == 4) {
        *bitsPerPixel = 24;
      } else if (depth == 8 && channels == 5) {
        *bitsPerPixel = 32;
      } else if (depth == 16 && channels == 4) {
        *bitsPerPixel = 24;
      } else {
        return kStatusUnsupportedMode;
      }
      return kStatusSuccess;
    case kModeLab:
      *bitsPerPixel = channels * 8;
      return kStatusSuccess;
    case kModeMultichannel:
      return kStatusUnsupportedMode;
    default:
      *bitsPerPixel = channels * depth;
      return kStatusSuccess;
  }
}

uint64_t psdImageSize(int32_t bitsPerPixel, int32_t width, int32_t height) {
  if (bitsPerPixel <= 0 || width <= 0 || height <= 0) return 0;
  uint64_t bytesPerLine = (uint64_t(bitsPerPixel) * uint64_t(width) + 31) / 32 * 4;
  return bytesPerLine * uint64_t(height);
}

StatusCode psdFindLayerSection(KrnFile file, uint32_t* position) {
  int64_t start = psdTell(file);
  uint32_t length = 0;
  krnFileSeek(file, 26, kKrnSeekSet);
  StatusCode status = psdReadU32(file, &length);
  if (status != kStatusSuccess) return status;
  psdSkip(file, length);
  status = psdReadU32(file, &length);
  if (status != kStatusSuccess) return status;
  psdSkip(file, length);
  int64_t here = psdTell(file);
  krnFileSeek(file, start, kKrnSeekSet);
  // Positions are 32-bit; lengths that point further cannot be a document.
  if (here < 0 || here > int64_t(UINT32_MAX)) return kStatusReadFailed;
  *position = uint32_t(here);
  return kStatusSuccess;
}

StatusCode psdReadImageResources(KrnFile file, int32_t length, FileInfo* info) {
  int64_t remaining = length;
  if (remaining <= 0) return remaining == 0 ? kStatusSuccess : kStatusReadFailed;
  while (remaining > 0) {
    if (remaining < 12) return kStatusReadFailed;
    uint8_t head[7];  // signature, identifier, name length
    StatusCode status = psdReadBytes(file, head, sizeof head);
    if (status != kStatusSuccess) return status;
    // The length byte and the name take an even number of bytes.
    uint32_t nameBytes = (head[6] & 1) ? head[6] : head[6] + 1u;
    remaining -= 7 + int64_t(nameBytes) + 4;
    if (remaining < 0) return kStatusReadFailed;
    psdSkip(file, nameBytes);
    uint32_t size = 0;
    status = psdReadU32(file, &size);
    if (status != kStatusSuccess) return status;
    int64_t padded = int64_t(size) + (size & 1);
    remaining -= padded;
    if (remaining < 0) return kStatusReadFailed;
    if (isSignature(head, "8BIM") && psdGetU16(head + 4) == kResolutionInfoId &&
        padded >= kResolutionInfoBytes) {
      status = psdReadResolution(file, info, uint32_t(padded));
      if (status != kStatusSuccess) return status;
      psdSkip(file, uint32_t(remaining));
      return kStatusSuccess;
    }
    psdSkip(file, uint32_t(padded));
  }
  return kStatusSuccess;
}

StatusCode psdReadResolution(KrnFile file, FileInfo* info, uint32_t paddedSize) {
  // Horizontal 16.16 resolution, its unit, the width unit; the same for the
  // vertical resolution. Only the integer parts are used.
  uint8_t data[kResolutionInfoBytes];
  StatusCode status = psdReadBytes(file, data, sizeof data);
  if (status != kStatusSuccess) return status;
  int32_t perInch = 0;
  if (resolutionPerInch(psdGetU16(data), psdGetU16(data + 4), &perInch)) {
    info->xResolution = perInch;
  }
  if (resolutionPerInch(psdGetU16(data + 8), psdGetU16(data + 12), &perInch)) {
    info->yResolution = perInch;
  }
  if (paddedSize > kResolutionInfoBytes) psdSkip(file, paddedSize - kResolutionInfoBytes);
  return kStatusSuccess;
}

int32_t psdCountLayerChannels(const LayerEntry* entry, KrnFile file, const PsdHeader* header) {
  uint32_t bytes = uint32_t(entry->channelCount) * kChannelInfoBytes;
  if (bytes == 0) return 0;
  uint8_t* records = static_cast<uint8_t*>(PSD_ALLOC(entry->channelCount, kChannelInfoBytes));
  if (records == nullptr) return kStatusNoMemory;
  krnFileSeek(file, int64_t(uint32_t(entry->recordPos)) + kLayerRecordHead, kKrnSeekSet);
  StatusCode status = psdReadBytes(file, records, bytes);
  if (status != kStatusSuccess) {
    PSD_FREE(records);
    return status;
  }
  // Grey and RGB layers count their transparency; other modes count the
  // four colour channels. The user mask never counts.
  bool withTransparency = header->mode == kModeGrayscale || header->mode == kModeRgb;
  int32_t count = 0;
  for (uint32_t i = 0; i < entry->channelCount; ++i) {
    int16_t id = int16_t(psdGetU16(records + i * kChannelInfoBytes));
    if ((id >= 0 && id <= (withTransparency ? 2 : 3)) || (withTransparency && id == -1)) ++count;
  }
  PSD_FREE(records);
  // A grey 8-bit layer with transparency is delivered as 32 bits per pixel.
  if (header->mode == kModeGrayscale && header->depth == 8 && count == 2) return 4;
  return count;
}

StatusCode fltInfo(InfoRequest* request) {
  KrnFile file = request->fileHandle;
  FileInfo* info = request->fileInfo;
  PsdHeader header;
  StatusCode status = psdReadHeader(file, &header);
  if (status != kStatusSuccess) return status;
  status = psdCheckHeader(&header);
  if (status != kStatusSuccess) return status;

  info->format = kFileFormatPsd;
  info->width = int32_t(header.width);
  info->height = int32_t(header.height);
  int32_t bitsPerPixel = 0;
  status = psdDocumentBitsPerPixel(&header, &bitsPerPixel);
  if (status != kStatusSuccess) return status;
  info->bitsPerPixel = bitsPerPixel;
  info->imageSize = psdImageSize(bitsPerPixel, info->width, info->height);
  info->field1100 = 1;
  info->field1104 = bitsPerPixel == 16 ? 2 : 0;
  info->colorSpace = header.mode == kModeCmyk  ? kColorSpaceCmyk
                     : header.mode == kModeLab ? kColorSpaceLab
                                               : kColorSpaceOther;

  psdSkip(file, uint32_t(header.colorModeDataLength));
  uint32_t length = 0;
  status = psdReadU32(file, &length);
  if (status != kStatusSuccess) return status;
  if (length != 0) {
    int64_t resources = psdTell(file);
    status = psdReadImageResources(file, int32_t(length), info);
    if (status != kStatusSuccess) return status;
    krnFileSeek(file, resources + length, kKrnSeekSet);
  }
  status = psdReadU32(file, &length);
  if (status != kStatusSuccess) return status;
  psdSkip(file, length);
  uint16_t compression = 0;
  status = psdReadU16(file, &compression);
  if (status != kStatusSuccess) return status;
  psdPutAsciiName(reinterpret_cast<uint8_t*>(info) + offsetof(FileInfo, compression),
                  kCompressionUnits, compression == kCompressionPackBits ? "Run Length" : "None");
  info->field1108 = 1;

  return describeLayers(file, info, &header, request->loadRequest);
}
