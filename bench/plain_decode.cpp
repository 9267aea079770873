// The floor of a composite load: a plain PackBits decoder over a memory-mapped
// file, with no host, no kernel calls per row and no checks beyond what keeps
// it inside the mapping. It walks to the image data, decodes each plane's row
// with block copies into a row of its own, interleaves the planes into pixel
// rows (16-bit samples least significant byte first, as the filter delivers
// them) and writes every row to standard output.
//
//   plain_decode FILE > /dev/null
//
// Grey (one plane), RGB (three) and RGB with alpha (four) documents of 8 or
// 16 bits, versions 1 and 2, PackBits data only; x86-64 (SSE2).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <emmintrin.h>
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
typedef uint8_t Block __attribute__((vector_size(kBlock)));

Block loadBlock(const uint8_t* p) {
  Block b;
  std::memcpy(&b, p, kBlock);
  return b;
}
void storeBlock(uint8_t* p, Block b) { std::memcpy(p, &b, kBlock); }

// One row of `samples` bytes from `count` bytes of records; false when the
// records end first. Away from the ends every record stores two 16-byte
// blocks, a literal's bytes or the repeated byte chosen without a branch;
// near the ends, exact copies.
bool decodeRow(const uint8_t* in, uint32_t count, uint8_t* out, uint32_t samples) {
  const uint8_t* end = in + count;
  uint8_t* outEnd = out + samples;
  constexpr uint32_t kRoom = 128 + 2 * kBlock;
  while (uint32_t(outEnd - out) >= kRoom && uint32_t(end - in) > kRoom) {
    uint32_t h = in[0];
    if (h == 0x80) {
      ++in;
      continue;
    }
    uint32_t literal = 0u - uint32_t(h < 0x80);  // all ones for a literal, without a branch
    uint32_t n = ((h + 1) & literal) | ((257 - h) & ~literal);
    Block run = Block{} + in[1];
    Block keep = Block{} + uint8_t(literal);
    storeBlock(out, (loadBlock(in + 1) & keep) | (run & ~keep));
    storeBlock(out + kBlock, (loadBlock(in + 1 + kBlock) & keep) | (run & ~keep));
    for (uint32_t i = 2 * kBlock; i < n; i += kBlock) {
      storeBlock(out + i, literal ? loadBlock(in + 1 + i) : run);
    }
    in += 2 + (h & literal);
    out += n;
  }
  while (out != outEnd) {
    if (in == end) return false;
    uint32_t h = *in++;
    uint32_t room = uint32_t(outEnd - out);
    if (h > 0x80) {
      if (in == end) return false;
      uint32_t n = 257 - h < room ? 257 - h : room;
      std::memset(out, *in++, n);
      out += n;
    } else if (h < 0x80) {
      uint32_t n = h + 1 < room ? h + 1 : room;
      if (uint32_t(end - in) < n) return false;
      std::memcpy(out, in, n);
      out += n;
      in += n;
    }
  }
  return true;
}

// Sample i of plane k to pixel i, position k; 16-bit samples byte-swapped.
template <uint32_t kPlanes, uint32_t kBytes>
void interleaveTail(uint8_t* __restrict out, const uint8_t* const* planes, uint32_t i,
                    uint32_t width) {
  out += i * kPlanes * kBytes;
  for (; i < width; ++i) {
    for (uint32_t k = 0; k < kPlanes; ++k) {
      if (kBytes == 1) {
        *out++ = planes[k][i];
      } else {
        *out++ = planes[k][2 * i + 1];
        *out++ = planes[k][2 * i];
      }
    }
  }
}

__m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
void store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
__m128i swapped(const uint8_t* p) {
  __m128i v = load(p);
  return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}
// Six-byte pixels at bytes 0-5 and 8-13 into bytes 0-11.
__m128i closeUp6(__m128i v) {
  const __m128i low6 = _mm_set_epi32(0, 0, 0x0000FFFF, -1);
  return _mm_or_si128(_mm_and_si128(v, low6), _mm_andnot_si128(low6, _mm_srli_si128(v, 2)));
}
// Three-byte pixels at bytes 0, 4, 8 and 12 into bytes 0-11.
__m128i closeUp(__m128i v) {
  const __m128i low3 = _mm_set_epi32(0, 0x00FFFFFF, 0, 0x00FFFFFF);
  return closeUp6(_mm_or_si128(_mm_and_si128(v, low3),
                               _mm_and_si128(_mm_srli_epi64(v, 8), _mm_slli_epi64(low3, 24))));
}

