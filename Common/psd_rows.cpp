// The composite image's rows: the geometry of a load, the raw and PackBits
// row reads, placement of plane bytes into pixels, CMYK and Lab conversion,
// and delivery through the host's RowCallback.
#include "psd_rows.h"

#include "psd_render.h"
#include "psd_load.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Positions are 64-bit in both versions (version 1's composite data has no
// length field to limit it); sums that pass this cannot be file positions,
// and no sum of checked counts can overflow before reaching it.
constexpr uint64_t kPositionLimit = uint64_t(1) << 62;

// Encoded bytes read ahead per PackBits plane: up to this many rows, never
// more than 64 KiB (a wide image's rows take a kernel call per dozen or so,
// a narrow one's per sixteen, and memory stays a few rows).
constexpr uint32_t kPlaneReadAhead = 64 * 1024;
constexpr uint32_t kPlaneReadAheadRows = 16;

uint64_t larger(uint64_t a, uint64_t b) { return a > b ? a : b; }

// The size of a row's block: an empty row still gets one, since a null
// pointer would read as a failure.
uint32_t blockBytes(uint32_t n) { return n == 0 ? 1u : n; }

// Bytes of one host row: whole 32-bit words.
uint64_t hostLineBytes(int32_t bitsPerPixel, uint32_t width) {
  return (uint64_t(bitsPerPixel) * width + 31) / 32 * 4;
}

// The file's 16-bit sample reduced to a byte: v x 255 / 65535, truncated.
inline uint8_t reduceSample(const uint8_t* sample) {
  return uint8_t(psdGetU16(sample) / 257u);
}

// 32-bit samples become 16-bit ones in place: row bytes 4i..4i+3 to 2i, 2i+1.
void narrowFloats(uint8_t* row, uint32_t samples) {
  for (uint32_t i = 0; i < samples; ++i) psdPutU16(row + 2 * i, psdFloatTo16(row + 4 * i));
}

// A single plane whose row is the pixel row as it is read; every other
// layout reads its plane rows apart and places them together.
bool placesDirectly(const CompositeRows* rows) {
  if (rows->depth == 32) return false;  // narrowed first
  if (rows->rule == kRuleAsStored) return true;
  return rows->rule == kRuleBytes && rows->pixelStride == 1;
}

// Row `row` of plane `plane` into `destination`, as the file holds it.
StatusCode fetchPlaneRow(LoadContext* load, CompositeRows* rows, uint32_t plane, uint32_t row,
                         uint8_t* destination) {
  if (rows->render != nullptr) return psdRenderPlaneRow(rows->render, plane, row, destination);
  if (rows->compression == kCompressionZip || rows->compression == kCompressionZipPrediction) {
    return psdZipNextRow(&rows->zip[plane], destination);
  }
  if (rows->compression != kCompressionRaw) {
    return psdRleRowsNext(&rows->packed[plane], destination, rows->fileRowBytes);
  }
  // Below the limit that psdPlanRows checked.
  uint64_t position = uint64_t(rows->dataStart) +
                      (uint64_t(plane) * rows->height + row) * rows->fileRowBytes;
  StatusCode status = psdSeekToRead(load->file, int64_t(position));
  if (status != kStatusSuccess) return status;
  return psdReadBytes(load->file, destination, rows->fileRowBytes);
}

