// The floor of a composite load: a plain PackBits decoder over a memory-mapped
// file, with no host, no kernel calls per row and no checks beyond what keeps
// it inside the mapping. It walks to the image data, decodes each plane's row
// with block copies into a row of its own, interleaves the planes into pixel
// rows (16-bit samples least significant byte first, as the filter delivers
// them) and writes every row to standard output.
//
//   plain_packbits FILE > /dev/null
//
// Grey (one plane), RGB (three) and RGB with alpha (four) documents of 8 or
// 16 bits, versions 1 and 2, PackBits data only.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

uint64_t big(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

constexpr uint32_t kBlock = 16;

// One row of `samples` bytes from `count` bytes of records; false when the
// records end first. Blocks of 16 bytes where row and records have them to
// spare, exact copies near either end.
bool decodeRow(const uint8_t* in, uint32_t count, uint8_t* out, uint32_t samples) {
  const uint8_t* end = in + count;
  uint8_t* outEnd = out + samples;
  while (out != outEnd) {
    if (in == end) return false;
    uint32_t h = *in++;
    uint32_t room = uint32_t(outEnd - out);
    if (h > 0x80) {
      if (in == end) return false;
      uint8_t v = *in++;
      uint32_t n = 257 - h < room ? 257 - h : room;
      if (room - n >= kBlock) {
        uint8_t block[kBlock];
        std::memset(block, v, kBlock);
        for (uint32_t i = 0; i < n; i += kBlock) std::memcpy(out + i, block, kBlock);
      } else {
        std::memset(out, v, n);
      }
      out += n;
    } else if (h < 0x80) {
      uint32_t n = h + 1 < room ? h + 1 : room;
      uint32_t left = uint32_t(end - in);
      if (left < n) return false;
      if (room - n >= kBlock && left - n >= kBlock) {
        for (uint32_t i = 0; i < n; i += kBlock) std::memcpy(out + i, in + i, kBlock);
      } else {
        std::memcpy(out, in, n);
      }
      out += n;
      in += n;
    }
  }
  return true;
}

// Sample i of plane k to pixel i, position k; 16-bit samples byte-swapped.
template <uint32_t kPlanes, uint32_t kBytes>
void interleave(uint8_t* __restrict out, const uint8_t* const* planes, uint32_t width) {
  const uint8_t* __restrict p[kPlanes];
  for (uint32_t k = 0; k < kPlanes; ++k) p[k] = planes[k];
  for (uint32_t i = 0; i < width; ++i) {
    for (uint32_t k = 0; k < kPlanes; ++k) {
      if (kBytes == 1) {
        *out++ = p[k][i];
      } else {
        *out++ = p[k][2 * i + 1];
        *out++ = p[k][2 * i];
      }
    }
  }
}

int fail(const char* what) {
  std::fprintf(stderr, "plain_packbits: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: plain_packbits FILE");
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0) return fail("cannot open the file");
  struct stat st{};
  if (fstat(fd, &st) != 0 || st.st_size < 30) return fail("not a document");
  const uint64_t size = uint64_t(st.st_size);
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return fail("cannot map the file");
  madvise(mapped, size, MADV_SEQUENTIAL);
  const uint8_t* f = static_cast<const uint8_t*>(mapped);

  const int version = int(big(f + 4, 2));
  const uint32_t channels = uint32_t(big(f + 12, 2));
  const uint32_t height = uint32_t(big(f + 14, 4));
  const uint32_t width = uint32_t(big(f + 18, 4));
  const uint32_t depth = uint32_t(big(f + 22, 2));
  if (std::memcmp(f, "8BPS", 4) != 0 || (version != 1 && version != 2)) return fail("not a document");
  if (depth != 8 && depth != 16) return fail("8 or 16 bits only");
  const uint32_t planes = channels >= 4 ? 4 : channels >= 3 ? 3 : 1;
  const int countBytes = version == 2 ? 4 : 2;

  // Colour mode data, image resources, layer and mask section.
  uint64_t at = 26;
  for (int section = 0; section < 3; ++section) {
    int lengthBytes = section == 2 && version == 2 ? 8 : 4;
    if (at + lengthBytes > size) return fail("truncated");
    at += lengthBytes + big(f + at, lengthBytes);
  }
  if (at + 2 > size || big(f + at, 2) != 1) return fail("PackBits data only");
  at += 2;
  const uint8_t* counts = f + at;
  uint64_t data = at + uint64_t(countBytes) * height * channels;
  if (data > size) return fail("truncated");

  const uint32_t sampleBytes = depth / 8;
  const uint32_t planeRow = width * sampleBytes;
  std::vector<uint64_t> next(planes);  // where each plane's next row is
  next[0] = data;
  for (uint32_t k = 1; k < planes; ++k) {
    next[k] = next[k - 1];
    for (uint32_t r = 0; r < height; ++r) {
      next[k] += big(counts + (uint64_t(k - 1) * height + r) * countBytes, countBytes);
    }
  }
  std::vector<std::vector<uint8_t>> rows(planes, std::vector<uint8_t>(planeRow));
  std::vector<uint8_t> pixels(size_t(planeRow) * planes);
  const uint8_t* plane[4] = {};
  for (uint32_t k = 0; k < planes; ++k) plane[k] = rows[k].data();
  for (uint32_t r = 0; r < height; ++r) {
    for (uint32_t k = 0; k < planes; ++k) {
      uint64_t count = big(counts + (uint64_t(k) * height + r) * countBytes, countBytes);
      if (next[k] + count > size) return fail("truncated");
      if (!decodeRow(f + next[k], uint32_t(count), planes == 1 ? pixels.data() : rows[k].data(),
                     planeRow)) {
        return fail("damaged row");
      }
      next[k] += count;
    }
    if (planes == 3 && sampleBytes == 1) {
      interleave<3, 1>(pixels.data(), plane, width);
    } else if (planes == 4 && sampleBytes == 1) {
      interleave<4, 1>(pixels.data(), plane, width);
    } else if (planes == 3) {
      interleave<3, 2>(pixels.data(), plane, width);
    } else if (planes == 4) {
      interleave<4, 2>(pixels.data(), plane, width);
    }
    if (std::fwrite(pixels.data(), 1, pixels.size(), stdout) != pixels.size()) {
      return fail("cannot write");
    }
  }
  if (std::fflush(stdout) != 0) return fail("cannot write");
  munmap(mapped, size);
  close(fd);
  return 0;
}
