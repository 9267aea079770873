// Every input that once crashed, hung, leaked or held too much memory in a
// fuzz target is kept in fuzz/regressions/<target>/ and gets here the
// status it must now get, with nothing left in the kernel and memory
// within what the file justifies. The fuzz targets run on the same files.
#include <filesystem>
#include <set>

#include "filter_harness.h"
#include "layer_harness.h"
#include "load_harness.h"
#include "psd.h"
#include "sweep.h"
#include "work_bounds.h"

namespace psdtest {
namespace {

enum class Call { kInfo, kComposite, kFlattened, kLayer, kPackBits };

// One line per fixture: where it is, what it shows, and the status of the
// call of the target that found it (the document's fltInfo; the composite
// load at the depth fltInfo reports, as the document says or rendered from
// the layers as a host asks for it; the load of the first layer with a
// user mask; the PackBits row after the target's two bytes of row length).
const struct Regression {
  const char* file;
  const char* what;
  Call call;
  StatusCode status;
} kRegressions[] = {
    {"info/layer-count-beyond-file.psd",
     "a layer count of 39923 records in a 44-byte file: no directory is allocated", Call::kInfo,
     kStatusReadFailed},
    // The tool's profile reader and the colour library's check of it are
    // tested on this file in tests/tool/profile_cli_test.cpp; here the
    // filter's own reading of the same document.
    {"profile/colour-space-outside-the-enumeration.psd",
     "an embedded profile whose colour space is no ICC signature; the filter finds the file cut short",
     Call::kInfo, kStatusReadFailed},
    {"composite/rendered-size-without-data.psb",
     "a 65,544 x 70,150 CMYK document of 7 KB with four small layers, asked to render: no data "
     "backs the size, so it is not rendered (minutes of rows made from nothing) and the stored "
     "image is found cut short",
     Call::kFlattened, kStatusReadFailed},
};

std::filesystem::path regressionsDir() { return std::filesystem::path(PSD_SOURCE_DIR) / "fuzz" / "regressions"; }

class FuzzRegressionTest : public FilterTest {};

// Status of the call, and the check of its memory against the input.
StatusCode run(Call call, const std::filesystem::path& path, const Bytes& bytes) {
  switch (call) {
    case Call::kInfo: {
      InfoOutcome got = queryInfo(path);
      EXPECT_LE(uint64_t(got.peakBytes), psdbounds::infoPeak(bytes.size()));
      return got.status;
    }
    case Call::kComposite:
    case Call::kFlattened: {
      LoadOptions options;
      options.fromLayers = call == Call::kFlattened;
      LoadOutcome got = loadComposite(path, options);
      if (got.infoStatus != kStatusSuccess) return got.infoStatus;
      return got.status;
    }
    case Call::kLayer: {
      LayerLoadOutcome got = loadLayer(path, 0, {.withMask = true});
      EXPECT_LE(uint64_t(got.peakBytes), psdbounds::layerPeak(bytes.size()));
      return got.status;
    }
    case Call::kPackBits: {
      if (bytes.size() < 2) return kStatusSuccess;
      uint32_t samples = uint32_t(bytes[0]) << 4 | (bytes[1] & 0x0F);
      Bytes row(samples == 0 ? 1 : samples);
      return psdDecodePackBits(bytes.data() + 2, uint32_t(bytes.size() - 2), row.data(), samples);
    }
  }
  return kStatusSuccess;
}

TEST_F(FuzzRegressionTest, EachFixtureGetsItsStatus) {
  for (const Regression& r : kRegressions) {
    SCOPED_TRACE(std::string(r.file) + ": " + r.what);
    auto path = regressionsDir() / r.file;
    ASSERT_TRUE(std::filesystem::exists(path));
    Bytes bytes = readBytes(path);
    EXPECT_EQ(run(r.call, path, bytes), r.status);
    expectKernelAccountEmpty();
  }
}

// No fixture is kept without the status it must get.
TEST_F(FuzzRegressionTest, EveryFixtureIsInTheTable) {
  std::set<std::string> listed;
  for (const Regression& r : kRegressions) listed.insert(r.file);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(regressionsDir())) {
    if (!entry.is_regular_file() || entry.path().filename() == ".gitkeep") continue;
    std::string name = std::filesystem::relative(entry.path(), regressionsDir()).generic_string();
    EXPECT_EQ(listed.count(name), 1u) << name << " has no line in the table";
  }
}

}  // namespace
}  // namespace psdtest
