// Every layer record of every corpus document loaded both ways: row by row
// as the filter now delivers it, and whole as it did before (every channel
// decoded into a bitmap, composed and converted whole; kept in the test
// support as the reference). The host must see the same rows, flags,
// LayerInfo, user mask and status either way, at the depth fltInfo reports
// and at depths that drop or widen the alpha, while the row-by-row load
// holds no more than the mask and a bounded number of rows.
#include <cstring>

#include "damage.h"
#include "krn_host.h"
#include "layer.h"
#include "filter_harness.h"
#include "layer_harness.h"
#include "layer_reference.h"
#include "psd_builder.h"
#include "sweep.h"
#include "work_bounds.h"

namespace psdtest {
namespace {

class LayerRowsCorpusTest : public FilterTest {};

// The LayerInfo as the host reads it, without the mask pointer (each load
// has its own mask record).
std::vector<uint8_t> layerBytes(const LayerInfo& layer) {
  LayerInfo copy = layer;
  copy.mask = nullptr;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&copy);
  return std::vector<uint8_t>(bytes, bytes + sizeof copy);
}

void expectSameLoad(const LayerLoadOutcome& got, const LayerLoadOutcome& old) {
  EXPECT_EQ(got.status, old.status);
  EXPECT_EQ(layerBytes(got.layer), layerBytes(old.layer));
  EXPECT_EQ(got.targetHasStorage, old.targetHasStorage);
  EXPECT_EQ(got.maskHasStorage, old.maskHasStorage);
  EXPECT_EQ(got.maskWidth, old.maskWidth);
  EXPECT_EQ(got.maskHeight, old.maskHeight);
  EXPECT_TRUE(got.maskPixels == old.maskPixels) << "user masks differ";
  // A failing load now stops where the damage is, after the rows before it.
  if (old.status != kStatusSuccess) return;
  EXPECT_EQ(got.rowNumbers, old.rowNumbers);
  EXPECT_EQ(got.rowFlags, old.rowFlags);
  ASSERT_EQ(got.rows.size(), old.rows.size());
  for (size_t r = 0; r < got.rows.size(); ++r) {
    ASSERT_TRUE(got.rows[r] == old.rows[r]) << "row " << r;
  }
}

TEST_F(LayerRowsCorpusTest, EveryLayerAsTheWholeLayerLoadGaveIt) {
  REQUIRE_CORPUS();
  int compared = 0, withMask = 0, failing = 0;
  for (const auto& file : realDocuments()) {
    Bytes bytes = readBytes(file);
    if (layerRecords(bytes) <= 0) continue;
    SCOPED_TRACE(file.string());
    // Each record's width from the document map, and the host's depth as
    // fltInfo reports it for the records the host counts.
    std::vector<int32_t> widths;
    {
      KrnFile handle = krnFileOpen(toUtf16(file.string()).c_str(), kKrnOpenReadOnly,
                                   kKrnPermissionRead);
      ASSERT_NE(handle, kKrnInvalidFile);
      PsdMap map = {};
      if (psdMapRead(handle, &map, kMapKeepLayers) == kStatusSuccess) {
        for (uint32_t i = 0; i < map.layerCount; ++i) {
          widths.push_back(map.layers[i].right - map.layers[i].left);
        }
      }
      psdMapRelease(&map);
      krnFileClose(handle);
    }
    std::vector<int32_t> reported(widths.size(), 0);
    InfoOutcome document = queryInfo(file);
    for (int32_t host = 0; document.status == kStatusSuccess && host < document.info.layerCount;
         ++host) {
      InfoOutcome info = queryInfo(file, host);
      int32_t index = info.load.layerIndex;
      if (info.status == kStatusSuccess && index >= 0 && size_t(index) < reported.size()) {
        reported[size_t(index)] = info.info.bitsPerPixel;
      }
    }
    for (size_t index = 0; index < widths.size(); ++index) {
      SCOPED_TRACE("record " + std::to_string(index));
      // 24 and 64 bits drop and widen the alpha.
      std::vector<int32_t> depths = {24, 64};
      if (reported[index] != 0) depths.push_back(reported[index]);
      for (int32_t depth : depths) {
        SCOPED_TRACE("host depth " + std::to_string(depth));
        int32_t width = widths[index] > 0 ? widths[index] : 0;
        LayerLoadOptions options{.bitsPerPixel = depth, .withMask = true, .width = width};
        LayerLoadOutcome got = loadLayer(file, int32_t(index), options);
        expectKernelAccountEmpty();
        options.load = reference::loadLayer;
        LayerLoadOutcome old = loadLayer(file, int32_t(index), options);
        expectKernelAccountEmpty();
        expectSameLoad(got, old);
        if (HasFailure()) return;
        ++compared;
        if (got.maskHasStorage) ++withMask;
        if (got.status != kStatusSuccess) ++failing;
        if (got.status == kStatusSuccess) {
          uint64_t maskPixels = uint64_t(got.maskWidth) * uint64_t(got.maskHeight);
          EXPECT_LE(uint64_t(got.peakBytes), psdbounds::layerLoadPeak(uint64_t(width), maskPixels));
        }
      }
    }
  }
  EXPECT_GT(compared, 1000);
  EXPECT_GT(withMask, 50);
  std::printf("%d loads compared, %d with a user mask, %d failing alike\n", compared, withMask,
              failing);
}

}  // namespace
}  // namespace psdtest

