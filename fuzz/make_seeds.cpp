// Writes the synthetic seeds of the fuzz targets, made with the tests' PSD
// builder: documents of every colour mode, depth and compression, layered
// documents with masks, names and every channel compression (ZIP with and
// without prediction too), each also in the large document format (version
// 2, ".psb"), encoded PackBits rows and ZIP channel streams.
//   fuzz_seeds psd DIR        documents for the info, composite and layer targets
//   fuzz_seeds packbits DIR   rows for the PackBits target
//   fuzz_seeds zip DIR        channel streams for the ZIP target
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "psd_builder.h"

using namespace psdtest;

namespace {

void write(const std::filesystem::path& dir, const std::string& name, const Bytes& bytes) {
  std::ofstream out(dir / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

Bytes pattern(size_t n, uint32_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = i % 7 < 3 ? uint8_t(seed) : uint8_t(i * 37 + seed * 11);
  return out;
}

TestDocument document(int16_t mode, int16_t depth, int16_t channels, uint16_t compression) {
  TestDocument doc;
  doc.mode = mode;
  doc.depth = depth;
  doc.channels = channels;
  doc.width = 5;
  doc.height = 3;
  doc.compression = compression;
  if (mode == 2) doc.colorModeData = pattern(768, 3);
  if (mode == 8) doc.colorModeData = pattern(40, 5);
  doc.resources = resourceBlock(1005, resolutionData(72u << 16, 1, 28u << 16, 2));
  size_t plane = (size_t(depth) * doc.width + 7) / 8 * doc.height;
  for (int16_t k = 0; k < channels; ++k) doc.planes.push_back(pattern(plane, uint32_t(k + 1)));
  return doc;
}

LayerSpec layer(int32_t top, int32_t left, int32_t bottom, int32_t right,
                std::initializer_list<int16_t> ids, uint16_t compression, size_t sampleBytes) {
  LayerSpec l;
  l.top = top, l.left = left, l.bottom = bottom, l.right = right;
  size_t samples = size_t(right - left) * size_t(bottom - top) * sampleBytes;
  for (int16_t id : ids) l.channels.push_back({id, compression, pattern(samples, uint32_t(id + 9)), {}});
  l.blendingRanges = Bytes(40, 0xFF);
  return l;
}

void documents(const std::filesystem::path& dir) {
  const struct {
    const char* name;
    int16_t mode, depth, channels;
  } kinds[] = {
      {"bitmap", 0, 1, 1},      {"grey8", 1, 8, 1},       {"grey8a", 1, 8, 2},
      {"grey16", 1, 16, 1},     {"indexed", 2, 8, 1},     {"rgb8", 3, 8, 3},
      {"rgba8", 3, 8, 4},       {"rgb8x5", 3, 8, 5},      {"rgb16", 3, 16, 3},
      {"rgba16", 3, 16, 4},     {"cmyk8", 4, 8, 4},       {"cmyk8a", 4, 8, 5},
      {"cmyk8x6", 4, 8, 6},     {"cmyk16", 4, 16, 4},     {"multichannel", 7, 8, 3},
      {"duotone8", 8, 8, 1},    {"duotone16", 8, 16, 1},  {"lab8", 9, 8, 3},
      {"lab8a", 9, 8, 4},       {"lab16", 9, 16, 3},      {"rgb32", 3, 32, 3},
  };
  const char* const kCompressionNames[] = {"-raw", "-packbits", "-zip", "-zip-predicted"};
  for (const auto& k : kinds) {
    for (uint16_t compression : {0, 1, 2, 3}) {
      // Prediction has no meaning for 1-bit samples.
      if (compression == 3 && k.depth == 1) continue;
      for (uint16_t version : {1, 2}) {
        TestDocument doc = document(k.mode, k.depth, k.channels, compression);
        doc.version = version;
        write(dir,
              std::string(k.name) + kCompressionNames[compression] +
                  (version == 2 ? ".psb" : ".psd"),
              build(doc).bytes);
      }
    }
  }
  // The compression word of ZIP over raw samples.
  TestDocument mislabelled = document(3, 8, 3, 2);
  mislabelled.imageData = Bytes();
  for (const Bytes& plane : mislabelled.planes) putBytes(*mislabelled.imageData, plane);
  write(dir, "rgb8-compression2.psd", build(mislabelled).bytes);

  // Layered documents: grey, RGB and CMYK at 8, 16 and 32 bits, every
  // channel compression, a user mask short and long with a real user mask
  // channel, an empty layer, Unicode and legacy names.
  const struct {
    const char* name;
    int16_t mode, depth, channels;
  } layered[] = {{"grey", 1, 8, 1}, {"rgb", 3, 8, 3}, {"rgb16", 3, 16, 3}, {"cmyk", 4, 8, 4}, {"grey16", 1, 16, 2},
                   {"rgb32", 3, 32, 3}};
  for (const auto& k : layered) {
    for (int variant = 0; variant < 8; ++variant) {
      const uint16_t compression = uint16_t(variant % 4);
      const uint16_t version = uint16_t(1 + variant / 4);
      TestDocument doc = document(k.mode, k.depth, k.channels, 1);
      doc.width = 8;
      doc.height = 6;
      doc.planes.clear();
      for (int16_t c = 0; c < k.channels; ++c) doc.planes.push_back(pattern(48 * size_t(k.depth / 8), uint32_t(c)));
      size_t sample = size_t(k.depth / 8);
      std::initializer_list<int16_t> colour = k.mode == 1 ? std::initializer_list<int16_t>{-1, 0}
                                              : k.mode == 3 ? std::initializer_list<int16_t>{-1, 0, 1, 2}
                                                            : std::initializer_list<int16_t>{0, 1, 2, 3, -1};
      LayerSpec a = layer(0, 0, 6, 8, colour, compression, sample);
      a.name = "Background";
      LayerSpec b = layer(1, -2, 5, 4, colour, compression, sample);
      b.mask = MaskSpec{0, 0, 3, 4, 255, 0, 20, {}};
      b.channels.push_back({-2, compression, pattern(12 * sample, 4), {}});
      b.unicodeName = u"Ma\u00DFke \U0001F600";
      b.name = "Maske";
      LayerSpec c = layer(2, 2, 2, 6, colour, compression, sample);  // empty
      c.name = "empty";
      LayerSpec d = layer(3, 1, 6, 7, colour, compression, sample);
      d.mask = MaskSpec{2, 2, 5, 5, 0, 0, 36, {}};
      d.channels.push_back({-2, compression, pattern(9 * sample, 6), {}});
      d.channels.push_back({-3, 0, {}, Bytes{}});
      d.unicodeName = u"long mask";
      d.extraBlocks = Bytes{'8', 'B', 'I', 'M', 'l', 's', 'c', 't', 0, 0, 0, 4, 0, 0, 0, 1};
      doc.layers = {a, b, c, d};
      doc.negativeLayerCount = compression == 1;
      doc.version = version;
      if (version == 2) {
        // Blocks whose length is 8 bytes in this version: in a record, ahead
        // of the Unicode name, and in the global information.
        Bytes name;
        putU32(name, uint32_t(b.unicodeName->size()));
        for (char16_t unit : *b.unicodeName) putU16(name, uint16_t(unit));
        b.extraBlocks = taggedBlock("lnk2", pattern(12, 7), 2);
        Bytes luni = taggedBlock("luni", name, 2);
        b.extraBlocks.insert(b.extraBlocks.end(), luni.begin(), luni.end());
        b.unicodeName.reset();
        doc.layers[1] = b;
        doc.globalBlocks = taggedBlock("FMsk", pattern(4, 8), 2, "8B64");
        Bytes patterns = taggedBlock("Patt", pattern(8, 9), 2);
        doc.globalBlocks.insert(doc.globalBlocks.end(), patterns.begin(), patterns.end());
      }
      write(dir,
            std::string("layered-") + k.name + kCompressionNames[compression] +
                (version == 2 ? ".psb" : ".psd"),
            build(doc).bytes);
      // As the format's own editor keeps the layers of 16- and 32-bit
      // documents: in an Lr16 (Lr32) block, the layer info empty.
      if (k.depth == 16) {
        doc.layerBlock = "Lr16";
        doc.globalBlocks = Bytes{'8', 'B', 'I', 'M', 'c', 'i', 'n', 'f', 0, 0, 0, 3, 1, 2, 3, 0};
        write(dir, std::string("lr16-") + k.name + (compression ? "-packbits" : "-raw") + ".psd",
              build(doc).bytes);
      }
    }
  }

  // 32-bit layers in an Lr32 block, and channels whose recorded lengths are
  // not what the bounds give: a padding byte, bytes left over, an empty
  // layer without compression words, inverted bounds of a fill layer, and
  // ZIP channels in front of the others.
  TestDocument deep = document(3, 32, 3, 0);
  LayerSpec deepLayer = layer(0, 0, 3, 5, {-1, 0, 1, 2}, 0, 4);
  deepLayer.name = "float";
  deep.layers = {deepLayer, deepLayer};
  deep.layerBlock = "Lr32";
  write(dir, "lr32-rgb.psd", build(deep).bytes);

  TestDocument lengths = document(3, 8, 3, 1);
  LayerSpec padded = layer(0, 0, 3, 5, {-1, 0, 1, 2}, 1, 1);
  for (ChannelSpec& c : padded.channels) c.trailing = {0x00};
  LayerSpec empty = layer(0, 0, 0, 0, {-1, 0, 1, 2}, 0, 1);
  for (ChannelSpec& c : empty.channels) c.absent = true;
  LayerSpec fill = layer(0, 0, 0, 0, {-1, 0, 1, 2}, 0, 1);
  fill.bottom = -1;
  for (ChannelSpec& c : fill.channels) c.body = Bytes{};
  LayerSpec zip = layer(0, 0, 3, 5, {0, 1, 2}, 3, 1);
  for (ChannelSpec& c : zip.channels) c.body = Bytes{0x78, 0x9C, 0x63, 0x60, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01};
  LayerSpec leftOver = layer(1, 1, 3, 4, {-1, 0, 1, 2}, 0, 1);
  for (ChannelSpec& c : leftOver.channels) c.trailing = {9, 9, 9};
  lengths.layers = {padded, empty, fill, zip, leftOver};
  write(dir, "recorded-lengths.psd", build(lengths).bytes);
  lengths.depth = 16;
  lengths.layerBlock = "Lr16";
  write(dir, "recorded-lengths-lr16.psd", build(lengths).bytes);
  write(dir, "rgb8-compression3.psd", build(document(3, 8, 3, 3)).bytes);
}

void packBitsRows(const std::filesystem::path& dir) {
  // Two bytes of row length and stride, then records.
  const struct {
    const char* name;
    Bytes bytes;
  } rows[] = {
      {"literal", {0x00, 0x31, 0x03, 'a', 'b', 'c', 'd'}},
      {"repeat", {0x01, 0x01, 0xFE, 0x41, 0x00, 0x42}},
      {"noop", {0x00, 0x51, 0x80, 0x02, 1, 2, 3, 0xFD, 9}},
      {"short", {0x02, 0x01, 0x7F, 1, 2}},
  };
  for (const auto& r : rows) write(dir, std::string(r.name) + ".bin", r.bytes);
  Bytes longRow = {0x10, 0x01};
  Bytes encoded = packBits(pattern(300, 2));
  longRow.insert(longRow.end(), encoded.begin(), encoded.end());
  write(dir, "long.bin", longRow);
}

// A ZIP target input: four bytes choose columns, rows, sample size and
// compression (see zip_fuzzer.cpp), the rest is the stream.
void zipStreams(const std::filesystem::path& dir) {
  const struct {
    const char* name;
    uint8_t columns, rows, sampleBytes;
    uint16_t compression;
  } kinds[] = {
      {"zip8", 9, 4, 1, 2},    {"zip8-predicted", 9, 4, 1, 3},   {"zip16", 5, 3, 2, 2},
      {"zip16-predicted", 5, 3, 2, 3}, {"zip32", 3, 2, 4, 2}, {"zip32-predicted", 3, 2, 4, 3},
      {"zip-planes", 4, 2, 1, 2},
  };
  for (const auto& k : kinds) {
    size_t columns = k.columns, rows = k.rows;
    // The plane seed's stream holds three planes.
    size_t planes = std::string(k.name) == "zip-planes" ? 3 : 1;
    Bytes input = {k.columns, k.rows, uint8_t(k.sampleBytes == 4 ? 2 : k.sampleBytes - 1),
                   uint8_t(k.compression - 2 + (planes == 3 ? 2 : 0))};
    putBytes(input, zipEncode(pattern(planes * columns * rows * k.sampleBytes, 5), k.compression,
                              columns, k.sampleBytes));
    write(dir, std::string(k.name) + ".bin", input);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fuzz_seeds psd|packbits|zip DIR\n");
    return 2;
  }
  std::filesystem::path dir = argv[2];
  std::filesystem::create_directories(dir);
  std::string kind = argv[1];
  if (kind == "psd") {
    documents(dir);
  } else if (kind == "packbits") {
    packBitsRows(dir);
  } else if (kind == "zip") {
    zipStreams(dir);
  } else {
    std::fprintf(stderr, "unknown kind %s\n", argv[1]);
    return 2;
  }
  return 0;
}
