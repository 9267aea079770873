// Loading layers of damaged documents: every prefix of layered files, and
// hostile lengths, counts, rectangles and row counts. Each load ends in a
// status code with nothing left in the kernel; the sanitizer build shows any
// access outside a buffer.
#include <fstream>

#include "damage.h"
#include "filter_harness.h"
#include "krn_host.h"
#include "layer_harness.h"
#include "psd_builder.h"

namespace psdtest {
namespace {

class LayerLoadDamageTest : public FilterTest, public ::testing::WithParamInterface<int> {
 protected:
  // Every record of the document, with a user mask asked for.
  void probe(const Bytes& bytes, int32_t records) {
    auto path = writeFile("damaged.psd", bytes);
    for (int32_t index = 0; index < records; ++index) {
      krnAccountResetPeak();
      LayerLoadOutcome got = loadLayer(path, index, {.withMask = true});
      EXPECT_LE(got.status, kStatusSuccess) << "layer " << index;
      // A damaged size is refused before it is allocated.
      EXPECT_LT(krnAccountGet().peakBytes, int64_t(64) << 20) << "layer " << index;
      expectKernelAccountEmpty();
    }
  }
};

uint32_t readU32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Layers with masks inside, across and beside their bounds, both
// compressions, a real user mask and names.
Bytes layeredSample() {
  PsdSpec spec;
  spec.width = 8;
  spec.height = 6;
  LayerSpec a;
  a.top = 1, a.left = -2, a.bottom = 5, a.right = 6;
  for (int16_t id : {-1, 0, 1, 2}) a.channels.push_back({id, 1, Bytes(32, uint8_t(id + 10))});
  a.mask = MaskSpec{0, 0, 3, 4, 255, 0, 36};
  a.channels.push_back({-2, 1, Bytes(12, 7)});
  a.channels.push_back({-3, 0, {}, Bytes{}});
  a.unicodeName = u"first";
  LayerSpec b;
  b.top = 2, b.left = 3, b.bottom = 4, b.right = 6;
  for (int16_t id : {0, 1, 2}) b.channels.push_back({id, 0, Bytes(6, 3)});
  b.mask = MaskSpec{1, 2, 5, 4, 0};
  b.channels.push_back({-2, 0, Bytes(8, 128)});
  b.blendingRanges = Bytes(40, 0xFF);
  b.name = "second";
  spec.layers = {a, b};
  return build(spec).bytes;
}

struct Sample {
  std::string name;
  Bytes bytes;
  int32_t records;
};

std::vector<Sample> samples() {
  std::vector<Sample> out = {{"synthetic layered", layeredSample(), 2}};
  const struct {
    const char* name;
    int32_t records;
  } files[] = {{"2layers.psd", 2}, {"masks/2.psd", 3}};
  for (const auto& f : files) {
    std::ifstream in(corpusDir() / f.name, std::ios::binary);
    if (in) out.push_back({f.name, Bytes(std::istreambuf_iterator<char>(in), {}), f.records});
  }
  return out;
}

// One sample per test, so that the runner spreads them.
TEST_P(LayerLoadDamageTest, EveryPrefix) {
  if (!corpusAvailable() && isCi()) FAIL() << "corpus missing under CI";
  std::vector<Sample> all = samples();
  if (size_t(GetParam()) >= all.size()) GTEST_SKIP() << "corpus not available";
  const Sample& sample = all[size_t(GetParam())];
  SCOPED_TRACE(sample.name);
  // fltLoad's common start reads the composite's compression word behind the
  // layer section, so a prefix that cuts the section ends there. With the
  // section length shortened to end two bytes before the cut, the start
  // passes and the layer branch itself meets the end of the file.
  size_t section = 0;
  for (const Field& field : lengthFields(sample.bytes)) {
    if (std::string(field.what) == "layer section length") section = field.at;
  }
  ASSERT_GT(section, 0u);
  size_t sectionEnd = section + 4 + readU32(sample.bytes, section);
  for (size_t length = 0; length < sample.bytes.size(); ++length) {
    SCOPED_TRACE(length);
    Bytes prefix(sample.bytes.begin(), sample.bytes.begin() + long(length));
    probe(prefix, sample.records);
    if (length > section + 4 + 2 && length <= sectionEnd) {
      SCOPED_TRACE("section length fitted to the cut");
      patchU32(prefix, section, uint32_t(length - section - 4 - 2));
      probe(prefix, sample.records);
    }
    if (HasFailure()) return;
  }
}

TEST_P(LayerLoadDamageTest, HostileFields) {
  if (!corpusAvailable() && isCi()) FAIL() << "corpus missing under CI";
  std::vector<Sample> all = samples();
  if (size_t(GetParam()) >= all.size()) GTEST_SKIP() << "corpus not available";
  const Sample& sample = all[size_t(GetParam())];
  SCOPED_TRACE(sample.name);
  std::vector<Field> fields = lengthFields(sample.bytes);
  std::vector<Field> data = layerDataFields(sample.bytes);
  EXPECT_GT(data.size(), 8u);
  fields.insert(fields.end(), data.begin(), data.end());
  for (const Field& field : fields) {
    if (field.at + size_t(field.width) > sample.bytes.size()) continue;
    for (uint32_t value : kHostileValues) {
      SCOPED_TRACE(std::string(field.what) + " = " + std::to_string(value));
      probe(withField(sample.bytes, field, value), sample.records);
      if (HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Samples, LayerLoadDamageTest, ::testing::Range(0, 3));

}  // namespace
}  // namespace psdtest
