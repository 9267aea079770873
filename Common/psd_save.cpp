// fltSave: a flattened document written front to back in one pass, the
// composite's table of row byte counts reserved first and filled in behind
// the rows as they are written.
//
// The document goes into a new file beside the target, which replaces the
// target only once it is complete and on the disk: a save that fails at any
// point leaves the earlier document as it was.
#include "layer.h"
#include "platform/platform.h"
#include "psd.h"
#include "psd_filter.h"

namespace {

// Create, truncate, read and write, binary. The file is a new one in a
// directory of the save's own.
constexpr int32_t kSaveOpenFlags =
    kKrnOpenBinary | kKrnOpenTruncate | kKrnOpenCreate | kKrnOpenReadWrite;

constexpr uint16_t kUnitInches = 1;
// PSD bitmap mode stores 1 for black; a host palette whose entry 0 is white
// already means the same. Entry 0's red byte tells: 255 is white.
constexpr int32_t kFirstEntryRed = 2;
constexpr uint8_t kWhiteRed = 255;
// The plane of a 32-bit row that holds the alpha.
constexpr int32_t kAlphaPlane = 3;

// Everything one save holds. fltSave zero-fills it and releaseSave frees
// what is set, in the order the host expects: the file is closed before the
// end callback sees the references again.
struct SaveContext {
  SaveRequest* request;
  BitmapHandle* description;   // from the start callback
  uint8_t* rowBuffer;          // from the start callback
  SavePaletteRecord* palette;  // from the start callback
  uint32_t flags;              // the copy the start and end callbacks get
  int32_t started;             // 1 once the start callback has run
  KrnFile file;
  PlatformSave* place;         // the new file and what it replaces
  uint8_t* encoded;            // one encoded row
  LayerInfo* defaultRecords;   // made by this call, or null
  PsdLayout layout;            // the version the document is written in
};

void releaseSave(SaveContext* save) {
  SaveRequest* request = save->request;
  if (save->file != kKrnInvalidFile) krnFileClose(save->file);
  if (save->place != nullptr) {
    platformSaveEnd(save->place);
    PSD_FREE(save->place);
  }
  if (save->started) {
    request->endCallback(request->bitmap, &save->description, &save->flags, &save->rowBuffer,
                         &save->palette);
  }
  PSD_FREE(save->encoded);
  if (save->defaultRecords != nullptr) {
    PSD_FREE(save->defaultRecords);
    request->layerInfos = nullptr;
  }
}

int32_t colourMode(int32_t bits) {
  return bits == 1 ? kModeBitmap : bits == 8 ? kModeIndexed : kModeRgb;
}

// Bytes of one plane's row in the file.
uint32_t fileRowBytes(int32_t bits, int32_t width) {
  return bits == 1 ? (uint32_t(width) + 7) / 8 : uint32_t(width);
}

// What the host handed out must describe the rows it will deliver: the
// filter reads up to `planes` x width bytes of each row buffer, and the
// table of counts is sized from the description while rows follow the
// bitmap, so the two heights must agree.
StatusCode checkSaveSource(const SaveContext* save, int32_t bits, int32_t planes) {
  const SaveRequest* request = save->request;
  const BitmapHandle* bitmap = request->bitmap;
  const BitmapHandle* description = save->description;
  if (bitmap == nullptr || description == nullptr || save->rowBuffer == nullptr) {
    return PSD_FAIL(kStatusBadStructure);
  }
  if ((bits == 1 || bits == 8) && save->palette == nullptr) return PSD_FAIL(kStatusBadStructure);
  int32_t width = description->width;
  int32_t height = description->height;
  if (width < 0 || height < 0 || uint32_t(width) > kPsdMaxDimension ||
      uint32_t(height) > kPsdMaxDimension || bitmap->height != height) {
    return PSD_FAIL(kStatusBadStructure);
  }
  uint64_t needed = planes > 1 ? uint64_t(width) * uint32_t(planes) : fileRowBytes(bits, width);
  if (description->bytesPerLine < 0 || uint64_t(description->bytesPerLine) < needed) {
    return PSD_FAIL(kStatusBadStructure);
  }
  return kStatusSuccess;
}

// The records the host did not give: one per layer of its list, for the
// duration of the call.
StatusCode makeDefaultRecords(SaveContext* save) {
  SaveRequest* request = save->request;
  int32_t count = 0;
  StatusCode status = krnLayerListCount(request->layerList, &count);
  if (status != kStatusSuccess) return status;
  if (count < 0) return PSD_FAIL(kStatusBadLayer);
  request->layerCount = count;
  if (count == 0) return kStatusSuccess;
  LayerInfo* records = static_cast<LayerInfo*>(PSD_ALLOC(count, sizeof(LayerInfo)));
  if (records == nullptr) return PSD_FAIL(kStatusNoMemory);
  for (int32_t i = 0; i < count; ++i) {
    LayerInfo* record = &records[i];
    record->size = kLayerInfoSize;
    record->opacity = 255;
    krnMemCopy(record->blendKey, "norm", 4);
    psdPutAsciiName(reinterpret_cast<uint8_t*>(record) + offsetof(LayerInfo, name),
                    kLayerNameUnits, "Layer");
  }
  save->defaultRecords = records;
  request->layerInfos = records;
  return kStatusSuccess;
}

// Fetches every row once per plane, takes the plane's bytes out of it,
// encodes it and writes it behind the table, whose count it then fills in.
StatusCode writeComposite(SaveContext* save, int32_t bits, int32_t planes, bool invert) {
  SaveRequest* request = save->request;
  const BitmapHandle* description = save->description;
  int32_t width = description->width;
  int32_t height = description->height;
  uint32_t rowLength = fileRowBytes(bits, width);
  int64_t here = psdTell(save->file);
  if (here < 0) return PSD_FAIL(kStatusSeekFailed);
  const PsdLayout* layout = &save->layout;
  uint64_t tableEnd =
      uint64_t(here) + uint64_t(planes) * uint64_t(height) * layout->countBytes;
  if (tableEnd > layout->fileEnd) return PSD_FAIL(kStatusWriteFailed);
  RowTable table;
  StatusCode status = psdBeginRowTable(save->file, &table, layout, uint64_t(here), tableEnd);
  if (status != kStatusSuccess) return status;
  bool bottomUp = request->bitmap->orientation == kOrientationBottomUp;
  // The fourth plane of a 32-bit document is its transparency, and the
  // merged colour is stored composited onto white, as readers expect of a
  // document whose layer count is negative.
  bool matte = bits == 32;

  for (int32_t plane = 0; plane < planes; ++plane) {
    for (int32_t i = 0; i < height; ++i) {
      int32_t row = bottomUp ? height - 1 - i : i;
      StatusCode status =
          request->rowCallback(request->bitmap, save->description, save->rowBuffer, row, 1,
                               request->flags, request->userData, request->userData2, save->palette);
      if (status != kStatusSuccess) return status;
      uint8_t* bytes = save->rowBuffer;
      if (invert) {
        for (int32_t k = 0; k < description->bytesPerLine; ++k) bytes[k] = uint8_t(~bytes[k]);
      } else if (matte && plane < kAlphaPlane) {
        for (int32_t k = 0; k < width; ++k) {
          bytes[k] = psdMatteWhite(bytes[plane + k * planes], bytes[kAlphaPlane + k * planes]);
        }
      } else if (planes > 1) {
        for (int32_t k = 0; k < width; ++k) bytes[k] = bytes[plane + k * planes];
      }
      uint32_t count = psdEncodePackBits(bytes, rowLength, save->encoded);
      status = psdWriteRleRow(save->file, &table, save->encoded, count);
      if (status != kStatusSuccess) return status;
    }
  }
  return psdFlushRowTable(save->file, &table);
}

// The file the document is written into, in a private directory beside
// the file it will replace.
StatusCode openNewFile(SaveContext* save) {
  const char16_t* target = save->request->fileName;
  if (target == nullptr) return PSD_FAIL(kStatusCreateFailed);
  save->place = static_cast<PlatformSave*>(PSD_ALLOC(1, sizeof(PlatformSave)));
  if (save->place == nullptr) return PSD_FAIL(kStatusNoMemory);
  if (platformSaveBegin(target, kPlatformSaveUnits, save->place) != 1) {
    PSD_FREE(save->place);
    save->place = nullptr;
    return PSD_FAIL(kStatusCreateFailed);
  }
  save->file = krnFileOpen(save->place->temporary, kSaveOpenFlags, kKrnPermissionWrite);
  if (save->file == kKrnInvalidFile) return PSD_FAIL(kStatusCreateFailed);
  return kStatusSuccess;
}

// Every byte is written: the file is closed, which may still report a
// failed write, and then takes the target's place.
StatusCode replaceTarget(SaveContext* save) {
  int32_t closed = krnFileClose(save->file);
  save->file = kKrnInvalidFile;
  if (closed != 1) return PSD_FAIL(kStatusWriteFailed);
  if (platformSaveCommit(save->place) != 1) return PSD_FAIL(kStatusWriteFailed);
  return kStatusSuccess;
}

// Layers are measured (and refused) here, before anything is written.
StatusCode chooseLayout(SaveContext* save, int32_t bits, int32_t planes) {
  SaveRequest* request = save->request;
  const BitmapHandle* description = save->description;
  LayerSectionMeasure layers = {};
  if (request->layerCount != 0) {
    StatusCode status = layerMeasureSection(request, &layers);
    if (status != kStatusSuccess) return status;
  }
  const uint32_t width = uint32_t(description->width);
  const uint32_t height = uint32_t(description->height);
  uint32_t side = width > height ? width : height;
  if (layers.largestSide > side) side = layers.largestSide;
  const uint64_t rows = uint64_t(planes) * height;
  const uint64_t worst = psdWorstDocumentBytes(rows, fileRowBytes(bits, int32_t(width)),
                                               layers.worstBytes);
  save->layout = psdLayoutFor(psdSaveVersion(side, worst));
  return kStatusSuccess;
}

// Everything from the header to the composite's compression word: header,
// indexed palette, resolution resource and the layer section (further down).
StatusCode writeHeader(KrnFile file, const PsdLayout* layout, const BitmapHandle* description,
                       int32_t bitsPerPixel, int32_t layerCount, SaveRequest* request,
                       const SavePaletteRecord* palette);

StatusCode saveDocument(SaveContext* save) {
  SaveRequest* request = save->request;
  int32_t bits = request->bitsPerPixel;
  int32_t planes = (bits + 7) / 8;
  save->flags = request->flags;
  save->started = 1;
  StatusCode status = request->startCallback(request->bitmap, &save->description, bits,
                                             &save->flags, &save->rowBuffer, 1, request->userData,
                                             request->userData2, &save->palette);
  if (status < kStatusSuccess) return status;
  status = checkSaveSource(save, bits, planes);
  if (status != kStatusSuccess) return status;

  bool invert = bits == 1 && save->palette->entries[kFirstEntryRed] != kWhiteRed;
  int32_t width = save->description->width;
  uint64_t encodedBytes = bits == 1 ? (2 * uint64_t(width) + 14) / 8 : 2 * uint64_t(width);
  if (request->bitmap->bitsPerPixel == 24 && bits == 24) request->flags |= kSaveFlagRgbDirect;

  save->encoded = static_cast<uint8_t*>(PSD_ALLOC(encodedBytes, 1));
  if (save->encoded == nullptr) return PSD_FAIL(kStatusNoMemory);
  if (request->layerInfos == nullptr && request->layerList != nullptr) {
    status = makeDefaultRecords(save);
    if (status != kStatusSuccess) return status;
  }
  // The version goes into the header, the first bytes of the file, so it is
  // chosen, and whatever no version can hold or the layers would be refused
  // for is refused, before any file is made.
  status = chooseLayout(save, bits, planes);
  if (status != kStatusSuccess) return status;
  status = openNewFile(save);
  if (status != kStatusSuccess) return status;
  status = writeHeader(save->file, &save->layout, save->description, bits, request->layerCount,
                       request, save->palette);
  if (status != kStatusSuccess) return status;
  status = writeComposite(save, bits, planes, invert);
  if (status != kStatusSuccess) return status;
  return replaceTarget(save);
}

// The integer part of a resolution, which the format keeps in 16 bits; a
// larger value is written as the largest, not wrapped to a small one.
uint16_t resolutionPart(int32_t perInch) {
  if (perInch < 0) return 0;
  return perInch > 0xFFFF ? 0xFFFF : uint16_t(perInch);
}

}  // namespace

