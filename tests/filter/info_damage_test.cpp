// The info query on damaged documents: every prefix, and hostile lengths and
// counts. Each ends in a status code with nothing left in the kernel; the
// sanitizer build shows any read outside a buffer.
#include <fstream>

#include "damage.h"
#include "filter_harness.h"
#include "psd_builder.h"

namespace psdtest {
namespace {

class InfoDamageTest : public FilterTest {
 protected:
  // fltInfo on the document and on each of its first layers.
  void probe(const Bytes& bytes) {
    auto path = writeFile("damaged.psd", bytes);
    for (std::optional<int32_t> index : {std::optional<int32_t>{}, std::optional<int32_t>{0},
                                         std::optional<int32_t>{1}, std::optional<int32_t>{-1}}) {
      InfoOutcome got = queryInfo(path, index);
      EXPECT_LE(got.status, kStatusSuccess);
      EXPECT_TRUE(got.status == kStatusSuccess || got.status < 0) << got.status;
    }
  }
};

// A layered document with masks, names and both compressions.
Bytes layeredSample() {
  PsdSpec spec;
  spec.width = 6;
  spec.height = 4;
  spec.resources = resourceBlock(1005, resolutionData(72u << 16, 1, 72u << 16, 1));
  LayerSpec a;
  a.top = 0, a.left = 0, a.bottom = 4, a.right = 6;
  for (int16_t id : {-1, 0, 1, 2}) a.channels.push_back({id, 1, Bytes(24, uint8_t(id + 10))});
  a.name = "first";
  a.unicodeName = u"first";
  LayerSpec b;
  b.top = 1, b.left = 2, b.bottom = 3, b.right = 5;
  b.mask = MaskSpec{1, 2, 2, 4, 255, 0, 20};
  for (int16_t id : {0, 1, 2}) b.channels.push_back({id, 0, Bytes(6, 3)});
  b.channels.push_back({-2, 0, Bytes(2, 128)});
  b.blendingRanges = Bytes(40, 0xFF);
  b.name = "second";
  spec.layers = {a, b};
  spec.planes = {Bytes(24, 1), Bytes(24, 2), Bytes(24, 3)};
  spec.compression = 1;
  return build(spec).bytes;
}

std::vector<std::pair<std::string, Bytes>> samples() {
  std::vector<std::pair<std::string, Bytes>> out = {{"synthetic layered", layeredSample()}};
  for (const char* name : {"transparentbg-gimp.psd", "1layer.psd", "layers-minimal/pixel-layer.psd",
                           "third-party-psds/cactus_top.psd"}) {
    std::ifstream in(corpusDir() / name, std::ios::binary);
    if (in) out.emplace_back(name, Bytes(std::istreambuf_iterator<char>(in), {}));
  }
  return out;
}

TEST_F(InfoDamageTest, EveryPrefix) {
  if (!corpusAvailable() && isCi()) FAIL() << "corpus missing under CI";
  for (const auto& [name, bytes] : samples()) {
    SCOPED_TRACE(name);
    for (size_t length = 0; length < bytes.size(); ++length) {
      probe(Bytes(bytes.begin(), bytes.begin() + long(length)));
      if (HasFailure()) return;
    }
  }
}

TEST_F(InfoDamageTest, HostileLengthsAndCounts) {
  if (!corpusAvailable() && isCi()) FAIL() << "corpus missing under CI";
  for (const auto& [name, bytes] : samples()) {
    SCOPED_TRACE(name);
    std::vector<Field> fields = lengthFields(bytes);
    EXPECT_GT(fields.size(), 10u);
    for (const Field& field : fields) {
      if (field.at + size_t(field.width) > bytes.size()) continue;
      for (uint32_t value : kHostileValues) {
        SCOPED_TRACE(std::string(field.what) + " = " + std::to_string(value));
        probe(withField(bytes, field, value));
        if (HasFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace psdtest
