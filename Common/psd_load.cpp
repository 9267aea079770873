// fltLoad: the checks on the request, the open file, the header and the
// sections in front of the image data, the target's palette and 16-bit
// fields, the colour converter, and one release of everything at the end.
#include "layer.h"
#include "psd.h"
#include "psd_filter.h"
#include "psd_load.h"
#include "psd_render.h"
#include "psd_rows.h"

namespace {

constexpr int32_t kPaletteEntries = 256;

// The host's 16-bit sample description: bits 0 to 15 used, values 0 to 65535.
constexpr int32_t kSampleFirstBit = 0;
constexpr int32_t kSampleLastBit = 15;
constexpr int32_t kSampleMinimum = 0;
constexpr int32_t kSampleMaximum = 65535;

bool isLoadDepth(int32_t bitsPerPixel) {
  switch (bitsPerPixel) {
    case 1: case 4: case 8: case 16: case 24: case 32: case 48: case 64:
      return true;
    default:
      return false;
  }
}

// A path that does not fit the name buffer is refused as one that cannot be
// opened: cutting it would open another file.
StatusCode copyName(LoadContext* load, const char16_t* fileName) {
  for (int32_t i = 0; i < kFileNameUnits; ++i) {
    load->name[i] = fileName[i];
    if (fileName[i] == 0) return kStatusSuccess;
  }
  load->name[kFileNameUnits - 1] = 0;
  return PSD_FAIL(kStatusOpenFailed);
}

// The host sizes its bitmap from fltInfo; one that differs would have rows
// placed by the file's geometry into a buffer sized by another.
StatusCode checkTarget(const BitmapHandle* target, const PsdHeader* header, int32_t bitsPerPixel) {
  if (target->width < 0 || uint32_t(target->width) != header->width || target->height < 0 ||
      uint32_t(target->height) != header->height || target->bitsPerPixel != bitsPerPixel) {
    return PSD_FAIL(kStatusBadBitsPerPixel);
  }
  return kStatusSuccess;
}

// Host records are little-endian.
void putLittleWords(uint8_t* p, const uint32_t* words, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i, p += 4) {
    p[0] = uint8_t(words[i]);
    p[1] = uint8_t(words[i] >> 8);
    p[2] = uint8_t(words[i] >> 16);
    p[3] = uint8_t(words[i] >> 24);
  }
}

// An indexed document's colour table, from the start of the colour mode
// data whatever length the document gives it (a layer load checks the
// length before it takes colours from the table). -4 when the kernel
// refuses the seek.
StatusCode readColourTable(LoadContext* load) {
  const int64_t at = load->map.colourData.position;
  if (krnFileSeek(load->file, at, kKrnSeekSet) != at) return PSD_FAIL(kStatusSeekFailed);
  return psdReadBytes(load->file, load->colourTable, kColourTableBytes);
}

}  // namespace

// Row order, colour order, palette and 16-bit description of the target.
// A palette the kernel cannot attach fails the load: the rows would reach
// the host without their colours.
StatusCode psdPrepareTarget(LoadContext* load) {
  BitmapHandle* target = load->target;
  target->orientation = kOrientationTopDown;
  target->colorOrder = kColorOrderRgb;
  target->paletteCount = 0;
  uint8_t entries[kPaletteEntries * 4] = {};
  StatusCode status = kStatusSuccess;
  switch (load->header.mode) {
    case kModeIndexed: {
      status = readColourTable(load);
      if (status != kStatusSuccess) break;
      const uint8_t* table = load->colourTable;
      for (int32_t i = 0; i < kPaletteEntries; ++i) {
        entries[4 * i] = table[512 + i];
        entries[4 * i + 1] = table[256 + i];
        entries[4 * i + 2] = table[i];
      }
      target->paletteCount = kPaletteEntries;
      status = krnBitmapSetPalette(target, entries, kPaletteEntries);
      break;
    }
    case kModeBitmap:
      // 0 is white, 1 black.
      entries[0] = entries[1] = entries[2] = 255;
      target->paletteCount = 2;
      status = krnBitmapSetPalette(target, entries, 2);
      break;
    case kModeGrayscale:
    case kModeDuotone:
      if (target->bitsPerPixel != 16) {
        target->paletteCount = kPaletteEntries;
        status = krnBitmapGrayPalette(target);
      }
      break;
    default:
      break;
  }
  if (status != kStatusSuccess) return status;
  if (target->bitsPerPixel == 16) {
    target->sampleFirstBit = kSampleFirstBit;
    target->sampleLastBit = kSampleLastBit;
    target->sampleMinimum = kSampleMinimum;
    target->sampleMaximum = kSampleMaximum;
  }
  return kStatusSuccess;
}

