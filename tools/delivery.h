// What load, extract and info share: fltInfo on a file as a host opens it,
// fltLoad into a PNG written row by row (or raw rows on standard output),
// the user mask as a grey PNG, and a layer's properties from its LayerInfo.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cli.h"
#include "filter_library.h"
#include "icc_profile.h"
#include "json_writer.h"
#include "png_io.h"

// fltInfo on the file, opened read-only the way a host opens it. With a
// `load` that carries a LayerInfo, fltInfo describes that layer and maps its
// layerIndex to a position in the file's list.
StatusCode queryInfo(const FilterLibrary& filter, const std::u16string& path, LoadRequest* load,
                     FileInfo* info);
// The same on a file the host holds open; a null `load` asks about the
// document alone.
StatusCode queryInfo(const FilterLibrary& filter, KrnFile file, LoadRequest* load, FileInfo* info);
// Makes `load` ask fltInfo (and then fltLoad) for layer `index`, counted as
// fltInfo counts them, with `layer` as the record it fills.
void selectLayer(LoadRequest* load, LayerInfo* layer, int32_t index);

// The name the filter is given for `path`: the path itself when it fits the
// filter's records (259 UTF-16 units), else the same file's name relative to
// the current directory when that fits; false with "path too long for the
// filter: N characters, 259 at most" in `error` when neither does.
bool filterFileName(const std::string& path, std::u16string* name, std::string* error);

// Why a document cannot be opened, for the message of a -10 (the kernel
// opens regular files only): "not a regular file" or "cannot open the
// file".
std::string openFailureText(const std::string& path);
constexpr const char* kCannotOpenText = "cannot open the file";
// The message of a failed fltInfo or fltLoad of `path`: openFailureText's
// for a -10, else "the filter failed with " and the status.
std::string filterFailureText(const std::string& path, StatusCode status);

// Bits per pixel a layer is loaded at: 8 for a grey layer without
// transparency, else 32 (blue, green, red, alpha), so that neither colour nor
// alpha is lost whatever the document's depth (the filter holds layers at 8
// bits per sample). `documentBits` is what fltInfo reports for the document.
int32_t layerTargetBits(int32_t reportedBits, int32_t documentBits);

// --png-compression of load and extract.
inline constexpr OptionSpec kPngCompressionOption = {
    "png-compression", 0, "0..9",
    "deflate level of the PNG files written: 0 stored, 9 smallest\n(default 4)"};
static_assert(kPngDefaultCompression == 4, "the option's help names the default");
// The level given with --png-compression, else the default; false after a
// usage error (reported, `exit` set to its status).
bool pngCompressionOf(const CommandLine& line, int* level, int* exit);

struct Delivery {
  std::string out;              // PNG path, or "-" for the raw rows on standard output
  int pngCompression = kPngDefaultCompression;
  uint32_t pixelsPerInch = 0;   // 0: not stated
  // A layer comes from a kernel bitmap: blue, green, red (, alpha), whatever
  // colour order the target carries.
  bool layer = false;
  // A layer of a grey document: with transparency it is delivered as blue,
  // green, red, alpha with three equal colours, and written as grey and
  // alpha, so that a grey profile fits it.
  bool greyDocument = false;
  // The document's profile, written as the PNG's iCCP chunk when its colour
  // space is the PNG's (grey for grey PNGs, RGB for RGB and palette ones);
  // null: no chunk.
  const IccProfile* profile = nullptr;
  std::function<void(int32_t row)> progress;  // optional, called per row
  std::string error;            // the tool's own failure (creating, writing)
};

// A delivery of the composite of `document` (fltInfo's description of it),
// or of one of its layers, into `out`: at the document's resolution, with
// `profile` (may be null) and the deflate level `compression`.
Delivery documentDelivery(const FileInfo& document, const std::string& out, bool layer,
                          const IccProfile* profile, int compression);

// fltLoad of `request` (fileName, layerIndex, layerInfo set by the caller)
// into a target of width x height at `bitsPerPixel`, each row written as it
// arrives. Returns fltLoad's status, or kStatusWriteFailed with
// delivery->error set when the output cannot be written. On failure no PNG
// is left behind.
StatusCode deliverToPng(const FilterLibrary& filter, LoadRequest* request, int32_t width,
                        int32_t height, int32_t bitsPerPixel, Delivery* delivery);

// The user mask the filter made, as an 8-bit grey PNG; false with `error`
// set when it cannot be read or written (no file is left then).
bool writeMaskPng(BitmapHandle* mask, const std::string& path, uint32_t pixelsPerInch,
                  int compression, std::string* error);
inline bool hasStorage(const BitmapHandle& bitmap) { return (bitmap.flags & kBitmapHasStorage) != 0; }

// A layer's record as fltLoad copies it into the LayerInfo.
struct LayerProperties {
  bool known = false;     // false when the load ended before the record was read
  std::string name;       // UTF-8
  int32_t opacity = 0;    // 0..255
  int32_t clipping = 0;   // 0 base, 1 non-base
  std::string blendKey;   // the four bytes as stored, read as Latin-1, in UTF-8
};
LayerProperties propertiesOf(const LayerInfo& info, bool known);
// The keys "name", "opacity", "blendKey" and "clipping"; null for each when
// the record could not be read.
void writeLayerProperties(JsonWriter& json, const LayerProperties& properties);

// The name, opacity, blend key and clipping of the layer that `request`
// selects (after queryInfo), through fltLoad with a row callback that stops
// at the first row: the filter writes them before it decodes the channels,
// but it decodes the whole layer before the first row.
LayerProperties readLayerProperties(const FilterLibrary& filter, LoadRequest* request,
                                    const FileInfo& layerInfo, int32_t documentBits,
                                    StatusCode* status);

// What a load does with the document's embedded profile: for a CMYK
// document it goes to the colour library, unless the user named a CMYK
// profile; for grey, duotone, RGB and indexed documents it goes into the
// PNG files. Why a profile cannot be used is in `notes`; none of that
// fails the load.
struct ProfileChoice {
  EmbeddedProfile embedded;
  const IccProfile* png = nullptr;  // for Delivery::profile; points into `embedded`
  bool cmyk = false;                // the colour library converts through it
  std::vector<std::string> notes;
  // The colour library's CMYK profile is the process's: a CMYK document
  // holds it, its own profile or the formula, until the choice ends.
  std::unique_lock<std::mutex> cmykLock;
};
void chooseProfile(const std::string& path, bool cmykProfileGiven, ProfileChoice* choice);
