// Layer-level operations: the layer directory, names, and (for loading and
// saving) the layer records and channel data.
#pragma once

#include <cstdint>

#include "layer_rows.h"
#include "psd.h"

// One layer record as the directory summarises it.
struct LayerEntry {
  int64_t recordPos;  // file position of the record's top field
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
  // Filled by the document map.
  uint32_t firstChannel;   // index of its first channel in the map's channels
  int64_t extraPos;        // file position of the extra data (after its length)
  uint32_t extraLength;
  int64_t channelDataPos;  // where its first channel's data starts
  uint64_t channelDataLength;  // the sum of its channels' recorded lengths
};

// The channels of `entry` in the map.
inline const MapChannel* psdMapChannels(const PsdMap* map, const LayerEntry* entry) {
  return map->channels + entry->firstChannel;
}
constexpr int16_t kChannelTransparency = -1;
constexpr int16_t kChannelUserMask = -2;
// The user mask as Photoshop last applied it along a vector mask; its
// rectangle is the second one of long mask data. Read over, never used.
constexpr int16_t kChannelRealUserMask = -3;

// Bytes of a layer record in front of its channel information, and of the
// fixed part that follows it (blend signature to extra data length).
constexpr uint32_t kLayerRecordHead = 18;
constexpr uint32_t kChannelInfoBytes = 6;  // as written; the map reads by version
constexpr uint32_t kLayerRecordTail = 16;
// No record takes fewer bytes of the file than its head and tail.
constexpr uint32_t kLeastRecordBytes = kLayerRecordHead + kLayerRecordTail;

// Copies the name of a "luni" block from `data` into a 260-unit name field;
// 1 when found, 0 when there is none.
// Blocks are walked with the lengths of the document's version.
int32_t layerFindUnicodeName(uint8_t* nameField, const uint8_t* data, int32_t length,
                             uint16_t version);
// Writes the layer's display name from the extra data that follows the
// name's length byte: the "luni" name, else the length-prefixed text.
void layerResolveName(const uint8_t* data, int32_t length, uint8_t* nameField, uint16_t version);

// The single-layer branch of fltLoad, entered with the file open, the map
// holding the selected record and LayerInfo.size checked, in two steps.
// First the record the request selects: -13 when the document has no
// layers, -800 for an index outside them; `*entry` stays null for an empty
// layer, which has nothing to load.
StatusCode layerFindSelected(const LoadContext* load, const LayerEntry** entry);
// Then its properties into the host's LayerInfo and its rows, set up in
// load->layer, delivered through the RowCallback.
StatusCode layerLoadSelected(LoadContext* load, const LayerEntry* entry);

// ---- Saving -------------------------------------------------------------------

// Writes the layer and mask section of request->layerList at the current
// position in the layout's version and leaves the file at its end. On
// failure the file keeps what was written, the section's lengths still zero.
StatusCode layerWriteSection(KrnFile file, const PsdLayout* layout, SaveRequest* request);
// What the section of request->layerList asks of the document, found by the
// same checks as the writer's (and failing as it would) without writing: the
// longest side of a layer, and the most bytes the section can take in
// version 1 (every row encoded as literals).
struct LayerSectionMeasure {
  uint32_t largestSide;
  uint64_t worstBytes;
};
StatusCode layerMeasureSection(SaveRequest* request, LayerSectionMeasure* measure);
// ---- Loading one layer ------------------------------------------------------

// The selected record's layer mask data as read for loading. Only the
// default colour is used; the rectangle that places the mask is the entry's.
struct LayerMaskData {
  int32_t length;  // 0, or the length of one of the structures below
  int32_t maskTop;
  int32_t maskLeft;
  int32_t maskBottom;
  int32_t maskRight;
  uint8_t defaultColour;  // the mask's value outside its rectangle
  uint8_t flags;
  // The real user mask's flags, background and rectangle, when the body
  // carries them.
  int32_t hasRealMask;
  int32_t realTop;
  int32_t realLeft;
  int32_t realBottom;
  int32_t realRight;
};

// The body opens with the rectangle, the default colour and the flags. Then,
// in this order: the real user mask's flags, background and rectangle (when
// present); a parameter-flags byte and the parameters it announces (when
// flags bit 4 is set); up to 3 bytes of padding. No body is longer.
constexpr uint32_t kMaskBodyOpening = 18;
constexpr uint32_t kMaskRealBytes = 18;
constexpr uint32_t kMaskParametersMost = 1 + 18;  // the flags byte and all four
constexpr uint32_t kMaskPaddingMost = 3;
constexpr uint32_t kMaskBodyMost =
    kMaskBodyOpening + kMaskRealBytes + kMaskParametersMost + kMaskPaddingMost;
constexpr uint8_t kMaskFlagParameters = 0x10;

