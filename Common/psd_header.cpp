// The document's header: read, decoded and checked, and the pixels it says
// the composite load delivers; the blocks of its image resources.
#include "psd.h"

namespace {

// A resource block: signature, identifier, a name of a length byte and its
// text padded to an even size, the data's size.
constexpr uint32_t kResourceHeadBytes = 7;  // signature, identifier, name length
constexpr int64_t kLeastResourceBytes = kResourceHeadBytes + 1 + 4;

bool isSignature(const uint8_t* bytes, const char* text) {
  return bytes[0] == uint8_t(text[0]) && bytes[1] == uint8_t(text[1]) &&
         bytes[2] == uint8_t(text[2]) && bytes[3] == uint8_t(text[3]);
}

}  // namespace

void psdDecodeHeader(const uint8_t bytes[kPsdHeaderBytes], PsdHeader* header) {
  for (int i = 0; i < 4; ++i) header->signature[i] = char(bytes[i]);
  header->version = psdGetU16(bytes + 4);
  for (int i = 0; i < 6; ++i) header->reserved[i] = bytes[6 + i];
  header->channels = int16_t(psdGetU16(bytes + 12));
  header->height = psdGetU32(bytes + 14);
  header->width = psdGetU32(bytes + 18);
  header->depth = int16_t(psdGetU16(bytes + 22));
  header->mode = int16_t(psdGetU16(bytes + 24));
  header->colorModeDataLength = int32_t(psdGetU32(bytes + 26));
}

StatusCode psdReadHeader(KrnFile file, PsdHeader* header) {
  uint8_t bytes[kPsdHeaderBytes];
  StatusCode status = psdSeekToRead(file, 0);
  if (status != kStatusSuccess) return status;
  status = psdReadBytes(file, bytes, kPsdHeaderBytes);
  if (status != kStatusSuccess) return status;
  psdDecodeHeader(bytes, header);
  return kStatusSuccess;
}

StatusCode psdCheckHeader(PsdHeader* header) {
  if (!isSignature(reinterpret_cast<const uint8_t*>(header->signature), "8BPS")) {
    return PSD_FAIL(kStatusBadStructure);
  }
  // Only the first five channels of a CMYK document and the first four of any
  // other are ever used.
  if (header->channels > 5 && header->mode == kModeCmyk) {
    header->channels = 5;
  } else if (header->channels > 4 && header->mode != kModeCmyk) {
    header->channels = 4;
  }
  // Version 2 is the large document format. Both versions may have sides up
  // to 300,000: some writers put sides above version 1's 30,000 into
  // version 1 documents, which are read as they are.
  if (header->version != 1 && header->version != 2) return PSD_FAIL(kStatusBadStructure);
  if (header->mode == kModeMultichannel) return PSD_FAIL(kStatusUnsupportedMode);
  // Modes 5 and 6 and anything beyond 9 do not exist; reading them as RGB
  // would deliver a wrong image as a good one.
  if (header->mode < 0 || header->mode > kModeLast || header->mode == 5 || header->mode == 6) {
    return PSD_FAIL(kStatusUnsupportedMode);
  }
  // A document needs a channel and a size within the format's limits, or
  // every size derived from them is meaningless.
  if (header->channels < 1 || header->width > kPsdMaxDimension ||
      header->height > kPsdMaxDimension) {
    return PSD_FAIL(kStatusBadStructure);
  }
  // 32-bit samples are floating point; they are delivered at 16 bits.
  if (header->depth != 1 && header->depth != 8 && header->depth != 16 && header->depth != 32) {
    return PSD_FAIL(kStatusUnsupportedMode);
  }
  return kStatusSuccess;
}

StatusCode psdDocumentBitsPerPixel(const PsdHeader* header, int32_t* bitsPerPixel) {
  int32_t channels = header->channels;
  // Floating-point samples are delivered as 16-bit ones.
  int32_t depth = header->depth == 32 ? 16 : header->depth;
  switch (header->mode) {
    case kModeGrayscale:
    case kModeDuotone:
      *bitsPerPixel = depth == 16 ? 16 : 8;
      return kStatusSuccess;
    case kModeCmyk:
      // The loader converts CMYK to three bytes per pixel, plus the fifth
      // plane as alpha for an 8-bit document with five channels.
      if (depth == 8 && channels == 4) {
        *bitsPerPixel = 24;
      } else if (depth == 8 && channels == 5) {
        *bitsPerPixel = 32;
      } else if (depth == 16 && channels == 4) {
        *bitsPerPixel = 24;
      } else if (depth == 16 && channels == 5) {
        *bitsPerPixel = 32;
      } else {
        return PSD_FAIL(kStatusUnsupportedMode);
      }
      return kStatusSuccess;
    case kModeLab:
      *bitsPerPixel = channels * 8;
      return kStatusSuccess;
    case kModeMultichannel:
      return PSD_FAIL(kStatusUnsupportedMode);
    default:
      *bitsPerPixel = channels * depth;
      return kStatusSuccess;
  }
}

StatusCode psdReadResource(KrnFile file, int64_t position, int64_t end, PsdResource* block) {
  if (end - position < kLeastResourceBytes) return PSD_FAIL(kStatusReadFailed);
  uint8_t head[kResourceHeadBytes];
  if (krnFileSeek(file, position, kKrnSeekSet) != position) return PSD_FAIL(kStatusSeekFailed);
  StatusCode status = psdReadBytes(file, head, sizeof head);
  if (status != kStatusSuccess) return status;
  // The length byte and the name take an even number of bytes.
  const int64_t nameBytes = (head[6] & 1) ? head[6] : head[6] + 1;
  const int64_t sizePos = position + kResourceHeadBytes + nameBytes;
  if (end - sizePos < 4) return PSD_FAIL(kStatusReadFailed);
  if (krnFileSeek(file, sizePos, kKrnSeekSet) != sizePos) return PSD_FAIL(kStatusSeekFailed);
  uint32_t size = 0;
  status = psdReadU32(file, &size);
  if (status != kStatusSuccess) return status;
  const int64_t dataPos = sizePos + 4;
  if (int64_t(size) > end - dataPos) return PSD_FAIL(kStatusReadFailed);
  for (int i = 0; i < 4; ++i) block->signature[i] = head[i];
  block->id = psdGetU16(head + 4);
  block->dataPos = dataPos;
  block->size = size;
  block->next = dataPos + int64_t(size) + (size & 1);
  return kStatusSuccess;
}
