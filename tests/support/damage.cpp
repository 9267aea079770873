#include "damage.h"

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

}  // namespace

std::vector<Field> lengthFields(const Bytes& d) {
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
  fields.push_back({at, 4, "layer section length"});
  if (u32(d, at) == 0) return fields;
  fields.push_back({at + 4, 4, "layer info length"});
  fields.push_back({at + 8, 2, "layer count"});
  int count = int16_t(u16(d, at + 8));
  if (count < 0) count = -count;
  size_t record = at + 10;
  for (int i = 0; i < count && record + 18 <= d.size(); ++i) {
    fields.push_back({record, 4, "layer top"});
    fields.push_back({record + 4, 4, "layer left"});
    fields.push_back({record + 8, 4, "layer bottom"});
    fields.push_back({record + 12, 4, "layer right"});
    fields.push_back({record + 16, 2, "channel count"});
    size_t channels = u16(d, record + 16);
    for (size_t c = 0; c < channels; ++c) {
      fields.push_back({record + 18 + 6 * c, 2, "channel id"});
      fields.push_back({record + 20 + 6 * c, 4, "channel length"});
    }
    size_t extraLength = record + 18 + 6 * channels + 12;
    fields.push_back({extraLength, 4, "extra data length"});
    size_t extra = extraLength + 4;
    fields.push_back({extra, 4, "mask data length"});
    size_t blending = extra + 4 + u32(d, extra);
    fields.push_back({blending, 4, "blending ranges length"});
    size_t name = blending + 4 + u32(d, blending);
    size_t blocks = name + ((name < d.size() ? d[name] : 0) + 4) / 4 * 4;
    size_t extraEnd = extra + u32(d, extraLength);
    for (size_t b = blocks; b + 12 <= extraEnd && b + 12 <= d.size();) {
      fields.push_back({b + 8, 4, "additional block length"});
      if (d[b + 4] == 'l' && d[b + 5] == 'u' && d[b + 6] == 'n' && d[b + 7] == 'i') {
        fields.push_back({b + 12, 4, "unicode name count"});
      }
      b += 12 + u32(d, b + 8);
    }
    record = extraEnd;
  }
  return fields;
}

std::vector<Field> layerDataFields(const Bytes& d) {
  std::vector<Field> fields;
  size_t at = 30 + size_t(u32(d, 26));
  at += 4 + u32(d, at);
  if (u32(d, at) == 0) return fields;
  int count = int16_t(u16(d, at + 8));
  if (count < 0) count = -count;
  struct Channel {
    uint32_t length;
    int32_t rows;
  };
  std::vector<Channel> channels;
  size_t record = at + 10;
  for (int i = 0; i < count && record + 18 <= d.size(); ++i) {
    int32_t rows = int32_t(u32(d, record + 8) - u32(d, record));
    size_t channelCount = u16(d, record + 16);
    size_t extraLength = record + 18 + 6 * channelCount + 12;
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
      int16_t id = int16_t(u16(d, record + 18 + 6 * c));
      channels.push_back({u32(d, record + 20 + 6 * c), id == -2 ? maskRows : rows});
    }
    record = extra + u32(d, extraLength);
  }
  size_t data = record;
  for (const Channel& channel : channels) {
    if (data + 2 > d.size() || channel.length > d.size()) break;
    fields.push_back({data, 2, "channel compression"});
    if (u16(d, data) == 1 && channel.rows > 0) {
      fields.push_back({data + 2, 2, "first row count"});
      fields.push_back({data + 2 * size_t(channel.rows), 2, "last row count"});
    }
    data += channel.length;
  }
  return fields;
}

Bytes withField(const Bytes& document, const Field& field, uint32_t value) {
  Bytes out = document;
  if (field.width == 2) {
    patchU16(out, field.at, uint16_t(value));
  } else {
    patchU32(out, field.at, value);
  }
  return out;
}

}  // namespace psdtest
