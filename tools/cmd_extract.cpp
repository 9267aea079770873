// psdfilter extract FILE DIR: the composite and every layer the host counts
// as PNG files, with a manifest. DIR is created when missing; composite.png,
// layer-NNN.png, layer-NNN-mask.png (for a layer with a user mask) and
// manifest.json are overwritten when they exist, and nothing else in DIR is
// touched. A part that fails is left out and named in the manifest and on
// standard error; the others are still written, and the exit status is 1.
//
// psdfilter extract --into DIR [-j N] FILE...: each FILE into DIR/NAME (its
// file name without the extension), N documents at a time on worker
// threads. Each document is extracted on its own: one that fails is
// reported and the others are still done.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "composite_source.h"
#include "delivery.h"
#include "interrupt.h"
#include "json_writer.h"
#include "status_names.h"
#include "paths.h"
#include "text.h"
#include "zvkrn.h"

namespace {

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

// What was written of one document, for its manifest.
struct ExtractedParts {
  std::string composite;       // empty: not written
  std::string compositeError;  // empty: nothing failed
  std::vector<ExtractedLayer> layers;
};

// The manifest's keys into an object that the caller opened.
void writeManifest(JsonWriter& json, const std::string& source, const FileInfo& document,
                   const ExtractedParts& parts) {
  json.field("source", source);
  json.field("width", document.width);
  json.field("height", document.height);
  json.field("bitsPerPixel", document.bitsPerPixel);
  json.key("composite");
  json.beginObject();
  optionalText(json, "file", parts.composite);
  optionalText(json, "error", parts.compositeError);
  json.endObject();
  json.key("layers");
  json.beginArray();
  for (const ExtractedLayer& l : parts.layers) {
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
}

// One layer, as `load --layer` loads it, with its user mask.
ExtractedLayer extractLayer(const FilterLibrary& filter, const std::u16string& path,
                            const FileInfo& document, int32_t index,
                            const std::filesystem::path& directory, const IccProfile* profile,
                            int compression) {
  ExtractedLayer out;
  out.index = index;
  LayerInfo layerInfo{};
  LoadRequest load{};
  selectLayer(&load, &layerInfo, index);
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
  Delivery delivery = documentDelivery(document, textOf(directory / layerFileName(index, "")), true,
                                       profile, compression);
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
      if (writeMaskPng(&mask, textOf(directory / name), delivery.pixelsPerInch, compression, &out.error)) {
        out.mask = name;
      }
    }
  }
  krnBitmapFree(&mask);
  return out;
}

// What one document's extraction gives: its messages for standard error,
// the object for --json and its exit status.
struct Extraction {
  std::vector<std::string> messages;
  std::string json;
  int exit = kExitSuccess;
};

void failExtraction(Extraction* x, const std::string& input, const std::string& directory,
                    const std::string& message) {
  x->messages.push_back(input + ": " + message);
  JsonWriter json;
  json.beginObject();
  json.field("source", input);
  json.field("directory", directory);
  json.field("error", message);
  json.endObject();
  x->json = json.text();
  x->exit = kExitFailure;
}

// The filter's name for `input` and fltInfo's description of the document,
// then its directory made. false with `message` set when the document
// cannot be extracted at all.
bool openDocument(const FilterLibrary& filter, const std::string& input,
                  const std::filesystem::path& directory, std::u16string* path, LoadRequest* load,
                  FileInfo* document, std::string* message) {
  if (!filterFileName(input, path, message)) return false;
  const StatusCode status = queryInfo(filter, *path, load, document);
  if (status != kStatusSuccess) {
    *message = filterFailureText(input, status);
    return false;
  }
  if (!createDirectories(directory)) {
    *message = "cannot create the directory '" + textOf(directory) + "'";
    return false;
  }
  return true;
}

// composite.png, as `load` writes it, through `load` (the request fltInfo
// was given for the document).
void extractComposite(const FilterLibrary& filter, const std::string& input,
                      const std::u16string& path, const FileInfo& document, LoadRequest* load,
                      const std::filesystem::path& directory, const IccProfile* profile,
                      int compression, bool flatten, Extraction* x, ExtractedParts* parts) {
  Delivery delivery =
      documentDelivery(document, textOf(directory / "composite.png"), false, profile, compression);
  load->fileName = path.c_str();
  if (flatten) load->layerIndex = kCompositeFromLayers;
  const std::string warning = placeholderWarning(path, flatten);
  if (!warning.empty()) x->messages.push_back(input + ": composite: " + warning);
  const StatusCode status =
      deliverToPng(filter, load, document.width, document.height, document.bitsPerPixel, &delivery);
  if (status == kStatusSuccess) {
    parts->composite = "composite.png";
    return;
  }
  parts->compositeError =
      delivery.error.empty() ? "the filter failed with " + statusText(status) : delivery.error;
  x->messages.push_back(input + ": composite: " + parts->compositeError);
  x->exit = kExitFailure;
}

