// The composite rendered from the layer stack, one row at a time: each
// output row is made from the rows of the layers that cross it, read from
// their channels as the rows come, so that memory is a few rows per layer
// and per buffer of the stack's plan, never an image.
#pragma once

#include <cstdint>

#include "layer_rows.h"
#include "layer_stack.h"

// One channel of one layer read row by row over its rectangle, through the
// layer channel cursor.
struct RenderChannel {
  int32_t state;       // RenderChannelState
  uint32_t rows;
  uint32_t nextRow;    // the rectangle's row the next read delivers
  const uint8_t* row;  // the last row read, valid until the next read
  ChannelRows cursor;
};

// The sources of one record: colour channels, transparency and user mask.
// Allocated when the record's first row is needed, freed after its last.
constexpr int32_t kRenderMostColour = 4;
struct RenderLayer {
  int32_t finished;  // 1 once every row it has was read
  const MapChannel* colour[kRenderMostColour];  // null: the channel is missing
  const MapChannel* alpha;
  const MapChannel* mask;
  RenderChannel colourRows[kRenderMostColour];
  RenderChannel alphaRows;
  RenderChannel maskRows;
};

struct PsdRender {
  KrnFile file;
  const PsdMap* map;
  LayerStack stack;
  uint32_t width;
  uint32_t height;
  uint32_t colour;       // colour channels of the mode: 1, 3 or 4
  uint32_t sampleBytes;  // 1, 2 or 4
  int16_t mode;
  int32_t deliversAlpha; // 1: transparency goes out as a plane, colour un-matted
  RenderLayer** sources; // one per record of the map, null while none is open
  float* buffers;        // stack->depth buffers of colour + 1 planes of width samples,
                         // colour premultiplied by the coverage in the last plane
  float* layerRow;       // a layer's colour, coverage and mask for one row
  int64_t renderedRow;   // the row the bottom buffer holds, -1 before the first
};

// The most the readers of the layers that one row crosses may hold: a
// document that needs more (tens of thousands of ZIP channels side by side)
// is refused with -1 rather than read into all the memory there is.
constexpr uint64_t kRenderReaderBudget = uint64_t(512) << 20;

// A renderer is opened by psdChooseRender or psdPlanComposite, below.

// Row `row` of plane `plane` as the stored composite would hold it: samples
// of the document's depth, big-endian (32-bit as floats); planes past the
// colour ones are the transparency. Rows go in order; every plane of a row
// may be asked for. -7 when a channel's data ends before its rows, -15 for
// a compression word it does not read.
StatusCode psdRenderPlaneRow(PsdRender* render, uint32_t plane, uint32_t row,
                             uint8_t* destination);
// Frees whatever the renderer holds; tolerates one never opened.
void psdRenderClose(PsdRender* render);

struct CompositeRows;
// Sets rows->render to a renderer of the load's layers when `fromLayers` or
// the document says its merged image is a placeholder, and the layers can
// be rendered; the load's map is read again with its records kept. Leaves
// it null otherwise (the stored image is delivered). -1 without memory, -4
// when the kernel refuses a seek, or a failure to read the map again; any
// other reason not to render is not a failure.
StatusCode psdChooseRender(LoadContext* load, CompositeRows* rows, int32_t fromLayers);

// What a composite load of a document delivers, for a host that tells its
// user: whether the document says it holds a merged image (1, 0, or -1 when
// it does not say), whether the load renders the layers, and the stack with
// each record's notes (planned as the load plans it when rendered; read
// without the channel checks otherwise). Zero-filled by the caller;
// psdReleaseCompositePlan frees it whatever the result.
struct CompositePlan {
  PsdMap map;
  PsdRender render;
  int32_t mergedData;
  int32_t rendered;
};
StatusCode psdPlanComposite(KrnFile file, int32_t fromLayers, CompositePlan* plan);
void psdReleaseCompositePlan(CompositePlan* plan);