// Channels a layer load decodes: colour, transparency and the user mask. The
// real user mask and anything below it are passed over by their lengths.
inline bool layerUsesChannel(int16_t id) { return id >= kChannelUserMask; }
// Fills `mask` from the 4 length bytes just read (the file positioned after
// them) and the body that follows; -9 unless the length is exactly one of
// the structures above, checked before the body is read. When both readings
// fit, the one with the real user mask is taken.
StatusCode layerReadMaskData(LayerMaskData* mask, KrnFile file, const uint8_t lengthBytes[4]);
// Width and height of a channel's rectangle: the mask rectangle for the user
// mask, the real user mask's rectangle for that channel when `mask` (may be
// null) holds one, the layer's bounds otherwise. -9 when either is negative
// or beyond what the format allows, so that no size derived from them is
// allocated.
StatusCode layerChannelSize(const LayerEntry* entry, const LayerMaskData* mask, int16_t id,
                            int64_t* width, int64_t* height);

// ---- A layer's rows ----------------------------------------------------------

// Slots of the channels a layer's rows are composed from: the colour
// channels by identifier (0 to 3), then the transparency.
constexpr uint32_t kLayerSlots = 5;
constexpr uint32_t kTransparencySlot = 4;
constexpr uint32_t kInkPlanes = 4;

// Everything one layer load holds, part of the load's record and released
// by layerReleaseRows whatever is set. Each channel the rows need has a
// cursor; only the user mask, which the host receives whole, is held whole
// (in the host's own bitmap). Rows are composed into a bitmap of the
// kernel's of a few rows, in the layer's own format (8-bit grey, or 24-bit
// blue, green, red) with the transparency as its alpha, and go through the
// kernel's depth conversion as the whole layer would, a band at a time.
struct LayerRows {
  LoadContext* load;  // the record this is part of
  const LayerEntry* entry;
  const MapChannel* channels;
  LayerMaskData mask;
  int16_t mode;          // as composed: duotone read as grey
  uint32_t sampleBytes;  // of the file's samples: 1, 2 or 4
  uint32_t width;
  uint32_t height;
  uint32_t nextRow;
  // 1 once the host's user mask holds storage of this load. The host may
  // have given it storage of its own, which a failure before the mask is
  // made leaves alone.
  int32_t maskMade;

  int32_t slotChannel[kLayerSlots];  // the channel of each slot, or -1
  ChannelRows cursors[kLayerSlots];
  const uint8_t* slotRows[kLayerSlots];  // each slot's current row at 8 bits
  uint8_t* planes;  // a reduced row per slot, for samples of more than 8 bits
  uint8_t* pixels;  // Lab and indexed rows: three bytes a pixel, twice

  // Rows are composed and converted a band at a time: one row first (a
  // host that stops after it pays for no more), then twice as many each
  // time up to bandLimit rows, which keeps a band near kLayerBandPixels.
  uint32_t bandLimit;
  uint32_t bandSize;  // rows of the next band
  uint32_t bandRows;  // rows the current band holds
  uint32_t bandNext;  // its next row to hand out
  int32_t converts;   // 1 when the host's depth differs from the composed one
  // 1 when the host takes 32 bits a pixel: the composed colour and the
  // transparency are laid side by side (blue, green, red, alpha), as the
  // kernel's conversion of the band would lay them, without converting it.
  int32_t widens;
  BitmapHandle composed;             // the band as composed
  BitmapHandle alpha;                // its transparency
  BitmapHandle inks[kInkPlanes];     // CMYK: the planes of the host's merge
  BitmapHandle grey;                 // holds the grey palette that masks get
  BitmapHandle converted;            // the band at the host's depth
  uint8_t* line;                     // the row as the host receives it
  int32_t lineBytes;
};
constexpr uint32_t kLayerBandPixels = 64 * 1024;
constexpr uint32_t kLayerBandMostRows = 32;

// Sets up the rows of the map's record `entry` once its record has been
// read into `rows` (mask, sample size, sizes): reads the user mask into the
// host's mask bitmap when the host asks for one, opens a cursor per slot and
// the one-row bitmaps. A layer that cannot be composed (a colour mode other
// than grey, duotone, RGB, CMYK, Lab and indexed, or no colour channel) has
// each channel read through for its status first, then gives -9.
StatusCode layerOpenRows(LayerRows* rows);
// The next row at the depth of the host's bitmap, `*bytes` long, valid until
// the next call.
StatusCode layerNextRow(LayerRows* rows, const uint8_t** line, int32_t* bytes);
// After the last row: the channels no row was made from (a user mask the
// host did not ask for, a channel that a later one of the same identifier
// replaces, identifiers the mode does not use) are read through, so that
// damage anywhere in the layer's channels is reported.
StatusCode layerFinishRows(LayerRows* rows);
void layerReleaseRows(LayerRows* rows);
