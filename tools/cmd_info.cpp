// psdfilter info [--json] FILE...: what fltInfo says about each document and
// each of its layers, as the host counts them, with each layer's name,
// opacity, blend key and clipping, which only fltLoad gives. A file that
// fails is reported and the others are still described.
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "commands.h"
#include "composite_source.h"
#include "delivery.h"
#include "icc_profile.h"
#include "interrupt.h"
#include "json_writer.h"
#include "status_names.h"
#include "text.h"
#include "zvkrn.h"

namespace {

// Resolutions the file does not state stay at this value.
constexpr int32_t kNotStated = INT32_MIN;

struct LayerDescription {
  int32_t index;
  int32_t left, top, width, height, bitsPerPixel;
  LayerProperties properties;
  StatusCode propertiesStatus;
};

struct Description {
  StatusCode status = kStatusSuccess;
  FileInfo info{};
  int32_t version = 0;  // the header's: 1, or 2 for the large document format
  std::vector<LayerDescription> layers;
  EmbeddedProfile profile;  // not found with --no-profile
  CompositeSource composite;
};

Description describe(const FilterLibrary& filter, KrnFile file, const std::u16string& path,
                     bool flatten) {
  Description d;
  if (file == kKrnInvalidFile) {
    d.status = kStatusOpenFailed;
    return d;
  }
  d.info.xResolution = d.info.yResolution = kNotStated;
  d.status = queryInfo(filter, file, nullptr, &d.info);
  if (d.status != kStatusSuccess) return d;
  // The host records have no place for the format's version; the header,
  // which the filter has just accepted, says it.
  uint8_t version[2] = {};
  if (krnFileSeek(file, 4, kKrnSeekSet) == 4 && krnFileRead(file, version, 2) == 2) {
    d.version = version[0] << 8 | version[1];
  }
  d.composite = describeComposite(file, flatten);
  for (int32_t index = 0; index < d.info.layerCount && interruptSignal() == 0; ++index) {
    FileInfo layerFile{};
    LayerInfo layer{};
    LoadRequest load{};
    selectLayer(&load, &layer, index);
    d.status = queryInfo(filter, file, &load, &layerFile);
    if (d.status != kStatusSuccess) return d;
    LayerDescription l{index, layer.left, layer.top, layerFile.width, layerFile.height,
                       layerFile.bitsPerPixel, {}, kStatusSuccess};
    load.fileName = path.c_str();
    l.properties = readLayerProperties(filter, &load, layerFile, d.info.bitsPerPixel,
                                       &l.propertiesStatus);
    d.layers.push_back(l);
  }
  return d;
}

std::string compressionOf(const FileInfo& info) {
  return utf16ToUtf8(readNameField(
      reinterpret_cast<const uint8_t*>(&info) + offsetof(FileInfo, compression), kCompressionUnits));
}

const char* colorSpaceName(int32_t space) {
  return space == kColorSpaceCmyk ? "CMYK" : space == kColorSpaceLab ? "Lab" : "other";
}

void writeJson(JsonWriter& json, const std::string& path, const Description& d) {
  json.beginObject();
  json.field("file", path);
  json.field("status", d.status);
  json.field("statusName", statusName(d.status));
  if (d.status == kStatusSuccess) {
    const FileInfo& i = d.info;
    json.field("version", d.version);
    json.field("width", i.width);
    json.field("height", i.height);
    json.field("bitsPerPixel", i.bitsPerPixel);
    json.field("imageSize", int64_t(i.imageSize));
    json.field("compression", compressionOf(i));
    json.key("xResolution");
    i.xResolution == kNotStated ? json.null() : json.value(i.xResolution);
    json.key("yResolution");
    i.yResolution == kNotStated ? json.null() : json.value(i.yResolution);
    json.field("colorSpace", i.colorSpace);
    json.field("layerCount", i.layerCount);
    json.key("compositeSource");
    json.beginObject();
    json.field("source", d.composite.rendered ? "rendered" : "stored");
    json.key("mergedImage");
    d.composite.mergedData < 0 ? json.null() : json.boolean(d.composite.mergedData == 1);
    json.key("leftOut");
    json.beginArray();
    for (const CompositeNote& note : d.composite.rendered ? d.composite.leftOut
                                                          : std::vector<CompositeNote>{}) {
      json.beginObject();
      json.field("record", note.record);
      json.key("layer");
      note.layer < 0 ? json.null() : json.value(note.layer);
      json.field("note", note.text);
      json.endObject();
    }
    json.endArray();
    json.endObject();
    json.key("profile");
    d.profile.found ? json.value(d.profile.profile.description) : json.null();
    json.key("layers");
    json.beginArray();
    for (const LayerDescription& l : d.layers) {
      json.beginObject();
      json.field("index", l.index);
      json.field("left", l.left);
      json.field("top", l.top);
      json.field("width", l.width);
      json.field("height", l.height);
      json.field("bitsPerPixel", l.bitsPerPixel);
      writeLayerProperties(json, l.properties);
      json.endObject();
    }
    json.endArray();
  }
  json.endObject();
}

void printText(const std::string& path, const Description& d) {
  const FileInfo& i = d.info;
  std::printf("%s\n", path.c_str());
  std::printf("  version       %d (%s)\n", d.version, d.version == 2 ? "large document, PSB" : "PSD");
  std::printf("  size          %d x %d\n", i.width, i.height);
  std::printf("  bits/pixel    %d\n", i.bitsPerPixel);
  std::printf("  image size    %llu bytes\n", static_cast<unsigned long long>(i.imageSize));
  std::printf("  compression   %s\n", compressionOf(i).c_str());
  if (i.xResolution == kNotStated && i.yResolution == kNotStated) {
    std::printf("  resolution    not stated\n");
  } else {
    std::printf("  resolution    %d x %d ppi\n", i.xResolution == kNotStated ? 0 : i.xResolution,
                i.yResolution == kNotStated ? 0 : i.yResolution);
  }
  std::printf("  colour space  %s (%d)\n", colorSpaceName(i.colorSpace), i.colorSpace);
  if (d.profile.found) {
    const IccProfile& p = d.profile.profile;
    std::printf("  profile       %s (%s, %zu bytes)\n",
                p.description.empty() ? "(no description)" : p.description.c_str(),
                iccSignatureText(p.colourSpace).c_str(), p.bytes.size());
  } else {
    std::printf("  profile       none\n");
  }
  std::printf("  composite     %s\n", compositeSourceText(d.composite).c_str());
  for (const CompositeNote& note : d.composite.rendered ? d.composite.leftOut
                                                        : std::vector<CompositeNote>{}) {
    if (note.layer >= 0) {
      std::printf("  left out      layer %d: %s\n", note.layer, note.text.c_str());
    } else {
      std::printf("  left out      record %d: %s\n", note.record, note.text.c_str());
    }
  }
  std::printf("  layers        %d\n", i.layerCount);
  for (const LayerDescription& l : d.layers) {
    std::printf("  layer %-3d     at %d,%d  %d x %d  %d bits/pixel", l.index, l.left, l.top,
                l.width, l.height, l.bitsPerPixel);
    const LayerProperties& p = l.properties;
    if (p.known) {
      std::printf("  opacity %d  blend %s  clipping %d  \"%s\"\n", p.opacity, p.blendKey.c_str(),
                  p.clipping, p.name.c_str());
    } else {
      std::printf("  (record not read: %s)\n", l.propertiesStatus == kStatusSuccess
                                                    ? "empty layer"
                                                    : statusText(l.propertiesStatus).c_str());
    }
  }
}

}  // namespace

