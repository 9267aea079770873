// The info query: the document's fields from its map, its resolution from
// the image resources, and the one layer the host may ask about.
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

// Bytes per line as the host lays rows out (whole 32-bit words) times height.
uint64_t imageSize(int32_t bitsPerPixel, int32_t width, int32_t height) {
  if (bitsPerPixel <= 0 || width <= 0 || height <= 0) return 0;
  uint64_t bytesPerLine = (uint64_t(bitsPerPixel) * uint64_t(width) + 31) / 32 * 4;
  return bytesPerLine * uint64_t(height);
}

// The ResolutionInfo resource's data at the file's position into the info
// record.
StatusCode readResolution(KrnFile file, FileInfo* info) {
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
  return kStatusSuccess;
}

// Walks the map's image resources to the ResolutionInfo resource; -7 for a
// block that runs past the section.
StatusCode readImageResources(KrnFile file, const PsdMap* map, FileInfo* info) {
  // The section's length is a 32-bit field the walk takes as signed.
  if (int32_t(map->resources.length) < 0) return PSD_FAIL(kStatusReadFailed);
  const int64_t end = map->resources.position + int64_t(map->resources.length);
  for (int64_t at = map->resources.position; at < end;) {
    PsdResource block = {};
    StatusCode status = psdReadResource(file, at, end, &block);
    if (status != kStatusSuccess) return status;
    if (block.next > end) return PSD_FAIL(kStatusReadFailed);
    const int64_t padded = block.next - block.dataPos;
    if (isSignature(block.signature, "8BIM") && block.id == kResolutionInfoId &&
        padded >= kResolutionInfoBytes) {
      status = psdSeekToRead(file, block.dataPos);
      if (status == kStatusSuccess) status = readResolution(file, info);
      if (status != kStatusSuccess) return status;
      break;
    }
    at = block.next;
  }
  // The file is left after the resources, where the walk has always left it.
  return psdSeekToRead(file, end);
}

// Usable channels of one layer of the map for the document's mode (grey with
// transparency at 8 bits counts 4, indexed counts the colours of its table).
int32_t countLayerChannels(const PsdMap* map, const LayerEntry* entry) {
  const PsdHeader* header = &map->header;
  const MapChannel* channels = psdMapChannels(map, entry);
  // Grey (and duotone, read as grey), RGB and indexed layers count their
  // transparency; CMYK and Lab layers count their colour channels. The user
  // mask never counts.
  int16_t mode = header->mode;
  bool grey = mode == kModeGrayscale || mode == kModeDuotone;
  bool withTransparency = grey || mode == kModeRgb || mode == kModeIndexed;
  int16_t lastColour = grey || mode == kModeIndexed ? 0 : mode == kModeCmyk ? 3 : 2;
  int32_t count = 0;
  bool transparency = false;
  for (uint32_t i = 0; i < entry->channelCount; ++i) {
    int16_t id = channels[i].id;
    if (id >= 0 && id <= lastColour) ++count;
    if (withTransparency && id == kChannelTransparency) {
      ++count;
      transparency = true;
    }
  }
  // An indexed layer is delivered through the colour table as RGB.
  if (mode == kModeIndexed) return count == 0 ? 0 : transparency ? 4 : 3;
  // A grey 8-bit layer with transparency is delivered as 32 bits per pixel.
  if (grey && header->depth == 8 && count == 2) return 4;
  return count;
}

// The name of a compression word of 0 to 3, as the info query reports it.
const char* compressionName(uint16_t compression) {
  switch (compression) {
    case kCompressionRaw: return "None";
    case kCompressionPackBits: return "Run Length";
    case kCompressionZip: return "ZIP";
    default: return "ZIP with prediction";
  }
}

