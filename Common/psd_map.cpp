// The document map: the sections from the header to the image data, the
// layer records of the layer info or of an Lr16/Lr32 block, and the place of
// every layer channel, each checked against its section and the file.
#include "layer.h"

namespace {

constexpr uint32_t kResourcesLengthBytes = 4;
constexpr uint32_t kGlobalMaskLengthBytes = 4;
constexpr uint32_t kBlockHeadBytes = 8;  // signature and key
// Global additional blocks are padded to a multiple of four bytes.
constexpr uint64_t kBlockAlignment = 4;
constexpr uint32_t kLayerCountBytes = 2;
constexpr uint32_t kCompressionWordBytes = 2;
constexpr uint16_t kLastCompression = 3;  // ZIP with prediction
// map->selected while the walk looks for the selected record.
constexpr int32_t kSelecting = -2;
// Channel records are read this many at a time.
constexpr uint32_t kChannelChunk = 256;

// Bytes of the length of the layer and mask section, of the layer info and
// of a channel in its record: the large document format widens them.
uint32_t sectionLengthBytes(uint16_t version) { return version == 2 ? 8 : 4; }

bool isText(const uint8_t* bytes, const char* text) {
  return bytes[0] == uint8_t(text[0]) && bytes[1] == uint8_t(text[1]) &&
         bytes[2] == uint8_t(text[2]) && bytes[3] == uint8_t(text[3]);
}

int64_t endOf(const PsdExtent& extent) { return extent.position + int64_t(extent.length); }

// Whether `length` bytes from `position` lie inside the file (else -7) and
// end no later than `limit`, the end of the part that holds them (else -9).
StatusCode checkInside(int64_t position, uint64_t length, int64_t limit, int64_t fileSize) {
  bool inFile = position >= 0 && position <= fileSize && length <= uint64_t(fileSize - position);
  if (!inFile) return PSD_FAIL(kStatusReadFailed);
  if (position > limit || length > uint64_t(limit - position)) return PSD_FAIL(kStatusBadStructure);
  return kStatusSuccess;
}

// The map is read front to back through one buffer, so that a length or a
// record costs no call into the kernel's files of its own: the buffer is
// refilled (by one seek and one read) only when a field lies outside it.
// The header, the section lengths, the layer count and the first records
// usually come with the first read. Fields far from the records (the
// global mask, the compression word, the global blocks) are read through a
// small buffer of their own, which leaves the records' buffer as it is.
constexpr uint32_t kRecordBufferBytes = 64 * 1024;
constexpr uint32_t kSideBufferBytes = 512;

// Which buffer a read goes through when the records' buffer misses it.
enum ReadWindow : int32_t { kRecordWindow = 0, kSideWindow = 1 };

struct RecordReader {
  KrnFile file;
  int64_t fileSize;
  int64_t start;  // file position of buffer[0]
  uint32_t held;  // bytes of the file in the buffer
  int64_t sideStart;
  uint32_t sideHeld;
  uint8_t buffer[kRecordBufferBytes];
  uint8_t side[kSideBufferBytes];
};

// Fills `buffer` (of `capacity` bytes) from `position` with as much of the
// file as it holds, at least `count` bytes; -7 when the file ends first
// (the read that comes up short says so).
StatusCode fillBuffer(RecordReader* reader, int64_t position, uint32_t count, uint8_t* buffer,
                      uint32_t capacity, int64_t* start, uint32_t* held) {
  int64_t wanted = position <= reader->fileSize ? reader->fileSize - position : 0;
  if (wanted > capacity) wanted = capacity;
  if (wanted < count) wanted = count;
  *start = position;
  *held = 0;
  StatusCode status = psdSeekToRead(reader->file, position);
  if (status != kStatusSuccess) return status;
  status = psdReadBytes(reader->file, buffer, uint32_t(wanted));
  if (status != kStatusSuccess) return status;
  *held = uint32_t(wanted);
  return kStatusSuccess;
}

bool holds(int64_t start, uint32_t held, int64_t position, uint32_t count) {
  return position >= start && position - start + count <= held;
}

// The `count` bytes at `position` (at most the chosen buffer's size), valid
// until the next call; -7 when the file ends first.
StatusCode readRecordBytes(RecordReader* reader, int64_t position, uint32_t count,
                           const uint8_t** bytes, int32_t window = kRecordWindow) {
  if (holds(reader->start, reader->held, position, count)) {
    *bytes = reader->buffer + (position - reader->start);
    return kStatusSuccess;
  }
  if (window == kSideWindow) {
    if (!holds(reader->sideStart, reader->sideHeld, position, count)) {
      StatusCode status = fillBuffer(reader, position, count, reader->side, kSideBufferBytes,
                                     &reader->sideStart, &reader->sideHeld);
      if (status != kStatusSuccess) return status;
    }
    *bytes = reader->side + (position - reader->sideStart);
    return kStatusSuccess;
  }
  StatusCode status = fillBuffer(reader, position, count, reader->buffer, kRecordBufferBytes,
                                 &reader->start, &reader->held);
  if (status != kStatusSuccess) return status;
  *bytes = reader->buffer;
  return kStatusSuccess;
}

StatusCode readLengthAt(RecordReader* reader, int64_t position, uint32_t bytes, int32_t window,
                        uint64_t* length) {
  const uint8_t* field = nullptr;
  StatusCode status = readRecordBytes(reader, position, bytes, &field, window);
  if (status == kStatusSuccess) *length = psdGetLength(field, bytes);
  return status;
}

// A length field at `*position`, and the extent it announces right behind
// it, inside `limit` and the file. `*position` moves to the extent's end.
// `window`: as readRecordBytes's.
StatusCode readExtent(RecordReader* reader, int64_t* position, uint32_t bytes, int64_t limit,
                      int32_t window, PsdExtent* extent) {
  const int64_t fileSize = reader->fileSize;
  StatusCode status = checkInside(*position, bytes, limit, fileSize);
  if (status != kStatusSuccess) return status;
  uint64_t length = 0;
  status = readLengthAt(reader, *position, bytes, window, &length);
  if (status != kStatusSuccess) return status;
  extent->position = *position + bytes;
  extent->length = length;
  status = checkInside(extent->position, length, limit, fileSize);
  if (status != kStatusSuccess) return status;
  *position = endOf(*extent);
  return kStatusSuccess;
}

// The first Lr16 or Lr32 block of the global additional information, and
// whether a merged-transparency block is there. The walk stops quietly at
// anything that is not a block: the other blocks are not the map's
// business, and a document without layers is still one.
StatusCode findLayerBlock(RecordReader* reader, PsdMap* map) {
  int64_t position = map->globalBlocks.position;
  const int64_t end = endOf(map->globalBlocks);
  const uint16_t version = map->header.version;
  while (end - position >= int64_t(kBlockHeadBytes + 4)) {
    // A copy: reading the length may refill the buffer.
    uint8_t head[kBlockHeadBytes];
    const uint8_t* bytes = nullptr;
    StatusCode status = readRecordBytes(reader, position, kBlockHeadBytes, &bytes, kSideWindow);
    if (status != kStatusSuccess) return status;
    for (uint32_t k = 0; k < kBlockHeadBytes; ++k) head[k] = bytes[k];
    if (!isText(head, "8BIM") && !isText(head, "8B64")) return kStatusSuccess;
    uint32_t lengthBytes = psdBlockLengthBytes(version, head);
    PsdExtent data = {};
    int64_t at = position + kBlockHeadBytes;
    const uint8_t* key = head + 4;
    bool wanted = (isText(key, "Lr16") || isText(key, "Lr32")) && map->layerSource != kLayersLr16 &&
                  map->layerSource != kLayersLr32;
    if (isText(key, "Mtrn") || isText(key, "Mt16") || isText(key, "Mt32")) {
      map->mergedTransparencyBlock = 1;
    }
    status = readExtent(reader, &at, lengthBytes, end, kSideWindow, &data);
    if (status != kStatusSuccess) return wanted ? status : kStatusSuccess;
    if (wanted) {
      map->layerSource = isText(key, "Lr16") ? kLayersLr16 : kLayersLr32;
      map->layerRecords = data;
    }
    uint64_t padded = (data.length + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment;
    if (padded > uint64_t(end - data.position)) return kStatusSuccess;
    position = data.position + int64_t(padded);
  }
  return kStatusSuccess;
}

// Offsets in a record's head (top, left, bottom, right, channel count) and
// in its tail (blend signature and key, opacity and flags, extra data length).
constexpr uint32_t kHeadBottom = 8;
constexpr uint32_t kHeadRight = 12;
constexpr uint32_t kHeadChannelCount = 16;
constexpr uint32_t kTailExtraLength = 12;
// A layer mask's data: its length, then its rectangle.
constexpr uint32_t kMaskLengthBytes = 4;
constexpr uint32_t kMaskRectangleBytes = 16;

// Whether the host counts the layer whose record head this is: it counts
// the layers whose right and bottom are both non-zero.
inline bool hostCounts(const uint8_t* head) {
  return psdGetU32(head + kHeadBottom) != 0 && psdGetU32(head + kHeadRight) != 0;
}

// Where the walk over the records stands: the next record and the totals of
// the records in front of it.
struct RecordWalk {
  uint32_t index;         // of the next record
  int64_t position;       // of the next record
  uint64_t channelTotal;  // channels of the records in front of it
  uint64_t dataTotal;     // bytes of their channel data, as recorded
  int32_t nonEmpty;       // records among them that the host counts
};

// Where the quick step over the records hands over to the full walk: before
// record `index`, or before a counted record once `nonEmpty` of them have
// been counted.
struct WalkStop {
  uint32_t index;
  int64_t nonEmpty;
};

// `data` plus the lengths of `channelCount` channel records from `records`;
// a length of 8 bytes beyond the file gives UINT64_MAX, which the caller
// refuses as it refuses any total beyond the file.
inline uint64_t addChannelLengths(const uint8_t* records, uint32_t channelCount,
                                  uint32_t channelBytes, int64_t fileSize, uint64_t data) {
  if (channelBytes == 6) {
    // Lengths of 4 bytes: no sum of a record's can wrap.
    uint64_t sum = 0;
    for (uint32_t k = 0; k < channelCount; ++k) sum += psdGetU32(records + 6 * k + 2);
    return data + sum;
  }
  for (uint32_t k = 0; k < channelCount && data <= uint64_t(fileSize); ++k) {
    const uint8_t* field = records + k * channelBytes + 2;
    uint64_t length = uint64_t(psdGetU32(field)) << 32 | psdGetU32(field + 4);
    data = length > uint64_t(fileSize) ? UINT64_MAX : data + length;
  }
  return data;
}

// The checks and totals of the full walk for one record that lies whole in
// the buffer from `head`, with the first bytes of its extra data; its extra
// data starts at `extraPos`. `walk` moves to the next record.
inline StatusCode stepOverBufferedRecord(const uint8_t* head, uint32_t channelBytes,
                                         int64_t extraPos, int64_t end, int64_t fileSize,
                                         RecordWalk* walk) {
  // Bytes in the buffer are bytes of the file: only the part's end can
  // refuse the head and the channel records.
  if (end - walk->position < int64_t(kLayerRecordHead) || extraPos > end) {
    return PSD_FAIL(kStatusBadStructure);
  }
  if (hostCounts(head)) ++walk->nonEmpty;
  const uint32_t channelCount = psdGetU16(head + kHeadChannelCount);
  const uint8_t* records = head + kLayerRecordHead;
  walk->dataTotal = addChannelLengths(records, channelCount, channelBytes, fileSize, walk->dataTotal);
  if (walk->dataTotal > uint64_t(fileSize)) return PSD_FAIL(kStatusReadFailed);
  const uint8_t* tail = records + int64_t(channelCount) * channelBytes;
  const uint64_t extraLength = psdGetU32(tail + kTailExtraLength);
  if (extraLength > uint64_t(fileSize - extraPos)) return PSD_FAIL(kStatusReadFailed);
  if (extraLength > uint64_t(end - extraPos)) return PSD_FAIL(kStatusBadStructure);
  // The mask rectangle the full walk reads must be in the file.
  if (extraLength >= kMaskLengthBytes && psdGetU32(tail + kLayerRecordTail) != 0 &&
      fileSize - extraPos < int64_t(kMaskLengthBytes + kMaskRectangleBytes)) {
    return PSD_FAIL(kStatusReadFailed);
  }
  walk->channelTotal += channelCount;
  walk->position = extraPos + int64_t(extraLength);
  return kStatusSuccess;
}

// Steps over records that nothing is kept of while each lies whole in the
// reader's buffer (its head, channel records, tail and mask data length),
// with the checks and totals of the full walk below and without its calls.
// Stops where `stop` says, and at a record the buffer does not hold whole,
// which the full walk then takes; a record that fails a check gives its
// status.
StatusCode stepOverRecords(const RecordReader* reader, uint32_t channelBytes, int64_t end,
                           WalkStop stop, RecordWalk* walk) {
  const int64_t fileSize = reader->fileSize;
  const int64_t held = reader->held;
  // A copy, so that the loop keeps it in registers.
  RecordWalk at = *walk;
  StatusCode status = kStatusSuccess;
  for (; at.index < stop.index; ++at.index) {
    const int64_t offset = at.position - reader->start;
    if (offset < 0 || held - offset < int64_t(kLayerRecordHead)) break;
    const uint8_t* head = reader->buffer + offset;
    if (at.nonEmpty >= stop.nonEmpty && hostCounts(head)) break;
    const int64_t infoBytes = int64_t(psdGetU16(head + kHeadChannelCount)) * channelBytes;
    const int64_t extraPos = at.position + kLayerRecordHead + infoBytes + kLayerRecordTail;
    if (held - offset < extraPos + int64_t(kMaskLengthBytes) - at.position) break;
    status = stepOverBufferedRecord(head, channelBytes, extraPos, end, fileSize, &at);
    if (status != kStatusSuccess) break;
  }
  *walk = at;
  return status;
}

// Where the quick step must hand the selected record to the full walk: the
// first record that the walk still looks for is kept there.
WalkStop stopForSelection(const PsdMap* map, bool looking) {
  WalkStop stop = {map->layerCount, INT64_MAX};
  if (!looking) return stop;
  if (map->selectNonEmpty) {
    stop.nonEmpty = map->selectIndex;
  } else if (map->selectIndex >= 0 && map->selectIndex < int32_t(stop.index)) {
    stop.index = uint32_t(map->selectIndex);
  }
  return stop;
}

// Whether the record the walk is at is the one to keep: the one at
// selectIndex, or with selectNonEmpty the host's layer of that index.
bool isSelected(const PsdMap* map, bool counted, const RecordWalk& walk) {
  return map->selectNonEmpty ? counted && walk.nonEmpty > map->selectIndex
                             : int64_t(walk.index) == map->selectIndex;
}

// The head of the record at `position`, which must lie in the part.
StatusCode readRecordHead(RecordReader* reader, int64_t position, int64_t end,
                          LayerEntry* entry) {
  StatusCode status = checkInside(position, kLayerRecordHead, end, reader->fileSize);
  if (status != kStatusSuccess) return status;
  const uint8_t* head = nullptr;
  status = readRecordBytes(reader, position, kLayerRecordHead, &head);
  if (status != kStatusSuccess) return status;
  entry->recordPos = position;
  entry->top = int32_t(psdGetU32(head));
  entry->left = int32_t(psdGetU32(head + 4));
  entry->bottom = int32_t(psdGetU32(head + kHeadBottom));
  entry->right = int32_t(psdGetU32(head + kHeadRight));
  entry->channelCount = psdGetU16(head + kHeadChannelCount);
  return kStatusSuccess;
}

// Room for the selected record and its channels, once its channel records
// are known to lie in the part: the array is bounded by the bytes that
// hold them.
StatusCode keepSelectedRecord(PsdMap* map, const LayerEntry& entry, uint32_t channelBytes,
                              int64_t end) {
  uint64_t room = uint64_t(entry.channelCount) * channelBytes;
  StatusCode status = checkInside(entry.recordPos + kLayerRecordHead, room + kLayerRecordTail,
                                  end, map->fileSize);
  if (status != kStatusSuccess) return status;
  map->layers = static_cast<LayerEntry*>(PSD_ALLOC(1, sizeof(LayerEntry)));
  map->channels = static_cast<MapChannel*>(
      PSD_ALLOC(entry.channelCount == 0 ? 1 : entry.channelCount, sizeof(MapChannel)));
  if (map->layers == nullptr || map->channels == nullptr) return PSD_FAIL(kStatusNoMemory);
  return kStatusSuccess;
}

// The `count` channel records at `records`: each length checked against the
// file and added to `*recordData` and `*dataTotal`; with `into`, each
// channel's id and length kept there.
StatusCode takeChannelRecords(const uint8_t* records, uint32_t count, uint32_t channelBytes,
                              int64_t fileSize, MapChannel* into, uint64_t* recordData,
                              uint64_t* dataTotal) {
  for (uint32_t k = 0; k < count; ++k) {
    const uint8_t* record = records + k * channelBytes;
    uint64_t length = channelBytes == 6 ? psdGetU32(record + 2)
                                        : uint64_t(psdGetU32(record + 2)) << 32 |
                                              psdGetU32(record + 6);
    // No sum of lengths that each fit the file can wrap.
    if (length > uint64_t(fileSize)) return PSD_FAIL(kStatusReadFailed);
    *recordData += length;
    *dataTotal += length;
    if (*dataTotal > uint64_t(fileSize)) return PSD_FAIL(kStatusReadFailed);
    if (into != nullptr) {
      into[k].id = int16_t(psdGetU16(record));
      into[k].length = length;
    }
  }
  return kStatusSuccess;
}

// The channel records of `entry`, from `position` (with its tail, checked
// to lie in the part), read a chunk at a time; their lengths go to the
// entry and the walk's total and, with `into`, the channels to `into`.
StatusCode readChannelRecords(RecordReader* reader, int64_t position, uint32_t channelBytes,
                              int64_t end, MapChannel* into, LayerEntry* entry,
                              uint64_t* dataTotal) {
  const int64_t fileSize = reader->fileSize;
  const uint32_t channelCount = entry->channelCount;
  uint64_t infoBytes = uint64_t(channelCount) * channelBytes;
  StatusCode status = checkInside(position, infoBytes + kLayerRecordTail, end, fileSize);
  if (status != kStatusSuccess) return status;
  uint64_t channelData = 0;
  for (uint32_t c = 0; c < channelCount; c += kChannelChunk) {
    uint32_t n = channelCount - c < kChannelChunk ? channelCount - c : kChannelChunk;
    const uint8_t* records = nullptr;
    status = readRecordBytes(reader, position + int64_t(c) * channelBytes, n * channelBytes,
                             &records);
    if (status != kStatusSuccess) return status;
    if (into == nullptr && channelBytes == 6) {
      // Lengths of 4 bytes: no sum of a chunk's can wrap, and a length or
      // a running total beyond the file is found as well at the chunk's end.
      uint64_t sum = addChannelLengths(records, n, channelBytes, fileSize, 0);
      channelData += sum;
      *dataTotal += sum;
      if (*dataTotal > uint64_t(fileSize)) return PSD_FAIL(kStatusReadFailed);
      continue;
    }
    status = takeChannelRecords(records, n, channelBytes, fileSize,
                                into == nullptr ? nullptr : into + c, &channelData, dataTotal);
    if (status != kStatusSuccess) return status;
  }
  entry->channelDataLength = channelData;
  return kStatusSuccess;
}

// The record's tail at `position`: the extra data's length and place,
// checked to lie in the part, and the mask rectangle. A record whose mask
// data is shorter than it says is refused when the layer is loaded.
StatusCode readRecordTail(RecordReader* reader, int64_t position, int64_t end,
                          LayerEntry* entry) {
  const uint8_t* tail = nullptr;
  StatusCode status = readRecordBytes(reader, position, kLayerRecordTail, &tail);
  if (status != kStatusSuccess) return status;
  entry->extraLength = psdGetU32(tail + kTailExtraLength);
  entry->extraPos = position + kLayerRecordTail;
  status = checkInside(entry->extraPos, entry->extraLength, end, reader->fileSize);
  if (status != kStatusSuccess || entry->extraLength < kMaskLengthBytes) return status;
  const uint8_t* maskLength = nullptr;
  status = readRecordBytes(reader, entry->extraPos, kMaskLengthBytes, &maskLength);
  if (status != kStatusSuccess || psdGetU32(maskLength) == 0) return status;
  entry->hasMask = 1;
  const uint8_t* mask = nullptr;
  status = readRecordBytes(reader, entry->extraPos + kMaskLengthBytes, kMaskRectangleBytes, &mask);
  if (status != kStatusSuccess) return status;
  entry->maskTop = int32_t(psdGetU32(mask));
  entry->maskLeft = int32_t(psdGetU32(mask + 4));
  entry->maskBottom = int32_t(psdGetU32(mask + 8));
  entry->maskRight = int32_t(psdGetU32(mask + 12));
  return kStatusSuccess;
}

// The channel data of `entry` from `data`: where it and each of its
// `channels` start. Gives the position behind its last channel.
int64_t placeChannels(LayerEntry* entry, MapChannel* channels, int64_t data) {
  entry->channelDataPos = data;
  for (uint32_t c = 0; c < entry->channelCount; ++c) {
    channels[c].position = data;
    data += int64_t(channels[c].length);
  }
  return data;
}

// The record the walk is at, read whole: head, channel records, tail and
// mask rectangle. Into `layers` when given (all of them kept), else into the
// map when it is the selected one; `walk` moves to the next record.
StatusCode walkRecord(RecordReader* reader, PsdMap* map, bool selecting, uint32_t channelBytes,
                      LayerEntry* layers, MapChannel* channels, RecordWalk* walk,
                      uint64_t* selectedDataBefore) {
  const int64_t end = endOf(map->layerRecords);
  LayerEntry entry = {};
  StatusCode status = readRecordHead(reader, walk->position, end, &entry);
  if (status != kStatusSuccess) return status;
  entry.firstChannel = uint32_t(walk->channelTotal);
  const bool counted = entry.right != 0 && entry.bottom != 0;
  if (counted) ++walk->nonEmpty;
  // Where its channels go: the kept list's or the selected record's own.
  MapChannel* into = channels == nullptr ? nullptr : channels + walk->channelTotal;
  const bool keep = selecting && map->selected < 0 && isSelected(map, counted, *walk);
  if (keep) {
    status = keepSelectedRecord(map, entry, channelBytes, end);
    if (status != kStatusSuccess) return status;
    into = map->channels;
    map->selected = int32_t(walk->index);
    *selectedDataBefore = walk->dataTotal;
  }
  const int64_t channelRecords = walk->position + kLayerRecordHead;
  status = readChannelRecords(reader, channelRecords, channelBytes, end, into, &entry,
                              &walk->dataTotal);
  if (status != kStatusSuccess) return status;
  walk->channelTotal += entry.channelCount;
  status = readRecordTail(reader, channelRecords + int64_t(entry.channelCount) * channelBytes,
                          end, &entry);
  if (status != kStatusSuccess) return status;
  walk->position = entry.extraPos + entry.extraLength;
  if (layers != nullptr) layers[walk->index] = entry;
  walk->index += 1;
  if (keep) {
    entry.firstChannel = 0;
    map->layers[0] = entry;
  }
  return kStatusSuccess;
}

// One pass over the records and channel lengths. Without `layers` and
// `channels` it checks everything and counts the channels (keeping the
// selected record when the map asks for one); with them it fills both.
StatusCode walkRecords(RecordReader* reader, PsdMap* map, LayerEntry* layers,
                       MapChannel* channels) {
  const uint32_t channelBytes = psdChannelInfoBytes(map->header.version);
  const int64_t end = endOf(map->layerRecords);
  RecordWalk walk = {0, map->layerRecords.position + kLayerCountBytes, 0, 0, 0};
  // The selected record is kept with its channels; their places follow
  // from the lengths of every channel in front of them.
  const bool selecting = layers == nullptr && map->selected == kSelecting;
  map->selected = -1;
  uint64_t selectedDataBefore = 0;
  while (walk.index < map->layerCount) {
    if (layers == nullptr) {
      StatusCode status = stepOverRecords(reader, channelBytes, end,
                                          stopForSelection(map, selecting && map->selected < 0),
                                          &walk);
      if (status != kStatusSuccess) return status;
      if (walk.index == map->layerCount) break;
    }
    StatusCode status = walkRecord(reader, map, selecting, channelBytes, layers, channels, &walk,
                                   &selectedDataBefore);
    if (status != kStatusSuccess) return status;
  }

  // The channel data of the layers follows the last record, in the order of
  // the records; all of it must lie inside the records' part.
  StatusCode status = checkInside(walk.position, walk.dataTotal, end, map->fileSize);
  if (status != kStatusSuccess) return status;
  int64_t data = walk.position;
  for (uint32_t i = 0; i < map->layerCount && layers != nullptr; ++i) {
    data = placeChannels(&layers[i], channels + layers[i].firstChannel, data);
  }
  if (map->selected >= 0) {
    placeChannels(&map->layers[0], map->channels, data + int64_t(selectedDataBefore));
  }
  map->channelTotal = uint32_t(walk.channelTotal);
  map->nonEmptyCount = walk.nonEmpty;
  map->channelDataEnd = walk.position + int64_t(walk.dataTotal);
  return kStatusSuccess;
}

StatusCode readLayers(RecordReader* reader, PsdMap* map, int32_t scope) {
  if (map->layerRecords.length < kLayerCountBytes) return kStatusSuccess;
  const uint8_t* count = nullptr;
  StatusCode status = readRecordBytes(reader, map->layerRecords.position, kLayerCountBytes, &count);
  if (status != kStatusSuccess) return status;
  map->storedLayerCount = int16_t(psdGetU16(count));
  int32_t stored = map->storedLayerCount;
  map->layerCount = uint16_t(stored < 0 ? -stored : stored);
  if (map->layerCount == 0 || scope == kMapSections) return kStatusSuccess;
  // Every record takes its head and tail: a count of more records than the
  // part can hold is refused before anything is allocated for them.
  status = checkInside(map->layerRecords.position + kLayerCountBytes,
                       uint64_t(map->layerCount) * kLeastRecordBytes, endOf(map->layerRecords),
                       map->fileSize);
  if (status != kStatusSuccess) return status;

  if (scope == kMapKeepSelected) map->selected = kSelecting;
  status = walkRecords(reader, map, nullptr, nullptr);
  if (status != kStatusSuccess) return status;
  if (scope != kMapKeepLayers) return kStatusSuccess;
  map->layers = static_cast<LayerEntry*>(PSD_ALLOC(map->layerCount, sizeof(LayerEntry)));
  if (map->layers == nullptr) return PSD_FAIL(kStatusNoMemory);
  map->channels = static_cast<MapChannel*>(
      PSD_ALLOC(map->channelTotal == 0 ? 1 : map->channelTotal, sizeof(MapChannel)));
  if (map->channels == nullptr) return PSD_FAIL(kStatusNoMemory);
  return walkRecords(reader, map, map->layers, map->channels);
}

// The header, decoded from the first bytes of the file and checked.
StatusCode readHeader(RecordReader* reader, PsdMap* map) {
  const uint8_t* head = nullptr;
  StatusCode status = readRecordBytes(reader, 0, kPsdHeaderBytes, &head);
  if (status != kStatusSuccess) return status;
  psdDecodeHeader(head, &map->header);
  map->fileChannels = uint32_t(uint16_t(map->header.channels));
  return psdCheckHeader(&map->header);
}

// The parts of the layer and mask section: its layer info, the global mask
// info and the global blocks after it.
StatusCode readLayerSection(RecordReader* reader, PsdMap* map) {
  const int64_t sectionEnd = endOf(map->layerSection);
  int64_t at = map->layerSection.position;
  map->layerInfo = {at, 0};
  map->globalMask = {at, 0};
  map->globalBlocks = {at, 0};
  if (map->layerSection.length == 0) return kStatusSuccess;
  StatusCode status = readExtent(reader, &at, sectionLengthBytes(map->header.version), sectionEnd,
                                 kSideWindow, &map->layerInfo);
  if (status != kStatusSuccess) return status;
  // The global mask info and the blocks after it are walked only to find
  // layer records: one that overruns the section ends the walk, it does
  // not make the document unreadable.
  map->globalMask = {at, 0};
  if (sectionEnd - at >= int64_t(kGlobalMaskLengthBytes)) {
    int64_t next = at;
    if (readExtent(reader, &next, kGlobalMaskLengthBytes, sectionEnd, kSideWindow,
                   &map->globalMask) == kStatusSuccess) {
      at = next;
    } else {
      map->globalMask = {at, uint64_t(sectionEnd - at)};
      at = sectionEnd;
    }
  }
  map->globalBlocks = {at, uint64_t(sectionEnd - at)};
  return kStatusSuccess;
}

// The sections behind the header, each announced by its length: the colour
// data, the image resources and the layer and mask section with its parts.
StatusCode readSections(RecordReader* reader, PsdMap* map) {
  const int64_t fileSize = map->fileSize;
  int64_t position = kPsdHeaderBytes - 4;
  StatusCode status = readExtent(reader, &position, 4, fileSize, kRecordWindow, &map->colourData);
  if (status != kStatusSuccess) return status;
  status = readExtent(reader, &position, kResourcesLengthBytes, fileSize, kSideWindow,
                      &map->resources);
  if (status != kStatusSuccess) return status;
  status = readExtent(reader, &position, sectionLengthBytes(map->header.version), fileSize,
                      kSideWindow, &map->layerSection);
  if (status != kStatusSuccess) return status;
  return readLayerSection(reader, map);
}

// The composite's compression word, which follows the layer section, and
// the image data behind it.
StatusCode readCompressionWord(RecordReader* reader, PsdMap* map) {
  const int64_t fileSize = map->fileSize;
  const int64_t position = endOf(map->layerSection);
  StatusCode status = checkInside(position, kCompressionWordBytes, fileSize, fileSize);
  if (status != kStatusSuccess) return status;
  const uint8_t* word = nullptr;
  status = readRecordBytes(reader, position, kCompressionWordBytes, &word, kSideWindow);
  if (status != kStatusSuccess) return status;
  map->compression = psdGetU16(word);
  map->imageData = {position + kCompressionWordBytes,
                    uint64_t(fileSize - position - kCompressionWordBytes)};
  // A word the format does not define would have compressed bytes taken for pixels.
  if (map->compression > kLastCompression) return PSD_FAIL(kStatusBadCompression);
  return kStatusSuccess;
}

// The records of the layer info, else those of the first Lr16 or Lr32
// block (where 16- and 32-bit documents keep their layers), and their count.
StatusCode findLayerRecords(RecordReader* reader, PsdMap* map) {
  map->layerSource = kLayersNone;
  map->layerRecords = {map->layerInfo.position, 0};
  if (map->layerInfo.length >= kLayerCountBytes) {
    map->layerSource = kLayersInfo;
    map->layerRecords = map->layerInfo;
    StatusCode status = readLayers(reader, map, kMapSections);
    if (status != kStatusSuccess) return status;
  }
  if (map->layerCount != 0) return kStatusSuccess;
  StatusCode status = findLayerBlock(reader, map);
  if (status != kStatusSuccess) return status;
  if (map->layerSource != kLayersLr16 && map->layerSource != kLayersLr32) return kStatusSuccess;
  return readLayers(reader, map, kMapSections);
}

}  // namespace

uint32_t psdBlockLengthBytes(uint16_t version, const uint8_t head[8]) {
  if (version != 2) return 4;
  // Blocks signed "8B64" have 8-byte lengths, and so have these keys under
  // either signature: the documented ones, and those real files and other
  // readers give 8 bytes (lnk3, lnkD, lnkE, pths, FELS, extd, extn, cinf,
  // artd).
  static const char kLongKeys[][5] = {"LMsk", "Lr16", "Lr32", "Layr", "Mt16", "Mt32",
                                      "Mtrn", "Alph", "FMsk", "lnk2", "FEid", "FXid",
                                      "PxSD", "lnk3", "lnkD", "lnkE", "pths", "FELS",
                                      "extd", "extn", "cinf", "artd"};
  if (isText(head, "8B64")) return 8;
  for (const char* key : kLongKeys) {
    if (isText(head + 4, key)) return 8;
  }
  return 4;
}

uint64_t psdGetLength(const uint8_t* p, uint32_t bytes) {
  uint64_t value = 0;
  for (uint32_t i = 0; i < bytes; ++i) value = value << 8 | p[i];
  return value;
}

uint32_t psdChannelInfoBytes(uint16_t version) { return 2 + sectionLengthBytes(version); }

StatusCode psdMapRead(KrnFile file, PsdMap* map, int32_t scope) {
  RecordReader reader;
  reader.file = file;
  reader.fileSize = krnFileSeek(file, 0, kKrnSeekEnd);
  reader.start = 0;
  reader.held = 0;
  reader.sideStart = 0;
  reader.sideHeld = 0;
  if (reader.fileSize < 0) {
    // The header's own faults still come first.
    StatusCode status = psdReadHeader(file, &map->header);
    if (status == kStatusSuccess) status = psdCheckHeader(&map->header);
    return status != kStatusSuccess ? status : PSD_FAIL(kStatusReadFailed);
  }
  StatusCode status = readHeader(&reader, map);
  if (status != kStatusSuccess) return status;
  map->fileSize = reader.fileSize;
  status = readSections(&reader, map);
  if (status != kStatusSuccess) return status;
  status = readCompressionWord(&reader, map);
  if (status != kStatusSuccess) return status;
  status = findLayerRecords(&reader, map);
  if (status != kStatusSuccess) return status;
  if (scope == kMapSections || map->layerCount == 0) return kStatusSuccess;
  return readLayers(&reader, map, scope);
}

void psdMapRelease(PsdMap* map) {
  PSD_FREE(map->layers);
  PSD_FREE(map->channels);
  map->layers = nullptr;
  map->channels = nullptr;
}
