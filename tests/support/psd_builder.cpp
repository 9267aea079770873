#include "psd_builder.h"

#include <algorithm>

#include <zlib.h>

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
void putU64(Bytes& out, uint64_t v) {
  putU32(out, uint32_t(v >> 32));
  putU32(out, uint32_t(v));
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

void patchU64(Bytes& out, size_t at, uint64_t v) {
  patchU32(out, at, uint32_t(v >> 32));
  patchU32(out, at + 4, uint32_t(v));
}
void putLength(Bytes& out, uint64_t v, int width) {
  if (width == 8) {
    putU64(out, v);
  } else if (width == 4) {
    putU32(out, uint32_t(v));
  } else {
    putU16(out, uint16_t(v));
  }
}
void patchLength(Bytes& out, size_t at, uint64_t v, int width) {
  if (width == 8) {
    patchU64(out, at, v);
  } else if (width == 4) {
    patchU32(out, at, uint32_t(v));
  } else {
    patchU16(out, at, uint16_t(v));
  }
}

bool hasLongLength(std::string_view key, std::string_view signature) {
  // The documented keys, and the undocumented ones that real files and
  // other readers give 8-byte lengths.
  static const char* const kKeys[] = {"LMsk", "Lr16", "Lr32", "Layr", "Mt16", "Mt32", "Mtrn",
                                      "Alph", "FMsk", "lnk2", "FEid", "FXid", "PxSD", "lnk3",
                                      "lnkD", "lnkE", "pths", "FELS", "extd", "extn", "cinf",
                                      "artd"};
  if (signature == "8B64") return true;
  for (const char* k : kKeys) {
    if (key == k) return true;
  }
  return false;
}

Bytes taggedBlock(std::string_view key, std::span<const uint8_t> data, uint16_t version,
                  std::string_view signature) {
  Bytes out;
  putText(out, signature);
  putText(out, key);
  putLength(out, data.size(), version == 2 && hasLongLength(key, signature) ? 8 : 4);
  putBytes(out, data);
  return out;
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

Bytes versionInfoBlock(bool mergedData) {
  Bytes data;
  putU32(data, 1);
  putU8(data, mergedData ? 1 : 0);
  putU32(data, 0);
  putU32(data, 0);
  putU32(data, 1);
  return resourceBlock(1057, data);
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

Bytes zipEncode(std::span<const uint8_t> samples, uint16_t compression, size_t columns,
                size_t sampleBytes) {
  Bytes data(samples.begin(), samples.end());
  size_t rowBytes = columns * sampleBytes;
  if (compression == 3 && rowBytes != 0) {
    for (size_t at = 0; at + rowBytes <= data.size(); at += rowBytes) {
      uint8_t* row = data.data() + at;
      if (sampleBytes == 2) {
        for (size_t i = columns - 1; i > 0; --i) {
          uint16_t v = uint16_t((row[2 * i] << 8 | row[2 * i + 1]) -
                                (row[2 * i - 2] << 8 | row[2 * i - 1]));
          row[2 * i] = uint8_t(v >> 8);
          row[2 * i + 1] = uint8_t(v);
        }
        continue;
      }
      if (sampleBytes == 4) {
        Bytes planes(rowBytes);
        for (size_t i = 0; i < columns; ++i) {
          for (size_t k = 0; k < 4; ++k) planes[k * columns + i] = row[4 * i + k];
        }
        std::copy(planes.begin(), planes.end(), row);
      }
      for (size_t i = rowBytes - 1; i > 0; --i) row[i] = uint8_t(row[i] - row[i - 1]);
    }
  }
  uLongf size = compressBound(uLong(data.size()));
  Bytes out(size);
  compress2(out.data(), &size, data.data(), uLong(data.size()), 6);
  out.resize(size);
  return out;
}

namespace {

// Compression word and data of one block of rows.
Bytes encodeRows(uint16_t compression, std::span<const uint8_t> samples, size_t rowBytes,
                 size_t rows, int countWidth) {
  Bytes out;
  putU16(out, compression);
  if (compression == 2 || compression == 3) {
    // The samples' size tells the bytes of one sample.
    size_t pixels = rowBytes * rows;
    size_t sampleBytes = pixels != 0 && samples.size() % pixels == 0 ? samples.size() / pixels : 1;
    putBytes(out, zipEncode(samples, compression, rowBytes, sampleBytes));
    return out;
  }
  if (compression != 1) {
    putBytes(out, samples);
    return out;
  }
  std::vector<Bytes> encoded;
  for (size_t r = 0; r < rows; ++r) {
    size_t begin = std::min(samples.size(), r * rowBytes);
    size_t end = std::min(samples.size(), begin + rowBytes);
    encoded.push_back(packBits(samples.subspan(begin, end - begin)));
    putLength(out, encoded.back().size(), countWidth);
  }
  for (const Bytes& row : encoded) putBytes(out, row);
  return out;
}

Bytes channelBlock(const LayerSpec& layer, const ChannelSpec& channel, int countWidth) {
  if (channel.absent) return {};
  if (channel.body) {
    Bytes out;
    putU16(out, channel.compression);
    putBytes(out, *channel.body);
    putBytes(out, channel.trailing);
    return out;
  }
  bool isMask = channel.id == -2 && layer.mask;
  int64_t width = isMask ? int64_t(layer.mask->right) - layer.mask->left
                         : int64_t(layer.right) - layer.left;
  int64_t height = isMask ? int64_t(layer.mask->bottom) - layer.mask->top
                          : int64_t(layer.bottom) - layer.top;
  // Damaged bounds: the samples are written as they are.
  if (width < 0 || height < 0) width = height = 0;
  Bytes out = encodeRows(channel.compression, channel.samples, size_t(width), size_t(height),
                         countWidth);
  putBytes(out, channel.trailing);
  return out;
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

Built build(const TestDocument& doc) {
  Built built;
  Bytes& out = built.bytes;
  const bool large = doc.version == 2;
  const int lw = large ? 8 : 4;
  built.lengthWidth = lw;
  built.rowCountWidth = large ? 4 : 2;
  putText(out, doc.signature);
  putU16(out, doc.version);
  out.resize(out.size() + 6, 0);
  putU16(out, uint16_t(doc.channels));
  putU32(out, doc.height);
  putU32(out, doc.width);
  putU16(out, uint16_t(doc.depth));
  putU16(out, uint16_t(doc.mode));

  built.colorModeLengthAt = out.size();
  putU32(out, uint32_t(doc.colorModeData.size()));
  putBytes(out, doc.colorModeData);
  built.resourcesLengthAt = out.size();
  putU32(out, uint32_t(doc.resources.size()));
  putBytes(out, doc.resources);

  built.layerSectionAt = out.size();
  if (doc.layerSection) {
    putLength(out, doc.layerSection->size(), lw);
    putBytes(out, *doc.layerSection);
  } else if (doc.layers.empty() && doc.globalBlocks.empty()) {
    putLength(out, 0, lw);
  } else if (doc.layers.empty()) {
    Bytes section;
    putLength(section, 0, lw);  // no layer info
    putU32(section, 0);         // no global layer mask information
    putBytes(section, doc.globalBlocks);
    putLength(out, section.size(), lw);
    putBytes(out, section);
  } else {
    Bytes section;
    // In an Lr16/Lr32 block the records lie behind the empty layer info,
    // the global mask info, the blocks in front and the block's head.
    Bytes head = taggedBlock(doc.layerBlock.empty() ? "Lr16" : doc.layerBlock, {}, doc.version);
    size_t inBlock = doc.layerBlock.empty() ? 0 : 4 + doc.globalBlocks.size() + head.size();
    // File position of section[0], shifted into the block when they go there.
    size_t at = built.layerSectionAt + size_t(lw) + inBlock;
    built.layerInfoLengthAt = built.layerSectionAt + size_t(lw);
    putLength(section, 0, lw);  // layer info length, patched below
    int16_t count = int16_t(doc.layers.size());
    putU16(section, uint16_t(doc.negativeLayerCount ? -count : count));
    std::vector<Bytes> blocks;
    for (const LayerSpec& layer : doc.layers) {
      size_t recordAt = at + section.size();
      built.recordAt.push_back(recordAt);
      putU32(section, uint32_t(layer.top));
      putU32(section, uint32_t(layer.left));
      putU32(section, uint32_t(layer.bottom));
      putU32(section, uint32_t(layer.right));
      putU16(section, uint16_t(layer.channels.size()));
      built.channelLengthAt.emplace_back();
      for (const ChannelSpec& channel : layer.channels) {
        blocks.push_back(channelBlock(layer, channel, built.rowCountWidth));
        putU16(section, uint16_t(channel.id));
        built.channelLengthAt.back().push_back(at + section.size());
        putLength(section, blocks.back().size(), lw);
      }
      putText(section, "8BIM");
      Bytes key(layer.blendKey.begin(), layer.blendKey.end());
      key.resize(4, ' ');
      putBytes(section, key);
      putU8(section, layer.opacity);
      putU8(section, layer.clipping);
      putU8(section, layer.flags);
      putU8(section, 0);
      built.extraLengthAt.push_back(at + section.size());
      Bytes extra = extraData(layer);
      putU32(section, uint32_t(extra.size()));
      putBytes(section, extra);
    }
    size_t blockAt = at + section.size();
    for (size_t i = 0, b = 0; i < doc.layers.size(); ++i) {
      built.channelDataAt.emplace_back();
      for (size_t c = 0; c < doc.layers[i].channels.size(); ++c, ++b) {
        built.channelDataAt.back().push_back(blockAt);
        blockAt += blocks[b].size();
      }
    }
    for (const Bytes& block : blocks) putBytes(section, block);
    if (!doc.layerBlock.empty()) {
      // The layer info's body, without its length, becomes the block's
      // data; blocks are padded to four bytes.
      Bytes data(section.begin() + lw, section.end());
      section.clear();
      putLength(section, 0, lw);  // no layer info
      putU32(section, 0);         // no global layer mask information
      putBytes(section, doc.globalBlocks);
      putBytes(section, taggedBlock(doc.layerBlock, data, doc.version));
      while (section.size() % 4 != 0) putU8(section, 0);
      built.layerInfoLengthAt = 0;
    } else {
      if (section.size() % 2 == 1) putU8(section, 0);
      patchLength(section, 0, section.size() - size_t(lw), lw);
      putU32(section, 0);  // no global layer mask information
      putBytes(section, doc.globalBlocks);
    }
    putLength(out, section.size(), lw);
    putBytes(out, section);
  }

  built.compressionAt = out.size();
  putU16(out, doc.compression);
  if (doc.imageData) {
    putBytes(out, *doc.imageData);
    return built;
  }
  size_t rowBytes = (size_t(doc.depth) * doc.width + 7) / 8;
  if (doc.compression == 1) {
    std::vector<Bytes> rows;
    for (const Bytes& plane : doc.planes) {
      for (size_t r = 0; r < doc.height; ++r) {
        size_t begin = std::min(plane.size(), r * rowBytes);
        size_t end = std::min(plane.size(), begin + rowBytes);
        rows.push_back(packBits(std::span(plane).subspan(begin, end - begin)));
        putLength(out, rows.back().size(), built.rowCountWidth);
      }
    }
    for (const Bytes& row : rows) putBytes(out, row);
  } else if (doc.compression == 2 || doc.compression == 3) {
    Bytes all;
    for (const Bytes& plane : doc.planes) putBytes(all, plane);
    size_t sampleBytes = doc.depth >= 8 ? size_t(doc.depth) / 8 : 1;
    putBytes(out, zipEncode(all, doc.compression, rowBytes / sampleBytes, sampleBytes));
  } else {
    for (const Bytes& plane : doc.planes) putBytes(out, plane);
  }
  return built;
}

}  // namespace psdtest
