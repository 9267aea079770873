// The composite image's rows: how the channel planes of the file become the
// rows that fltLoad delivers, and the loops that read and deliver them.
#pragma once

#include <cstdint>

#include "psd.h"
#include "psd_zip.h"

struct PsdRender;

// How the bytes of one plane row land in the pixel row.
enum PlaneRule : int32_t {
  kRuleBytes = 0,     // 1- and 8-bit samples: byte i of plane k at k + i x stride
  kRuleAsStored = 1,  // one 16-bit plane copied as stored, most significant byte first
  kRuleSwap16 = 2,    // 16-bit samples least significant byte first, at 2k + i x stride
  kRuleReduce16 = 3,  // 16-bit samples reduced to one byte at k + i x stride, for conversion
};

// Planes a composite load reads per row: four CMYK planes and the fifth
// delivered as alpha.
constexpr uint32_t kMaxRowPlanes = 5;

// Geometry and buffers of one composite load, part of the load's record;
// released by psdReleaseRows whatever was allocated.
struct CompositeRows {
  // From the file.
  uint32_t width;
  uint32_t height;
  int16_t depth;
  int16_t mode;
  uint32_t fileChannels;  // as stored: the PackBits count tables of all of them precede the data
  uint16_t compression;   // 0 raw, 1 PackBits, 2 ZIP, 3 ZIP with prediction
  uint16_t version;       // 2: the large document format, 4-byte row counts
  int64_t dataStart;      // just after the compression word

  // Geometry.
  int32_t rule;                // PlaneRule
  uint32_t colourPlanes;       // planes placed in the pixel row
  uint32_t alphaPlane;         // 1: plane colourPlanes is delivered after the converted colour
  uint32_t converts;           // 1 for CMYK and Lab: the pixel row goes through the converter
  uint32_t pixelStride;        // bytes between two samples of one plane in the pixel row
  uint32_t fileRowBytes;       // one row of one plane in the file
  uint32_t planeRowBytes;      // the same row as it is placed: 32-bit floats become 16-bit samples
  uint32_t pixelRowBytes;      // size of the pixel row buffer
  uint32_t convertedRowBytes;  // size of the converted row buffer (CMYK and Lab)
  uint32_t packedRowBytes;     // largest encoded row the load accepts
  uint32_t unmatte;            // 1: the colour is stored on white and taken off it (psdUnmatteRow)

  // Buffers.
  uint8_t* pixelRow;      // planes interleaved; delivered as it is unless converted
  uint8_t* planeRows[kMaxRowPlanes];  // a row of each colour plane, read apart and then placed
  uint8_t* alphaRow;      // the alpha plane's row
  uint8_t* convertedRow;  // the converter's three bytes per pixel, then alpha; delivered
  RleRows packed[kMaxRowPlanes];     // PackBits: each delivered plane read ahead
  PsdZipChannel zip[kMaxRowPlanes];  // ZIP: one reader per delivered plane of the one stream
  PsdRender* render;  // set: the planes' rows come from the layers, not the stored image
};

// Works out the geometry of the rows for a document whose checked header,
// channel count as stored, compression and data position are given, and a
// target that matches what fltInfo reports. -12 for a layout that cannot be
// delivered, -15 for predicted 1-bit ZIP data, -9 when the data would lie
// beyond the 64-bit positions a file can have. No I/O.
StatusCode psdPlanRows(const PsdHeader* header, uint32_t fileChannels, uint16_t compression,
                       int64_t dataStart, const BitmapHandle* target, CompositeRows* rows);
// Allocates the buffers the geometry needs; -1 when one is not available.
StatusCode psdAllocateRows(CompositeRows* rows);
// Whether the planned rows deliver a plane after the colour (alpha).
bool psdRowsDeliverAlpha(const CompositeRows* rows);
void psdReleaseRows(CompositeRows* rows);

// Places row bytes of plane `plane` (planeRowBytes bytes, as read from the
// file or decoded) into the pixel row by the plan's rule.
void psdPlacePlane(const CompositeRows* rows, uint32_t plane, const uint8_t* bytes);

// Delivers every row of the load's composite (load->composite, planned and
// allocated) through the request's RowCallback: 1 after the last row, -7 for
// data that cannot be read, -9 for PackBits data beyond 32-bit positions, or
// the callback's result other than 1.
StatusCode psdDeliverRows(LoadContext* load);

// 1 when the document's merged image is transparent and its colour stored
// composited onto white: an RGB or Lab document with a fourth channel whose
// stored layer count is negative (for 16- and 32-bit documents, whose layer
// information is empty: a merged-transparency block or a negative "Lr16" /
// "Lr32" count). 0 otherwise. From the document map; no I/O.
int32_t psdMergedAlphaIsTransparency(const PsdMap* map);
// Takes the white ground off the assembled pixel row, before any conversion:
// every pixel whose alpha is neither 0 nor full gets c' = (c - W x (1 - a)) / a,
// rounded to nearest and clamped, W the document's white (255 or 65535; in
// Lab 128 for a and b). RGB rows of 8-bit samples (pixelStride 4) and of
// 16-bit samples least significant byte first (pixelStride 8), Lab rows
// (three bytes a pixel) with their alpha row; other rows are left as they are.
void psdUnmatteRow(const CompositeRows* rows);

// Inverts `pixels` four-byte CMYK pixels in place (the file stores 255 for
// no ink, the converter takes 255 as full ink) and converts them into three
// bytes per pixel in `converted`. Both return the converter's result.
StatusCode psdConvertCmykRow(uint8_t* row, int32_t pixels, ClrConverter converter,
                             uint8_t* converted);
// Converts `pixels` three-byte L, a, b pixels into three bytes per pixel.
StatusCode psdConvertLabRow(const uint8_t* row, int32_t pixels, ClrConverter converter,
                            uint8_t* converted);
