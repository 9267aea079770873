// The layer stack as a renderer sees it: for every record of the document
// map its visibility, opacity, fill opacity, blend mode, clipping, user mask
// and group role, what of it cannot be rendered, and the order of
// operations that composes the stack bottom to top. Built once from the map
// before any row is rendered; no pixels.
#pragma once

#include <cstdint>

#include "layer.h"

// Blend modes by the keys of the records and section dividers.
enum LayerBlend : int32_t {
  kBlendNormal = 0,
  kBlendDissolve,
  kBlendDarken,
  kBlendMultiply,
  kBlendColorBurn,
  kBlendLinearBurn,
  kBlendDarkerColor,
  kBlendLighten,
  kBlendScreen,
  kBlendColorDodge,
  kBlendLinearDodge,
  kBlendLighterColor,
  kBlendOverlay,
  kBlendSoftLight,
  kBlendHardLight,
  kBlendVividLight,
  kBlendLinearLight,
  kBlendPinLight,
  kBlendHardMix,
  kBlendDifference,
  kBlendExclusion,
  kBlendSubtract,
  kBlendDivide,
  kBlendHue,
  kBlendSaturation,
  kBlendColor,
  kBlendLuminosity,
  kBlendPassThrough,  // groups only: their layers blend with what lies below
  kBlendCount,
};

// What a record's section divider says it is.
enum LayerSection : int32_t {
  kSectionNone = 0,        // a layer
  kSectionOpenFolder = 1,  // the top record of a group (expanded in the editor)
  kSectionClosedFolder = 2,
  kSectionDivider = 3,     // the hidden record under a group's layers
};

// What the renderer leaves out of a layer, one bit each.
enum LayerNote : uint32_t {
  kNoteEffects = 1u << 0,        // layer effects (shadows, strokes, glows...)
  kNoteAdjustment = 1u << 1,     // an adjustment layer: its effect on what lies below
  kNoteFill = 1u << 2,           // a fill layer: drawn from its stored pixels only
  kNoteSmartObject = 1u << 3,    // a placed or smart object: its stored pixels are used
  kNoteSmartFilters = 1u << 4,   // filters applied to a smart object
  kNoteVectorMask = 1u << 5,     // a vector mask: not applied
  kNoteText = 1u << 6,           // a text layer: its stored pixels are used
  kNoteUnknownBlend = 1u << 7,   // a blend key the format does not define: drawn as normal
  kNoteUnbasedClip = 1u << 8,    // clipped without a layer to clip to: drawn unclipped
  kNoteBlendRanges = 1u << 9,    // "blend if" ranges: not applied
  kNoteUnreadable = 1u << 10,    // its record or mask data cannot be read: skipped
  kNoteDissolve = 1u << 11,      // dissolve: the editor's noise pattern is not reproduced
  kNoteLooseClipping = 1u << 12, // clipped layers not blended as a group, a group among them:
                                 // blended as one
  kNoteGroupCut = 1u << 13,      // unbalanced group records: the group is closed where it ends
  kNoteBlendMode = 1u << 14,     // a mode rendered on the stored channels of a mode without
                                 // a colour model for it (Lab, the non-separable ones in CMYK)
  kNoteKnockout = 1u << 15,      // knockout: not applied
  kNoteArtboard = 1u << 16,      // an artboard: its background is not drawn
  kNoteSpecialFill = 1u << 17,   // fill opacity below full in one of the modes that the
                                 // editor fills its own way (burns, dodges, the lights,
                                 // hard mix, difference): applied as opacity
};
constexpr int32_t kLayerNoteKinds = 18;
// A short English phrase for note bit `bit` ("effects not rendered").
const char* layerNoteText(int32_t bit);

// One record of the map as the renderer uses it.
struct StackLayer {
  int32_t section;    // LayerSection
  int32_t blend;      // LayerBlend (pass-through only for groups)
  uint8_t opacity;    // 0..255
  uint8_t fill;       // fill opacity, 0..255: the layer's pixels only
  uint8_t clipping;   // 1: clipped to the layer or group below
  uint8_t visible;
  uint8_t clipAsGroup;  // 0: clipped layers blend one by one with what lies below
  // The user mask, when it is applied: its rectangle, and its value outside it.
  uint8_t hasMask;
  uint8_t maskDefault;
  int32_t maskTop, maskLeft, maskBottom, maskRight;
  uint32_t notes;     // LayerNote bits
};

// One step of the composition of a row, on a stack of row buffers whose
// bottom is the document's composite (transparent at first).
enum StackOpKind : int32_t {
  kOpDraw = 0,  // draws `layer`'s pixels onto the top buffer
  kOpPush = 1,  // pushes a transparent buffer
  kOpCopy = 2,  // pushes a copy of the top buffer (a pass-through group that fades)
  kOpBlend = 3, // pops the top buffer and composites it onto the one below
  kOpMix = 4,   // pops the top buffer and mixes it with the one below by `layer`'s
                // opacity and mask (the copy a pass-through group drew into)
  kOpKeep = 5,  // composites the top buffer onto the one below as kOpBlend does, and
                // keeps it: a clipping base whose clipped layers blend one by one
  kOpClip = 6,  // draws `layer` onto the buffer below the top, its coverage times the
                // top buffer's (the base's shape) and `baseOpacity`
  kOpDrop = 7,  // pops the top buffer
};
struct StackOp {
  int32_t kind;
  int32_t layer;    // the record whose pixels or mask the step uses
  int32_t blend;    // kOpDraw, kOpBlend
  uint8_t opacity;  // kOpDraw (opacity x fill), kOpBlend, kOpMix
  uint8_t useMask;  // 1: `layer`'s user mask applies (kOpDraw, kOpBlend, kOpMix)
  uint8_t atop;     // 1: composited onto the backdrop's coverage only (a clipped layer)
  uint8_t baseOpacity;  // kOpClip: the opacity of the base the layer is clipped to
};

// Nesting of buffers the plan may need; a deeper stack is refused.
constexpr int32_t kStackMostDepth = 64;

struct LayerStack {
  int32_t layerCount;   // the map's layers
  StackLayer* layers;   // layerCount entries, in the map's order (bottom first)
  StackOp* ops;
  int32_t opCount;
  int32_t depth;        // most buffers on the stack at once, the composite's included
  int32_t drawn;        // layers the ops draw
  uint32_t notes;       // every layer's notes together
  int32_t mergedData;   // the document's word: 1 real merged image, 0 none, -1 not said
};

// Reads every record of `map` (kept with kMapKeepLayers) into the stack's
// layers and plans the ops. -1 without memory, -9 for a stack the plan cannot
// hold (deeper than kStackMostDepth); a record that cannot be read is
// skipped with kNoteUnreadable, not a failure. No pixels are read.
StatusCode layerStackRead(LayerStack* stack, KrnFile file, const PsdMap* map);
void layerStackRelease(LayerStack* stack);

// The byte after the version of the version-info resource (1057) of the
// map's resources: 1 when the document holds a real merged image, 0 when
// its composite is a placeholder, -1 when the document does not say; -4 when
// a seek is refused, which ends the load.
int32_t psdReadMergedDataFlag(KrnFile file, const PsdMap* map);

// Plans ops for `layers` alone (no I/O): the part of layerStackRead that
// turns records into steps, exposed so that hostile stacks can be tested
// from a table. Same statuses.
StatusCode layerStackPlan(LayerStack* stack);
