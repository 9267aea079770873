// A failure names the check that found it: damaged documents whose status
// comes from one known check, and the place the filter reports for it. The
// line reported must be a PSD_FAIL of that status and hold the test that
// fired, so that the table names checks, not line numbers.
#include <fstream>
#include <functional>

#include "failure_trace.h"
#include "filter_harness.h"
#include "layer_harness.h"
#include "load_harness.h"
#include "psd_builder.h"

namespace psdtest {
namespace {

std::string sourceLine(const std::string& file, int32_t line) {
  std::ifstream in(std::filesystem::path(PSD_SOURCE_DIR) / file);
  std::string text;
  for (int32_t i = 0; i < line && std::getline(in, text); ++i) {
  }
  return text;
}

// A small RGB document with one layer; `change` damages the description,
// `damage` the bytes written.
struct Case;
Built rgbDocument(const Case& c);

enum class Call { kInfo, kLoad, kLayer };

struct Case {
  const char* what;
  uint16_t compression;  // of the composite
  std::function<void(TestDocument&)> change;
  std::function<void(Built&)> damage;
  Call call;
  StatusCode status;
  const char* file;
  const char* check;  // what the reported line tests
};

const Case kCases[] = {
    {"file ends inside the header", 0, {}, [](Built& b) { b.bytes.resize(20); }, Call::kInfo,
     kStatusReadFailed, "Common/psd_io.cpp", "got"},
    {"composite compression word beyond the last the format defines", 0, {},
     [](Built& b) { patchU16(b.bytes, b.compressionAt, 9); }, Call::kInfo, kStatusBadCompression,
     "Common/psd_map.cpp", "kLastCompression"},
    {"layer section longer than the file", 0, {},
     [](Built& b) { patchU32(b.bytes, b.layerSectionAt, 0x10000000); }, Call::kInfo,
     kStatusReadFailed, "Common/psd_map.cpp", "!inFile"},
    {"layer info longer than its section", 0, {},
     [](Built& b) {
       patchU32(b.bytes, b.layerInfoLengthAt, uint32_t(b.compressionAt - b.layerInfoLengthAt));
     },
     Call::kInfo, kStatusBadStructure, "Common/psd_map.cpp", "limit - position"},
    {"ZIP composite whose stream is damaged", 2, {},
     [](Built& b) { b.bytes[b.compressionAt + 2] ^= 0x40; }, Call::kLoad, kStatusReadFailed,
     "Common/psd_zip.cpp", "statusOf(result)"},
    {"ZIP composite whose stream is cut short", 2, {},
     [](Built& b) { b.bytes.resize(b.bytes.size() - 6); }, Call::kLoad, kStatusReadFailed,
     "Common/psd_zip.cpp", "zip->left == 0"},
};

Built rgbDocument(const Case& c) {
  TestDocument doc;
  doc.width = 4;
  doc.height = 3;
  doc.planes = {Bytes(12, 10), Bytes(12, 20), Bytes(12, 30)};
  doc.compression = c.compression;
  LayerSpec layer;
  layer.bottom = 3, layer.right = 4;
  for (int16_t id : {0, 1, 2}) layer.channels.push_back({id, 0, Bytes(12, uint8_t(id))});
  doc.layers = {layer};
  if (c.change) c.change(doc);
  Built built = build(doc);
  if (c.damage) c.damage(built);
  return built;
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.what; }

class FailureOriginTest : public FilterTest, public ::testing::WithParamInterface<Case> {};

TEST_P(FailureOriginTest, StatusNamesTheCheckThatFound) {
  const Case& c = GetParam();
  Built built = rgbDocument(c);
  auto path = writeFile("damaged.psd", built.bytes);
  clearFailures();
  StatusCode status = c.call == Call::kInfo   ? queryInfo(path).status
                      : c.call == Call::kLoad ? loadComposite(path).status
                                              : loadLayer(path, 0).status;
  ASSERT_EQ(status, c.status);
  std::optional<FailureSite> site = latestFailure(status);
  ASSERT_TRUE(site.has_value()) << describeFailures();
  EXPECT_EQ(site->file, c.file) << describeFailures();
  std::string line = sourceLine(site->file, site->line);
  EXPECT_NE(line.find("PSD_FAIL("), std::string::npos) << site->line << ": " << line;
  EXPECT_NE(line.find(c.check), std::string::npos) << site->line << ": " << line;
  expectKernelAccountEmpty();
}

INSTANTIATE_TEST_SUITE_P(Damages, FailureOriginTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char* p = info.param.what; *p != '\0'; ++p) {
                             name += std::isalnum(uint8_t(*p)) ? *p : '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace psdtest