// CMYK and Lab pixels go through the host's colour library. The parameter
// record and its blocks are the library's business; they are filled as it
// expects them.
StatusCode psdStartConverter(LoadContext* load) {
  int16_t mode = load->header.mode;
  if (mode != kModeCmyk && mode != kModeLab) return kStatusSuccess;
  bool cmyk = mode == kModeCmyk;
  load->sharedBlock = static_cast<uint8_t*>(PSD_ALLOC(1, kClrSharedBlockSize));
  if (load->sharedBlock == nullptr) return PSD_FAIL(kStatusNoMemory);
  putLittleWords(load->sharedBlock, kClrSharedBlockWords, sizeof kClrSharedBlockWords / 4);
  load->modeBlock = static_cast<uint8_t*>(PSD_ALLOC(1, cmyk ? kClrCmykBlockSize : kClrLabBlockSize));
  if (load->modeBlock == nullptr) return PSD_FAIL(kStatusNoMemory);
  if (cmyk) {
    putLittleWords(load->modeBlock, kClrCmykBlockWords, sizeof kClrCmykBlockWords / 4);
  } else {
    putLittleWords(load->modeBlock, kClrLabBlockWords, sizeof kClrLabBlockWords / 4);
  }
  ClrParameters& p = load->parameters;
  p.size = kClrParametersSize;
  p.sourceKind = cmyk ? kClrKindCmyk : kClrKindLab;
  p.sharedBlock = load->sharedBlock;
  if (cmyk) {
    p.cmykBlock = load->modeBlock;
  } else {
    p.labBlock = load->modeBlock;
  }
  p.sourceKind2 = p.sourceKind;
  p.bitsPerSample = kClrBitsPerSample;
  StatusCode status =
      clrStart(&load->converter, cmyk ? kClrSourceCmyk : kClrSourceLab, 0, &load->parameters);
  if (status != kStatusSuccess) return status;
  load->converterStarted = 1;
  return kStatusSuccess;
}

namespace {

// The document open and mapped with the checks fltInfo makes, so that a
// document the info query refuses is never decoded: the composite load
// walks the layer records too, the layer load keeps the one it loads. A
// composite's target must be the one fltInfo describes.
StatusCode openDocument(LoadContext* load, bool composite) {
  LoadRequest* request = load->request;
  StatusCode status = copyName(load, request->fileName);
  if (status != kStatusSuccess) return status;
  // In place, or from a temporary copy when the document lies on removable
  // media; psdReleaseLoad closes it and deletes the copy on every exit.
  status = psdOpenSource(load);
  if (status != kStatusSuccess) return status;
  load->map.selectIndex = request->layerIndex;
  status = psdMapRead(load->file, &load->map, composite ? kMapCheckLayers : kMapKeepSelected);
  if (status != kStatusSuccess) return status;
  load->header = load->map.header;
  int32_t bitsPerPixel = 0;
  status = psdDocumentBitsPerPixel(&load->header, &bitsPerPixel);
  if (status != kStatusSuccess || !composite) return status;
  return checkTarget(load->target, &load->header, bitsPerPixel);
}

StatusCode loadLayer(LoadContext* load) {
  if (load->request->layerInfo->size != kLayerInfoSize) return PSD_FAIL(kStatusBadLayer);
  const LayerEntry* entry = nullptr;
  StatusCode status = layerFindSelected(load, &entry);
  if (status != kStatusSuccess || entry == nullptr) return status;
  // Once the layer's own data is being read, a failure leaves the host's
  // bitmaps without storage of this load, the user mask included.
  load->end = kEndFreesOnFailure;
  return layerLoadSelected(load, entry);
}

StatusCode loadComposite(LoadContext* load) {
  CompositeRows* rows = &load->composite;
  load->end = kEndFreesTarget;
  StatusCode status = psdPlanRows(&load->header, load->map.fileChannels, load->map.compression,
                                  load->map.imageData.position, load->target, rows);
  if (status != kStatusSuccess) return status;
  rows->unmatte = uint32_t(psdMergedAlphaIsTransparency(&load->map));
  status = psdChooseRender(load, rows, load->request->layerIndex == kCompositeFromLayers);
  if (status != kStatusSuccess) return status;
  // Rendered colour comes straight, its transparency beside it.
  if (rows->render != nullptr) rows->unmatte = 0;
  status = psdAllocateRows(rows);
  if (status != kStatusSuccess) return status;
  return psdDeliverRows(load);
}

// Everything from the open to the last row; what it leaves in the record is
// released by the caller.
StatusCode runLoad(LoadContext* load) {
  bool composite = load->request->layerInfo == nullptr;
  StatusCode status = openDocument(load, composite);
  if (status != kStatusSuccess) return status;
  // A target whose palette could not be attached is left without storage.
  load->end = kEndFreesOnFailure;
  status = psdPrepareTarget(load);
  if (status != kStatusSuccess) return status;
  load->end = kEndKeepsHostBitmaps;
  status = psdStartConverter(load);
  if (status != kStatusSuccess) return status;
  return composite ? loadComposite(load) : loadLayer(load);
}

}  // namespace

void psdReleaseLoad(LoadContext* load, StatusCode status) {
  // The converter goes before the blocks that its parameter record points to.
  if (load->converterStarted) clrStop(load->converter);
  load->converterStarted = 0;
  PSD_FREE(load->sharedBlock);
  PSD_FREE(load->modeBlock);
  load->sharedBlock = load->modeBlock = nullptr;
  psdMapRelease(&load->map);
  psdCloseSource(load);
  bool failed = status != kStatusSuccess;
  if (load->end == kEndFreesTarget || (load->end == kEndFreesOnFailure && failed)) {
    krnBitmapFree(load->target);
  }
  if (load->end == kEndFreesOnFailure && failed && load->layer.maskMade) {
    krnBitmapFree(load->request->layerInfo->mask);
  }
  load->end = kEndKeepsHostBitmaps;
  layerReleaseRows(&load->layer);
  psdReleaseRows(&load->composite);
}

StatusCode fltLoad(LoadRequest* request) {
  if (request->bitmap == nullptr || !isLoadDepth(request->bitmap->bitsPerPixel)) {
    return PSD_FAIL(kStatusBadBitsPerPixel);
  }
  if (request->fileName == nullptr) return PSD_FAIL(kStatusNoFileName);

  LoadContext load = {};
  load.request = request;
  load.target = request->bitmap;
  load.file = kKrnInvalidFile;
  StatusCode status = runLoad(&load);
  psdReleaseLoad(&load, status);
  return status;
}