// Count positions from the table of each plane and data positions from the
// sums of the counts in front. Every plane's counts are summed, the last
// one's too, so that no reader can run past the positions a file can have;
// each plane's rows end where the next plane's begin (or the file ends), and
// its window is sized by its longest row.
StatusCode setUpPlanes(LoadContext* load, CompositeRows* rows, uint32_t planes) {
  const uint32_t countBytes = psdRowCountBytes(rows->version);
  uint64_t readAhead = uint64_t(kPlaneReadAheadRows) * rows->fileRowBytes;
  if (readAhead > kPlaneReadAhead) readAhead = kPlaneReadAhead;
  uint64_t tableBytes = uint64_t(rows->height) * countBytes;
  uint64_t dataPos = uint64_t(rows->dataStart) + tableBytes * rows->fileChannels;
  for (uint32_t j = 0; j < planes; ++j) {
    RowCursor start = {int64_t(uint64_t(rows->dataStart) + tableBytes * j), int64_t(dataPos),
                       countBytes};
    uint32_t longest = 0;
    StatusCode status = psdSeekToRead(load->file, start.countPos);
    if (status != kStatusSuccess) return status;
    uint8_t counts[512];
    for (uint64_t left = tableBytes; left != 0;) {
      uint32_t chunk = left < sizeof counts ? uint32_t(left) : uint32_t(sizeof counts);
      status = psdReadBytes(load->file, counts, chunk);
      if (status != kStatusSuccess) return status;
      for (uint32_t i = 0; i < chunk; i += countBytes) {
        uint32_t count = countBytes == 4 ? psdGetU32(counts + i) : psdGetU16(counts + i);
        if (count > longest) longest = count;
        dataPos += count;
      }
      left -= chunk;
    }
    if (dataPos >= kPositionLimit) return PSD_FAIL(kStatusBadStructure);
    int64_t limit = int64_t(dataPos);
    if (load->map.fileSize >= 0 && limit > load->map.fileSize) limit = load->map.fileSize;
    status = psdRleRowsOpen(&rows->packed[j], load->file, &start, rows->height, limit,
                            rows->packedRowBytes, longest, uint32_t(readAhead));
    if (status != kStatusSuccess) return status;
  }
  return kStatusSuccess;
}

// Places the rows of planes 0 to colourPlanes - 1 at once, pixel by pixel
// (further down, beside the interleaves it chooses from).
void placePlanes(const CompositeRows* rows, const uint8_t* const* planes);

// Reads row `row` of every plane the load uses into its place.
StatusCode readRow(LoadContext* load, CompositeRows* rows, uint32_t row) {
  if (placesDirectly(rows)) {
    StatusCode status = fetchPlaneRow(load, rows, 0, row, rows->pixelRow);
    if (status != kStatusSuccess) return status;
  } else {
    for (uint32_t k = 0; k < rows->colourPlanes; ++k) {
      StatusCode status = fetchPlaneRow(load, rows, k, row, rows->planeRows[k]);
      if (status != kStatusSuccess) return status;
      if (rows->depth == 32) narrowFloats(rows->planeRows[k], rows->width);
    }
    placePlanes(rows, rows->planeRows);
  }
  if (rows->alphaPlane == 0) return kStatusSuccess;
  StatusCode status = fetchPlaneRow(load, rows, rows->colourPlanes, row, rows->alphaRow);
  if (status != kStatusSuccess || rows->depth == 8) return status;
  if (rows->depth == 32) narrowFloats(rows->alphaRow, rows->width);
  // 16-bit alpha is reduced like the colour it goes with.
  for (uint32_t i = 0; i < rows->planeRowBytes / 2; ++i) {
    rows->alphaRow[i] = reduceSample(rows->alphaRow + 2 * i);
  }
  return kStatusSuccess;
}

// The readers of the stored planes the rows are made from: ZIP and PackBits
// data are read ahead a plane at a time, raw rows where they lie, rendered
// rows not at all.
StatusCode openPlanes(LoadContext* load) {
  CompositeRows* rows = &load->composite;
  const uint32_t planes = rows->colourPlanes + rows->alphaPlane;
  if (rows->render != nullptr || rows->compression == kCompressionRaw) return kStatusSuccess;
  if (rows->compression == kCompressionZip || rows->compression == kCompressionZipPrediction) {
    // 1-bit rows are read as bytes.
    uint32_t sampleBytes = rows->depth >= 8 ? uint32_t(rows->depth) / 8 : 1;
    return psdZipOpenPlanes(rows->zip, planes, rows->fileChannels, load->file, rows->dataStart,
                            load->map.imageData.length, rows->compression,
                            rows->fileRowBytes / sampleBytes, rows->height, sampleBytes);
  }
  return setUpPlanes(load, rows, planes);
}

