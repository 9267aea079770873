// The layer stack: what each record of the map asks of a renderer, and the
// ops that compose the records bottom to top, groups and clipping included.
#include "layer_stack.h"

namespace {

constexpr uint16_t kVersionInfoResource = 1057;
constexpr uint32_t kVersionInfoLeast = 5;   // its version, then the merged-data byte

// Record flags.
constexpr uint8_t kFlagHidden = 0x02;
// Mask flags: the mask is switched off in the editor.
constexpr uint8_t kMaskFlagDisabled = 0x02;
// Blending ranges that let every value through: black 0 to white 255 for
// the layer and for what lies below, per channel.
constexpr uint8_t kOpenRange[8] = {0, 0, 255, 255, 0, 0, 255, 255};
constexpr uint32_t kRangesMost = 8 * 6;  // the grey channel and five others at most
constexpr uint32_t kBlockHeadBytes = 8;  // signature and key

bool isKey(const uint8_t* bytes, const char* text) {
  return bytes[0] == uint8_t(text[0]) && bytes[1] == uint8_t(text[1]) &&
         bytes[2] == uint8_t(text[2]) && bytes[3] == uint8_t(text[3]);
}

// The mode of a four-byte key; -1 for a key the format does not define.
int32_t blendFromKey(const uint8_t key[4]) {
  static const char kKeys[kBlendCount][5] = {
      "norm", "diss", "dark", "mul ", "idiv", "lbrn", "dkCl", "lite", "scrn", "div ",
      "lddg", "lgCl", "over", "sLit", "hLit", "vLit", "lLit", "pLit", "hMix", "diff",
      "smud", "fsub", "fdiv", "hue ", "sat ", "colr", "lum ", "pass"};
  for (int32_t i = 0; i < kBlendCount; ++i) {
    if (isKey(key, kKeys[i])) return i;
  }
  return -1;
}

const char* const kAdjustmentKeys[] = {"levl", "curv", "brit", "blnc", "hue ", "hue2",
                                       "selc", "mixr", "grdm", "phfl", "expA", "vibA",
                                       "nvrt", "thrs", "post", "CgEd", "blwh", "clrL"};
const char* const kFillKeys[] = {"SoCo", "GdFl", "PtFl"};
const char* const kEffectKeys[] = {"lfx2", "lrFX", "lmfx"};
const char* const kSmartKeys[] = {"SoLd", "PlLd", "plLd", "SoLE"};
const char* const kVectorKeys[] = {"vmsk", "vsms"};
const char* const kTextKeys[] = {"TySh", "tySh"};
const char* const kArtboardKeys[] = {"artb", "artd", "abdd"};

// Blocks of which a renderer learns all it needs from their key: the keys
// and the note they give.
struct NotedKeys {
  const char* const* keys;
  int32_t count;
  uint32_t note;
};

template <int32_t N>
constexpr NotedKeys noted(const char* const (&keys)[N], uint32_t note) {
  return {keys, N, note};
}

const NotedKeys kNotedBlocks[] = {
    noted(kAdjustmentKeys, kNoteAdjustment), noted(kFillKeys, kNoteFill),
    noted(kEffectKeys, kNoteEffects),        noted(kSmartKeys, kNoteSmartObject),
    noted(kVectorKeys, kNoteVectorMask),     noted(kTextKeys, kNoteText),
    noted(kArtboardKeys, kNoteArtboard),
};

// The note of a block known by its key alone; 0 for any other key.
uint32_t noteOfKey(const uint8_t* key) {
  for (const NotedKeys& entry : kNotedBlocks) {
    for (int32_t i = 0; i < entry.count; ++i) {
      if (isKey(key, entry.keys[i])) return entry.note;
    }
  }
  return 0;
}

// A seek the kernel refuses is no damage of the document, as a record that
// cannot be read is: it ends the load (-4) instead of marking the record.
StatusCode seekTo(KrnFile file, int64_t position) {
  if (krnFileSeek(file, position, kKrnSeekSet) != position) return PSD_FAIL(kStatusSeekFailed);
  return kStatusSuccess;
}

// What one additional information block of a record says; a block whose
// bytes cannot be read says nothing. Fails only when a seek is refused.
StatusCode readBlock(StackLayer* layer, const uint8_t key[4], KrnFile file, int64_t data,
                     uint64_t length) {
  if (isKey(key, "lsct") || isKey(key, "lsdk")) {
    uint8_t body[12] = {};
    uint32_t take = length >= 12 ? 12 : length >= 4 ? 4 : 0;
    StatusCode status = seekTo(file, data);
    if (status != kStatusSuccess) return status;
    if (take == 0 || psdReadBytes(file, body, take) != kStatusSuccess) return kStatusSuccess;
    uint32_t type = psdGetU32(body);
    layer->section = type >= 1 && type <= 3 ? int32_t(type) : kSectionNone;
    if (take == 12 && layer->section != kSectionDivider) {
      int32_t blend = blendFromKey(body + 8);
      if (blend >= 0) layer->blend = blend;
    }
  } else if (isKey(key, "iOpa") || isKey(key, "clbl") || isKey(key, "knko")) {
    uint8_t value = 0;
    StatusCode status = seekTo(file, data);
    if (status != kStatusSuccess) return status;
    if (length < 1 || psdReadBytes(file, &value, 1) != kStatusSuccess) return kStatusSuccess;
    if (isKey(key, "iOpa")) layer->fill = value;
    if (isKey(key, "clbl")) layer->clipAsGroup = value != 0 ? 1 : 0;
    if (isKey(key, "knko") && value != 0) layer->notes |= kNoteKnockout;
  } else {
    layer->notes |= noteOfKey(key);
  }
  return kStatusSuccess;
}

// The fixed tail of the record: blend mode, opacity, clipping and
// visibility; fill opacity and clipping as a group as the editor's defaults
// until a block says otherwise.
StatusCode readBlendFields(StackLayer* layer, KrnFile file, uint16_t version,
                           const LayerEntry* entry) {
  int64_t tailPos =
      entry->recordPos + kLayerRecordHead + int64_t(entry->channelCount) * psdChannelInfoBytes(version);
  uint8_t tail[kLayerRecordTail];
  StatusCode status = seekTo(file, tailPos);
  if (status != kStatusSuccess) return status;
  status = psdReadBytes(file, tail, sizeof tail);
  if (status != kStatusSuccess) return status;
  int32_t blend = blendFromKey(tail + 4);
  layer->blend = blend >= 0 ? blend : kBlendNormal;
  if (blend < 0 || blend == kBlendPassThrough) layer->notes |= kNoteUnknownBlend;
  layer->opacity = tail[8];
  layer->clipping = tail[9] != 0 ? 1 : 0;
  layer->visible = (tail[10] & kFlagHidden) == 0 ? 1 : 0;
  layer->fill = 255;
  layer->clipAsGroup = 1;
  return kStatusSuccess;
}

// The extra data of a record as its parts are read in turn: `at` is where
// the next part starts. A part that does not fit before `end` ends the
// record there (what came before it is kept), as if the data ended.
struct ExtraData {
  KrnFile file;
  int64_t at;
  int64_t end;
};

// Whether `bytes` more of the extra data are left; when not, nothing is.
bool hasRoom(ExtraData* extra, int64_t bytes) {
  if (extra->end - extra->at >= bytes) return true;
  extra->at = extra->end;
  return false;
}

// The mask data, and the user mask when the record has its channel and the
// editor applies it.
StatusCode readMask(StackLayer* layer, ExtraData* extra, const LayerEntry* entry,
                    const MapChannel* channels) {
  if (!hasRoom(extra, 4)) return kStatusSuccess;
  uint8_t lengthBytes[4];
  StatusCode status = seekTo(extra->file, extra->at);
  if (status != kStatusSuccess) return status;
  status = psdReadBytes(extra->file, lengthBytes, 4);
  if (status != kStatusSuccess) return status;
  uint32_t maskLength = psdGetU32(lengthBytes);
  if (maskLength > uint64_t(extra->end - extra->at - 4)) return PSD_FAIL(kStatusBadStructure);
  LayerMaskData mask = {};
  status = layerReadMaskData(&mask, extra->file, lengthBytes);
  if (status != kStatusSuccess) return status;
  extra->at += 4 + int64_t(maskLength);
  bool maskChannel = false;
  for (uint16_t c = 0; c < entry->channelCount; ++c) {
    if (channels[c].id == kChannelUserMask) maskChannel = true;
  }
  if (mask.length != 0 && maskChannel && (mask.flags & kMaskFlagDisabled) == 0) {
    layer->hasMask = 1;
    layer->maskDefault = mask.defaultColour;
    layer->maskTop = mask.maskTop;
    layer->maskLeft = mask.maskLeft;
    layer->maskBottom = mask.maskBottom;
    layer->maskRight = mask.maskRight;
  }
  return kStatusSuccess;
}

// The blending ranges: noted when they hold back any value.
StatusCode readBlendingRanges(StackLayer* layer, ExtraData* extra) {
  if (!hasRoom(extra, 4)) return kStatusSuccess;
  uint32_t rangesLength = 0;
  StatusCode status = seekTo(extra->file, extra->at);
  if (status != kStatusSuccess) return status;
  status = psdReadU32(extra->file, &rangesLength);
  if (status != kStatusSuccess) return status;
  if (rangesLength > uint64_t(extra->end - extra->at - 4)) return PSD_FAIL(kStatusBadStructure);
  if (rangesLength <= kRangesMost) {
    uint8_t ranges[kRangesMost];
    status = psdReadBytes(extra->file, ranges, rangesLength);
    if (status != kStatusSuccess) return status;
    for (uint32_t i = 0; i < rangesLength; ++i) {
      if (ranges[i] != kOpenRange[i % 8]) layer->notes |= kNoteBlendRanges;
    }
  }
  extra->at += 4 + int64_t(rangesLength);
  return kStatusSuccess;
}

// The name, passed over: a length byte and the text, padded to a multiple
// of four.
StatusCode skipName(ExtraData* extra) {
  if (!hasRoom(extra, 1)) return kStatusSuccess;
  uint8_t nameLength = 0;
  StatusCode status = seekTo(extra->file, extra->at);
  if (status != kStatusSuccess) return status;
  status = psdReadBytes(extra->file, &nameLength, 1);
  if (status != kStatusSuccess) return status;
  extra->at += (int64_t(nameLength) + 1 + 3) / 4 * 4;
  return kStatusSuccess;
}

// The additional information blocks, up to the first that is not one or
// does not fit.
StatusCode readBlocks(StackLayer* layer, ExtraData* extra, uint16_t version) {
  while (extra->end - extra->at >= int64_t(kBlockHeadBytes + 4)) {
    const int64_t at = extra->at;
    uint8_t head[kBlockHeadBytes + 8];
    StatusCode status = seekTo(extra->file, at);
    if (status != kStatusSuccess) return status;
    status = psdReadBytes(extra->file, head, kBlockHeadBytes);
    if (status != kStatusSuccess) return status;
    if (!isKey(head, "8BIM") && !isKey(head, "8B64")) break;
    uint32_t lengthWidth = psdBlockLengthBytes(version, head);
    if (extra->end - at < int64_t(kBlockHeadBytes + lengthWidth)) break;
    status = psdReadBytes(extra->file, head + kBlockHeadBytes, lengthWidth);
    if (status != kStatusSuccess) return status;
    uint64_t length = psdGetLength(head + kBlockHeadBytes, lengthWidth);
    int64_t data = at + kBlockHeadBytes + lengthWidth;
    if (length > uint64_t(extra->end - data)) break;
    status = readBlock(layer, head + 4, extra->file, data, length);
    if (status != kStatusSuccess) return status;
    extra->at = data + int64_t(length);
  }
  return kStatusSuccess;
}

// The record's fixed tail, mask data, blending ranges and blocks. The map
// checked that the extra data lies inside the records; what lies inside it
// is checked here, and whatever does not fit ends the walk of the blocks.
StatusCode readRecord(StackLayer* layer, KrnFile file, const PsdMap* map,
                      const LayerEntry* entry, const MapChannel* channels) {
  const uint16_t version = map->header.version;
  StatusCode status = readBlendFields(layer, file, version, entry);
  if (status != kStatusSuccess) return status;
  ExtraData extra = {file, entry->extraPos, entry->extraPos + int64_t(entry->extraLength)};
  status = readMask(layer, &extra, entry, channels);
  if (status == kStatusSuccess) status = readBlendingRanges(layer, &extra);
  if (status == kStatusSuccess) status = skipName(&extra);
  if (status == kStatusSuccess) status = readBlocks(layer, &extra, version);
  return status;
}

// Each folder record's divider, found bottom to top as brackets are. A
// folder without a divider below it and a divider without a folder above it
// pair with nothing: both are passed over and their layers stay where they
// are.
void matchGroups(const LayerStack* stack, int32_t* match) {
  for (int32_t i = 0; i < stack->layerCount; ++i) match[i] = -1;
  // The open dividers are chained through match[]: match[d] holds the
  // divider open below d (or -2 at the bottom) until d is closed.
  int32_t top = -2;
  for (int32_t i = 0; i < stack->layerCount; ++i) {
    const int32_t section = stack->layers[i].section;
    if (section == kSectionDivider) {
      match[i] = top;
      top = i;
    } else if (section == kSectionOpenFolder || section == kSectionClosedFolder) {
      if (top == -2) continue;  // nothing to close
      int32_t divider = top;
      top = match[divider];
      match[divider] = i;
      match[i] = divider;
    }
  }
  // Dividers never closed.
  while (top != -2) {
    int32_t below = match[top];
    match[top] = -1;
    top = below;
  }
}

// The modes whose fill opacity the editor applies otherwise than opacity.
bool fillsItsOwnWay(int32_t blend) {
  return blend == kBlendColorBurn || blend == kBlendLinearBurn || blend == kBlendColorDodge ||
         blend == kBlendLinearDodge || blend == kBlendVividLight || blend == kBlendLinearLight ||
         blend == kBlendHardMix || blend == kBlendDifference;
}

struct Planner {
  LayerStack* stack;
  const int32_t* match;  // folder <-> divider, -1 unpaired
  int32_t capacity;
  int32_t nesting;  // groups entered; bounded so that the walk's recursion is
  StatusCode status;
};

bool isGroupStart(const Planner* p, int32_t i) {
  return p->stack->layers[i].section == kSectionDivider && p->match[i] > i;
}

// The node at `i` of a level: a layer, or a group from its divider to its
// folder; `*end` is the index after it. 0 when the record is none (an
// unpaired divider or folder).
int32_t nodeAt(const Planner* p, int32_t i, int32_t* end, int32_t* record) {
  const StackLayer& layer = p->stack->layers[i];
  if (isGroupStart(p, i)) {
    *record = p->match[i];
    *end = p->match[i] + 1;
    return 1;
  }
  *end = i + 1;
  *record = i;
  if (layer.section != kSectionNone) {
    p->stack->layers[i].notes |= kNoteGroupCut;
    return 0;
  }
  return 1;
}

bool isGroupRecord(const Planner* p, int32_t record) {
  return p->stack->layers[record].section == kSectionOpenFolder ||
         p->stack->layers[record].section == kSectionClosedFolder;
}

void emit(Planner* p, int32_t kind, int32_t layer, int32_t blend, uint8_t opacity, uint8_t useMask,
          uint8_t atop, uint8_t baseOpacity = 0) {
  if (p->stack->opCount >= p->capacity) {
    // Cannot happen: the capacity bounds every record's ops.
    p->status = PSD_FAIL(kStatusBadStructure);
    return;
  }
  p->stack->ops[p->stack->opCount++] = {kind, layer, blend, opacity, useMask, atop, baseOpacity};
}

void reach(Planner* p, int32_t depth) {
  if (depth > p->stack->depth) p->stack->depth = depth;
  if (depth > kStackMostDepth) p->status = PSD_FAIL(kStatusBadStructure);
}

uint8_t scaled(uint8_t a, uint8_t b) { return uint8_t((uint32_t(a) * b + 127) / 255); }

bool drawable(const StackLayer& layer) {
  return layer.visible && (layer.notes & (kNoteAdjustment | kNoteUnreadable)) == 0;
}

void planLevel(Planner* p, int32_t lo, int32_t hi, int32_t depth);

// A node drawn onto the top buffer (at `depth`), atop its backdrop's
// coverage when it is clipped.
void planNode(Planner* p, int32_t start, int32_t end, int32_t record, uint8_t atop,
              int32_t depth) {
  StackLayer& layer = p->stack->layers[record];
  if (!isGroupRecord(p, record)) {
    emit(p, kOpDraw, record, layer.blend, scaled(layer.opacity, layer.fill), 1, atop);
    ++p->stack->drawn;
    return;
  }
  // A group has no pixels of its own: its fill opacity fades its layers as
  // its opacity does.
  const uint8_t opacity = scaled(layer.opacity, layer.fill);
  if (layer.blend == kBlendPassThrough && !atop) {
    if (opacity == 255 && !layer.hasMask) {
      planLevel(p, start + 1, end - 1, depth);
      return;
    }
    reach(p, depth + 1);
    emit(p, kOpCopy, record, kBlendNormal, 255, 0, 0);
    planLevel(p, start + 1, end - 1, depth + 1);
    emit(p, kOpMix, record, kBlendNormal, opacity, 1, 0);
    return;
  }
  int32_t blend = layer.blend == kBlendPassThrough ? kBlendNormal : layer.blend;
  reach(p, depth + 1);
  emit(p, kOpPush, record, kBlendNormal, 255, 0, 0);
  planLevel(p, start + 1, end - 1, depth + 1);
  emit(p, kOpBlend, record, blend, opacity, 1, atop);
}

// Whether the clipped nodes of [clipsFrom, clipsTo) that are drawn are all
// layers: a base that does not blend them as a group blends these one by one.
bool clipsAreLayers(Planner* p, int32_t clipsFrom, int32_t clipsTo) {
  for (int32_t i = clipsFrom; i < clipsTo;) {
    int32_t clipEnd = 0;
    int32_t clipRecord = 0;
    if (nodeAt(p, i, &clipEnd, &clipRecord) && drawable(p->stack->layers[clipRecord]) &&
        isGroupRecord(p, clipRecord)) {
      return false;
    }
    i = clipEnd;
  }
  return true;
}

// A base with the layers clipped to it: the base drawn alone into a buffer
// of its own (its fill, its mask). Blended as a group, the clipped layers go
// atop it there and the buffer is composited with the base's mode and
// opacity. Otherwise the buffer is composited at once and kept as the
// clipped layers' shape: each of them blends with its own mode with all that
// lies below, inside the base's shape and at the base's opacity.
void planClipGroup(Planner* p, int32_t start, int32_t end, int32_t record, int32_t clipsFrom,
                   int32_t clipsTo, int32_t depth) {
  StackLayer& base = p->stack->layers[record];
  const bool oneByOne = !base.clipAsGroup && clipsAreLayers(p, clipsFrom, clipsTo);
  reach(p, depth + 1);
  emit(p, kOpPush, record, kBlendNormal, 255, 0, 0);
  if (isGroupRecord(p, record)) {
    reach(p, depth + 2);
    emit(p, kOpPush, record, kBlendNormal, 255, 0, 0);
    planLevel(p, start + 1, end - 1, depth + 2);
    emit(p, kOpBlend, record, kBlendNormal, 255, 1, 0);
  } else {
    emit(p, kOpDraw, record, kBlendNormal, base.fill, 1, 0);
    ++p->stack->drawn;
  }
  int32_t blend = base.blend == kBlendPassThrough ? kBlendNormal : base.blend;
  if (oneByOne) emit(p, kOpKeep, record, blend, base.opacity, 0, 0);
  for (int32_t i = clipsFrom; i < clipsTo;) {
    int32_t clipEnd = 0;
    int32_t clipRecord = 0;
    if (nodeAt(p, i, &clipEnd, &clipRecord) && drawable(p->stack->layers[clipRecord])) {
      StackLayer& clip = p->stack->layers[clipRecord];
      if (oneByOne) {
        emit(p, kOpClip, clipRecord, clip.blend, scaled(clip.opacity, clip.fill), 1, 0,
             base.opacity);
        ++p->stack->drawn;
      } else {
        if (!base.clipAsGroup) clip.notes |= kNoteLooseClipping;
        planNode(p, i, clipEnd, clipRecord, 1, depth + 1);
      }
    }
    i = clipEnd;
  }
  emit(p, oneByOne ? kOpDrop : kOpBlend, record, blend, base.opacity, 0, 0);
}

void planLevel(Planner* p, int32_t lo, int32_t hi, int32_t depth) {
  if (++p->nesting > kStackMostDepth) p->status = PSD_FAIL(kStatusBadStructure);
  for (int32_t i = lo; i < hi && p->status == kStatusSuccess;) {
    int32_t end = 0;
    int32_t record = 0;
    if (!nodeAt(p, i, &end, &record)) {
      i = end;
      continue;
    }
    // The clipped nodes that follow it.
    int32_t clipsTo = end;
    int32_t visibleClips = 0;
    for (int32_t next = 0, nextRecord = 0; clipsTo < hi;) {
      if (!nodeAt(p, clipsTo, &next, &nextRecord)) {
        clipsTo = next;
        continue;
      }
      if (!p->stack->layers[nextRecord].clipping) break;
      if (drawable(p->stack->layers[nextRecord])) ++visibleClips;
      clipsTo = next;
    }
    StackLayer& layer = p->stack->layers[record];
    if (layer.clipping) layer.notes |= kNoteUnbasedClip;
    if (drawable(layer)) {
      if (visibleClips == 0) {
        planNode(p, i, end, record, 0, depth);
      } else {
        planClipGroup(p, i, end, record, end, clipsTo, depth);
      }
    }
    i = clipsTo;
  }
  --p->nesting;
}

}  // namespace

