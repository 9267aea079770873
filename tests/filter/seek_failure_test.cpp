// Every seek of a composite load, a staged load, a layer load and an info
// query failing in turn, on documents of each layout and on real ones. A
// refused seek leaves the file where it was: whatever the
// filter reads next is the wrong bytes, so each run must end in a status,
// with nothing left in the kernel and no temporary copy left, even where
// the seek only looked ahead; the run past the last seek must deliver
// exactly what the intact run delivers.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fault_sweep.h"
#include "filter_harness.h"
#include "layer_harness.h"
#include "load_harness.h"
#include "media_seam.h"
#include "platform/platform.h"
#include "sweep.h"
#if !defined(_WIN32)
#include "temp_files.h"
#endif

namespace psdtest {
namespace {

// What the host saw of one call: its status and everything delivered.
struct Seen {
  StatusCode status = 0;
  std::vector<Bytes> delivered;  // rows, then mask rows or the info records
  bool seekFailed = false;
};

using Operation = std::function<Seen(const std::filesystem::path&, int64_t seekFailure)>;

Seen composite(const std::filesystem::path& file, int64_t seekFailure, LoadOptions options) {
  options.seekFailure = seekFailure;
  LoadOutcome got = loadComposite(file, options);
  return {got.status, got.rows, got.seekFailed};
}

Operation compositeLoad() {
  return [](const std::filesystem::path& file, int64_t k) { return composite(file, k, {}); };
}

// The composite rendered from the layers, as the tool asks for it.
Operation renderedLoad() {
  return [](const std::filesystem::path& file, int64_t k) {
    return composite(file, k, {.fromLayers = true});
  };
}

// From removable media: the load copies the document and reads the copy.
Operation stagedLoad() {
  return [](const std::filesystem::path& file, int64_t k) {
    MediaAnswer answer(kPlatformMediaOther);
    return composite(file, k, {});
  };
}

template <typename Record>
Bytes bytesOf(const Record& record) {
  const auto* begin = reinterpret_cast<const uint8_t*>(&record);
  return Bytes(begin, begin + sizeof record);
}

Operation layerLoad(int32_t index, int32_t width) {
  return [=](const std::filesystem::path& file, int64_t k) {
    krnFaultSetSeekFailure(k);
    LayerLoadOutcome got = loadLayer(file, index, {.withMask = true, .width = width});
    Seen seen{got.status, got.rows, krnFaultSeekFailed() != 0};
    krnFaultSetSeekFailure(-1);
    seen.delivered.push_back(got.maskPixels);
    seen.delivered.push_back(bytesOf(got.layer));
    return seen;
  };
}

Operation infoQuery(std::optional<int32_t> layerIndex) {
  return [=](const std::filesystem::path& file, int64_t k) {
    krnFaultSetSeekFailure(k);
    InfoOutcome got = queryInfo(file, layerIndex);
    Seen seen{got.status, {bytesOf(got.info), bytesOf(got.load), bytesOf(got.layer)},
              krnFaultSeekFailed() != 0};
    krnFaultSetSeekFailure(-1);
    return seen;
  };
}

// A seek that fails is a read that cannot be made.
bool isSeekStatus(StatusCode status) {
  return status == kStatusSeekFailed || status == kStatusReadFailed;
}

// Sweeps the seeks of `operation` on `file`; the number of seeks it failed.
int64_t sweepSeeks(const std::filesystem::path& file, const Operation& operation) {
  const Seen whole = operation(file, -1);
  EXPECT_EQ(whole.status, kStatusSuccess);
  expectKernelAccountEmpty();
  TemporaryCopies copies;
  return forEachSeekFailure(100000, [&](int64_t k) {
    const Seen got = operation(file, k);
    expectKernelAccountEmpty();
    EXPECT_EQ(copies.leftOver(), std::vector<std::string>{});
    if (got.seekFailed) {
      EXPECT_PRED1(isSeekStatus, got.status) << "a refused seek ends the call";
    } else {
      EXPECT_EQ(got.status, kStatusSuccess) << "without its seek";
      EXPECT_TRUE(got.delivered == whole.delivered) << "a success delivers what the intact load does";
    }
    return SeekRun{got.status, got.seekFailed};
  });
}

// Each test has a temporary directory of its own (the fixture's), so the
// staged copies the sweep looks for are only its own.
class SeekFailureTest : public FilterTest {};

LayerSpec layerOf(int32_t top, int32_t left, int32_t height, int32_t width, uint16_t compression,
                  bool withMask) {
  LayerSpec layer;
  layer.top = top, layer.left = left, layer.bottom = top + height, layer.right = left + width;
  for (int16_t id : {-1, 0, 1, 2}) {
    Bytes samples;
    for (int i = 0; i < height * width; ++i) samples.push_back(uint8_t(id * 50 + i * 7));
    layer.channels.push_back({id, compression, samples});
  }
  if (withMask) {
    layer.mask = MaskSpec{top, left, top + 2, left + 3, 0};
    layer.channels.push_back({-2, compression, Bytes(6, 200)});
  }
  layer.name = "layer";
  return layer;
}

// A group's record: its section divider block, and for a folder its blend key.
LayerSpec groupRecord(uint32_t type, const char* key = nullptr) {
  Bytes data;
  putU32(data, type);
  if (key != nullptr) {
    putText(data, "8BIM");
    putText(data, key);
  }
  LayerSpec layer;
  layer.name = type == 3 ? "</Layer group>" : "group";
  layer.extraBlocks = taggedBlock("lsct", data);
  return layer;
}

// A stack that every kind of op of the renderer reads: a raw background, a
// group with a mask of its own holding a PackBits layer with a mask, a layer
// clipped to it with a fill opacity, a base whose clipped layer blends on its
// own, and a ZIP layer; the stored composite is a placeholder.
TestDocument renderedStack() {
  TestDocument doc;
  doc.width = 8, doc.height = 6, doc.compression = 1;
  for (int c = 0; c < 3; ++c) doc.planes.push_back(Bytes(48, 0xFF));
  doc.resources = versionInfoBlock(false);
  LayerSpec background = layerOf(0, 0, 6, 8, 0, false);
  LayerSpec inGroup = layerOf(1, 1, 4, 5, 1, true);
  LayerSpec clippedLayer = layerOf(0, 2, 5, 4, 0, false);
  clippedLayer.clipping = 1;
  clippedLayer.extraBlocks = taggedBlock("iOpa", Bytes{128, 0, 0, 0});
  LayerSpec folder = groupRecord(1, "norm");
  folder.opacity = 200;
  folder.mask = MaskSpec{0, 0, 6, 4, 255};
  folder.channels.push_back({-2, 1, Bytes(24, 90)});
  LayerSpec base = layerOf(2, 3, 3, 5, 1, false);
  base.extraBlocks = taggedBlock("clbl", Bytes{0, 0, 0, 0});
  LayerSpec clippedAlone = layerOf(2, 0, 4, 8, 1, true);
  clippedAlone.clipping = 1;
  clippedAlone.blendKey = "mul ";
  LayerSpec zip = layerOf(3, 1, 3, 3, 2, false);
  doc.layers = {background, groupRecord(3), inGroup, folder,   clippedLayer,
                base,       clippedAlone,   zip};
  return doc;
}

// Of each layout: raw and PackBits planes, an indexed colour table, 16-bit
// Lab, one ZIP stream of all planes, layers with masks, the large document
// format's lengths, a staged copy; the composite rendered from a stack of
// groups, clipping, masks and raw, PackBits and ZIP channels, when the host
// asks for it and when the document's merged image is a placeholder.
TEST_F(SeekFailureTest, LoadsOfEveryLayout) {
  TestDocument rgb;
  rgb.width = 6, rgb.height = 4, rgb.compression = 1;
  for (int c = 0; c < 3; ++c) rgb.planes.push_back(Bytes(24, uint8_t(30 * c + 1)));
  rgb.layers = {layerOf(0, 0, 3, 4, 1, true), layerOf(1, 2, 3, 4, 0, false)};
  TestDocument indexed = rgb;
  indexed.mode = 2, indexed.channels = 1, indexed.compression = 0;
  indexed.colorModeData = Bytes(768, 9);
  indexed.planes = {Bytes(24, 3)};
  indexed.layers.clear();
  TestDocument lab = rgb;
  lab.mode = 9, lab.depth = 16, lab.compression = 0, lab.layers.clear();
  for (Bytes& plane : lab.planes) plane.resize(48, 0x80);
  TestDocument zip = rgb;
  zip.compression = 2;
  TestDocument large = rgb;
  large.version = 2;
  const TestDocument stack = renderedStack();
  TestDocument largeStack = stack;
  largeStack.version = 2;
  const struct {
    const char* what;
    TestDocument doc;
    Operation operation;
  } cases[] = {
      {"composite, PackBits, with layers", rgb, compositeLoad()},
      {"composite, indexed", indexed, compositeLoad()},
      {"composite, Lab 16", lab, compositeLoad()},
      {"composite, ZIP", zip, compositeLoad()},
      {"composite, large document", large, compositeLoad()},
      {"staged", rgb, stagedLoad()},
      {"rendered, asked for", stack, renderedLoad()},
      {"rendered, a placeholder merged image", stack, compositeLoad()},
      {"rendered, large document", largeStack, renderedLoad()},
      {"layer, raw, large document", large, layerLoad(1, 4)},
      {"layer, PackBits, with a mask", rgb, layerLoad(0, 4)},
      {"info", rgb, infoQuery({})},
      {"info of a layer", rgb, infoQuery(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = writeFile("case.psd", build(c.doc).bytes);
    EXPECT_GT(sweepSeeks(path, c.operation), 0);
  }
}

// Real documents: a layer's record, an indexed colour table, 16-bit data.
TEST_F(SeekFailureTest, LoadsOfRealDocuments) {
  REQUIRE_CORPUS();
  const struct {
    const char* name;
    Operation operation;
  } cases[] = {
      {"masks/2.psd", infoQuery(1)},
      {"masks/2.psd", layerLoad(1, 0)},
      {"colormodes/4x4_8bit_index_color.psd", compositeLoad()},
      {"16bit5x5.psd", compositeLoad()},
      {"clipping-mask3.psd", renderedLoad()},  // a group, layers clipped to a base
      {"mask.psd", renderedLoad()},            // a user mask
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_GT(sweepSeeks(corpusDir() / c.name, c.operation), 0);
  }
}

}  // namespace
}  // namespace psdtest
