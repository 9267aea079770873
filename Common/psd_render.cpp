// The row compositor: the stack's ops run once per output row over row
// buffers of 0..1 samples, the colour premultiplied by the coverage. Layer
// rows come from their channels as the output rows reach them (raw, PackBits
// or ZIP, read through the file as the rows are needed), and a layer's
// readers exist only while the rows cross it.
#include "psd_render.h"
#include "psd_load.h"

#include "psd_rows.h"

namespace {

enum RenderChannelState : int32_t {
  kChannelUnopened = 0,
  kChannelMissing = 1,  // no data: the channel's default everywhere
  kChannelOpen = 2,
  kChannelClosed = 3,
};

// A ZIP reader's input buffer, zlib's state and window, with room.
constexpr uint64_t kZipReaderBytes = 96 * 1024;
// The luminosity weights of the non-separable modes.
constexpr float kLumRed = 0.3f;
constexpr float kLumGreen = 0.59f;
constexpr float kLumBlue = 0.11f;

template <typename T>
T least(T a, T b) { return a < b ? a : b; }
template <typename T>
T most(T a, T b) { return a > b ? a : b; }
float unit(float v) { return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v; }

// ---- Channel rows ---------------------------------------------------------------

void closeChannel(RenderChannel* channel) {
  layerChannelRowsClose(&channel->cursor);
  channel->row = nullptr;
  if (channel->state == kChannelOpen) channel->state = kChannelClosed;
}

// The compression word of a channel of `columns` x `rows`, and whether its
// recorded length can hold the rows: -15 for a word the format does not
// define, -7 for a length too short. A channel without data is fine: it
// stands for its default.
StatusCode checkChannel(KrnFile file, const MapChannel* channel, uint32_t columns, uint32_t rows,
                        uint32_t sampleBytes, uint16_t version, uint16_t* compression) {
  *compression = kCompressionRaw;
  if (channel == nullptr || channel->length < 2 || columns == 0 || rows == 0) return kStatusSuccess;
  return layerReadChannelCompression(file, channel, columns, rows, sampleBytes, version,
                                     compression);
}

StatusCode openChannel(PsdRender* render, RenderChannel* channel, const MapChannel* source,
                       uint32_t columns, uint32_t rows) {
  channel->rows = rows;
  channel->nextRow = 0;
  if (source == nullptr || source->length < 2 || columns == 0 || rows == 0) {
    channel->state = kChannelMissing;
    return kStatusSuccess;
  }
  channel->state = kChannelOpen;
  return layerChannelRowsOpen(&channel->cursor, render->file, source, columns, rows,
                              render->sampleBytes, render->map->header.version);
}

// Row `target` of the channel's rectangle into channel->row; rows go
// forward only, those passed over are read.
StatusCode channelRow(RenderChannel* channel, uint32_t target) {
  if (channel->state != kChannelOpen) return PSD_FAIL(kStatusReadFailed);
  while (channel->nextRow <= target) {
    StatusCode status = layerChannelRowsNext(&channel->cursor, &channel->row);
    if (status != kStatusSuccess) return status;
    ++channel->nextRow;
  }
  return kStatusSuccess;
}

// Samples [from, to) of the channel's row as 0..1 into `out` (from on).
void toUnit(const PsdRender* render, const uint8_t* row, uint32_t from, uint32_t to, float* out) {
  switch (render->sampleBytes) {
    case 1:
      for (uint32_t i = from; i < to; ++i) *out++ = float(row[i]) * (1.0f / 255.0f);
      break;
    case 2:
      for (uint32_t i = from; i < to; ++i) *out++ = float(psdGetU16(row + 2 * i)) * (1.0f / 65535.0f);
      break;
    default:
      for (uint32_t i = from; i < to; ++i) *out++ = float(psdFloatUnit(row + 4 * i));
      break;
  }
}

// ---- Sources of a record ----------------------------------------------------------

void closeLayer(PsdRender* render, int32_t index) {
  RenderLayer* layer = render->sources[index];
  if (layer == nullptr) return;
  for (RenderChannel& channel : layer->colourRows) closeChannel(&channel);
  closeChannel(&layer->alphaRows);
  closeChannel(&layer->maskRows);
  PSD_FREE(layer);
  render->sources[index] = nullptr;
}

// The record's channels by role.
void findChannels(const PsdRender* render, int32_t index, RenderLayer* layer) {
  const LayerEntry* entry = &render->map->layers[index];
  const MapChannel* channels = psdMapChannels(render->map, entry);
  for (uint16_t c = 0; c < entry->channelCount; ++c) {
    int16_t id = channels[c].id;
    if (id >= 0 && id < int16_t(render->colour)) layer->colour[id] = &channels[c];
    if (id == kChannelTransparency) layer->alpha = &channels[c];
    if (id == kChannelUserMask) layer->mask = &channels[c];
  }
}

uint32_t spanOf(int32_t low, int32_t high) { return high > low ? uint32_t(int64_t(high) - low) : 0; }

StatusCode openLayer(PsdRender* render, int32_t index, RenderLayer** opened) {
  *opened = render->sources[index];
  if (*opened != nullptr) return kStatusSuccess;
  RenderLayer* layer = static_cast<RenderLayer*>(PSD_ALLOC(1, sizeof(RenderLayer)));
  if (layer == nullptr) return PSD_FAIL(kStatusNoMemory);
  render->sources[index] = layer;
  findChannels(render, index, layer);
  const LayerEntry* entry = &render->map->layers[index];
  const StackLayer* stacked = &render->stack.layers[index];
  const uint32_t columns = spanOf(entry->left, entry->right);
  const uint32_t rows = spanOf(entry->top, entry->bottom);
  StatusCode status = kStatusSuccess;
  // A group's record gives its mask only.
  const bool pixels = stacked->section == kSectionNone;
  for (uint32_t k = 0; k < render->colour && pixels && status == kStatusSuccess; ++k) {
    status = openChannel(render, &layer->colourRows[k], layer->colour[k], columns, rows);
  }
  if (status == kStatusSuccess && pixels) {
    status = openChannel(render, &layer->alphaRows, layer->alpha, columns, rows);
  }
  if (status == kStatusSuccess) {
    status = openChannel(render, &layer->maskRows, stacked->hasMask ? layer->mask : nullptr,
                         spanOf(stacked->maskLeft, stacked->maskRight),
                         spanOf(stacked->maskTop, stacked->maskBottom));
  }
  *opened = layer;
  return status;
}

// The user mask of record `index` over [x0, x1) of document row `y` into
// `out`, 0..1: its channel inside its rectangle, its default outside.
StatusCode maskRow(PsdRender* render, int32_t index, RenderLayer* layer, int32_t y, int32_t x0,
                   int32_t x1, float* out) {
  const StackLayer* stacked = &render->stack.layers[index];
  const float outside = float(stacked->maskDefault) * (1.0f / 255.0f);
  for (int32_t x = x0; x < x1; ++x) out[x] = outside;
  RenderChannel* channel = &layer->maskRows;
  if (channel->state != kChannelOpen || y < stacked->maskTop || y >= stacked->maskBottom) {
    return kStatusSuccess;
  }
  StatusCode status = channelRow(channel, uint32_t(int64_t(y) - stacked->maskTop));
  if (status != kStatusSuccess) return status;
  int32_t from = most(x0, stacked->maskLeft);
  int32_t to = least(x1, stacked->maskRight);
  if (from < to) {
    toUnit(render, channel->row, uint32_t(int64_t(from) - stacked->maskLeft),
           uint32_t(int64_t(to) - stacked->maskLeft), out + from);
  }
  if (uint32_t(int64_t(y) - stacked->maskTop) + 1 == channel->rows) closeChannel(channel);
  return kStatusSuccess;
}

// ---- Blending ---------------------------------------------------------------------

float colourDodge(float b, float s) {
  if (b <= 0.0f) return 0.0f;
  if (s >= 1.0f) return 1.0f;
  return least(1.0f, b / (1.0f - s));
}

float colourBurn(float b, float s) {
  if (b >= 1.0f) return 1.0f;
  if (s <= 0.0f) return 0.0f;
  return 1.0f - least(1.0f, (1.0f - b) / s);
}

float hardLight(float b, float s) {
  if (s <= 0.5f) return b * 2.0f * s;
  float t = 2.0f * s - 1.0f;
  return b + t - b * t;
}

float softLight(float b, float s) {
  if (s <= 0.5f) return b - (1.0f - 2.0f * s) * b * (1.0f - b);
  float d = b <= 0.25f ? ((16.0f * b - 12.0f) * b + 4.0f) * b : __builtin_sqrtf(b);
  return b + (2.0f * s - 1.0f) * (d - b);
}

float lum(const float* c) { return kLumRed * c[0] + kLumGreen * c[1] + kLumBlue * c[2]; }

void clipColour(float* c) {
  float l = lum(c);
  float n = least(c[0], least(c[1], c[2]));
  float x = most(c[0], most(c[1], c[2]));
  for (int k = 0; k < 3; ++k) {
    if (n < 0.0f && l - n > 0.0f) c[k] = l + (c[k] - l) * l / (l - n);
    if (x > 1.0f && x - l > 0.0f) c[k] = l + (c[k] - l) * (1.0f - l) / (x - l);
  }
}

void setLum(const float* c, float l, float* out) {
  float d = l - lum(c);
  for (int k = 0; k < 3; ++k) out[k] = c[k] + d;
  clipColour(out);
}

float sat(const float* c) {
  return most(c[0], most(c[1], c[2])) - least(c[0], least(c[1], c[2]));
}

void setSat(const float* c, float s, float* out) {
  int lo = 0, hi = 0;
  for (int k = 1; k < 3; ++k) {
    if (c[k] < c[lo]) lo = k;
    if (c[k] >= c[hi]) hi = k;
  }
  if (lo == hi) hi = lo == 2 ? 1 : 2;  // all equal
  int mid = 3 - lo - hi;
  for (int k = 0; k < 3; ++k) out[k] = 0.0f;
  if (c[hi] > c[lo]) {
    out[mid] = (c[mid] - c[lo]) * s / (c[hi] - c[lo]);
    out[hi] = s;
  }
}

bool isNonSeparable(int32_t mode) {
  return mode == kBlendHue || mode == kBlendSaturation || mode == kBlendColor ||
         mode == kBlendLuminosity || mode == kBlendDarkerColor || mode == kBlendLighterColor;
}

// B(cb, cs) of a whole pixel for the non-separable modes on three colour
// samples (a grey pixel is given as three equal ones).
void blendNonSeparable(int32_t mode, const float* b, const float* s, float* out) {
  float t[3];
  switch (mode) {
    case kBlendHue:
      setSat(s, sat(b), t);
      setLum(t, lum(b), out);
      break;
    case kBlendSaturation:
      setSat(b, sat(s), t);
      setLum(t, lum(b), out);
      break;
    case kBlendColor:
      setLum(s, lum(b), out);
      break;
    case kBlendLuminosity:
      setLum(b, lum(s), out);
      break;
    case kBlendDarkerColor:
      for (int k = 0; k < 3; ++k) out[k] = lum(s) < lum(b) ? s[k] : b[k];
      break;
    default:  // lighter colour
      for (int k = 0; k < 3; ++k) out[k] = lum(s) > lum(b) ? s[k] : b[k];
      break;
  }
}

// The blend of one colour sample: B(backdrop, source) for the separable
// modes, on 0..1.
float blendSeparable(int32_t mode, float b, float s) {
  switch (mode) {
    case kBlendDarken: return least(b, s);
    case kBlendMultiply: return b * s;
    case kBlendColorBurn: return colourBurn(b, s);
    case kBlendLinearBurn: return most(0.0f, b + s - 1.0f);
    case kBlendLighten: return most(b, s);
    case kBlendScreen: return b + s - b * s;
    case kBlendColorDodge: return colourDodge(b, s);
    case kBlendLinearDodge: return least(1.0f, b + s);
    case kBlendOverlay: return hardLight(s, b);
    case kBlendSoftLight: return softLight(b, s);
    case kBlendHardLight: return hardLight(b, s);
    case kBlendVividLight:
      return s <= 0.5f ? colourBurn(b, 2.0f * s) : colourDodge(b, 2.0f * s - 1.0f);
    case kBlendLinearLight: return unit(b + 2.0f * s - 1.0f);
    case kBlendPinLight: return s <= 0.5f ? least(b, 2.0f * s) : most(b, 2.0f * s - 1.0f);
    // A sum of exactly 1 (255 in 8 bits) gives white; the small allowance
    // keeps that true of sums of two samples rounded to floats.
    case kBlendHardMix: return b + s >= 1.0f - 1e-6f ? 1.0f : 0.0f;
    case kBlendDifference: return b > s ? b - s : s - b;
    case kBlendExclusion: return b + s - 2.0f * b * s;
    case kBlendSubtract: return most(0.0f, b - s);
    case kBlendDivide:
      if (s <= 0.0f) return b <= 0.0f ? 0.0f : 1.0f;
      return least(1.0f, b / s);
    default: return s;  // normal, dissolve (its coverage is decided apart)
  }
}

// B for every colour sample of a pixel.
void blendPixel(const PsdRender* render, int32_t mode, const float* b, const float* s,
                float* out) {
  const uint32_t n = render->colour;
  if (!isNonSeparable(mode)) {
    for (uint32_t k = 0; k < n; ++k) out[k] = blendSeparable(mode, b[k], s[k]);
    return;
  }
  if (n == 1) {
    const float bb[3] = {b[0], b[0], b[0]};
    const float ss[3] = {s[0], s[0], s[0]};
    float o[3];
    blendNonSeparable(mode, bb, ss, o);
    out[0] = o[0];
    return;
  }
  blendNonSeparable(mode, b, s, out);
  // CMYK: black takes the source's, as a normal layer would give it.
  for (uint32_t k = 3; k < n; ++k) out[k] = s[k];
}

// A deterministic noise in 0..1 for dissolve.
float noise(uint32_t x, uint32_t y, uint32_t layer) {
  uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u ^ layer * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return float(h >> 8) * (1.0f / 16777216.0f);
}

float* plane(const PsdRender* render, float* buffer, uint32_t k) {
  return buffer + uint64_t(render->width) * k;
}

float* bufferAt(const PsdRender* render, int32_t level) {
  return render->buffers + uint64_t(render->width) * (render->colour + 1) * uint32_t(level);
}

// Composites straight colour `source` (planes of colour samples) with
// coverage `alpha` over [x0, x1) onto the premultiplied `backdrop`. With
// `premultiplied`, the source's colour is premultiplied by its own
// coverage `own` and `alpha` is the coverage it is composited with.
void composite(const PsdRender* render, float* backdrop, float* const* source, const float* alpha,
               const float* own, int32_t mode, bool atop, uint32_t x0, uint32_t x1) {
  const uint32_t n = render->colour;
  float* ba = plane(render, backdrop, n);
  float* bc[kRenderMostColour];
  for (uint32_t k = 0; k < n; ++k) bc[k] = plane(render, backdrop, k);
  if (mode == kBlendNormal && !atop && own == nullptr) {
    for (uint32_t x = x0; x < x1; ++x) {
      const float as = alpha[x];
      const float keep = 1.0f - as;
      for (uint32_t k = 0; k < n; ++k) bc[k][x] = as * source[k][x] + keep * bc[k][x];
      ba[x] = as + keep * ba[x];
    }
    return;
  }
  for (uint32_t x = x0; x < x1; ++x) {
    const float as = alpha[x];
    if (as <= 0.0f) continue;
    const float ab = ba[x];
    float cs[kRenderMostColour];
    float cb[kRenderMostColour];
    float blended[kRenderMostColour];
    for (uint32_t k = 0; k < n; ++k) {
      float s = source[k][x];
      if (own != nullptr) s = own[x] > 0.0f ? s / own[x] : 0.0f;
      cs[k] = unit(s);
      cb[k] = ab > 0.0f ? unit(bc[k][x] / ab) : 0.0f;
    }
    blendPixel(render, mode, cb, cs, blended);
    for (uint32_t k = 0; k < n; ++k) {
      float mixed = (1.0f - ab) * cs[k] + ab * unit(blended[k]);
      bc[k][x] = atop ? as * ab * unit(blended[k]) + (1.0f - as) * bc[k][x]
                      : as * mixed + (1.0f - as) * bc[k][x];
    }
    if (!atop) ba[x] = as + ab * (1.0f - as);
  }
}

// ---- Ops -------------------------------------------------------------------------------

// Draws `op`'s layer onto `backdrop`; with `shape`, its coverage is also
// scaled by `shape` times the op's base opacity (a layer clipped to a base
// that does not blend its clipped layers as a group).
StatusCode drawLayer(PsdRender* render, const StackOp* op, float* backdrop, const float* shape,
                     int32_t y) {
  const LayerEntry* entry = &render->map->layers[op->layer];
  if (y < entry->top || y >= entry->bottom) return kStatusSuccess;
  const int32_t x0 = most(entry->left, 0);
  const int32_t x1 = int32_t(least(int64_t(entry->right), int64_t(render->width)));
  RenderLayer* layer = nullptr;
  StatusCode status = openLayer(render, op->layer, &layer);
  if (status != kStatusSuccess) return status;
  const uint32_t rectRow = uint32_t(int64_t(y) - entry->top);
  const uint32_t n = render->colour;
  float* colour[kRenderMostColour];
  for (uint32_t k = 0; k < n; ++k) colour[k] = render->layerRow + uint64_t(render->width) * k;
  float* alpha = render->layerRow + uint64_t(render->width) * n;
  float* mask = render->layerRow + uint64_t(render->width) * (n + 1);
  if (x0 < x1) {
    const uint32_t from = uint32_t(int64_t(x0) - entry->left);
    const uint32_t to = uint32_t(int64_t(x1) - entry->left);
    for (uint32_t k = 0; k <= n && status == kStatusSuccess; ++k) {
      RenderChannel* channel = k < n ? &layer->colourRows[k] : &layer->alphaRows;
      float* out = k < n ? colour[k] : alpha;
      if (channel->state == kChannelMissing) {
        for (int32_t x = x0; x < x1; ++x) out[x] = 1.0f;
        continue;
      }
      status = channelRow(channel, rectRow);
      if (status == kStatusSuccess) toUnit(render, channel->row, from, to, out + x0);
    }
    const StackLayer* stacked = &render->stack.layers[op->layer];
    if (status == kStatusSuccess && op->useMask && stacked->hasMask) {
      status = maskRow(render, op->layer, layer, y, x0, x1, mask);
      for (int32_t x = x0; x < x1; ++x) alpha[x] *= mask[x];
    }
    const float opacity = float(op->opacity) * (1.0f / 255.0f);
    for (int32_t x = x0; x < x1; ++x) alpha[x] *= opacity;
    if (shape != nullptr) {
      const float baseOpacity = float(op->baseOpacity) * (1.0f / 255.0f);
      for (int32_t x = x0; x < x1; ++x) alpha[x] *= shape[x] * baseOpacity;
    }
    int32_t mode = op->blend;
    if (mode == kBlendDissolve) {
      for (int32_t x = x0; x < x1; ++x) {
        alpha[x] = noise(uint32_t(x), uint32_t(y), uint32_t(op->layer)) < alpha[x] ? 1.0f : 0.0f;
      }
      mode = kBlendNormal;
    }
    if (status == kStatusSuccess) {
      composite(render, backdrop, colour, alpha, nullptr, mode, op->atop != 0, uint32_t(x0),
                uint32_t(x1));
    }
  }
  if (rectRow + 1 == uint32_t(int64_t(entry->bottom) - entry->top)) closeLayer(render, op->layer);
  return status;
}

// The coverage factor of a group's blend or mix over the whole row: its
// opacity, times its mask when the op uses it.
StatusCode groupFactor(PsdRender* render, const StackOp* op, int32_t y, float* factor) {
  const float opacity = float(op->opacity) * (1.0f / 255.0f);
  const int32_t width = int32_t(render->width);
  const StackLayer* stacked = &render->stack.layers[op->layer];
  if (op->useMask && stacked->hasMask) {
    RenderLayer* layer = nullptr;
    StatusCode status = openLayer(render, op->layer, &layer);
    if (status != kStatusSuccess) return status;
    status = maskRow(render, op->layer, layer, y, 0, width, factor);
    if (status != kStatusSuccess) return status;
    for (int32_t x = 0; x < width; ++x) factor[x] *= opacity;
    if (int64_t(y) + 1 >= int64_t(render->height)) closeLayer(render, op->layer);
    return kStatusSuccess;
  }
  for (int32_t x = 0; x < width; ++x) factor[x] = opacity;
  return kStatusSuccess;
}

StatusCode blendDown(PsdRender* render, const StackOp* op, int32_t level, int32_t y) {
  float* top = bufferAt(render, level);
  float* below = bufferAt(render, level - 1);
  const uint32_t n = render->colour;
  float* factor = render->layerRow + uint64_t(render->width) * (n + 1);
  StatusCode status = groupFactor(render, op, y, factor);
  if (status != kStatusSuccess) return status;
  float* topAlpha = plane(render, top, n);
  if (op->kind == kOpMix) {
    for (uint32_t k = 0; k <= n; ++k) {
      float* b = plane(render, below, k);
      const float* t = plane(render, top, k);
      for (uint32_t x = 0; x < render->width; ++x) b[x] += (t[x] - b[x]) * factor[x];
    }
    return kStatusSuccess;
  }
  // The group's premultiplied colour over its own coverage, composited with
  // its coverage times the factor.
  for (uint32_t x = 0; x < render->width; ++x) factor[x] *= topAlpha[x];
  float* colour[kRenderMostColour];
  for (uint32_t k = 0; k < n; ++k) colour[k] = plane(render, top, k);
  int32_t mode = op->blend == kBlendDissolve ? kBlendNormal : op->blend;
  if (mode == kBlendNormal && !op->atop) {
    // Premultiplied source over: c = cs x f + cb x (1 - as x f).
    float* ba = plane(render, below, n);
    for (uint32_t x = 0; x < render->width; ++x) {
      const float f = topAlpha[x] > 0.0f ? factor[x] / topAlpha[x] : 0.0f;
      const float keep = 1.0f - factor[x];
      for (uint32_t k = 0; k < n; ++k) {
        float* b = plane(render, below, k);
        b[x] = colour[k][x] * f + keep * b[x];
      }
      ba[x] = factor[x] + keep * ba[x];
    }
    return kStatusSuccess;
  }
  composite(render, below, colour, factor, topAlpha, mode, op->atop != 0, 0, render->width);
  return kStatusSuccess;
}

StatusCode renderRow(PsdRender* render, int32_t y) {
  const uint64_t planeBytes = uint64_t(render->width) * sizeof(float);
  const uint64_t bufferBytes = planeBytes * (render->colour + 1);
  int32_t level = 0;
  krnMemSet(bufferAt(render, 0), 0, bufferBytes);
  for (int32_t i = 0; i < render->stack.opCount; ++i) {
    const StackOp* op = &render->stack.ops[i];
    StatusCode status = kStatusSuccess;
    switch (op->kind) {
      case kOpDraw:
        status = drawLayer(render, op, bufferAt(render, level), nullptr, y);
        break;
      case kOpClip:
        status = drawLayer(render, op, bufferAt(render, level - 1),
                           plane(render, bufferAt(render, level), render->colour), y);
        break;
      case kOpKeep:
        status = blendDown(render, op, level, y);
        break;
      case kOpDrop:
        --level;
        break;
      case kOpPush:
        ++level;
        krnMemSet(bufferAt(render, level), 0, bufferBytes);
        break;
      case kOpCopy:
        ++level;
        krnMemCopy(bufferAt(render, level), bufferAt(render, level - 1), bufferBytes);
        break;
      default:
        status = blendDown(render, op, level, y);
        --level;
        break;
    }
    if (status != kStatusSuccess) return status;
  }
  render->renderedRow = y;
  return kStatusSuccess;
}

// The document's white, sample by sample: no ink in CMYK, neutral a and b
// in Lab.
float whiteOf(const PsdRender* render, uint32_t k) {
  if (render->mode == kModeLab && k > 0) {
    return render->sampleBytes == 2 ? 32768.0f / 65535.0f : 128.0f / 255.0f;
  }
  return 1.0f;
}

// Whether every channel the layer's rows read holds what its rectangle
// needs: 1, or 0 for a layer that is left out; -4 when a seek the kernel
// refused kept a channel from being looked at, which ends the load.
int32_t layerReadable(PsdRender* render, int32_t index) {
  RenderLayer layer = {};
  findChannels(render, index, &layer);
  const LayerEntry* entry = &render->map->layers[index];
  const StackLayer* stacked = &render->stack.layers[index];
  const uint16_t version = render->map->header.version;
  int64_t w = 0, h = 0;
  if (layerChannelSize(entry, nullptr, 0, &w, &h) != kStatusSuccess) return 0;
  uint16_t compression = 0;
  for (uint32_t k = 0; k <= render->colour; ++k) {
    const MapChannel* channel = k < render->colour ? layer.colour[k] : layer.alpha;
    StatusCode status = checkChannel(render->file, channel, uint32_t(w), uint32_t(h),
                                     render->sampleBytes, version, &compression);
    if (status == kStatusSeekFailed) return status;
    if (status != kStatusSuccess) return 0;
  }
  if (!stacked->hasMask) return 1;
  int64_t mw = int64_t(stacked->maskRight) - stacked->maskLeft;
  int64_t mh = int64_t(stacked->maskBottom) - stacked->maskTop;
  if (mw < 0 || mh < 0 || mw > kPsdMaxDimension || mh > kPsdMaxDimension) return 0;
  StatusCode status = checkChannel(render->file, layer.mask, uint32_t(mw), uint32_t(mh),
                                   render->sampleBytes, version, &compression);
  if (status == kStatusSeekFailed) return status;
  return status == kStatusSuccess ? 1 : 0;
}

// What the readers of one record hold while rows cross it, into `*total`;
// -4 when the kernel refuses the seek to a channel's compression word.
StatusCode readerBytes(const PsdRender* render, int32_t index, uint64_t* total) {
  RenderLayer layer = {};
  findChannels(render, index, &layer);
  const LayerEntry* entry = &render->map->layers[index];
  const StackLayer* stacked = &render->stack.layers[index];
  uint64_t bytes = sizeof(RenderLayer);
  const MapChannel* channels[kRenderMostColour + 2] = {};
  uint64_t columns[kRenderMostColour + 2] = {};
  uint32_t rows[kRenderMostColour + 2] = {};
  uint32_t count = 0;
  if (stacked->section == kSectionNone) {
    for (uint32_t k = 0; k < render->colour; ++k) {
      channels[count] = layer.colour[k];
      rows[count] = spanOf(entry->top, entry->bottom);
      columns[count++] = spanOf(entry->left, entry->right);
    }
    channels[count] = layer.alpha;
    rows[count] = spanOf(entry->top, entry->bottom);
    columns[count++] = spanOf(entry->left, entry->right);
  }
  if (stacked->hasMask) {
    channels[count] = layer.mask;
    rows[count] = spanOf(stacked->maskTop, stacked->maskBottom);
    columns[count++] = spanOf(stacked->maskLeft, stacked->maskRight);
  }
  for (uint32_t c = 0; c < count; ++c) {
    if (channels[c] == nullptr || channels[c]->length < 2) continue;
    uint16_t compression = kCompressionRaw;
    // Checked by layerReadable already; a failure here counts the most, but
    // a refused seek is the file's, as it is there.
    StatusCode status = checkChannel(render->file, channels[c], uint32_t(columns[c]), rows[c],
                                     render->sampleBytes, render->map->header.version,
                                     &compression);
    if (status == kStatusSeekFailed) return status;
    if (status != kStatusSuccess) compression = kCompressionZip;
    // A row, and the cursor's input: ZIP's reader, or raw and PackBits
    // bytes read ahead (no more than the channel holds).
    const uint64_t rowBytes = columns[c] * render->sampleBytes;
    bytes += rowBytes;
    if (compression == kCompressionZip || compression == kCompressionZipPrediction) {
      bytes += kZipReaderBytes;
    } else {
      uint64_t input = rowBytes > kChannelRowsInput ? rowBytes : kChannelRowsInput;
      bytes += input < channels[c]->length ? input : channels[c]->length;
    }
  }
  *total = bytes;
  return kStatusSuccess;
}

// The most the readers of the layers that one row crosses hold at once,
// within kRenderReaderBudget; -1 beyond it or without memory for the count,
// -4 when a seek is refused.
StatusCode checkReaderBudget(PsdRender* render) {
  const uint32_t height = render->height;
  int64_t* change = static_cast<int64_t*>(PSD_ALLOC(uint64_t(height) + 1, sizeof(int64_t)));
  if (change == nullptr) return PSD_FAIL(kStatusNoMemory);
  for (int32_t i = 0; i < render->stack.opCount; ++i) {
    const StackOp* op = &render->stack.ops[i];
    const StackLayer* stacked = &render->stack.layers[op->layer];
    const LayerEntry* entry = &render->map->layers[op->layer];
    int64_t top = 0, bottom = 0;
    if (op->kind == kOpDraw || op->kind == kOpClip) {
      top = entry->top, bottom = entry->bottom;
    } else if (op->useMask && stacked->hasMask && (op->kind == kOpBlend || op->kind == kOpMix)) {
      top = 0, bottom = height;  // a group's mask reader lives to the last row
    } else {
      continue;
    }
    top = most<int64_t>(top, 0);
    bottom = least<int64_t>(bottom, height);
    if (top >= bottom) continue;
    uint64_t bytes = 0;
    StatusCode status = readerBytes(render, op->layer, &bytes);
    if (status != kStatusSuccess) {
      PSD_FREE(change);
      return status;
    }
    change[top] += int64_t(bytes);
    change[bottom] -= int64_t(bytes);
  }
  int64_t open = 0;
  StatusCode status = kStatusSuccess;
  for (uint32_t y = 0; y < height && status == kStatusSuccess; ++y) {
    open += change[y];
    if (uint64_t(open) > kRenderReaderBudget) status = PSD_FAIL(kStatusNoMemory);
  }
  PSD_FREE(change);
  return status;
}

// The colour channels and sample size of the document's mode and depth; -12
// for those the renderer does not handle.
StatusCode chooseSamples(PsdRender* render, const PsdHeader* header) {
  switch (header->mode) {
    case kModeGrayscale:
    case kModeDuotone:
      render->colour = 1;
      break;
    case kModeRgb:
    case kModeLab:
      render->colour = 3;
      break;
    case kModeCmyk:
      render->colour = 4;
      break;
    default:
      return PSD_FAIL(kStatusUnsupportedMode);
  }
  if (header->depth != 8 && header->depth != 16 && header->depth != 32) {
    return PSD_FAIL(kStatusUnsupportedMode);
  }
  render->sampleBytes = uint32_t(header->depth) / 8;
  return kStatusSuccess;
}

// A layer whose channels cannot hold its rows is left out before the first
// row, and the stack planned without it; a group whose mask cannot is drawn
// without its mask.
StatusCode leaveOutUnreadable(PsdRender* render) {
  bool leftOut = false;
  for (int32_t i = 0; i < render->stack.layerCount; ++i) {
    StackLayer* layer = &render->stack.layers[i];
    if ((layer->notes & kNoteUnreadable) != 0) continue;
    if (layer->section != kSectionNone && !layer->hasMask) continue;
    int32_t readable = layerReadable(render, i);
    if (readable < 0) return readable;
    if (readable == 1) continue;
    if (layer->section == kSectionNone) {
      layer->notes |= kNoteUnreadable;
      leftOut = true;
    } else {
      layer->hasMask = 0;
      layer->notes |= kNoteUnreadable;
    }
  }
  return leftOut ? layerStackPlan(&render->stack) : kStatusSuccess;
}

// The modes that the document's colour model leaves the renderer to apply
// to the stored channels as they are; then the notes of the whole stack.
void noteModeBlends(PsdRender* render) {
  LayerStack* stack = &render->stack;
  if (render->mode == kModeLab) {
    for (int32_t i = 0; i < stack->layerCount; ++i) {
      StackLayer* layer = &stack->layers[i];
      if (layer->blend != kBlendNormal && layer->blend != kBlendPassThrough) {
        layer->notes |= kNoteBlendMode;
      }
    }
  } else if (render->mode == kModeCmyk) {
    for (int32_t i = 0; i < stack->layerCount; ++i) {
      if (isNonSeparable(stack->layers[i].blend)) stack->layers[i].notes |= kNoteBlendMode;
    }
  }
  for (int32_t i = 0; i < stack->layerCount; ++i) stack->notes |= stack->layers[i].notes;
}

// The record sources, the stack's row buffers and the layer row.
StatusCode allocateRows(PsdRender* render) {
  render->sources =
      static_cast<RenderLayer**>(PSD_ALLOC(render->stack.layerCount, sizeof(RenderLayer*)));
  if (render->sources == nullptr) return PSD_FAIL(kStatusNoMemory);
  const uint64_t planes = uint64_t(render->colour + 1);
  render->buffers = static_cast<float*>(
      PSD_ALLOC(uint64_t(render->stack.depth) * planes * render->width, sizeof(float)));
  if (render->buffers == nullptr) return PSD_FAIL(kStatusNoMemory);
  render->layerRow =
      static_cast<float*>(PSD_ALLOC((planes + 1) * render->width, sizeof(float)));
  if (render->layerRow == nullptr) return PSD_FAIL(kStatusNoMemory);
  return kStatusSuccess;
}

// Plans the stack of `map` (its layers kept) and checks every channel the
// plan reads before a row is rendered: -12 for a colour mode or depth the
// renderer does not handle (bitmap, indexed, multichannel), -9 for a stack it
// cannot plan, -1 without memory or beyond kRenderReaderBudget, -4 for a
// refused seek. A layer whose channels cannot be read is left out with a
// note. `deliversAlpha` as the composite's row plan says.
StatusCode openRender(PsdRender* render, KrnFile file, const PsdMap* map, int32_t deliversAlpha) {
  render->file = file;
  render->map = map;
  render->renderedRow = -1;
  render->deliversAlpha = deliversAlpha;
  render->width = map->header.width;
  render->height = map->header.height;
  render->mode = map->header.mode;
  StatusCode status = chooseSamples(render, &map->header);
  if (status != kStatusSuccess) return status;
  if (map->layers == nullptr || map->layerCount == 0) return PSD_FAIL(kStatusBadLayer);
  status = layerStackRead(&render->stack, file, map);
  if (status == kStatusSuccess) status = leaveOutUnreadable(render);
  if (status != kStatusSuccess) return status;
  noteModeBlends(render);
  status = checkReaderBudget(render);
  if (status != kStatusSuccess) return status;
  return allocateRows(render);
}

}  // namespace

