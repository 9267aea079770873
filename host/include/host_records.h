// The records and callbacks that a host and the PSD filter exchange.
//
// Every record is owned by the host and byte-packed: fields follow each other
// without gaps, integers are little-endian, pointers and handles take 8 bytes
// and wide characters are UTF-16 units. The filter reads and writes only the
// named fields; the reserved arrays are the host's and stay untouched.
// Each offset that the contract names is checked below at compile time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host_status.h"

#define HOST_PACKED __attribute__((packed))

// Kernel file handle; -1 is invalid.
using KrnFile = int64_t;
constexpr KrnFile kKrnInvalidFile = -1;

// The host's list of layer bitmaps, read through krnLayerListCount/Get.
struct LayerList;

// Fixed record sizes of the contract.
constexpr int32_t kBitmapHandleSize = 212;
constexpr int32_t kLayerInfoSize = 546;
constexpr int32_t kLayerNameUnits = 260;   // name field, terminator included
constexpr int32_t kFileNameUnits = 260;    // the filter's copy of a path
constexpr int32_t kCompressionUnits = 20;  // FileInfo.compression

// Colour order codes of a BitmapHandle with 24 bits per pixel or more.
// The kernel's own bitmaps (those it creates, merges and splits) are stored
// blue, green, red in memory; the composite load marks its target red, green,
// blue, which is the order in which it delivers rows.
constexpr int32_t kColorOrderRgb = 0;
constexpr int32_t kColorOrderBgr = 1;

// Orientation codes: how stored rows map to the displayed image (the usual
// eight codes of digital photography). 1 is row 0 on top; 4 is stored
// bottom-up; 5 to 8 store the image with width and height exchanged.
constexpr int32_t kOrientationTopDown = 1;
constexpr int32_t kOrientationBottomUp = 4;

// BitmapHandle.flags bit 0: the bitmap holds storage.
constexpr uint32_t kBitmapHasStorage = 0x1;

// The host kernel's bitmap record.
struct HOST_PACKED BitmapHandle {
  int32_t size;  // the record's structure size, 212
  uint8_t reserved4[16];
  int32_t width;
  int32_t height;
  int32_t bitsPerPixel;  // 1, 4, 8, 16, 24, 32, 48 or 64
  int32_t bytesPerLine;
  uint8_t reserved36[12];
  uint32_t flags;         // kBitmapHasStorage
  int32_t paletteCount;   // entries in use
  uint8_t* palette;       // entries of 4 bytes: blue, green, red, 0
  int32_t orientation;    // kOrientation*
  int32_t colorOrder;     // kColorOrder*
  uint8_t reserved72[28];
  int32_t xResolution;
  int32_t yResolution;
  uint8_t reserved108[24];
  // Description of 16-bit samples: first and last significant bit, lowest
  // and highest value.
  int32_t sampleFirstBit;
  int32_t sampleLastBit;
  uint8_t reserved140[20];
  int32_t sampleMinimum;
  int32_t sampleMaximum;
  uint8_t reserved168[44];
};

// The host's description of one layer.
struct HOST_PACKED LayerInfo {
  int32_t size;  // must be 546
  int32_t left;
  int32_t top;
  uint8_t opacity;
  uint8_t clipping;
  char blendKey[4];      // as stored in the file, e.g. "norm"
  BitmapHandle* mask;    // the user mask, or null
  char16_t name[kLayerNameUnits];
};

// Called once per delivered row; any result other than 1 stops the load and
// becomes its status.
using RowCallback = int32_t (*)(void* context, BitmapHandle* bitmap, uint8_t* row, int32_t rowFlags,
                                int32_t rowNumber, int32_t lines, void* userData);

// Row flags of RowCallback.
constexpr int32_t kRowFlagsAlways = 0x03;
constexpr int32_t kRowFlagFirst = 0x04;
constexpr int32_t kRowFlagLast = 0x08;

struct HOST_PACKED SavePaletteRecord {
  uint8_t reserved0[8];
  uint8_t entries[256 * 4];  // blue, green, red, reserved
};