const char* layerNoteText(int32_t bit) {
  static const char* const kTexts[kLayerNoteKinds] = {
      "effects not rendered",
      "adjustment not applied",
      "fill drawn from its stored pixels",
      "smart object drawn from its stored pixels",
      "smart filters as stored",
      "vector mask not applied",
      "text drawn from its stored pixels",
      "unknown blend mode, drawn as normal",
      "clipped without a base, drawn unclipped",
      "blend-if ranges not applied",
      "record unreadable, skipped",
      "dissolve pattern not the editor's",
      "clipped layers blended as a group",
      "unpaired group record, passed over",
      "blend mode applied to the stored channels",
      "knockout not applied",
      "artboard background not drawn",
      "fill opacity of this blend mode applied as opacity",
  };
  return bit >= 0 && bit < kLayerNoteKinds ? kTexts[bit] : "";
}

StatusCode layerStackPlan(LayerStack* stack) {
  PSD_FREE(stack->ops);
  stack->ops = nullptr;
  stack->opCount = 0;
  stack->depth = 1;
  stack->drawn = 0;
  if (stack->layerCount == 0) return kStatusSuccess;
  int32_t* match = static_cast<int32_t*>(PSD_ALLOC(stack->layerCount, sizeof(int32_t)));
  if (match == nullptr) return PSD_FAIL(kStatusNoMemory);
  matchGroups(stack, match);
  // Every record gives at most four ops: a layer that is a clipping base
  // four (push, draw, keep, drop), a group, whose two records give ops
  // together, five at most (two pushes, a blend, a keep and a drop).
  Planner p = {stack, match, 4 * stack->layerCount + 4, 0, kStatusSuccess};
  StatusCode status = kStatusSuccess;
  stack->ops = static_cast<StackOp*>(PSD_ALLOC(p.capacity, sizeof(StackOp)));
  if (stack->ops == nullptr) {
    status = PSD_FAIL(kStatusNoMemory);
  } else {
    planLevel(&p, 0, stack->layerCount, 1);
    status = p.status;
  }
  stack->notes = 0;
  for (int32_t i = 0; i < stack->layerCount; ++i) stack->notes |= stack->layers[i].notes;
  PSD_FREE(match);
  return status;
}