StatusCode psdRenderPlaneRow(PsdRender* render, uint32_t planeIndex, uint32_t row,
                             uint8_t* destination) {
  if (int64_t(row) != render->renderedRow) {
    StatusCode status = renderRow(render, int32_t(row));
    if (status != kStatusSuccess) return status;
  }
  const uint32_t n = render->colour;
  const uint32_t k = planeIndex < n ? planeIndex : n;
  const float* alpha = plane(render, render->buffers, n);
  const float* colour = plane(render, render->buffers, k);
  const float white = whiteOf(render, k);
  for (uint32_t x = 0; x < render->width; ++x) {
    float v;
    if (k == n) {
      v = alpha[x];
    } else if (render->deliversAlpha) {
      v = alpha[x] > 0.0f ? colour[x] / alpha[x] : white;
    } else {
      v = colour[x] + (1.0f - alpha[x]) * white;
    }
    v = unit(v);
    switch (render->sampleBytes) {
      case 1:
        destination[x] = uint8_t(v * 255.0f + 0.5f);
        break;
      case 2:
        psdPutU16(destination + 2 * uint64_t(x), uint16_t(v * 65535.0f + 0.5f));
        break;
      default: {
        uint32_t bits;
        __builtin_memcpy(&bits, &v, sizeof bits);
        psdPutU32(destination + 4 * uint64_t(x), bits);
        break;
      }
    }
  }
  return kStatusSuccess;
}