uint64_t psdWorstDocumentBytes(uint64_t compositeRows, uint64_t rowBytes, uint64_t layerBytes) {
  // Header, palette, resources and their lengths, the compression word.
  constexpr uint64_t kFrontBytes =
      kPsdHeaderBytes + kColourTableBytes + 4 + 12 + kResolutionInfoBytes + 2;
  return kFrontBytes + layerBytes + compositeRows * (2 + psdWorstPackBits(rowBytes));
}

uint16_t psdSaveVersion(uint32_t largestSide, uint64_t worstBytes) {
  return largestSide > kPsdMaxSmallDimension || worstBytes >= kPsdMaxFileEnd ? 2 : 1;
}

PsdLayout psdLayoutFor(uint16_t version) {
  if (version == 2) return PsdLayout{2, 8, 4, kPsdMaxLargeFileEnd};
  return PsdLayout{1, 4, 2, kPsdMaxFileEnd};
}

StatusCode psdWriteLength(KrnFile file, const PsdLayout* layout, uint64_t value) {
  uint8_t bytes[8];
  for (uint32_t i = 0; i < layout->lengthBytes; ++i) {
    bytes[i] = uint8_t(value >> (8 * (layout->lengthBytes - 1 - i)));
  }
  return psdWriteBytes(file, bytes, layout->lengthBytes);
}

