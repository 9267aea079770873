#include "damage.h"

#include <string>

namespace psdtest {

namespace {

uint32_t u32(const Bytes& b, size_t at) {
  if (at + 4 > b.size()) return 0;
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
uint16_t u16(const Bytes& b, size_t at) {
  if (at + 2 > b.size()) return 0;
  return uint16_t(b[at] << 8 | b[at + 1]);
}
// A length of 4 or 8 bytes; one beyond what a vector can hold reads as the
// document's size, so that walking past it ends the walk.
size_t length(const Bytes& b, size_t at, int width) {
  if (width == 4) return u32(b, at);
  uint64_t v = uint64_t(u32(b, at)) << 32 | u32(b, at + 4);
  return v > b.size() ? b.size() : size_t(v);
}

// The widths of a document's version: section and channel lengths, row counts.
struct Widths {
  int length = 4;
  int count = 2;
};
Widths widthsOf(const Bytes& d) {
  Widths w;
  if (u16(d, 4) == 2) w.length = 8, w.count = 4;
  return w;
}

size_t layerSectionAt(const Bytes& d) {
  size_t at = 30 + size_t(u32(d, 26));
  return at + 4 + u32(d, at);
}

}  // namespace

std::vector<Field> lengthFields(const Bytes& d) {
  const Widths w = widthsOf(d);
  const bool large = w.length == 8;
  std::vector<Field> fields = {{12, 2, "channels"}, {14, 4, "height"}, {18, 4, "width"},
                               {22, 2, "depth"},    {24, 2, "mode"},   {26, 4, "colour mode data length"}};
  size_t at = 30 + size_t(u32(d, 26));
  fields.push_back({at, 4, "image resources length"});
  size_t resources = at + 4;
  size_t resourcesEnd = resources + u32(d, at);
  for (size_t block = resources; block + 12 <= resourcesEnd && block + 12 <= d.size();) {
    size_t nameBytes = (d[block + 6] & 1) ? d[block + 6] : d[block + 6] + 1u;
    size_t size = block + 6 + 1 + nameBytes;
    fields.push_back({size, 4, "resource data size"});
    uint32_t data = u32(d, size);
    block = size + 4 + data + (data & 1);
  }
  at = resourcesEnd;
  fields.push_back({at, w.length, "layer section length"});
  const size_t sectionLength = length(d, at, w.length);
  const size_t sectionEnd = at + w.length + sectionLength;
  if (sectionLength != 0) {
    fields.push_back({at + w.length, w.length, "layer info length"});
    const size_t info = at + 2 * size_t(w.length);
    const size_t infoEnd = info + length(d, at + w.length, w.length);
    if (infoEnd > info) {
      fields.push_back({info, 2, "layer count"});
      int count = int16_t(u16(d, info));
      if (count < 0) count = -count;
      size_t record = info + 2;
      const size_t channelBytes = 2 + size_t(w.length);
      for (int i = 0; i < count && record + 18 <= d.size(); ++i) {
        fields.push_back({record, 4, "layer top"});
        fields.push_back({record + 4, 4, "layer left"});
        fields.push_back({record + 8, 4, "layer bottom"});
        fields.push_back({record + 12, 4, "layer right"});
        fields.push_back({record + 16, 2, "channel count"});
        size_t channels = u16(d, record + 16);
        for (size_t c = 0; c < channels; ++c) {
          fields.push_back({record + 18 + channelBytes * c, 2, "channel id"});
          fields.push_back({record + 20 + channelBytes * c, w.length, "channel length"});
        }
        size_t extraLength = record + 18 + channelBytes * channels + 12;
        fields.push_back({extraLength, 4, "extra data length"});
        size_t extra = extraLength + 4;
        fields.push_back({extra, 4, "mask data length"});
        size_t blending = extra + 4 + u32(d, extra);
        fields.push_back({blending, 4, "blending ranges length"});
        size_t name = blending + 4 + u32(d, blending);
        size_t blocks = name + ((name < d.size() ? d[name] : 0) + 4) / 4 * 4;
        size_t extraEnd = extra + u32(d, extraLength);
        for (size_t b = blocks; b + 12 <= extraEnd && b + 12 <= d.size();) {
          std::string key(d.begin() + long(b + 4), d.begin() + long(b + 8));
          std::string signature(d.begin() + long(b), d.begin() + long(b + 4));
          const int width = large && hasLongLength(key, signature) ? 8 : 4;
          fields.push_back({b + 8, width, "additional block length"});
          if (key == "luni") fields.push_back({b + 12, 4, "unicode name count"});
          b += 8 + size_t(width) + length(d, b + 8, width);
        }
        record = extraEnd;
      }
    }
    // The global additional information behind the global layer mask info.
    if (infoEnd + 4 <= sectionEnd) {
      for (size_t b = infoEnd + 4 + u32(d, infoEnd); b + 12 <= sectionEnd && b + 12 <= d.size();) {
        std::string key(d.begin() + long(b + 4), d.begin() + long(b + 8));
        std::string signature(d.begin() + long(b), d.begin() + long(b + 4));
        const int width = large && hasLongLength(key, signature) ? 8 : 4;
        fields.push_back({b + 8, width, "global block length"});
        b += 8 + size_t(width) + length(d, b + 8, width);
      }
    }
  }
  // The composite's table of row counts: its first and last count.
  const size_t compression = sectionEnd;
  const uint32_t height = u32(d, 14);
  const uint16_t channels = u16(d, 12);
  if (u16(d, compression) == 1 && height > 0 && channels > 0) {
    fields.push_back({compression + 2, w.count, "first composite row count"});
    fields.push_back({compression + 2 + size_t(w.count) * (size_t(height) * channels - 1), w.count,
                      "last composite row count"});
  }
  return fields;
}

std::vector<Field> layerDataFields(const Bytes& d) {
  const Widths w = widthsOf(d);
  std::vector<Field> fields;
  size_t at = layerSectionAt(d);
  if (length(d, at, w.length) == 0) return fields;
  const size_t info = at + 2 * size_t(w.length);
  int count = int16_t(u16(d, info));
  if (count < 0) count = -count;
  struct Channel {
    size_t length;
    int32_t rows;
  };
  std::vector<Channel> channels;
  const size_t channelBytes = 2 + size_t(w.length);
  size_t record = info + 2;
  for (int i = 0; i < count && record + 18 <= d.size(); ++i) {
    int32_t rows = int32_t(u32(d, record + 8) - u32(d, record));
    size_t channelCount = u16(d, record + 16);
    size_t extraLength = record + 18 + channelBytes * channelCount + 12;
    size_t extra = extraLength + 4;
    int32_t maskRows = 0;
    if (u32(d, extra) != 0) {
      fields.push_back({extra + 4, 4, "mask top"});
      fields.push_back({extra + 8, 4, "mask left"});
      fields.push_back({extra + 12, 4, "mask bottom"});
      fields.push_back({extra + 16, 4, "mask right"});
      maskRows = int32_t(u32(d, extra + 12) - u32(d, extra + 4));
    }
    for (size_t c = 0; c < channelCount; ++c) {
      int16_t id = int16_t(u16(d, record + 18 + channelBytes * c));
      channels.push_back({length(d, record + 20 + channelBytes * c, w.length), id == -2 ? maskRows : rows});
    }
    record = extra + u32(d, extraLength);
  }
  size_t data = record;
  for (const Channel& channel : channels) {
    if (data + 2 > d.size() || channel.length > d.size()) break;
    fields.push_back({data, 2, "channel compression"});
    if (u16(d, data) == 1 && channel.rows > 0) {
      fields.push_back({data + 2, w.count, "first row count"});
      fields.push_back({data + 2 + size_t(w.count) * size_t(channel.rows - 1), w.count, "last row count"});
    }
    data += channel.length;
  }
  return fields;
}

int32_t layerRecords(const Bytes& d) {
  const Widths w = widthsOf(d);
  size_t at = layerSectionAt(d);
  if (length(d, at, w.length) == 0 || length(d, at + w.length, w.length) == 0) return 0;
  int count = int16_t(u16(d, at + 2 * size_t(w.length)));
  return count < 0 ? -count : count;
}

Bytes withField(const Bytes& document, const Field& field, uint64_t value) {
  Bytes out = document;
  patchLength(out, field.at, value, field.width);
  return out;
}

}  // namespace psdtest