// Sixteen bytes at a time while the stores' spare bytes still land on later
// pixels, then the tail.
void interleave(uint8_t* row, const uint8_t* const* p, uint32_t planes, uint32_t bytes,
                uint32_t width) {
  const __m128i zero = _mm_setzero_si128();
  uint8_t* out = row;
  uint32_t i = 0;
  if (planes == 3 && bytes == 1) {
    for (; i + 18 <= width; i += 16, out += 48) {
      __m128i a = load(p[0] + i), b = load(p[1] + i), c = load(p[2] + i);
      __m128i abl = _mm_unpacklo_epi8(a, b), abh = _mm_unpackhi_epi8(a, b);
      __m128i cl = _mm_unpacklo_epi8(c, zero), ch = _mm_unpackhi_epi8(c, zero);
      store(out, closeUp(_mm_unpacklo_epi16(abl, cl)));
      store(out + 12, closeUp(_mm_unpackhi_epi16(abl, cl)));
      store(out + 24, closeUp(_mm_unpacklo_epi16(abh, ch)));
      store(out + 36, closeUp(_mm_unpackhi_epi16(abh, ch)));
    }
    interleaveTail<3, 1>(row, p, i, width);
  } else if (planes == 4 && bytes == 1) {
    for (; i + 16 <= width; i += 16, out += 64) {
      __m128i a = load(p[0] + i), b = load(p[1] + i), c = load(p[2] + i), d = load(p[3] + i);
      __m128i abl = _mm_unpacklo_epi8(a, b), abh = _mm_unpackhi_epi8(a, b);
      __m128i cdl = _mm_unpacklo_epi8(c, d), cdh = _mm_unpackhi_epi8(c, d);
      store(out, _mm_unpacklo_epi16(abl, cdl));
      store(out + 16, _mm_unpackhi_epi16(abl, cdl));
      store(out + 32, _mm_unpacklo_epi16(abh, cdh));
      store(out + 48, _mm_unpackhi_epi16(abh, cdh));
    }
    interleaveTail<4, 1>(row, p, i, width);
  } else if (planes == 3) {
    for (; i + 10 <= width; i += 8, out += 48) {
      __m128i a = swapped(p[0] + 2 * i), b = swapped(p[1] + 2 * i), c = swapped(p[2] + 2 * i);
      __m128i abl = _mm_unpacklo_epi16(a, b), abh = _mm_unpackhi_epi16(a, b);
      __m128i cl = _mm_unpacklo_epi16(c, zero), ch = _mm_unpackhi_epi16(c, zero);
      store(out, closeUp6(_mm_unpacklo_epi32(abl, cl)));
      store(out + 12, closeUp6(_mm_unpackhi_epi32(abl, cl)));
      store(out + 24, closeUp6(_mm_unpacklo_epi32(abh, ch)));
      store(out + 36, closeUp6(_mm_unpackhi_epi32(abh, ch)));
    }
    interleaveTail<3, 2>(row, p, i, width);
  } else if (planes == 4) {
    for (; i + 8 <= width; i += 8, out += 64) {
      __m128i a = swapped(p[0] + 2 * i), b = swapped(p[1] + 2 * i);
      __m128i c = swapped(p[2] + 2 * i), d = swapped(p[3] + 2 * i);
      __m128i abl = _mm_unpacklo_epi16(a, b), abh = _mm_unpackhi_epi16(a, b);
      __m128i cdl = _mm_unpacklo_epi16(c, d), cdh = _mm_unpackhi_epi16(c, d);
      store(out, _mm_unpacklo_epi32(abl, cdl));
      store(out + 16, _mm_unpackhi_epi32(abl, cdl));
      store(out + 32, _mm_unpacklo_epi32(abh, cdh));
      store(out + 48, _mm_unpackhi_epi32(abh, cdh));
    }
    interleaveTail<4, 2>(row, p, i, width);
  }
}

int fail(const char* what) {
  std::fprintf(stderr, "plain_decode: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: plain_decode FILE");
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
    if (planes != 1) interleave(pixels.data(), plane, planes, sampleBytes, width);
    if (std::fwrite(pixels.data(), 1, pixels.size(), stdout) != pixels.size()) {
      return fail("cannot write");
    }
  }
  if (std::fflush(stdout) != 0) return fail("cannot write");
  munmap(mapped, size);
  close(fd);
  return 0;
}
