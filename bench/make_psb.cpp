// Writes a synthetic 8-bit RGB large document (version 2, PackBits) as a
// stream: one row of one plane is in memory at a time, so a 100,000 x
// 100,000 image (30 GB of pixels) becomes a file of a few hundred MB without
// the image ever being held. Used by the benchmarks for documents that no
// test could keep.
//
//   make_psb OUT WIDTH HEIGHT [--noise] [--layer W H] [--version 1]
//
// The composite is bands 128 pixels wide whose value moves with the row and
// the plane, so PackBits finds long runs; --noise makes every sample
// pseudo-random instead (literals only, about 1/128 more than the raw size).
// --layer adds one layer of W x H at the top left with a transparency
// channel, drawn from the same pattern. --version 1 writes a version 1
// document of the same content (2-byte row counts, 4-byte lengths), for the
// limit on sides above 30,000 that some writers ignore.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Options {
  const char* out = nullptr;
  uint32_t width = 0, height = 0;
  bool noise = false;
  uint32_t layerWidth = 0, layerHeight = 0;
  int version = 2;
};

struct Writer {
  FILE* file = nullptr;
  bool failed = false;
  int lengthWidth = 8;   // section and channel lengths
  int countWidth = 4;    // PackBits row byte counts

  void bytes(const void* p, size_t n) {
    if (!failed && n != 0 && std::fwrite(p, 1, n, file) != n) failed = true;
  }
  void number(uint64_t v, int width) {
    uint8_t b[8];
    for (int i = 0; i < width; ++i) b[i] = uint8_t(v >> (8 * (width - 1 - i)));
    bytes(b, size_t(width));
  }
  void u8(uint8_t v) { bytes(&v, 1); }
  void u16(uint16_t v) { number(v, 2); }
  void u32(uint32_t v) { number(v, 4); }
  void text(const char* s) { bytes(s, std::strlen(s)); }
  int64_t tell() { return ftello(file); }
  void seek(int64_t at) {
    if (!failed && fseeko(file, at, SEEK_SET) != 0) failed = true;
  }
};

uint8_t sample(const Options& o, uint32_t plane, uint32_t x, uint32_t y) {
  if (o.noise) {
    uint64_t h = (uint64_t(x) * 0x9E3779B97F4A7C15ull) ^ (uint64_t(y) * 0xC2B2AE3D27D4EB4Full) ^
                 (uint64_t(plane) * 0x165667B19E3779F9ull);
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return uint8_t(h >> 56);
  }
  return uint8_t((x >> 7) * 7 + y * 3 + plane * 50);
}

// One row of a composite plane; the bands are filled a band at a time.
void compositeRow(const Options& o, uint32_t plane, uint32_t y, uint8_t* row, uint32_t width) {
  if (o.noise) {
    for (uint32_t x = 0; x < width; ++x) row[x] = sample(o, plane, x, y);
    return;
  }
  for (uint32_t x = 0; x < width; x += 128) {
    uint32_t n = width - x < 128 ? width - x : 128;
    std::memset(row + x, sample(o, plane, x, y), n);
  }
}

// Plane 3 of a layer is its transparency: a diagonal edge, so that the
// layer has both opaque and clear pixels.
uint8_t layerSample(const Options& o, uint32_t plane, uint32_t x, uint32_t y) {
  if (plane == 3) return uint64_t(x) + y < uint64_t(o.layerWidth) ? 255 : 0;
  return sample(o, plane + 1, x, y);
}

// Runs of 3 to 127 equal bytes become repeat records, the rest literals of
// at most 128 bytes.
size_t packBits(const uint8_t* in, size_t n, uint8_t* out) {
  size_t o = 0, i = 0;
  while (i < n) {
    size_t run = 1;
    while (i + run < n && run < 128 && in[i + run] == in[i]) ++run;
    if (run >= 3) {
      out[o++] = uint8_t(257 - run);
      out[o++] = in[i];
      i += run;
      continue;
    }
    size_t start = i;
    while (i < n && i - start < 128) {
      if (i + 2 < n && in[i] == in[i + 1] && in[i] == in[i + 2]) break;
      ++i;
    }
    out[o++] = uint8_t(i - start - 1);
    std::memcpy(out + o, in + start, i - start);
    o += i - start;
  }
  return o;
}

// One block of PackBits rows: the table of counts reserved, the rows
// written behind it, the table filled in. Returns the block's size.
template <typename Fill>
uint64_t writeRows(Writer& w, uint32_t width, uint32_t height, uint32_t planes, Fill fillRow) {
  const int64_t tableAt = w.tell();
  const uint64_t tableBytes = uint64_t(planes) * height * uint32_t(w.countWidth);
  std::vector<uint32_t> counts;
  counts.reserve(size_t(planes) * height);
  std::vector<uint8_t> zeros(64 * 1024, 0);
  for (uint64_t left = tableBytes; left > 0;) {
    size_t n = left < zeros.size() ? size_t(left) : zeros.size();
    w.bytes(zeros.data(), n);
    left -= n;
  }
  std::vector<uint8_t> row(width), encoded(2 * size_t(width) + 2);
  uint64_t data = 0;
  for (uint32_t p = 0; p < planes && !w.failed; ++p) {
    for (uint32_t y = 0; y < height && !w.failed; ++y) {
      fillRow(p, y, row.data());
      size_t n = packBits(row.data(), width, encoded.data());
      if (w.countWidth == 2 && n > 0xFFFF) {
        std::fprintf(stderr, "make_psb: a row does not fit a 2-byte count\n");
        w.failed = true;
      }
      w.bytes(encoded.data(), n);
      counts.push_back(uint32_t(n));
      data += n;
    }
  }
  const int64_t end = w.tell();
  w.seek(tableAt);
  std::vector<uint8_t> table;
  table.reserve(size_t(tableBytes));
  for (uint32_t c : counts) {
    for (int i = 0; i < w.countWidth; ++i) table.push_back(uint8_t(c >> (8 * (w.countWidth - 1 - i))));
  }
  w.bytes(table.data(), table.size());
  w.seek(end);
  return tableBytes + data;
}