namespace {

// The image resources section: one ResolutionInfo block in pixels per inch.
StatusCode writeResolution(KrnFile file, const BitmapHandle* description) {
  constexpr uint32_t kSectionLength = 12 + kResolutionInfoBytes;
  uint8_t blockHead[2];
  StatusCode status = psdWriteU32(file, kSectionLength);
  if (status == kStatusSuccess) status = psdWriteBytes(file, "8BIM", 4);
  if (status == kStatusSuccess) status = psdWriteU16(file, kResolutionInfoId);
  blockHead[0] = blockHead[1] = 0;  // empty name, padded to even length
  if (status == kStatusSuccess) status = psdWriteBytes(file, blockHead, 2);
  if (status == kStatusSuccess) status = psdWriteU32(file, kResolutionInfoBytes);
  if (status != kStatusSuccess) return status;

  // 16.16 resolutions with a zero fraction, per inch, sizes shown in inches.
  uint8_t data[kResolutionInfoBytes] = {};
  psdPutU16(data, resolutionPart(description->xResolution));
  psdPutU16(data + 4, kUnitPixelsPerInch);
  psdPutU16(data + 6, kUnitInches);
  psdPutU16(data + 8, resolutionPart(description->yResolution));
  psdPutU16(data + 12, kUnitPixelsPerInch);
  psdPutU16(data + 14, kUnitInches);
  if (krnFileWriteEx(file, data, sizeof data) != int64_t(sizeof data)) {
    return PSD_FAIL(kStatusWriteFailed);
  }
  return kStatusSuccess;
}

StatusCode writeHeader(KrnFile file, const PsdLayout* layout, const BitmapHandle* description,
                       int32_t bitsPerPixel, int32_t layerCount, SaveRequest* request,
                       const SavePaletteRecord* palette) {
  int32_t mode = colourMode(bitsPerPixel);
  uint8_t header[kPsdHeaderBytes] = {'8', 'B', 'P', 'S'};
  psdPutU16(header + 4, layout->version);
  psdPutU16(header + 12, uint16_t((bitsPerPixel + 7) / 8));
  psdPutU32(header + 14, uint32_t(description->height));
  psdPutU32(header + 18, uint32_t(description->width));
  psdPutU16(header + 22, bitsPerPixel == 1 ? 1 : 8);
  psdPutU16(header + 24, uint16_t(mode));
  psdPutU32(header + 26, mode == kModeIndexed ? kColourTableBytes : 0);
  StatusCode status = psdWriteBytes(file, header, sizeof header);
  if (status != kStatusSuccess) return status;

  if (mode == kModeIndexed) {
    uint8_t* table = static_cast<uint8_t*>(PSD_ALLOC(kColourTableBytes, 1));
    if (table == nullptr) return PSD_FAIL(kStatusNoMemory);
    status = psdSeekToWrite(file, kPsdHeaderBytes);
    if (status == kStatusSuccess) {
      // Host entries are blue, green, red, reserved.
      for (uint32_t i = 0; i < 256; ++i) {
        table[i] = palette->entries[4 * i + 2];
        table[256 + i] = palette->entries[4 * i + 1];
        table[512 + i] = palette->entries[4 * i];
      }
      status = psdWriteBytes(file, table, kColourTableBytes);
    }
    PSD_FREE(table);
    if (status != kStatusSuccess) return status;
  }

  status = writeResolution(file, description);
  if (status != kStatusSuccess) return status;
  status = layerCount == 0 ? psdWriteLength(file, layout, 0)
                           : layerWriteSection(file, layout, request);
  if (status != kStatusSuccess) return status;
  return psdWriteU16(file, kCompressionPackBits);
}

}  // namespace

StatusCode fltSave(SaveRequest* request) {
  int32_t bits = request->bitsPerPixel;
  bool accepted = bits == 1 || bits == 8 || bits == 24 || (bits == 32 && request->layerCount > 0);
  if (!accepted) return PSD_FAIL(kStatusBadBitsPerPixel);
  // Without all three callbacks the save could neither begin nor end as the
  // host expects.
  if (request->startCallback == nullptr || request->rowCallback == nullptr ||
      request->endCallback == nullptr) {
    return PSD_FAIL(kStatusBadStructure);
  }
  SaveContext save = {};
  save.request = request;
  save.file = kKrnInvalidFile;
  StatusCode status = saveDocument(&save);
  releaseSave(&save);
  return status;
}