StatusCode layerStackRead(LayerStack* stack, KrnFile file, const PsdMap* map) {
  stack->layerCount = map->layers != nullptr ? map->layerCount : 0;
  if (stack->layerCount == 0) return layerStackPlan(stack);
  stack->layers = static_cast<StackLayer*>(PSD_ALLOC(stack->layerCount, sizeof(StackLayer)));
  if (stack->layers == nullptr) return PSD_FAIL(kStatusNoMemory);
  for (int32_t i = 0; i < stack->layerCount; ++i) {
    StackLayer* layer = &stack->layers[i];
    const LayerEntry* entry = &map->layers[i];
    StatusCode status = readRecord(layer, file, map, entry, psdMapChannels(map, entry));
    if (status == kStatusSeekFailed) return status;
    if (status != kStatusSuccess) {
      layer->notes |= kNoteUnreadable;
      layer->section = kSectionNone;
    }
    if (layer->blend == kBlendDissolve) layer->notes |= kNoteDissolve;
    if (layer->fill != 255 && layer->section == kSectionNone && fillsItsOwnWay(layer->blend)) {
      layer->notes |= kNoteSpecialFill;
    }
    if (layer->blend == kBlendPassThrough && layer->section == kSectionNone) {
      layer->blend = kBlendNormal;
    }
  }
  return layerStackPlan(stack);
}

void layerStackRelease(LayerStack* stack) {
  PSD_FREE(stack->layers);
  PSD_FREE(stack->ops);
  stack->layers = nullptr;
  stack->ops = nullptr;
}

int32_t psdReadMergedDataFlag(KrnFile file, const PsdMap* map) {
  int64_t at = map->resources.position;
  const int64_t end = at + int64_t(map->resources.length);
  while (at < end) {
    PsdResource block = {};
    StatusCode status = psdReadResource(file, at, end, &block);
    if (status == kStatusSeekFailed) return status;
    if (status != kStatusSuccess) return -1;
    if (!isKey(block.signature, "8BIM")) return -1;
    if (block.id == kVersionInfoResource) {
      uint8_t body[kVersionInfoLeast];
      if (block.size < kVersionInfoLeast) return -1;
      if (krnFileSeek(file, block.dataPos, kKrnSeekSet) != block.dataPos) {
        return PSD_FAIL(kStatusSeekFailed);
      }
      if (psdReadBytes(file, body, sizeof body) != kStatusSuccess) return -1;
      return body[4] != 0 ? 1 : 0;
    }
    at = block.next;
  }
  return -1;
}