void psdRenderClose(PsdRender* render) {
  if (render->sources != nullptr) {
    for (int32_t i = 0; i < render->stack.layerCount; ++i) closeLayer(render, i);
  }
  PSD_FREE(render->sources);
  PSD_FREE(render->buffers);
  PSD_FREE(render->layerRow);
  render->sources = nullptr;
  render->buffers = nullptr;
  render->layerRow = nullptr;
  layerStackRelease(&render->stack);
}

namespace {

// Whether the image data is long enough to hold the stored composite's
// colour planes in their shortest encoding. A writer that leaves the merged
// image out still stores a placeholder of the full size; a header whose
// size no data backs would have the renderer make rows for nothing, as many
// as the header claims (a 65,544 x 70,150 document of 7 KB).
bool compositeDataHolds(const PsdMap* map) {
  const PsdHeader* header = &map->header;
  const uint32_t planes = header->mode == kModeCmyk ? 4 : header->mode == kModeGrayscale ||
                                                              header->mode == kModeDuotone
                                                          ? 1
                                                          : 3;
  const uint64_t rowBytes = (uint64_t(header->depth) * header->width + 7) / 8;
  const uint64_t rows = uint64_t(header->height) * planes;
  uint64_t least = 0;
  switch (map->compression) {
    case kCompressionRaw:
      least = rows * rowBytes;
      break;
    case kCompressionPackBits:
      least = rows * (psdRowCountBytes(header->version) + 2 * ((rowBytes + 127) / 128));
      break;
    default:
      least = psdZipLeastBytes(rows * rowBytes);
      break;
  }
  return map->imageData.length >= least;
}

// Whether the composite of a document is rendered, and if so the renderer
// opened over `map` (read with its records kept). 1 rendered, 0 not, or the
// status that ends the load: -1 without memory, -4 for a refused seek.
int32_t openIfRendered(PsdRender* render, KrnFile file, const PsdMap* map, int32_t fromLayers,
                       int32_t mergedData, int32_t deliversAlpha) {
  if (map->layerCount == 0 || (!fromLayers && mergedData != 0)) return 0;
  if (!compositeDataHolds(map)) return 0;
  StatusCode status = openRender(render, file, map, deliversAlpha);
  // With nothing to draw the stored image is all there is, unless asked.
  if (status == kStatusSuccess && (render->stack.drawn != 0 || fromLayers)) return 1;
  psdRenderClose(render);
  *render = {};
  return status == kStatusNoMemory || status == kStatusSeekFailed ? status : 0;
}

}  // namespace