namespace psdtest {
namespace {

// Damaged documents: prefixes (every third length) of the small layered
// corpus documents and every hostile value of their lengths, counts and
// channel data, loaded both ways, end in the same status.
TEST_F(LayerRowsCorpusTest, DamagedLayersEndInTheWholeLayerLoadsStatus) {
  REQUIRE_CORPUS();
  MemoryDocument document("layer-both-ways.psd");
  int loads = 0, differing = 0;
  for (const auto& file : corpusFilesUnder(16 * 1024)) {
    Bytes bytes = readBytes(file);
    int32_t records = std::min(layerRecords(bytes), 4);
    if (records <= 0) continue;
    SCOPED_TRACE(file.string());
    auto probe = [&](const Bytes& damaged) {
      document.set(damaged);
      for (int32_t index = 0; index < records; ++index) {
        LayerLoadOptions options{.bitsPerPixel = 32, .withMask = true};
        LayerLoadOutcome got = loadLayer(document.path(), index, options);
        options.load = reference::loadLayer;
        LayerLoadOutcome old = loadLayer(document.path(), index, options);
        ++loads;
        if (got.status != old.status) {
          ++differing;
          ADD_FAILURE() << "record " << index << ": " << got.status << " row by row, "
                        << old.status << " whole";
        }
        expectKernelAccountEmpty();
      }
    };
    for (size_t length = 0; length < bytes.size() && !HasFailure(); length += 3) {
      probe(Bytes(bytes.begin(), bytes.begin() + long(length)));
    }
    std::vector<Field> fields = lengthFields(bytes);
    std::vector<Field> data = layerDataFields(bytes);
    fields.insert(fields.end(), data.begin(), data.end());
    sweepHostileValues(bytes, fields, probe);
    if (HasFailure()) return;
  }
  EXPECT_GT(loads, 10000);
  std::printf("%d damaged loads, %d with another status\n", loads, differing);
}

}  // namespace
}  // namespace psdtest

namespace psdtest {
namespace {

// A large layer stored as ZIP in a small file, with a user mask: the load
// holds the mask (one byte a pixel of the layer) and a bounded number of
// rows, never the layer, and delivers every row.
TEST_F(FilterTest, LargeZipLayerHoldsItsMaskAndRowsOnly) {
  constexpr int32_t kSide = 2000;
  const size_t pixels = size_t(kSide) * kSide;
  auto rows = [&](int k) {
    Bytes samples(pixels);
    for (size_t i = 0; i < pixels; ++i) samples[i] = uint8_t(i / kSide * (k + 1));
    return samples;
  };
  TestDocument doc;
  doc.width = doc.height = kSide;
  doc.compression = 2;
  doc.planes = {Bytes(pixels, 1), Bytes(pixels, 2), Bytes(pixels, 3)};
  LayerSpec layer;
  layer.bottom = layer.right = kSide;
  layer.channels = {{-1, 3, rows(0)}, {0, 2, rows(1)}, {1, 3, rows(2)}, {2, 2, rows(3)}};
  layer.mask = MaskSpec{0, 0, kSide, kSide, 0};
  layer.channels.push_back({-2, 3, Bytes(pixels, 200)});
  doc.layers = {layer};
  Bytes bytes = build(doc).bytes;
  ASSERT_LT(bytes.size(), 256u * 1024);
  auto path = writeFile("large-zip-layer.psd", bytes);

  LayerLoadOutcome got = loadLayer(path, 0, {.bitsPerPixel = 32, .withMask = true, .width = kSide});
  ASSERT_EQ(got.status, kStatusSuccess);
  ASSERT_EQ(got.rows.size(), size_t(kSide));
  for (int32_t r : {0, 1, 999, kSide - 1}) {
    const Bytes& row = got.rows[size_t(r)];
    // Blue, green, red, alpha.
    EXPECT_EQ(row[4 * 7 + 0], uint8_t(r * 4)) << r;
    EXPECT_EQ(row[4 * 7 + 1], uint8_t(r * 3)) << r;
    EXPECT_EQ(row[4 * 7 + 2], uint8_t(r * 2)) << r;
    EXPECT_EQ(row[4 * 7 + 3], uint8_t(r * 1)) << r;
  }
  ASSERT_EQ(got.maskPixels.size(), pixels);
  EXPECT_EQ(got.maskPixels, Bytes(pixels, 200));
  EXPECT_LE(uint64_t(got.peakBytes), psdbounds::layerLoadPeak(kSide, pixels));
  EXPECT_LT(uint64_t(got.peakBytes), pixels + 4 * 1024 * 1024);
}

}  // namespace
}  // namespace psdtest
