// The layer directory: where the layer records are, their bounds and masks,
// and the names they carry.
#include "layer.h"
#include "platform/platform.h"

namespace {

bool isSignatureAt(const uint8_t* data, int64_t length, int64_t at, const char* text) {
  if (at < 0 || at + 4 > length) return false;
  return data[at] == uint8_t(text[0]) && data[at + 1] == uint8_t(text[1]) &&
         data[at + 2] == uint8_t(text[2]) && data[at + 3] == uint8_t(text[3]);
}

}  // namespace

StatusCode layerGetSectionInfo(KrnFile file, int32_t* sectionLength, int16_t* storedCount) {
  int64_t start = psdTell(file);
  uint32_t position = 0;
  StatusCode status = psdFindLayerSection(file, &position);
  if (status != kStatusSuccess) return status;
  krnFileSeek(file, position, kKrnSeekSet);
  uint32_t length = 0;
  status = psdReadU32(file, &length);
  if (status != kStatusSuccess) return status;
  *sectionLength = int32_t(length);
  *storedCount = 0;
  if (length != 0) {
    // With no layer information (its length 0) the next bytes belong to the
    // global mask information, not to a count.
    uint32_t infoLength = 0;
    status = psdReadU32(file, &infoLength);
    if (status != kStatusSuccess) return status;
    if (infoLength != 0) {
      uint16_t count = 0;
      status = psdReadU16(file, &count);
      if (status != kStatusSuccess) return status;
      *storedCount = int16_t(count);
      int64_t records = *storedCount < 0 ? -int64_t(*storedCount) : *storedCount;
      int64_t left = psdFileSize(file) - (int64_t(position) + 10);
      if (records * kLeastRecordBytes > left) return kStatusReadFailed;
    }
  }
  krnFileSeek(file, start, kKrnSeekSet);
  return kStatusSuccess;
}

StatusCode layerReadDirectory(KrnFile file, LayerDirectory* directory, int32_t* nonEmptyCount) {
  int64_t start = psdTell(file);
  uint32_t position = 0;
  StatusCode status = psdFindLayerSection(file, &position);
  if (status != kStatusSuccess) return status;
  int64_t record = int64_t(position) + 10;
  int32_t nonEmpty = 0;
  for (uint32_t i = 0; i < directory->layerCount; ++i) {
    LayerEntry* entry = &directory->entries[i];
    // Records past 2 GiB cannot be addressed; the file is not a document.
    if (record > INT32_MAX) return kStatusReadFailed;
    krnFileSeek(file, record, kKrnSeekSet);
    entry->recordPos = int32_t(record);
    uint8_t fixed[kLayerRecordHead];
    status = psdReadBytes(file, fixed, sizeof fixed);
    if (status != kStatusSuccess) return status;
    entry->top = int32_t(psdGetU32(fixed));
    entry->left = int32_t(psdGetU32(fixed + 4));
    entry->bottom = int32_t(psdGetU32(fixed + 8));
    entry->right = int32_t(psdGetU32(fixed + 12));
    entry->channelCount = psdGetU16(fixed + 16);
    if (entry->right != 0 && entry->bottom != 0) ++nonEmpty;

    int64_t extraLengthAt = record + kLayerRecordHead +
                            int64_t(entry->channelCount) * kChannelInfoBytes + kLayerRecordTail - 4;
    krnFileSeek(file, extraLengthAt, kKrnSeekSet);
    uint32_t extraLength = 0;
    status = psdReadU32(file, &extraLength);
    if (status != kStatusSuccess) return status;
    int64_t extra = extraLengthAt + 4;
    uint32_t maskLength = 0;
    status = psdReadU32(file, &maskLength);
    if (status != kStatusSuccess) return status;
    entry->hasMask = maskLength != 0 ? 1 : 0;
    entry->maskTop = entry->maskLeft = entry->maskBottom = entry->maskRight = 0;
    if (maskLength != 0) {
      uint8_t mask[16];
      status = psdReadBytes(file, mask, sizeof mask);
      if (status != kStatusSuccess) return status;
      entry->maskTop = int32_t(psdGetU32(mask));
      entry->maskLeft = int32_t(psdGetU32(mask + 4));
      entry->maskBottom = int32_t(psdGetU32(mask + 8));
      entry->maskRight = int32_t(psdGetU32(mask + 12));
    }
    record = extra + extraLength;
  }
  krnFileSeek(file, start, kKrnSeekSet);
  *nonEmptyCount = nonEmpty;
  return kStatusSuccess;
}

int32_t layerMapIndex(const LayerDirectory* directory, int32_t hostIndex) {
  int32_t seen = 0;
  for (int32_t i = 0; i < directory->layerCount; ++i) {
    const LayerEntry& entry = directory->entries[i];
    if (entry.right != 0 && entry.bottom != 0) ++seen;
    if (seen > hostIndex) return i;
  }
  return -1;
}

int32_t layerFindUnicodeName(uint8_t* nameField, const uint8_t* data, int32_t length) {
  int64_t at = 0;
  while (length - at > 12) {
    if (!isSignatureAt(data, length, at, "8BIM")) {
      ++at;  // name text, padding, or bytes between blocks
      continue;
    }
    uint32_t blockLength = psdGetU32(data + at + 8);
    if (isSignatureAt(data, length, at + 4, "luni")) {
      // A count that is negative, exceeds the field, or runs past the block
      // or the data is cut to the units that are really there.
      if (at + 16 > length) return 0;
      int64_t units = int32_t(psdGetU32(data + at + 12));
      int64_t inBlock = (int64_t(blockLength) - 4) / 2;
      int64_t inData = (length - (at + 16)) / 2;
      if (units > inBlock) units = inBlock;
      if (units > inData) units = inData;
      if (units > kLayerNameUnits - 1) units = kLayerNameUnits - 1;
      if (units < 0) units = 0;
      const uint8_t* text = data + at + 16;
      for (int32_t i = 0; i < units; ++i) psdPutUnit(nameField, i, psdGetU16(text + 2 * i));
      psdPutUnit(nameField, int32_t(units), 0);
      return 1;
    }
    at += int64_t(blockLength) + 12;
  }
  return 0;
}

void layerResolveName(const uint8_t* data, int32_t length, uint8_t* nameField) {
  if (layerFindUnicodeName(nameField, data, length) == 1) return;
  int32_t textLength = 0;
  while (textLength < length && data[textLength] != 0) ++textLength;
  // A name whose padding is missing runs into the first additional block.
  int32_t cut = textLength;
  for (int32_t i = 0; i + 4 <= textLength; ++i) {
    if (isSignatureAt(data, textLength, i, "8BIM")) {
      cut = i;
      break;
    }
  }
  if (cut == 0) return;
  int32_t units = platformAnsiToUtf16(data, cut, nameField, kLayerNameUnits - 1);
  psdPutUnit(nameField, units, 0);
}