// Spreads three converted bytes per pixel to four, the alpha byte last.
// Works from the end so that the row can grow in place.
void appendAlpha(uint8_t* converted, const uint8_t* alpha, uint32_t pixels) {
  for (uint32_t i = pixels; i-- > 0;) {
    uint8_t r = converted[3 * i], g = converted[3 * i + 1], b = converted[3 * i + 2];
    converted[4 * i] = r;
    converted[4 * i + 1] = g;
    converted[4 * i + 2] = b;
    converted[4 * i + 3] = alpha[i];
  }
}

int32_t rowFlags(uint32_t row, uint32_t height) {
  int32_t flags = kRowFlagsAlways;
  if (row == 0) flags |= kRowFlagFirst;
  if (row + 1 == height) flags |= kRowFlagLast;
  return flags;
}

// The pixel row of a CMYK or Lab document: planes interleaved one byte per
// sample (16-bit samples reduced) into four-byte CMYK or three-byte Lab
// pixels for the converter; a further plane is delivered after the three
// converted bytes.
StatusCode planConverted(uint32_t channels, int32_t depth, int32_t bitsPerPixel,
                         uint64_t lineBytes, CompositeRows* rows) {
  const uint32_t width = rows->width;
  uint32_t colour = rows->mode == kModeCmyk ? 4 : 3;
  if (channels < colour) return PSD_FAIL(kStatusUnsupportedMode);
  // The converter takes a byte per sample; rows of other depths hold
  // fewer samples than the row has pixels.
  if (depth != 8 && depth != 16) return PSD_FAIL(kStatusUnsupportedMode);
  rows->converts = 1;
  rows->colourPlanes = colour;
  rows->alphaPlane = channels > colour ? 1 : 0;
  if (bitsPerPixel != int32_t(24 + 8 * rows->alphaPlane)) return PSD_FAIL(kStatusUnsupportedMode);
  rows->rule = depth == 16 ? kRuleReduce16 : kRuleBytes;
  rows->pixelStride = colour;
  rows->pixelRowBytes = uint32_t(uint64_t(colour) * width);
  rows->convertedRowBytes = uint32_t(larger(lineBytes, uint64_t(3 + rows->alphaPlane) * width));
  return kStatusSuccess;
}

// The pixel row of every other mode, delivered as it is placed: as many
// planes as the host's pixel has samples, 16-bit ones as stored for a
// single plane and least significant byte first otherwise.
StatusCode planDelivered(uint32_t channels, int32_t depth, int32_t bitsPerPixel,
                         uint64_t lineBytes, uint64_t planeRowBytes, CompositeRows* rows) {
  uint32_t bytesPerPixel = uint32_t(bitsPerPixel + 7) / 8;
  uint64_t extent = 0;
  if (depth == 16 && bytesPerPixel == 2) {
    rows->rule = kRuleAsStored;
    rows->colourPlanes = 1;
    rows->pixelStride = 1;
    extent = planeRowBytes;
  } else if (depth == 16) {
    rows->rule = kRuleSwap16;
    rows->colourPlanes = channels < bytesPerPixel / 2 ? channels : bytesPerPixel / 2;
    rows->pixelStride = bytesPerPixel;
    extent = planeRowBytes / 2 * bytesPerPixel;
  } else {
    rows->rule = kRuleBytes;
    rows->colourPlanes = channels < bytesPerPixel ? channels : bytesPerPixel;
    rows->pixelStride = bytesPerPixel;
    extent = planeRowBytes * bytesPerPixel;
  }
  if (rows->colourPlanes == 0) return PSD_FAIL(kStatusUnsupportedMode);
  rows->pixelRowBytes = uint32_t(larger(lineBytes, extent));
  return kStatusSuccess;
}

