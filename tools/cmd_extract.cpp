// psdfilter extract FILE DIR: the composite and every layer the host counts
// as PNG files, with a manifest. DIR is created when missing; composite.png,
// layer-NNN.png, layer-NNN-mask.png (for a layer with a user mask) and
// manifest.json are overwritten when they exist, and nothing else in DIR is
// touched. A part that fails is left out and named in the manifest and on
// standard error; the others are still written, and the exit status is 1.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "delivery.h"
#include "json_writer.h"
#include "status_names.h"
#include "text.h"
#include "zvkrn.h"

namespace {

constexpr const char* kUsage = "usage: psdfilter extract FILE DIR\n";

struct ExtractedLayer {
  int32_t index = 0;
  int32_t left = 0, top = 0, width = 0, height = 0;
  LayerProperties properties;
  std::string file;   // empty: not written
  std::string mask;   // empty: no user mask, or not written
  std::string error;  // empty: nothing failed
};

std::string layerFileName(int32_t index, const char* suffix) {
  char name[32];
  std::snprintf(name, sizeof name, "layer-%03d%s.png", index, suffix);
  return name;
}

void optionalText(JsonWriter& json, const char* key, const std::string& text) {
  json.key(key);
  text.empty() ? json.null() : json.value(text);
}

std::string manifestOf(const std::string& source, const FileInfo& document,
                       const std::string& composite, const std::string& compositeError,
                       const std::vector<ExtractedLayer>& layers) {
  JsonWriter json;
  json.beginObject();
  json.field("source", source);
  json.field("width", document.width);
  json.field("height", document.height);
  json.field("bitsPerPixel", document.bitsPerPixel);
  json.key("composite");
  json.beginObject();
  optionalText(json, "file", composite);
  optionalText(json, "error", compositeError);
  json.endObject();
  json.key("layers");
  json.beginArray();
  for (const ExtractedLayer& l : layers) {
    json.beginObject();
    json.field("index", l.index);
    writeLayerProperties(json, l.properties);
    json.field("left", l.left);
    json.field("top", l.top);
    json.field("width", l.width);
    json.field("height", l.height);
    optionalText(json, "file", l.file);
    optionalText(json, "mask", l.mask);
    optionalText(json, "error", l.error);
    json.endObject();
  }
  json.endArray();
  json.endObject();
  return json.text() + "\n";
}

// One layer, as `load --layer` loads it, with its user mask.
ExtractedLayer extractLayer(const FilterLibrary& filter, const std::u16string& path,
                            const FileInfo& document, int32_t index,
                            const std::filesystem::path& directory) {
  ExtractedLayer out;
  out.index = index;
  LayerInfo layerInfo{};
  layerInfo.size = kLayerInfoSize;
  LoadRequest load{};
  load.layerIndex = index;
  load.layerInfo = &layerInfo;
  FileInfo info{};
  StatusCode status = queryInfo(filter, path, &load, &info);
  if (status != kStatusSuccess) {
    out.error = "the filter failed with " + statusText(status);
    return out;
  }
  out.left = layerInfo.left;
  out.top = layerInfo.top;
  out.width = info.width;
  out.height = info.height;
  // A layer without pixels has no PNG, and fltLoad leaves its record unread.
  if (info.width <= 0 || info.height <= 0) return out;

  BitmapHandle mask{};
  layerInfo.mask = &mask;
  Delivery delivery;
  delivery.out = (directory / layerFileName(index, "")).string();
  delivery.pixelsPerInch = document.xResolution > 0 ? uint32_t(document.xResolution) : 0;
  delivery.layer = true;
  load.fileName = path.c_str();
  status = deliverToPng(filter, &load, info.width, info.height,
                        layerTargetBits(info.bitsPerPixel, document.bitsPerPixel), &delivery);
  bool readRecord = status == kStatusSuccess ||
                    layerInfo.blendKey[0] != 0 || layerInfo.blendKey[1] != 0 ||
                    layerInfo.blendKey[2] != 0 || layerInfo.blendKey[3] != 0;
  out.properties = propertiesOf(layerInfo, readRecord);
  if (status != kStatusSuccess) {
    out.error = delivery.error.empty() ? "the filter failed with " + statusText(status) : delivery.error;
  } else {
    out.file = layerFileName(index, "");
    if (hasStorage(mask)) {
      std::string name = layerFileName(index, "-mask");
      if (writeMaskPng(&mask, (directory / name).string(), delivery.pixelsPerInch, &out.error)) {
        out.mask = name;
      }
    }
  }
  krnBitmapFree(&mask);
  return out;
}

}  // namespace

int runExtract(const FilterLibrary& filter, const Arguments& arguments) {
  std::vector<std::string> paths;
  for (const std::string& a : arguments) {
    if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "psdfilter extract: unexpected argument '%s'\n", a.c_str());
      std::fputs(kUsage, stderr);
      return kExitUsage;
    }
    paths.push_back(a);
  }
  if (paths.size() != 2 || paths[0].empty() || paths[1].empty()) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  const std::string& input = paths[0];
  const std::filesystem::path directory = paths[1];
  std::u16string path = utf8ToUtf16(input);

  LoadRequest compositeLoad{};
  FileInfo document{};
  StatusCode status = queryInfo(filter, path, &compositeLoad, &document);
  if (status != kStatusSuccess) {
    std::fprintf(stderr, "psdfilter extract: %s: %s\n", input.c_str(),
                 status == kStatusOpenFailed ? "cannot open the file"
                                             : ("the filter failed with " + statusText(status)).c_str());
    return kExitFailure;
  }
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error || !std::filesystem::is_directory(directory)) {
    std::fprintf(stderr, "psdfilter extract: cannot create the directory '%s'\n",
                 directory.string().c_str());
    return kExitFailure;
  }

  bool failed = false;
  Delivery delivery;
  delivery.out = (directory / "composite.png").string();
  delivery.pixelsPerInch = document.xResolution > 0 ? uint32_t(document.xResolution) : 0;
  compositeLoad.fileName = path.c_str();
  status = deliverToPng(filter, &compositeLoad, document.width, document.height,
                        document.bitsPerPixel, &delivery);
  std::string composite = "composite.png";
  std::string compositeError;
  if (status != kStatusSuccess) {
    composite.clear();
    compositeError =
        delivery.error.empty() ? "the filter failed with " + statusText(status) : delivery.error;
    std::fprintf(stderr, "psdfilter extract: %s: composite: %s\n", input.c_str(),
                 compositeError.c_str());
    failed = true;
  }

  std::vector<ExtractedLayer> layers;
  for (int32_t index = 0; index < document.layerCount; ++index) {
    layers.push_back(extractLayer(filter, path, document, index, directory));
    if (!layers.back().error.empty()) {
      std::fprintf(stderr, "psdfilter extract: %s: layer %d: %s\n", input.c_str(), index,
                   layers.back().error.c_str());
      failed = true;
    }
  }

  std::filesystem::path manifest = directory / "manifest.json";
  std::ofstream out(manifest, std::ios::binary | std::ios::trunc);
  out << manifestOf(input, document, composite, compositeError, layers);
  out.close();
  if (!out) {
    std::fprintf(stderr, "psdfilter extract: cannot write '%s'\n", manifest.string().c_str());
    std::filesystem::remove(manifest, error);
    return kExitFailure;
  }
  return failed ? kExitFailure : kExitSuccess;
}
