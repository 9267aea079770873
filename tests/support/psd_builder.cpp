#include "psd_builder.h"

#include <algorithm>

namespace psdtest {

void putU8(Bytes& out, uint8_t v) { out.push_back(v); }
void putU16(Bytes& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
void putU32(Bytes& out, uint32_t v) {
  putU16(out, uint16_t(v >> 16));
  putU16(out, uint16_t(v));
}
void putBytes(Bytes& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
void putText(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
void patchU16(Bytes& out, size_t at, uint16_t v) {
  out.at(at) = uint8_t(v >> 8);
  out.at(at + 1) = uint8_t(v);
}
void patchU32(Bytes& out, size_t at, uint32_t v) {
  patchU16(out, at, uint16_t(v >> 16));
  patchU16(out, at + 2, uint16_t(v));
}

Bytes packBits(std::span<const uint8_t> row) {
  Bytes out;
  size_t i = 0;
  while (i < row.size()) {
    size_t run = 1;
    while (i + run < row.size() && run < 128 && row[i + run] == row[i]) ++run;
    if (run >= 2) {
      out.push_back(uint8_t(257 - run));
      out.push_back(row[i]);
      i += run;
      continue;
    }
    size_t start = i;
    while (i < row.size() && i - start < 128 &&
           !(i + 1 < row.size() && row[i + 1] == row[i])) {
      ++i;
    }
    if (i == start) ++i;  // a lone byte before a run
    out.push_back(uint8_t(i - start - 1));
    out.insert(out.end(), row.begin() + long(start), row.begin() + long(i));
  }
  return out;
}

Bytes resourceBlock(uint16_t id, std::span<const uint8_t> data, std::string_view name,
                    std::string_view signature) {
  Bytes out;
  putText(out, signature);
  putU16(out, id);
  putU8(out, uint8_t(name.size()));
  putText(out, name);
  if (name.size() % 2 == 0) putU8(out, 0);
  putU32(out, uint32_t(data.size()));
  putBytes(out, data);
  if (data.size() % 2 == 1) putU8(out, 0);
  return out;
}

Bytes resolutionData(uint32_t horizontalFixed, uint16_t horizontalUnit, uint32_t verticalFixed,
                     uint16_t verticalUnit) {
  Bytes out;
  putU32(out, horizontalFixed);
  putU16(out, horizontalUnit);
  putU16(out, 1);
  putU32(out, verticalFixed);
  putU16(out, verticalUnit);
  putU16(out, 1);
  return out;
}

namespace {

// Compression word and data of one block of rows.
Bytes encodeRows(uint16_t compression, std::span<const uint8_t> samples, size_t rowBytes,
                 size_t rows) {
  Bytes out;
  putU16(out, compression);
  if (compression != 1) {
    putBytes(out, samples);
    return out;
  }
  std::vector<Bytes> encoded;
  for (size_t r = 0; r < rows; ++r) {
    size_t begin = std::min(samples.size(), r * rowBytes);
    size_t end = std::min(samples.size(), begin + rowBytes);
    encoded.push_back(packBits(samples.subspan(begin, end - begin)));
    putU16(out, uint16_t(encoded.back().size()));
  }
  for (const Bytes& row : encoded) putBytes(out, row);
  return out;
}

Bytes channelBlock(const LayerSpec& layer, const ChannelSpec& channel) {
  if (channel.body) {
    Bytes out;
    putU16(out, channel.compression);
    putBytes(out, *channel.body);
    return out;
  }
  bool isMask = channel.id == -2 && layer.mask;
  int64_t width = isMask ? int64_t(layer.mask->right) - layer.mask->left
                         : int64_t(layer.right) - layer.left;
  int64_t height = isMask ? int64_t(layer.mask->bottom) - layer.mask->top
                          : int64_t(layer.bottom) - layer.top;
  // Damaged bounds: the samples are written as they are.
  if (width < 0 || height < 0) width = height = 0;
  return encodeRows(channel.compression, channel.samples, size_t(width), size_t(height));
}

Bytes extraData(const LayerSpec& layer) {
  if (layer.extraData) return *layer.extraData;
  Bytes out;
  if (layer.mask) {
    const MaskSpec& m = *layer.mask;
    putU32(out, m.length);
    Bytes body;
    putU32(body, uint32_t(m.top));
    putU32(body, uint32_t(m.left));
    putU32(body, uint32_t(m.bottom));
    putU32(body, uint32_t(m.right));
    putU8(body, m.defaultColour);
    putU8(body, m.flags);
    putBytes(body, m.afterFlags);
    body.resize(std::max<size_t>(m.length, 18), 0);
    body.resize(m.length);
    putBytes(out, body);
  } else {
    putU32(out, 0);
  }
  putU32(out, uint32_t(layer.blendingRanges.size()));
  putBytes(out, layer.blendingRanges);
  Bytes name;
  putU8(name, uint8_t(layer.name.size()));
  putText(name, layer.name);
  while (name.size() % 4 != 0) putU8(name, 0);
  putBytes(out, name);
  if (layer.unicodeName) {
    putText(out, "8BIMluni");
    putU32(out, uint32_t(4 + 2 * layer.unicodeName->size()));
    putU32(out, uint32_t(layer.unicodeName->size()));
    for (char16_t unit : *layer.unicodeName) putU16(out, uint16_t(unit));
  }
  putBytes(out, layer.extraBlocks);
  return out;
}

}  // namespace

Built build(const PsdSpec& spec) {
  Built built;
  Bytes& out = built.bytes;
  putText(out, spec.signature);
  putU16(out, spec.version);
  out.resize(out.size() + 6, 0);
  putU16(out, uint16_t(spec.channels));
  putU32(out, spec.height);
  putU32(out, spec.width);
  putU16(out, uint16_t(spec.depth));
  putU16(out, uint16_t(spec.mode));

  built.colorModeLengthAt = out.size();
  putU32(out, uint32_t(spec.colorModeData.size()));
  putBytes(out, spec.colorModeData);
  built.resourcesLengthAt = out.size();
  putU32(out, uint32_t(spec.resources.size()));
  putBytes(out, spec.resources);

  built.layerSectionAt = out.size();
  if (spec.layerSection) {
    putU32(out, uint32_t(spec.layerSection->size()));
    putBytes(out, *spec.layerSection);
  } else if (spec.layers.empty()) {
    putU32(out, 0);
  } else {
    Bytes section;
    putU32(section, 0);  // layer info length, patched below
    int16_t count = int16_t(spec.layers.size());
    putU16(section, uint16_t(spec.negativeLayerCount ? -count : count));
    std::vector<Bytes> blocks;
    for (const LayerSpec& layer : spec.layers) {
      size_t recordAt = built.layerSectionAt + 4 + section.size();
      built.recordAt.push_back(recordAt);
      putU32(section, uint32_t(layer.top));
      putU32(section, uint32_t(layer.left));
      putU32(section, uint32_t(layer.bottom));
      putU32(section, uint32_t(layer.right));
      putU16(section, uint16_t(layer.channels.size()));
      for (const ChannelSpec& channel : layer.channels) {
        blocks.push_back(channelBlock(layer, channel));
        putU16(section, uint16_t(channel.id));
        putU32(section, uint32_t(blocks.back().size()));
      }
      putText(section, "8BIM");
      Bytes key(layer.blendKey.begin(), layer.blendKey.end());
      key.resize(4, ' ');
      putBytes(section, key);
      putU8(section, layer.opacity);
      putU8(section, layer.clipping);
      putU8(section, layer.flags);
      putU8(section, 0);
      built.extraLengthAt.push_back(built.layerSectionAt + 4 + section.size());
      Bytes extra = extraData(layer);
      putU32(section, uint32_t(extra.size()));
      putBytes(section, extra);
    }
    for (const Bytes& block : blocks) putBytes(section, block);
    if (section.size() % 2 == 1) putU8(section, 0);
    patchU32(section, 0, uint32_t(section.size() - 4));
    putU32(section, 0);  // no global layer mask information
    putU32(out, uint32_t(section.size()));
    putBytes(out, section);
  }

  built.compressionAt = out.size();
  putU16(out, spec.compression);
  if (spec.imageData) {
    putBytes(out, *spec.imageData);
    return built;
  }
  size_t rowBytes = (size_t(spec.depth) * spec.width + 7) / 8;
  if (spec.compression == 1) {
    std::vector<Bytes> rows;
    for (const Bytes& plane : spec.planes) {
      for (size_t r = 0; r < spec.height; ++r) {
        size_t begin = std::min(plane.size(), r * rowBytes);
        size_t end = std::min(plane.size(), begin + rowBytes);
        rows.push_back(packBits(std::span(plane).subspan(begin, end - begin)));
        putU16(out, uint16_t(rows.back().size()));
      }
    }
    for (const Bytes& row : rows) putBytes(out, row);
  } else {
    for (const Bytes& plane : spec.planes) putBytes(out, plane);
  }
  return built;
}

}  // namespace psdtest