// The compression of the planned rows and the positions it reads, every one
// of which must be one a file can have.
StatusCode planData(CompositeRows* rows) {
  const uint16_t compression = rows->compression;
  const int64_t dataStart = rows->dataStart;
  if (compression > kCompressionZipPrediction) return PSD_FAIL(kStatusBadCompression);
  // The composite's ZIP data is one stream for all channels, read through
  // 64-bit positions; prediction has no meaning for 1-bit samples.
  if (compression == kCompressionZipPrediction && rows->depth == 1) {
    return PSD_FAIL(kStatusBadCompression);
  }
  if (compression == kCompressionZip || compression == kCompressionZipPrediction) {
    return dataStart < 0 ? PSD_FAIL(kStatusBadStructure) : kStatusSuccess;
  }
  // Any count a row can state: encoders pad rows (with 0x80 no-ops, for
  // one), so no bound below the 16-bit limit is safe to refuse at; the
  // 32-bit counts of version 2 are bounded by twice the row.
  rows->packedRowBytes = uint32_t(psdMostPackedRow(rows->version, rows->fileRowBytes));

  if (dataStart < 0) return PSD_FAIL(kStatusBadStructure);
  uint64_t planes = rows->colourPlanes + rows->alphaPlane;
  if (compression == kCompressionRaw) {
    uint64_t end = uint64_t(dataStart) + planes * rows->height * rows->fileRowBytes;
    if (end > kPositionLimit) return PSD_FAIL(kStatusBadStructure);
  } else {
    // The counts' sums are checked as they are read.
    uint64_t dataPos = uint64_t(dataStart) + uint64_t(rows->height) *
                                                 psdRowCountBytes(rows->version) *
                                                 rows->fileChannels;
    if (dataPos >= kPositionLimit) return PSD_FAIL(kStatusBadStructure);
  }
  return kStatusSuccess;
}

}  // namespace

StatusCode psdPlanRows(const PsdHeader* header, uint32_t fileChannels, uint16_t compression,
                       int64_t dataStart, const BitmapHandle* target, CompositeRows* rows) {
  rows->width = header->width;
  rows->height = header->height;
  rows->depth = header->depth;
  rows->mode = header->mode;
  rows->fileChannels = fileChannels;
  rows->compression = compression;
  rows->version = header->version;
  rows->dataStart = dataStart;

  const uint32_t width = header->width;
  const uint32_t channels = uint32_t(header->channels);
  // 32-bit samples are placed as the 16-bit samples they are narrowed to.
  const int32_t depth = header->depth == 32 ? 16 : header->depth;
  const uint64_t fileRowBytes = (uint64_t(header->depth) * width + 7) / 8;
  const uint64_t planeRowBytes = (uint64_t(depth) * width + 7) / 8;
  // Rows are at least what the host's bitmap holds per line.
  uint64_t lineBytes = hostLineBytes(target->bitsPerPixel, width);
  if (target->bytesPerLine > 0) lineBytes = larger(lineBytes, uint64_t(target->bytesPerLine));

  StatusCode status =
      header->mode == kModeCmyk || header->mode == kModeLab
          ? planConverted(channels, depth, target->bitsPerPixel, lineBytes, rows)
          : planDelivered(channels, depth, target->bitsPerPixel, lineBytes, planeRowBytes, rows);
  if (status != kStatusSuccess) return status;
  rows->planeRowBytes = uint32_t(planeRowBytes);
  rows->fileRowBytes = uint32_t(fileRowBytes);
  return planData(rows);
}