bool parse(int argc, char** argv, Options* o) {
  if (argc < 4) return false;
  o->out = argv[1];
  o->width = uint32_t(std::strtoul(argv[2], nullptr, 10));
  o->height = uint32_t(std::strtoul(argv[3], nullptr, 10));
  for (int i = 4; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--noise") {
      o->noise = true;
    } else if (a == "--layer" && i + 2 < argc) {
      o->layerWidth = uint32_t(std::strtoul(argv[++i], nullptr, 10));
      o->layerHeight = uint32_t(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--version" && i + 1 < argc) {
      o->version = std::atoi(argv[++i]);
    } else {
      return false;
    }
  }
  return o->width > 0 && o->height > 0 && o->width <= 300000 && o->height <= 300000 &&
         (o->version == 1 || o->version == 2) && o->layerWidth <= o->width &&
         o->layerHeight <= o->height;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: make_psb OUT WIDTH HEIGHT [--noise] [--layer W H] [--version 1|2]\n");
    return 2;
  }
  Writer w;
  w.lengthWidth = o.version == 2 ? 8 : 4;
  w.countWidth = o.version == 2 ? 4 : 2;
  w.file = std::fopen(o.out, "wb");
  if (w.file == nullptr) {
    std::fprintf(stderr, "make_psb: %s: %s\n", o.out, std::strerror(errno));
    return 1;
  }
  static char buffer[1 << 20];
  std::setvbuf(w.file, buffer, _IOFBF, sizeof buffer);

  w.text("8BPS");
  w.u16(uint16_t(o.version));
  w.bytes("\0\0\0\0\0\0", 6);
  w.u16(3);
  w.u32(o.height);
  w.u32(o.width);
  w.u16(8);
  w.u16(3);  // RGB
  w.u32(0);  // colour mode data
  w.u32(0);  // image resources

  if (o.layerWidth == 0 || o.layerHeight == 0) {
    w.number(0, w.lengthWidth);
  } else {
    // Section length, layer info length, count, one record; the lengths
    // are filled in once the channels are written.
    const int64_t sectionAt = w.tell();
    w.number(0, w.lengthWidth);
    w.number(0, w.lengthWidth);
    w.u16(1);
    w.u32(0);
    w.u32(0);
    w.u32(o.layerHeight);
    w.u32(o.layerWidth);
    w.u16(4);
    const int16_t ids[4] = {-1, 0, 1, 2};
    int64_t lengthAt[4];
    for (int c = 0; c < 4; ++c) {
      w.u16(uint16_t(ids[c]));
      lengthAt[c] = w.tell();
      w.number(0, w.lengthWidth);
    }
    w.text("8BIMnorm");
    w.u8(255);
    w.u8(0);
    w.u8(8);
    w.u8(0);
    const char* name = "Large layer";  // 11 characters: 12 bytes with the length byte
    const uint32_t units = uint32_t(std::strlen(name));
    w.u32(4 + 4 + 12 + 12 + 4 + 2 * units);  // extra data length
    w.u32(0);  // no mask
    w.u32(0);  // no blending ranges
    w.u8(uint8_t(units));
    w.text(name);
    w.text("8BIMluni");
    w.u32(4 + 2 * units);
    w.u32(units);
    for (uint32_t i = 0; i < units; ++i) w.u16(uint16_t(name[i]));
    uint64_t lengths[4];
    for (int c = 0; c < 4; ++c) {
      const uint32_t plane = c == 0 ? 3 : uint32_t(c - 1);
      w.u16(1);
      lengths[c] = 2 + writeRows(w, o.layerWidth, o.layerHeight, 1,
                                 [&](uint32_t, uint32_t y, uint8_t* row) {
                                   for (uint32_t x = 0; x < o.layerWidth; ++x) {
                                     row[x] = layerSample(o, plane, x, y);
                                   }
                                 });
    }
    int64_t infoEnd = w.tell();
    if ((infoEnd - sectionAt) % 2 == 1) {
      w.u8(0);
      ++infoEnd;
    }
    w.u32(0);  // no global layer mask information
    const int64_t sectionEnd = w.tell();
    w.seek(sectionAt);
    w.number(uint64_t(sectionEnd - sectionAt - w.lengthWidth), w.lengthWidth);
    w.number(uint64_t(infoEnd - sectionAt - 2 * w.lengthWidth), w.lengthWidth);
    for (int c = 0; c < 4; ++c) {
      w.seek(lengthAt[c]);
      w.number(lengths[c], w.lengthWidth);
    }
    w.seek(sectionEnd);
    if (w.lengthWidth == 4 && uint64_t(sectionEnd) > 0x7FFFFFFFu) {
      std::fprintf(stderr, "make_psb: a version 1 layer section cannot reach 2 GiB\n");
      w.failed = true;
    }
  }

  w.u16(1);  // PackBits
  writeRows(w, o.width, o.height, 3, [&](uint32_t p, uint32_t y, uint8_t* row) {
    compositeRow(o, p, y, row, o.width);
  });
  if (std::fclose(w.file) != 0) w.failed = true;
  if (w.failed) {
    std::fprintf(stderr, "make_psb: %s: write failed\n", o.out);
    std::remove(o.out);
    return 1;
  }
  return 0;
}