StatusCode psdChooseRender(LoadContext* load, CompositeRows* rows, int32_t fromLayers) {
  rows->render = nullptr;
  if (load->map.layerCount == 0) return kStatusSuccess;
  int32_t mergedData = psdReadMergedDataFlag(load->file, &load->map);
  if (mergedData == kStatusSeekFailed) return mergedData;
  if (!fromLayers && mergedData != 0) return kStatusSuccess;
  psdMapRelease(&load->map);
  load->map = {};
  StatusCode status = psdMapRead(load->file, &load->map, kMapKeepLayers);
  if (status != kStatusSuccess) return status;
  rows->render = static_cast<PsdRender*>(PSD_ALLOC(1, sizeof(PsdRender)));
  if (rows->render == nullptr) return PSD_FAIL(kStatusNoMemory);
  int32_t rendered = openIfRendered(rows->render, load->file, &load->map, fromLayers, mergedData,
                                    psdRowsDeliverAlpha(rows) ? 1 : 0);
  if (rendered != 1) {
    PSD_FREE(rows->render);
    rows->render = nullptr;
  }
  return rendered < 0 ? rendered : kStatusSuccess;
}

StatusCode psdPlanComposite(KrnFile file, int32_t fromLayers, CompositePlan* plan) {
  StatusCode status = psdMapRead(file, &plan->map, kMapKeepLayers);
  if (status != kStatusSuccess) return status;
  plan->mergedData = psdReadMergedDataFlag(file, &plan->map);
  if (plan->mergedData == kStatusSeekFailed) return plan->mergedData;
  // The transparency is planned as delivered; it changes no note.
  plan->rendered = openIfRendered(&plan->render, file, &plan->map, fromLayers, plan->mergedData, 1);
  if (plan->rendered < 0) return plan->rendered;
  // The notes of a stack that is not rendered, for a host that asks.
  if (plan->rendered == 0 && plan->map.layerCount != 0) {
    status = layerStackRead(&plan->render.stack, file, &plan->map);
    if (status == kStatusNoMemory || status == kStatusSeekFailed) return status;
  }
  return kStatusSuccess;
}

void psdReleaseCompositePlan(CompositePlan* plan) {
  psdRenderClose(&plan->render);
  psdMapRelease(&plan->map);
}