StatusCode psdAllocateRows(CompositeRows* rows) {
  rows->pixelRow = static_cast<uint8_t*>(PSD_ALLOC(blockBytes(rows->pixelRowBytes), 1));
  if (rows->pixelRow == nullptr) return PSD_FAIL(kStatusNoMemory);
  if (!placesDirectly(rows)) {
    for (uint32_t k = 0; k < rows->colourPlanes; ++k) {
      rows->planeRows[k] = static_cast<uint8_t*>(PSD_ALLOC(blockBytes(rows->fileRowBytes), 1));
      if (rows->planeRows[k] == nullptr) return PSD_FAIL(kStatusNoMemory);
    }
  }
  if (rows->alphaPlane != 0) {
    rows->alphaRow = static_cast<uint8_t*>(PSD_ALLOC(blockBytes(rows->fileRowBytes), 1));
    if (rows->alphaRow == nullptr) return PSD_FAIL(kStatusNoMemory);
  }
  if (rows->converts != 0) {
    rows->convertedRow = static_cast<uint8_t*>(PSD_ALLOC(blockBytes(rows->convertedRowBytes), 1));
    if (rows->convertedRow == nullptr) return PSD_FAIL(kStatusNoMemory);
  }
  return kStatusSuccess;
}

bool psdRowsDeliverAlpha(const CompositeRows* rows) {
  if (rows->converts != 0) return rows->alphaPlane != 0;
  uint32_t colour = rows->mode == kModeRgb || rows->mode == kModeLab ? 3 : 1;
  return rows->colourPlanes > colour;
}

void psdReleaseRows(CompositeRows* rows) {
  if (rows->render != nullptr) psdRenderClose(rows->render);
  PSD_FREE(rows->render);
  rows->render = nullptr;
  for (PsdZipChannel& zip : rows->zip) psdZipClose(&zip);
  for (RleRows& packed : rows->packed) psdRleRowsClose(&packed);
  PSD_FREE(rows->alphaRow);
  PSD_FREE(rows->convertedRow);
  for (uint8_t*& plane : rows->planeRows) {
    PSD_FREE(plane);
    plane = nullptr;
  }
  PSD_FREE(rows->pixelRow);
  rows->alphaRow = rows->convertedRow = rows->pixelRow = nullptr;
}

void psdPlacePlane(const CompositeRows* rows, uint32_t plane, const uint8_t* bytes) {
  uint8_t* out = rows->pixelRow;
  const uint32_t stride = rows->pixelStride;
  const uint32_t n = rows->planeRowBytes;
  switch (rows->rule) {
    case kRuleAsStored:
      __builtin_memcpy(out, bytes, n);
      break;
    case kRuleSwap16:
      out += 2 * plane;
      for (uint32_t i = 0; i < n / 2; ++i, out += stride) {
        out[0] = bytes[2 * i + 1];
        out[1] = bytes[2 * i];
      }
      break;
    case kRuleReduce16:
      out += plane;
      for (uint32_t i = 0; i < n / 2; ++i, out += stride) *out = reduceSample(bytes + 2 * i);
      break;
    default:
      out += plane;
      for (uint32_t i = 0; i < n; ++i, out += stride) *out = bytes[i];
      break;
  }
}

