// The composite load on damaged documents: every prefix, and random bytes
// changed, of a few corpus files and synthetic ones that cover the layouts.
// Each ends in a status code with nothing left in the kernel; the sanitizer
// build shows any access outside a buffer.
#include <fstream>
#include <random>

#include "filter_harness.h"
#include "load_harness.h"
#include "psd.h"
#include "psd_builder.h"

namespace psdtest {
namespace {

class LoadDamageTest : public FilterTest {
 protected:
  // Loads the damaged document at `path` with the target fltInfo reports for
  // it, or, when it refuses it, with the intact document's.
  void probe(const std::filesystem::path& path, const FileInfo& intact) {
    InfoOutcome info = queryInfo(path);
    const FileInfo& geometry = info.status == kStatusSuccess ? info.info : intact;
    LoadOptions options;
    options.width = geometry.width;
    options.height = geometry.height;
    options.bitsPerPixel = geometry.bitsPerPixel;
    LoadOutcome got = loadComposite(path, options);
    EXPECT_TRUE(got.status == kStatusSuccess || got.status < 0) << got.status;
    EXPECT_LE(got.rows.size(), size_t(geometry.height < 0 ? 0 : geometry.height));
    expectKernelAccountEmpty();
  }
};

Bytes synthetic(int16_t mode, int16_t depth, int16_t channels, uint16_t compression) {
  PsdSpec spec;
  spec.mode = mode;
  spec.depth = depth;
  spec.channels = channels;
  spec.width = 9;
  spec.height = 4;
  std::mt19937 random(uint32_t(mode * 100 + depth + channels));
  size_t planeBytes = (size_t(depth) * spec.width + 7) / 8 * spec.height;
  for (int16_t k = 0; k < channels; ++k) {
    Bytes plane(planeBytes);
    for (size_t i = 0; i < planeBytes; ++i) plane[i] = uint8_t(random() % 4 == 0 ? random() : 7);
    spec.planes.push_back(plane);
  }
  if (mode == kModeIndexed) spec.colorModeData = Bytes(768, 9);
  spec.compression = compression;
  return build(spec).bytes;
}

std::vector<std::pair<std::string, Bytes>> samples() {
  std::vector<std::pair<std::string, Bytes>> out = {
      {"cmyk 8, five channels, PackBits", synthetic(kModeCmyk, 8, 5, 1)},
      {"rgb 16, PackBits", synthetic(kModeRgb, 16, 4, 1)},
      {"lab 16, PackBits", synthetic(kModeLab, 16, 4, 1)},
      {"indexed, PackBits", synthetic(kModeIndexed, 8, 1, 1)},
      {"bitmap, PackBits", synthetic(kModeBitmap, 1, 1, 1)},
  };
  for (const char* name :
       {"transparentbg-gimp.psd", "third-party-psds/cactus_top.psd", "colormodes/4x4_16bit_lab.psd"}) {
    std::ifstream in(corpusDir() / name, std::ios::binary);
    if (in) out.emplace_back(name, Bytes(std::istreambuf_iterator<char>(in), {}));
  }
  return out;
}

// The file is cut one byte shorter each round, down to nothing.
TEST_F(LoadDamageTest, EveryPrefix) {
  if (!corpusAvailable() && isCi()) FAIL() << "corpus missing under CI";
  for (const auto& [name, bytes] : samples()) {
    SCOPED_TRACE(name);
    auto path = writeFile("damaged.psd", bytes);
    InfoOutcome intact = queryInfo(path);
    ASSERT_EQ(intact.status, kStatusSuccess);
    for (size_t length = bytes.size(); length-- > 0;) {
      std::filesystem::resize_file(path, length);
      probe(path, intact.info);
      if (HasFailure()) return;
    }
  }
}

uint32_t lengthAt(const Bytes& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The compression word of an intact document: after the three sections.
size_t imageDataStart(const Bytes& b) {
  size_t at = kPsdHeaderBytes - 4;
  for (int section = 0; section < 3; ++section) at += 4 + lengthAt(b, at);
  return at;
}

// A few bytes changed at random, most of them in the header, the section
// lengths and the image data, where the load reads.
TEST_F(LoadDamageTest, RandomBytesChanged) {
  if (!corpusAvailable() && isCi()) FAIL() << "corpus missing under CI";
  std::mt19937 random(20261222);
  for (const auto& [name, bytes] : samples()) {
    SCOPED_TRACE(name);
    InfoOutcome intact = queryInfo(writeFile("intact.psd", bytes));
    ASSERT_EQ(intact.status, kStatusSuccess);
    size_t imageData = imageDataStart(bytes);
    ASSERT_LT(imageData, bytes.size());
    for (int round = 0; round < 400; ++round) {
      Bytes damaged = bytes;
      int changes = 1 + int(random() % 4);
      for (int c = 0; c < changes; ++c) {
        size_t at;
        switch (random() % 4) {
          case 0: at = random() % kPsdHeaderBytes; break;
          case 1: at = random() % bytes.size(); break;
          default: at = imageData + random() % (bytes.size() - imageData); break;
        }
        damaged[at] = uint8_t(random() % 3 == 0 ? 0xFF : random());
      }
      probe(writeFile("damaged.psd", damaged), intact.info);
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace psdtest