// Steps of the info query from the layer records on: the non-empty layer
// count and, when the host asks about one layer, that layer's geometry.
StatusCode describeLayers(FileInfo* info, const PsdMap* map, LoadRequest* load) {
  const PsdHeader* header = &map->header;
  int32_t count = map->layerCount;
  info->layerCount = map->nonEmptyCount;
  if (load == nullptr || load->layerInfo == nullptr || count == 0) return kStatusSuccess;
  int32_t index = load->layerIndex;
  if (index >= count) return kStatusSuccess;
  if (map->nonEmptyCount != count) {
    index = map->selected;
    if (index < 0) {
      // No non-empty layer has that number. Left as it is, the index would
      // name some other record of the list and the load would deliver a
      // layer the host did not ask for; past the list, the load refuses it.
      load->layerIndex = count;
      return kStatusSuccess;
    }
    load->layerIndex = index;
  } else if (index < 0) {
    return kStatusSuccess;
  }

  // The map kept the record the host's index names, and only that one.
  if (map->selected != index || map->layers == nullptr) return PSD_FAIL(kStatusBadStructure);
  const LayerEntry& entry = map->layers[0];
  int32_t channels = countLayerChannels(map, &entry);
  int64_t width = int64_t(entry.right) - entry.left;
  int64_t height = int64_t(entry.bottom) - entry.top;
  if (width < 0 || height < 0 || width > kPsdMaxDimension || height > kPsdMaxDimension) {
    return PSD_FAIL(kStatusBadStructure);
  }
  // Layers are composed at 8 bits; 32-bit documents' layers are reported as
  // those of 16-bit documents are.
  int32_t depth = header->depth == 32 ? 16 : header->depth;
  int32_t bitsPerPixel = depth * channels;
  info->bitsPerPixel = bitsPerPixel;
  info->width = int32_t(width);
  info->height = int32_t(height);
  info->imageSize = imageSize(bitsPerPixel, int32_t(width), int32_t(height));
  LayerInfo* layer = load->layerInfo;
  layer->left = entry.left;
  layer->top = entry.top;
  return kStatusSuccess;
}

// The document's fields of the info query, its resolution and its layers.
StatusCode describeDocument(KrnFile file, FileInfo* info, const PsdMap* map, LoadRequest* load) {
  const PsdHeader& header = map->header;
  info->format = kFileFormatPsd;
  info->width = int32_t(header.width);
  info->height = int32_t(header.height);
  int32_t bitsPerPixel = 0;
  StatusCode status = psdDocumentBitsPerPixel(&header, &bitsPerPixel);
  if (status != kStatusSuccess) return status;
  info->bitsPerPixel = bitsPerPixel;
  info->imageSize = imageSize(bitsPerPixel, info->width, info->height);
  info->field1100 = 1;
  info->field1104 = bitsPerPixel == 16 ? 2 : 0;
  info->colorSpace = header.mode == kModeCmyk  ? kColorSpaceCmyk
                     : header.mode == kModeLab ? kColorSpaceLab
                                               : kColorSpaceOther;
  if (map->resources.length != 0) {
    status = readImageResources(file, map, info);
    if (status != kStatusSuccess) return status;
  }
  psdPutAsciiName(reinterpret_cast<uint8_t*>(info) + offsetof(FileInfo, compression),
                  kCompressionUnits, compressionName(map->compression));
  info->field1108 = 1;
  return describeLayers(info, map, load);
}

}  // namespace

StatusCode fltInfo(InfoRequest* request) {
  KrnFile file = request->fileHandle;
  FileInfo* info = request->fileInfo;
  // The record is kept for the one layer the host may ask about (its index
  // counts the non-empty layers); the count and every length are checked
  // whether it asks or not, as the composite load checks them.
  PsdMap map = {};
  const LoadRequest* load = request->loadRequest;
  bool asks = load != nullptr && load->layerInfo != nullptr;
  // A negative index names the first record, counted or not.
  const bool negative = asks && load->layerIndex < 0;
  map.selectIndex = asks && !negative ? load->layerIndex : 0;
  map.selectNonEmpty = negative ? 0 : 1;
  StatusCode status = psdMapRead(file, &map, asks ? kMapKeepSelected : kMapCheckLayers);
  if (status == kStatusSuccess) status = describeDocument(file, info, &map, request->loadRequest);
  psdMapRelease(&map);
  return status;
}
