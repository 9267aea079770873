// psdfilter info FILE [--json]: what fltInfo says about a document and each
// of its layers, as the host counts them, with each layer's name, opacity,
// blend key and clipping, which only fltLoad gives.
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "commands.h"
#include "delivery.h"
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
  std::vector<LayerDescription> layers;
};

Description describe(const FilterLibrary& filter, KrnFile file, const std::u16string& path) {
  Description d;
  d.info.xResolution = d.info.yResolution = kNotStated;
  InfoRequest request{};
  request.fileHandle = file;
  request.fileInfo = &d.info;
  d.status = filter.info(&request);
  if (d.status != kStatusSuccess) return d;
  for (int32_t index = 0; index < d.info.layerCount; ++index) {
    FileInfo layerFile{};
    LayerInfo layer{};
    layer.size = kLayerInfoSize;
    LoadRequest load{};
    load.layerIndex = index;
    load.layerInfo = &layer;
    InfoRequest one{};
    one.fileHandle = file;
    one.fileInfo = &layerFile;
    one.loadRequest = &load;
    d.status = filter.info(&one);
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

void printJson(const Description& d) {
  JsonWriter json;
  json.beginObject();
  json.field("status", d.status);
  json.field("statusName", statusName(d.status));
  if (d.status == kStatusSuccess) {
    const FileInfo& i = d.info;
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
  std::printf("%s\n", json.text().c_str());
}

void printText(const std::string& path, const Description& d) {
  const FileInfo& i = d.info;
  std::printf("%s\n", path.c_str());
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

int runInfo(const FilterLibrary& filter, const Arguments& arguments) {
  std::string path;
  bool json = false;
  for (const std::string& a : arguments) {
    if (a == "--json") {
      json = true;
    } else if (path.empty() && (a.empty() || a[0] != '-')) {
      path = a;
    } else {
      std::fprintf(stderr, "psdfilter info: unexpected argument '%s'\n", a.c_str());
      return kExitUsage;
    }
  }
  if (path.empty()) {
    std::fprintf(stderr, "usage: psdfilter info FILE [--json]\n");
    return kExitUsage;
  }
  std::u16string wide = utf8ToUtf16(path);
  KrnFile file = krnFileOpen(wide.c_str(), kKrnOpenReadOnly, kKrnPermissionRead);
  if (file == kKrnInvalidFile) {
    std::fprintf(stderr, "psdfilter info: cannot open '%s'\n", path.c_str());
    return kExitFailure;
  }
  Description d = describe(filter, file, wide);
  krnFileClose(file);
  if (json) {
    printJson(d);
  } else if (d.status == kStatusSuccess) {
    printText(path, d);
  }
  if (d.status != kStatusSuccess) {
    std::fprintf(stderr, "psdfilter info: %s: the filter failed with %s\n", path.c_str(),
                 statusText(d.status).c_str());
    return kExitFailure;
  }
  return kExitSuccess;
}