using SaveStartCallback = int32_t (*)(BitmapHandle* bitmap, BitmapHandle** description,
                                      int32_t depth, uint32_t* flags, uint8_t** rowBuffer,
                                      int32_t lines, void* userData, void* userData2,
                                      SavePaletteRecord** palette);
using SaveRowCallback = int32_t (*)(BitmapHandle* bitmap, BitmapHandle* description,
                                    uint8_t* rowBuffer, int32_t row, int32_t lines, uint32_t flags,
                                    void* userData, void* userData2, SavePaletteRecord* palette);
using SaveEndCallback = int32_t (*)(BitmapHandle* bitmap, BitmapHandle** description,
                                    uint32_t* flags, uint8_t** rowBuffer,
                                    SavePaletteRecord** palette);

// SaveRequest.flags bit that the filter sets when it saves a 24-bit bitmap at
// 24 bits per pixel.
constexpr uint32_t kSaveFlagRgbDirect = 0x400;

// What fltInfo fills.
struct HOST_PACKED FileInfo {
  uint8_t reserved0[4];
  int32_t format;  // 76, the host's code for PSD
  uint8_t reserved8[1024];
  int32_t width;
  int32_t height;
  int32_t bitsPerPixel;
  uint8_t reserved1044[8];
  uint64_t imageSize;
  char16_t compression[kCompressionUnits];  // "Run Length" or "None"
  // Three words the host reads with meanings of its own: the contract gives
  // only the values to write, so they keep their offsets as names.
  int32_t field1100;  // always 1
  int32_t field1104;  // 2 when bitsPerPixel is 16, else 0
  int32_t field1108;  // always 1
  uint8_t reserved1112[4];
  int32_t xResolution;  // pixels per inch
  int32_t yResolution;
  uint8_t reserved1124[1052];
  int32_t layerCount;  // non-empty layers
  int32_t colorSpace;  // 2 CMYK, 3 Lab, 0 otherwise
  uint8_t reserved2184[8];
};

constexpr int32_t kFileFormatPsd = 76;
constexpr int32_t kColorSpaceOther = 0;
constexpr int32_t kColorSpaceCmyk = 2;
constexpr int32_t kColorSpaceLab = 3;

struct HOST_PACKED LoadRequest {
  const char16_t* fileName;
  BitmapHandle* bitmap;
  uint8_t reserved16[4];
  RowCallback rowCallback;
  void* userData;
  uint8_t reserved36[36];
  void* callbackContext;
  uint8_t reserved80[848];
  int32_t layerIndex;
  LayerInfo* layerInfo;  // null: the composite image
};
// This project's extension, for its own tool: a composite load (layerInfo
// null, so layerIndex names no layer) whose layerIndex is this value renders
// the layers even when the document holds a merged image. Any other value
// (a host that knows nothing of it) leaves the choice to the document. A
// four-character code ("LAYR"), so that a stray index does not ask for it;
// it lives in a field of the host's record because the record may end at
// layerInfo and the filter exports nothing but its three functions.
constexpr int32_t kCompositeFromLayers = 0x4C415952;

struct HOST_PACKED InfoRequest {
  uint8_t reserved0[12];
  KrnFile fileHandle;
  FileInfo* fileInfo;
  uint8_t reserved28[16];
  LoadRequest* loadRequest;  // may be null
  uint8_t reserved52[4];
};

struct HOST_PACKED SaveRequest {
  const char16_t* fileName;
  BitmapHandle* bitmap;
  int32_t bitsPerPixel;
  uint8_t reserved20[4];
  uint32_t flags;
  void* userData;
  void* userData2;
  uint8_t reserved44[104];
  LayerList* layerList;
  LayerInfo* layerInfos;
  int32_t layerCount;
  uint8_t reserved168[788];
  SaveStartCallback startCallback;
  SaveEndCallback endCallback;
  SaveRowCallback rowCallback;
  uint8_t reserved980[4];
};

