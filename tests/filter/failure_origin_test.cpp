// A failure names the check that found it: damaged documents whose status
// comes from one known check, and the place the filter reports for it. The
// line reported must be a PSD_FAIL of that status and hold the test that
// fired, so that the table names checks, not line numbers.
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "failure_trace.h"
#include "filter_harness.h"
#include "layer_harness.h"
#include "load_harness.h"
#include "psd_builder.h"

namespace psdtest {
namespace {

bool startsWith(const std::string& text, const char* word) {
  size_t first = text.find_first_not_of(' ');
  return first != std::string::npos && text.compare(first, std::strlen(word), word) == 0;
}

// The reported line; when it only fails (`return PSD_FAIL(...)` as the body
// of a condition written above it), the condition's lines in front of it.
std::string reportedCheck(const std::string& file, int32_t line) {
  std::ifstream in(std::filesystem::path(PSD_SOURCE_DIR) / file);
  std::vector<std::string> lines;
  for (std::string text; int32_t(lines.size()) < line && std::getline(in, text);) {
    lines.push_back(text);
  }
  if (lines.empty()) return {};
  std::string check = lines.back();
  if (!startsWith(check, "return PSD_FAIL(") && !startsWith(check, "status = PSD_FAIL(")) {
    return check;
  }
  for (size_t i = lines.size() - 1; i-- > 0;) {
    const std::string& above = lines[i];
    if (i + 2 == lines.size() && above.find(") {") == std::string::npos) break;
    check = above + "\n" + check;
    if (above.find("if (") != std::string::npos) break;
  }
  return check;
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
    {"header of a version the format does not have", 0, [](TestDocument& d) { d.version = 3; }, {},
     Call::kInfo, kStatusBadStructure, "Common/psd_header.cpp", "header->version != 1"},
    {"colour mode 5, which the format does not define", 0, [](TestDocument& d) { d.mode = 5; }, {},
     Call::kInfo, kStatusUnsupportedMode, "Common/psd_header.cpp", "header->mode == 5"},
    {"layer channel's compression word beyond the last the format defines", 0, {},
     [](Built& b) { patchU16(b.bytes, b.channelDataAt[0][0], 9); }, Call::kLayer,
     kStatusBadCompression, "Common/layer_rows.cpp", "kCompressionZipPrediction"},
    {"layer channel recorded shorter than its compression word", 0, {},
     [](Built& b) { patchU32(b.bytes, b.channelLengthAt[0][0], 1); }, Call::kLayer,
     kStatusReadFailed, "Common/layer_load.cpp", "channel->length < 2"},
    {"layer channel recorded shorter than the least encoding of its rows", 0, {},
     [](Built& b) { patchU32(b.bytes, b.channelLengthAt[0][0], 2); }, Call::kLayer,
     kStatusReadFailed, "Common/layer_rows.cpp", "leastChannelBytes"},
    {"layer mask data shorter than any mask", 0,
     [](TestDocument& d) { d.layers[0].mask = MaskSpec{.bottom = 3, .right = 4, .length = 7}; }, {},
     Call::kLayer, kStatusBadStructure, "Common/layer_load.cpp", "length < kMaskBodyOpening"},
    {"layer mask data of a length between the mask's two layouts", 0,
     [](TestDocument& d) { d.layers[0].mask = MaskSpec{.bottom = 3, .right = 4, .length = 30}; }, {},
     Call::kLayer, kStatusBadStructure, "Common/layer_load.cpp", "maskStructureFits"},
    {"layer blending ranges longer than the extra data", 0, {},
     [](Built& b) { patchU32(b.bytes, b.extraLengthAt[0] + 8, 1000); }, Call::kLayer,
     kStatusBadStructure, "Common/layer_load.cpp", "nameBytes < 0"},
    {"indexed layer whose colour mode data is shorter than a colour table", 0,
     [](TestDocument& d) {
       d.mode = 2;
       d.channels = 1;
       d.planes.resize(1);
       d.colorModeData = Bytes(767, 5);
     },
     {}, Call::kLayer, kStatusBadStructure, "Common/layer_compose.cpp", "kColourTableBytes"},
    {"bitmap composite that claims ZIP with prediction", 0,
     [](TestDocument& d) {
       d.mode = 0;
       d.depth = 1;
       d.channels = 1;
       d.planes = {Bytes(3, 0x50)};
       d.layers.clear();
     },
     [](Built& b) { patchU16(b.bytes, b.compressionAt, 3); }, Call::kLoad, kStatusBadCompression,
     "Common/psd_rows.cpp", "rows->depth == 1"},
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
  std::string check = reportedCheck(site->file, site->line);
  EXPECT_NE(check.find("PSD_FAIL("), std::string::npos) << site->line << ": " << check;
  EXPECT_NE(check.find(c.check), std::string::npos) << site->line << ": " << check;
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