int runInfo(const FilterLibrary& filter, const CommandLine& line) {
  const bool json = line.has("json");
  // One file gives one object, several a list of one object per file.
  const bool list = line.operands.size() > 1;
  JsonWriter out;
  if (list) out.beginArray();
  bool failed = false;
  for (size_t n = 0; n < line.operands.size(); ++n) {
    const std::string& path = line.operands[n];
    std::u16string wide;
    std::string tooLong;
    const bool named = filterFileName(path, &wide, &tooLong);
    KrnFile file = named ? krnFileOpen(wide.c_str(), kKrnOpenReadOnly, kKrnPermissionRead) : kKrnInvalidFile;
    Description d = describe(filter, file, wide, line.has("flatten"));
    if (file != kKrnInvalidFile) krnFileClose(file);
    if (d.status == kStatusSuccess && !line.has("no-profile")) {
      d.profile = readEmbeddedProfile(path);
      if (!d.profile.note.empty()) {
        std::fprintf(stderr, "psdfilter info: %s: %s\n", path.c_str(), d.profile.note.c_str());
      }
    }
    if (json) {
      writeJson(out, path, d);
    } else if (d.status == kStatusSuccess) {
      if (n > 0) std::printf("\n");
      printText(path, d);
    }
    if (!named) {
      std::fprintf(stderr, "psdfilter info: %s: %s\n", path.c_str(), tooLong.c_str());
      failed = true;
    } else if (d.status == kStatusOpenFailed) {
      const std::string why = openFailureText(path);
      std::fprintf(stderr, "psdfilter info: cannot open '%s'%s\n", path.c_str(),
                   why == kCannotOpenText ? "" : (": " + why).c_str());
      failed = true;
    } else if (d.status != kStatusSuccess) {
      std::fprintf(stderr, "psdfilter info: %s: the filter failed with %s\n", path.c_str(),
                   statusText(d.status).c_str());
      failed = true;
    }
  }
  if (list) out.endArray();
  if (json) std::printf("%s\n", out.text().c_str());
  return failed ? kExitFailure : kExitSuccess;
}

const CommandSpec kInfoCommand = {
    "info",
    "FILE...",
    "describe documents and their layers",
    {
        {"flatten", 0, nullptr, "describe the composite as load --flatten renders it"},
        {"json", 0, nullptr, "print JSON: one object, or a list of one object per FILE"},
        {"no-profile", 0, nullptr, "do not read the embedded ICC profile"},
    },
    1,
    kAnyNumber,
    "Prints each document's size, bits per pixel, image size, compression, resolution,\n"
    "colour space, embedded ICC profile and layer count, and one line per layer. A file\n"
    "that cannot be read is reported on standard error and the others are still\n"
    "described; the exit status is then 1.\n",
    runInfo,
};