static_assert(sizeof(BitmapHandle) == kBitmapHandleSize);
static_assert(offsetof(BitmapHandle, width) == 20);
static_assert(offsetof(BitmapHandle, height) == 24);
static_assert(offsetof(BitmapHandle, bitsPerPixel) == 28);
static_assert(offsetof(BitmapHandle, bytesPerLine) == 32);
static_assert(offsetof(BitmapHandle, flags) == 48);
static_assert(offsetof(BitmapHandle, paletteCount) == 52);
static_assert(offsetof(BitmapHandle, palette) == 56);
static_assert(offsetof(BitmapHandle, orientation) == 64);
static_assert(offsetof(BitmapHandle, colorOrder) == 68);
static_assert(offsetof(BitmapHandle, xResolution) == 100);
static_assert(offsetof(BitmapHandle, yResolution) == 104);
static_assert(offsetof(BitmapHandle, sampleFirstBit) == 132);
static_assert(offsetof(BitmapHandle, sampleLastBit) == 136);
static_assert(offsetof(BitmapHandle, sampleMinimum) == 160);
static_assert(offsetof(BitmapHandle, sampleMaximum) == 164);

static_assert(sizeof(LayerInfo) == kLayerInfoSize);
static_assert(offsetof(LayerInfo, left) == 4);
static_assert(offsetof(LayerInfo, top) == 8);
static_assert(offsetof(LayerInfo, opacity) == 12);
static_assert(offsetof(LayerInfo, clipping) == 13);
static_assert(offsetof(LayerInfo, blendKey) == 14);
static_assert(offsetof(LayerInfo, mask) == 18);
static_assert(offsetof(LayerInfo, name) == 26);

static_assert(sizeof(SavePaletteRecord) == 1032);
static_assert(offsetof(SavePaletteRecord, entries) == 8);

static_assert(offsetof(FileInfo, format) == 4);
static_assert(offsetof(FileInfo, width) == 1032);
static_assert(offsetof(FileInfo, height) == 1036);
static_assert(offsetof(FileInfo, bitsPerPixel) == 1040);
static_assert(offsetof(FileInfo, imageSize) == 1052);
static_assert(offsetof(FileInfo, compression) == 1060);
static_assert(offsetof(FileInfo, field1100) == 1100);
static_assert(offsetof(FileInfo, field1104) == 1104);
static_assert(offsetof(FileInfo, field1108) == 1108);
static_assert(offsetof(FileInfo, xResolution) == 1116);
static_assert(offsetof(FileInfo, yResolution) == 1120);
static_assert(offsetof(FileInfo, layerCount) == 2176);
static_assert(offsetof(FileInfo, colorSpace) == 2180);

static_assert(offsetof(LoadRequest, fileName) == 0);
static_assert(offsetof(LoadRequest, bitmap) == 8);
static_assert(offsetof(LoadRequest, rowCallback) == 20);
static_assert(offsetof(LoadRequest, userData) == 28);
static_assert(offsetof(LoadRequest, callbackContext) == 72);
static_assert(offsetof(LoadRequest, layerIndex) == 928);
static_assert(offsetof(LoadRequest, layerInfo) == 932);
static_assert(sizeof(LoadRequest) == 940);

static_assert(offsetof(InfoRequest, fileHandle) == 12);
static_assert(offsetof(InfoRequest, fileInfo) == 20);
static_assert(offsetof(InfoRequest, loadRequest) == 44);

static_assert(offsetof(SaveRequest, fileName) == 0);
static_assert(offsetof(SaveRequest, bitmap) == 8);
static_assert(offsetof(SaveRequest, bitsPerPixel) == 16);
static_assert(offsetof(SaveRequest, flags) == 24);
static_assert(offsetof(SaveRequest, userData) == 28);
static_assert(offsetof(SaveRequest, userData2) == 36);
static_assert(offsetof(SaveRequest, layerList) == 148);
static_assert(offsetof(SaveRequest, layerInfos) == 156);
static_assert(offsetof(SaveRequest, layerCount) == 164);
static_assert(offsetof(SaveRequest, startCallback) == 956);
static_assert(offsetof(SaveRequest, endCallback) == 964);
static_assert(offsetof(SaveRequest, rowCallback) == 972);
