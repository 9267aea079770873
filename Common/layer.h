// Layer-level operations: the layer directory, names, and (for loading and
// saving) the layer records and channel data.
#pragma once

#include <cstdint>

#include "psd.h"

// One layer record as the directory summarises it.
struct LayerEntry {
  int32_t recordPos;  // file position of the record's top field
  int32_t top;
  int32_t left;
  int32_t bottom;
  int32_t right;
  uint16_t channelCount;
  int32_t hasMask;  // 1 when the record carries layer mask data
  int32_t maskTop;
  int32_t maskLeft;
  int32_t maskBottom;
  int32_t maskRight;
};

struct LayerDirectory {
  uint32_t sectionLength;
  uint16_t layerCount;  // absolute value of the stored count
  LayerEntry* entries;  // layerCount records, allocated by the caller
};

struct ChannelInfo {
  int16_t id;  // 0..3 colour, -1 transparency, -2 user mask
  uint32_t length;
};

constexpr int16_t kChannelTransparency = -1;
constexpr int16_t kChannelUserMask = -2;

// Bytes of a layer record in front of its channel information, and of the
// fixed part that follows it (blend signature to extra data length).
constexpr uint32_t kLayerRecordHead = 18;
constexpr uint32_t kChannelInfoBytes = 6;
constexpr uint32_t kLayerRecordTail = 16;

// Section length (0 when the file has no layer section) and the layer count
// as stored, which is negative when the composite's first alpha channel is
// its transparency.
StatusCode layerGetSectionInfo(KrnFile file, int32_t* sectionLength, int16_t* storedCount);
// Fills directory->entries[0 .. layerCount-1] and the number of non-empty
// layers (right and bottom both non-zero).
StatusCode layerReadDirectory(KrnFile file, LayerDirectory* directory, int32_t* nonEmptyCount);
// Host layer index (counting non-empty layers) to a position in the file's
// list; -1 when no layer matches.
int32_t layerMapIndex(const LayerDirectory* directory, int32_t hostIndex);

// Copies the name of a "luni" block from `data` into a 260-unit name field;
// 1 when found, 0 when there is none.
int32_t layerFindUnicodeName(uint8_t* nameField, const uint8_t* data, int32_t length);
// Writes the layer's display name from the extra data that follows the
// name's length byte: the "luni" name, else the length-prefixed text.
void layerResolveName(const uint8_t* data, int32_t length, uint8_t* nameField);

// The single-layer branch of fltLoad, entered with the file open, the header
// read and LayerInfo.size checked. It releases its own records; the context's
// resources are released by fltLoad (it sets load->releaseTarget when the
// host's bitmap must lose its storage).
StatusCode layerLoadSelected(LoadContext* load);

// ---- Saving -------------------------------------------------------------------

// Writes the layer and mask section of request->layerList at the current
// position and leaves the file at its end. On failure the file keeps what was
// written, the section's lengths still zero.
StatusCode layerWriteSection(KrnFile file, SaveRequest* request);
// Encodes one row of a compressed channel into `scratch` (room for twice the
// row), writes it into the channel's table and adds its length to both
// totals. -5 for a short write or a row whose encoded length does not fit
// its 16-bit count.
StatusCode layerWriteRleRow(KrnFile file, const uint8_t* row, uint32_t rowLength, uint8_t* scratch,
                            RowTable* table, uint32_t* sectionTotal, uint32_t* channelTotal);