namespace {

// Sample i of plane k to out[kBytes x (i x kPlanes + k)], least significant
// byte first, for pixels [first, samples): a byte as it is, a 16-bit sample
// of the file (most significant byte first) swapped.
template <uint32_t kPlanes, uint32_t kBytes>
void interleave(uint8_t* __restrict out, const uint8_t* const* planes, uint32_t first,
                uint32_t samples) {
  const uint8_t* __restrict p[kPlanes];
  for (uint32_t k = 0; k < kPlanes; ++k) p[k] = planes[k];
  out += kBytes * first * kPlanes;
  for (uint32_t i = first; i < samples; ++i, out += kBytes * kPlanes) {
    for (uint32_t k = 0; k < kPlanes; ++k) {
      for (uint32_t b = 0; b < kBytes; ++b) out[kBytes * k + b] = p[k][kBytes * (i + 1) - 1 - b];
    }
  }
}

#if defined(__SSE2__)
// The same sixteen bytes of each plane at a time, paired and paired again
// into whole pixels. Three-plane pixels are built four samples wide and then
// closed up: each store writes four bytes past its twelve, which the next
// store overwrites, so those loops stop two pixels early and the loop above
// finishes the row.

inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Two pixels of six bytes (bytes 0-5 and 8-13, the others 0) into twelve
// bytes at the start.
inline __m128i closeUp6(__m128i v) {
  const __m128i low6 = _mm_set_epi32(0, 0, 0x0000FFFF, -1);
  return _mm_or_si128(_mm_and_si128(v, low6), _mm_andnot_si128(low6, _mm_srli_si128(v, 2)));
}

// Four pixels of three bytes (bytes 0-2, 4-6, 8-10 and 12-14, the others 0)
// into twelve bytes at the start.
inline __m128i closeUp3(__m128i v) {
  const __m128i low3 = _mm_set_epi32(0, 0x00FFFFFF, 0, 0x00FFFFFF);
  const __m128i next3 = _mm_slli_epi64(low3, 24);
  return closeUp6(_mm_or_si128(_mm_and_si128(v, low3), _mm_and_si128(_mm_srli_epi64(v, 8), next3)));
}

// Eight big-endian 16-bit samples turned least significant byte first.
inline __m128i swapped(const uint8_t* p) {
  __m128i v = load(p);
  return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}

// How samples of one width go into vectors: how many a vector holds, how
// one is loaded, the unpacks of one sample lane and of two, and the close-up
// of four three-plane pixels' lanes.
template <uint32_t kBytes>
struct Lanes;

template <>
struct Lanes<1> {
  static constexpr uint32_t kSamples = 16;
  static __m128i get(const uint8_t* plane, uint32_t i) { return load(plane + i); }
  static __m128i low(__m128i a, __m128i b) { return _mm_unpacklo_epi8(a, b); }
  static __m128i high(__m128i a, __m128i b) { return _mm_unpackhi_epi8(a, b); }
  static __m128i pairsLow(__m128i a, __m128i b) { return _mm_unpacklo_epi16(a, b); }
  static __m128i pairsHigh(__m128i a, __m128i b) { return _mm_unpackhi_epi16(a, b); }
  static __m128i closeUp(__m128i v) { return closeUp3(v); }
};

template <>
struct Lanes<2> {
  static constexpr uint32_t kSamples = 8;
  static __m128i get(const uint8_t* plane, uint32_t i) { return swapped(plane + 2 * i); }
  static __m128i low(__m128i a, __m128i b) { return _mm_unpacklo_epi16(a, b); }
  static __m128i high(__m128i a, __m128i b) { return _mm_unpackhi_epi16(a, b); }
  static __m128i pairsLow(__m128i a, __m128i b) { return _mm_unpacklo_epi32(a, b); }
  static __m128i pairsHigh(__m128i a, __m128i b) { return _mm_unpackhi_epi32(a, b); }
  static __m128i closeUp(__m128i v) { return closeUp6(v); }
};

// The samples done; interleave finishes the row.
template <uint32_t kPlanes, uint32_t kBytes>
uint32_t interleaveWide(uint8_t* out, const uint8_t* const* planes, uint32_t samples) {
  using L = Lanes<kBytes>;
  constexpr uint32_t kMargin = kPlanes == 3 ? 2 : 0;
  constexpr uint32_t kStoreBytes = kPlanes * 16 / 4;  // of the four stores per round
  const auto put = [](uint8_t* to, __m128i v) {
    if constexpr (kPlanes == 3) {
      store(to, L::closeUp(v));
    } else {
      store(to, v);
    }
  };
  uint32_t i = 0;
  for (; i + L::kSamples + kMargin <= samples; i += L::kSamples, out += 4 * kStoreBytes) {
    const __m128i a = L::get(planes[0], i), b = L::get(planes[1], i), c = L::get(planes[2], i);
    __m128i d = _mm_setzero_si128();
    if constexpr (kPlanes == 4) d = L::get(planes[3], i);
    const __m128i abLow = L::low(a, b), abHigh = L::high(a, b);
    const __m128i cdLow = L::low(c, d), cdHigh = L::high(c, d);
    put(out, L::pairsLow(abLow, cdLow));
    put(out + kStoreBytes, L::pairsHigh(abLow, cdLow));
    put(out + 2 * kStoreBytes, L::pairsLow(abHigh, cdHigh));
    put(out + 3 * kStoreBytes, L::pairsHigh(abHigh, cdHigh));
  }
  return i;
}
#else
template <uint32_t kPlanes, uint32_t kBytes>
uint32_t interleaveWide(uint8_t*, const uint8_t* const*, uint32_t) {
  return 0;
}
#endif

template <uint32_t kPlanes, uint32_t kBytes>
void placeInterleaved(uint8_t* out, const uint8_t* const* planes, uint32_t samples) {
  interleave<kPlanes, kBytes>(out, planes, interleaveWide<kPlanes, kBytes>(out, planes, samples),
                              samples);
}

void placePlanes(const CompositeRows* rows, const uint8_t* const* planes) {
  const uint32_t n = rows->colourPlanes;
  const uint32_t stride = rows->pixelStride;
  uint8_t* out = rows->pixelRow;
  // Three or four planes that fill each pixel: bytes as they are, or 16-bit
  // samples swapped.
  if ((n == 3 || n == 4) && rows->rule == kRuleBytes && n == stride) {
    const uint32_t samples = rows->planeRowBytes;
    if (n == 3) {
      placeInterleaved<3, 1>(out, planes, samples);
    } else {
      placeInterleaved<4, 1>(out, planes, samples);
    }
    return;
  }
  if ((n == 3 || n == 4) && rows->rule == kRuleSwap16 && 2 * n == stride) {
    const uint32_t samples = rows->planeRowBytes / 2;
    if (n == 3) {
      placeInterleaved<3, 2>(out, planes, samples);
    } else {
      placeInterleaved<4, 2>(out, planes, samples);
    }
    return;
  }
  for (uint32_t k = 0; k < n; ++k) psdPlacePlane(rows, k, planes[k]);
}

}  // namespace