// manifest.json in `directory`; false, with no file left, when it cannot be
// written.
bool writeManifestFile(const std::filesystem::path& directory, const std::string& text,
                       std::string* message) {
  const std::filesystem::path manifestPath = directory / "manifest.json";
  std::ofstream out(manifestPath, std::ios::binary | std::ios::trunc);
  out << text << "\n";
  out.close();
  if (out) return true;
  std::error_code error;
  std::filesystem::remove(manifestPath, error);
  *message = "cannot write '" + textOf(manifestPath) + "'";
  return false;
}

Extraction extractDocument(const FilterLibrary& filter, const std::string& input,
                           const std::filesystem::path& directory, bool useProfile,
                           int compression, bool flatten) {
  Extraction x;
  const std::string shownDirectory = textOf(directory);
  std::u16string path;
  LoadRequest compositeLoad{};
  FileInfo document{};
  std::string message;
  if (!openDocument(filter, input, directory, &path, &compositeLoad, &document, &message)) {
    failExtraction(&x, input, shownDirectory, message);
    return x;
  }

  // Held to the end of the document: a CMYK document keeps the colour
  // library's choice of profile to itself while other workers run.
  ProfileChoice colour;
  if (useProfile) {
    chooseProfile(input, false, &colour);
    for (const std::string& note : colour.notes) x.messages.push_back(input + ": " + note);
  }

  ExtractedParts parts;
  extractComposite(filter, input, path, document, &compositeLoad, directory, colour.png,
                   compression, flatten, &x, &parts);
  for (int32_t index = 0; index < document.layerCount; ++index) {
    // An interrupted extraction ends here, without its manifest: the files
    // written so far are whole, the one in progress is gone.
    if (interruptSignal() != 0) return x;
    parts.layers.push_back(
        extractLayer(filter, path, document, index, directory, colour.png, compression));
    if (!parts.layers.back().error.empty()) {
      x.messages.push_back(input + ": layer " + std::to_string(index) + ": " +
                           parts.layers.back().error);
      x.exit = kExitFailure;
    }
  }

  JsonWriter manifest;
  manifest.beginObject();
  writeManifest(manifest, input, document, parts);
  manifest.endObject();
  if (!writeManifestFile(directory, manifest.text(), &message)) {
    failExtraction(&x, input, shownDirectory, message);
    return x;
  }
  JsonWriter json;
  json.beginObject();
  writeManifest(json, input, document, parts);
  json.field("directory", shownDirectory);
  json.key("error");
  json.null();
  json.endObject();
  x.json = json.text();
  return x;
}

void report(const Extraction& x) {
  for (const std::string& message : x.messages) {
    std::fprintf(stderr, "psdfilter extract: %s\n", message.c_str());
  }
}

// A worker count: digits only, 1 and up.
bool parseJobs(const std::string& text, unsigned* jobs) {
  if (text.empty() || text.size() > 6) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + unsigned(c - '0');
  }
  *jobs = value;
  return value > 0;
}

// extract FILE DIR: the one document into DIR.
int extractOne(const FilterLibrary& filter, const CommandLine& line, int compression) {
  if (line.has("jobs")) return line.usageError("-j needs --into");
  if (line.operands.size() != 2) {
    return line.usageError(line.operands.size() < 2 ? "give FILE and DIR, or --into DIR and FILE..."
                                                    : "unexpected argument '" + line.operands[2] + "'");
  }
  if (line.operands[0].empty() || line.operands[1].empty()) return line.usageError("empty operand");
  Extraction x = extractDocument(filter, line.operands[0], pathOf(line.operands[1]),
                                 !line.has("no-profile"), compression, line.has("flatten"));
  report(x);
  if (line.has("json")) std::printf("%s\n", x.json.c_str());
  return x.exit;
}

// The documents of extract --into DIR, each with its directory DIR/NAME. A
// file without a name, or whose NAME an earlier file has, is not extracted:
// its result is its failure already.
struct Batch {
  std::vector<std::filesystem::path> directories;
  std::vector<Extraction> results;
  std::vector<bool> pending;
};

