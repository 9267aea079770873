// The names layer records carry (where the records are is the document
// map's business).
#include "layer.h"
#include "platform/platform.h"

namespace {

bool isSignatureAt(const uint8_t* data, int64_t length, int64_t at, const char* text) {
  if (at < 0 || at + 4 > length) return false;
  return data[at] == uint8_t(text[0]) && data[at + 1] == uint8_t(text[1]) &&
         data[at + 2] == uint8_t(text[2]) && data[at + 3] == uint8_t(text[3]);
}

}  // namespace

int32_t layerFindUnicodeName(uint8_t* nameField, const uint8_t* data, int32_t length,
                             uint16_t version) {
  int64_t at = 0;
  while (length - at > 12) {
    if (!isSignatureAt(data, length, at, "8BIM") && !isSignatureAt(data, length, at, "8B64")) {
      ++at;  // name text, padding, or bytes between blocks
      continue;
    }
    // In version 2 some blocks have 8-byte lengths; one cut short by the
    // data ends the search.
    const uint32_t lengthBytes = psdBlockLengthBytes(version, data + at);
    if (length - at < int64_t(8 + lengthBytes)) return 0;
    uint64_t blockLength = psdGetLength(data + at + 8, lengthBytes);
    if (lengthBytes == 4 && isSignatureAt(data, length, at + 4, "luni")) {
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
    if (blockLength > uint64_t(length - at)) return 0;
    at += int64_t(blockLength) + 8 + lengthBytes;
  }
  return 0;
}

void layerResolveName(const uint8_t* data, int32_t length, uint8_t* nameField, uint16_t version) {
  if (layerFindUnicodeName(nameField, data, length, version) == 1) return;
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