StatusCode psdDeliverRows(LoadContext* load) {
  LoadRequest* request = load->request;
  CompositeRows* rows = &load->composite;
  StatusCode status = openPlanes(load);
  if (status != kStatusSuccess) return status;
  uint8_t* delivered = rows->converts != 0 ? rows->convertedRow : rows->pixelRow;
  for (uint32_t r = 0; r < rows->height; ++r) {
    status = readRow(load, rows, r);
    if (status != kStatusSuccess) return status;
    if (rows->unmatte != 0) psdUnmatteRow(rows);
    if (rows->mode == kModeCmyk) {
      status = psdConvertCmykRow(rows->pixelRow, int32_t(rows->width), load->converter,
                                 rows->convertedRow);
    } else if (rows->mode == kModeLab) {
      status = psdConvertLabRow(rows->pixelRow, int32_t(rows->width), load->converter,
                                rows->convertedRow);
    }
    if (status != kStatusSuccess) return status;
    if (rows->alphaPlane != 0) appendAlpha(rows->convertedRow, rows->alphaRow, rows->width);
    status = request->rowCallback(request->callbackContext, request->bitmap, delivered,
                                  rowFlags(r, rows->height), int32_t(r), 1, request->userData);
    if (status != kStatusSuccess) return status;
  }
  return kStatusSuccess;
}

StatusCode psdConvertCmykRow(uint8_t* row, int32_t pixels, ClrConverter converter,
                             uint8_t* converted) {
  // The file stores 255 for no ink; the converter wants 255 for full ink.
  for (int64_t i = 0; i < int64_t(pixels) * 4; ++i) row[i] = uint8_t(255 - row[i]);
  // A row the converter refused would reach the host unconverted as success.
  return clrConvert(converter, row, converted, pixels, 1, 0, 0);
}

StatusCode psdConvertLabRow(const uint8_t* row, int32_t pixels, ClrConverter converter,
                            uint8_t* converted) {
  return clrConvert(converter, row, converted, pixels, 1, 0, 0);
}