void planBatch(const std::string& into, const std::vector<std::string>& inputs, Batch* batch) {
  batch->results.resize(inputs.size());
  batch->pending.assign(inputs.size(), true);
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::filesystem::path name = pathOf(inputs[i]).stem();
    batch->directories.push_back(pathOf(into) / name);
    if (name.empty() || name == "." || name == "..") {
      failExtraction(&batch->results[i], inputs[i], textOf(batch->directories[i]),
                     "no file name to name its directory");
      batch->pending[i] = false;
      continue;
    }
    for (size_t k = 0; k < i; ++k) {
      if (batch->pending[k] && batch->directories[k] == batch->directories[i]) {
        failExtraction(&batch->results[i], inputs[i], textOf(batch->directories[i]),
                       "not extracted: " + inputs[k] + " goes into the same directory");
        batch->pending[i] = false;
        break;
      }
    }
  }
}

// The order the workers take the files in: the largest first, so that a
// long one does not start last (a file whose size is unknown counts as 0).
std::vector<size_t> largestFirst(const std::vector<std::string>& inputs) {
  std::vector<size_t> order(inputs.size());
  std::vector<uintmax_t> sizes(inputs.size(), 0);
  for (size_t i = 0; i < inputs.size(); ++i) {
    order[i] = i;
    std::error_code ignored;
    uintmax_t size = std::filesystem::file_size(pathOf(inputs[i]), ignored);
    if (!ignored) sizes[i] = size;
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
  return order;
}

// Workers take the next document until none is left; each reports its
// messages as soon as it is done.
void extractBatch(const FilterLibrary& filter, const CommandLine& line, const std::vector<std::string>& inputs,
                  unsigned jobs, int compression, Batch* batch) {
  const std::vector<size_t> order = largestFirst(inputs);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t n = next++; n < order.size() && interruptSignal() == 0; n = next++) {
      size_t i = order[n];
      if (batch->pending[i]) {
        batch->results[i] = extractDocument(filter, inputs[i], batch->directories[i],
                                            !line.has("no-profile"), compression, line.has("flatten"));
      }
      report(batch->results[i]);
    }
  };
  jobs = unsigned(std::min<size_t>(jobs, inputs.size()));
  if (jobs <= 1) {
    work();
    return;
  }
  std::vector<std::thread> workers;
  for (unsigned k = 0; k < jobs; ++k) workers.emplace_back(work);
  for (std::thread& worker : workers) worker.join();
}

}  // namespace

int runExtract(const FilterLibrary& filter, const CommandLine& line) {
  int compression = kPngDefaultCompression;
  int usage = kExitUsage;
  if (!pngCompressionOf(line, &compression, &usage)) return usage;
  const std::string* into = line.value("into");
  if (into == nullptr) return extractOne(filter, line, compression);
  if (into->empty()) return line.usageError("--into needs a directory");
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  if (const std::string* text = line.value("jobs")) {
    if (!parseJobs(*text, &jobs)) return line.usageError("-j takes a number of workers from 1");
  }

  const std::vector<std::string>& inputs = line.operands;
  Batch batch;
  planBatch(*into, inputs, &batch);
  extractBatch(filter, line, inputs, jobs, compression, &batch);
  int exit = kExitSuccess;
  for (const Extraction& x : batch.results) {
    if (x.exit != kExitSuccess) exit = kExitFailure;
  }
  if (line.has("json")) {
    std::string list = "[";
    for (size_t i = 0; i < batch.results.size(); ++i) list += (i > 0 ? ", " : "") + batch.results[i].json;
    std::printf("%s]\n", list.c_str());
  }
  return exit;
}

const CommandSpec kExtractCommand = {
    "extract",
    "FILE DIR | --into DIR [-j N] FILE...",
    "write the composite, every layer and its mask as PNG, and a manifest",
    {
        {"flatten", 0, nullptr, "render composite.png from the layers, even where the\ndocument holds a merged image"},
        {"into", 0, "DIR", "extract each FILE into DIR/NAME, NAME its file name\nwithout the extension"},
        {"jobs", 'j', "N", "with --into: N documents at a time (default: the CPUs)"},
        {"json", 0, nullptr, "also print each manifest on standard output (a list with --into)"},
        {"no-profile", 0, nullptr, "leave the documents' embedded ICC profiles unused"},
        kPngCompressionOption,
    },
    1,
    kAnyNumber,
    "Writes composite.png, layer-NNN.png for each layer, layer-NNN-mask.png for each\n"
    "layer with a user mask and manifest.json. A part or a document that fails is\n"
    "reported and the others are still written; the exit status is then 1.\n",
    runExtract,
};
