// The document's embedded ICC profile in psdfilter's PNG files and in its
// CMYK conversion: psd-tools reads the profile, LittleCMS (Pillow's
// ImageCms) converts through it, and the tool's PNGs are read back.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "clr_host.h"
#include "composite_oracle.h"
#include "icc_profile.h"
#include "oracle.h"
#include "png_io.h"
#include "psd_builder.h"
#include "tool_harness.h"

namespace psdtest {
namespace {

using ProfileCliTest = ToolTest;

struct OracleProfile {
  bool ok = false;
  std::string error;
  int mode = -1;
  bool embedded = false;
  std::string dump;         // the profile's bytes, as psd-tools reads them
  std::string space;        // as LittleCMS reads it; "-" when it cannot open it
  std::string description;  // ImageCms' description, UTF-8
};

std::string fromHex(const std::string& hex) {
  std::string out;
  if (hex == "-") return out;
  for (size_t i = 0; i + 2 <= hex.size(); i += 2) out.push_back(char(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::map<std::string, OracleProfile> oracleProfiles(const std::vector<std::filesystem::path>& files,
                                                    const std::filesystem::path& dumpDir) {
  std::map<std::string, std::string> callerName;
  std::istringstream lines(runOracle("profiles " + shellQuote(nativePath(dumpDir)), files, &callerName));
  std::map<std::string, OracleProfile> all;
  OracleProfile* p = nullptr;
  std::string line;
  while (std::getline(lines, line)) {
    size_t space = line.find(' ');
    std::string key = line.substr(0, space), value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "file") {
      p = &all[callerName[value]];
      p->ok = true;
    } else if (p == nullptr) {
      continue;
    } else if (key == "error") {
      p->ok = false;
      p->error = value;
    } else if (key == "mode") {
      p->mode = std::stoi(value);
    } else if (key == "profile") {
      p->embedded = true;
      p->dump = fromNativePath(value).string();
    } else if (key == "space") {
      p->space = value;
    } else if (key == "description") {
      p->description = fromHex(value);
    }
  }
  return all;
}

Bytes readBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Every document of the three collections that carry real documents.
std::vector<std::filesystem::path> allCorpusDocuments() {
  std::vector<std::filesystem::path> files;
  for (const char* collection : {"psd-tools", "ag-psd", "kimageformats"}) {
    std::filesystem::path dir = corpusDir().parent_path() / collection;
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      std::string extension = entry.path().extension().string();
      if (entry.is_regular_file() && (extension == ".psd" || extension == ".psb")) files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

PngFormat pngFormat(const std::filesystem::path& file) {
  PngImage image;
  std::string error;
  EXPECT_TRUE(readPng(file.string(), PngPixels::kStored, &image, &error)) << error;
  return image.format;
}

bool pngModeCarriesProfile(int mode) { return mode == 1 || mode == 2 || mode == 3 || mode == 8; }

// RGB, grey, indexed and duotone documents: the PNG's iCCP holds the bytes
// the document embeds, named by the profile's description. A document the
// filter cannot load fails exactly as it does without the profile.
TEST_F(ProfileCliTest, PngCarriesTheEmbeddedProfile) {
  if (!PSD_TOOL_LIBSPNG) GTEST_SKIP() << "this build's PNG encoder writes no iCCP";
  std::vector<std::filesystem::path> files = allCorpusDocuments();
  auto oracle = oracleProfiles(files, dir_);
  int carried = 0, refusedByFilter = 0, modes[10] = {};
  for (const auto& file : files) {
    const OracleProfile& o = oracle[file.string()];
    if (!o.ok || !o.embedded || !pngModeCarriesProfile(o.mode)) continue;
    SCOPED_TRACE(file.string());
    std::string png = (dir_ / "out.png").string();
    Run run = tool("load " + shellQuote(file.string()) + " " + shellQuote(png));
    if (run.status != 0) {
      Run without = tool("load " + shellQuote(file.string()) + " " + shellQuote(png) + " --no-profile");
      EXPECT_EQ(run.status, without.status);
      EXPECT_EQ(run.err, without.err) << "the profile changes how the load fails";
      ++refusedByFilter;
      continue;
    }
    PngFormat format = pngFormat(png);
    ASSERT_NE(o.space, "-") << "a profile LittleCMS cannot open: " << run.err;
    EXPECT_EQ(format.iccProfile, readBytes(o.dump));
    if (!o.description.empty()) EXPECT_EQ(format.iccName, pngProfileName(o.description));
    EXPECT_TRUE(run.err.empty()) << run.err;
    ++carried;
    ++modes[o.mode];
  }
  std::printf("profiles carried into the PNG: %d (grey %d, indexed %d, RGB %d, duotone %d); "
              "documents the filter refuses: %d\n",
              carried, modes[1], modes[2], modes[3], modes[8], refusedByFilter);
  EXPECT_GE(carried, 60);
  EXPECT_GE(modes[1], 5);
  EXPECT_GE(modes[2], 1);
}

// extract puts the profile into the composite and every layer, grey layers
// with transparency as grey and alpha; --no-profile leaves it out of all.
TEST_F(ProfileCliTest, ExtractCarriesTheProfileIntoEveryLayer) {
  if (!PSD_TOOL_LIBSPNG) GTEST_SKIP() << "this build's PNG encoder writes no iCCP";
  std::vector<std::filesystem::path> files = {corpus("gray1.psd"), corpus("mask.psd")};
  auto oracle = oracleProfiles(files, dir_);
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    const OracleProfile& o = oracle[file.string()];
    ASSERT_TRUE(o.ok && o.embedded) << o.error;
    const Bytes embedded = readBytes(o.dump);
    for (bool withProfile : {true, false}) {
      std::filesystem::path out = dir_ / (withProfile ? "with" : "without");
      Run run = tool("extract " + shellQuote(file.string()) + " " + shellQuote(out.string()) +
                     (withProfile ? "" : " --no-profile"));
      ASSERT_EQ(run.status, 0) << run.err;
      int layers = 0;
      for (const auto& entry : std::filesystem::directory_iterator(out)) {
        std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".png" || name.find("-mask") != std::string::npos) continue;
        SCOPED_TRACE(name);
        PngFormat format = pngFormat(entry.path());
        EXPECT_EQ(format.iccProfile, withProfile ? embedded : Bytes{});
        if (o.mode == 1) EXPECT_TRUE(format.colourType == kPngGrey || format.colourType == kPngGreyAlpha);
        layers += name != "composite.png";
      }
      EXPECT_GE(layers, 2);
    }
  }
}

// CMYK documents convert through their own profile, within 1 level on
// average and 3 at the 99th percentile of LittleCMS' conversion through it;
// their PNG carries no profile. --cmyk-profile and --no-profile overrule it.
TEST_F(ProfileCliTest, CmykConvertsThroughTheEmbeddedProfile) {
  if (!PSD_TOOL_PNG || !PSD_COLOUR_PROFILES) GTEST_SKIP() << "this build has no PNG or no CMYK profiles";
  std::vector<std::filesystem::path> files = allCorpusDocuments();
  auto oracle = oracleProfiles(files, dir_);
  int converted = 0, refusedByFilter = 0;
  for (const auto& file : files) {
    const OracleProfile& o = oracle[file.string()];
    if (!o.ok || !o.embedded || o.mode != 4) continue;
    SCOPED_TRACE(file.string());
    ASSERT_EQ(o.space, "CMYK");
    std::filesystem::path dumps = dir_ / ("cmyk" + std::to_string(converted));
    std::filesystem::create_directories(dumps);
    OracleComposite expected = oracleComposites({file}, dumps, o.dump)[file.string()];
    ASSERT_TRUE(expected.ok) << expected.error;
    std::string png = (dir_ / "out.png").string();
    Run run = tool("load " + shellQuote(file.string()) + " " + shellQuote(png));
    if (run.status != 0) {
      Run without = tool("load " + shellQuote(file.string()) + " " + shellQuote(png) + " --no-profile");
      EXPECT_EQ(run.status, without.status);
      EXPECT_EQ(run.err, without.err) << "the profile changes how the load fails";
      ++refusedByFilter;
      continue;
    }
    EXPECT_TRUE(run.err.empty()) << run.err;
    PngImage image;
    std::string error;
    ASSERT_TRUE(readPng(png, PngPixels::kRgba8, &image, &error)) << error;
    EXPECT_TRUE(image.format.iccProfile.empty()) << "the rows are sRGB";
    ASSERT_EQ(image.pixels.size() / 4, expected.converted.size() / 3);
    std::vector<int> differences;
    int64_t sum = 0;
    for (size_t i = 0; i < expected.converted.size(); ++i) {
      int d = std::abs(int(image.pixels[i / 3 * 4 + i % 3]) - int(expected.converted[i]));
      differences.push_back(d);
      sum += d;
    }
    std::sort(differences.begin(), differences.end());
    double mean = double(sum) / double(differences.size());
    int p99 = differences[std::min(differences.size() - 1, differences.size() * 99 / 100)];
    std::printf("%s: %zu samples, mean difference %.3f, 99th percentile %d, largest %d\n",
                file.filename().string().c_str(), differences.size(), mean, p99, differences.back());
    EXPECT_LE(mean, 1.0);
    EXPECT_LE(p99, 3);
    ++converted;

    // --no-profile goes back to the formula.
    if (converted == 1) {
      Run formula = tool("load " + shellQuote(file.string()) + " - --no-profile");
      Run profiled = tool("load " + shellQuote(file.string()) + " -");
      ASSERT_EQ(formula.status, 0) << formula.err;
      OracleComposite pillow = oracleComposites({file}, dumps)[file.string()];
      Bytes rows;
      for (const Bytes& row : expectedRows(pillow)) putBytes(rows, row);
      EXPECT_EQ(Bytes(formula.out.begin(), formula.out.end()), rows);
      EXPECT_NE(formula.out, profiled.out);
    }
  }
  std::printf("CMYK documents converted through their profile: %d; refused by the filter: %d\n",
              converted, refusedByFilter);
  EXPECT_GE(converted, 5);
}

// info names the profile by its description, as LittleCMS reads it;
// --json has it as "profile", null without one or with --no-profile.
TEST_F(ProfileCliTest, InfoShowsTheDescription) {
  std::vector<std::filesystem::path> files = {corpus("gray1.psd"), corpus("colormodes/4x4_8bit_cmyk.psd"),
                                              corpus("1layer.psd"), corpus("colormodes/4x4_8bit_rgb.psd")};
  auto oracle = oracleProfiles(files, dir_);
  int withProfile = 0;
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    const OracleProfile& o = oracle[file.string()];
    ASSERT_TRUE(o.ok) << o.error;
    Run json = tool("info " + shellQuote(file.string()) + " --json");
    Run text = tool("info " + shellQuote(file.string()));
    Run off = tool("info " + shellQuote(file.string()) + " --json --no-profile");
    ASSERT_EQ(json.status, 0) << json.err;
    ASSERT_EQ(text.status, 0) << text.err;
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_NE(off.out.find("\"profile\": null"), std::string::npos) << off.out;
    if (!o.embedded) {
      EXPECT_NE(json.out.find("\"profile\": null"), std::string::npos) << json.out;
      EXPECT_NE(text.out.find("  profile       none\n"), std::string::npos) << text.out;
      continue;
    }
    ASSERT_FALSE(o.description.empty());
    EXPECT_NE(json.out.find("\"profile\": \"" + o.description + "\""), std::string::npos) << json.out;
    EXPECT_NE(text.out.find("  profile       " + o.description + " ('" + o.space), std::string::npos) << text.out;
    ++withProfile;
  }
  EXPECT_EQ(withProfile, 3);
}

// Without LittleCMS (Windows) the colour library takes no profile: CMYK
// documents keep the formula, and standard error says so.
TEST_F(ProfileCliTest, WithoutLittleCmsCmykKeepsTheFormula) {
  if (PSD_COLOUR_PROFILES) GTEST_SKIP() << "this build converts through profiles";
  std::string file = corpus("colormodes/4x4_8bit_cmyk.psd");
  OracleComposite pillow = oracleComposites({file}, dir_)[file];
  ASSERT_TRUE(pillow.ok) << pillow.error;
  Bytes rows;
  for (const Bytes& row : expectedRows(pillow)) putBytes(rows, row);
  Run run = tool("load " + shellQuote(file) + " -");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Bytes(run.out.begin(), run.out.end()), rows);
  EXPECT_NE(run.err.find("built-in formula; the embedded colour profile \"Japan Color 2001 Coated\" is not used"),
            std::string::npos) << run.err;
  Run quiet = tool("load " + shellQuote(file) + " - --no-profile");
  EXPECT_EQ(quiet.out, run.out);
  EXPECT_TRUE(quiet.err.empty()) << quiet.err;
}

// extract's workers run several documents at once in one process, whose
// colour library holds one CMYK profile: each CMYK document still converts
// through its own profile, or by the formula without one.
TEST_F(ProfileCliTest, ExtractWorkersKeepEachDocumentsProfile) {
  if (!PSD_TOOL_PNG) GTEST_SKIP() << "this build's psdfilter writes no PNG";
  const std::filesystem::path kimageformats = corpusDir().parent_path() / "kimageformats/autotests/read/psd";
  std::vector<std::filesystem::path> files = {
      corpus("colormodes/4x4_8bit_cmyk.psd"), corpus("cmyk-spot.psd"), corpus("adjustments/posterize_16bits_cmyk.psd"),
      kimageformats / "cmyk8_testcard.psd", kimageformats / "cmyka-8bits.psd", corpus("colormodes/4x4_8bit_rgb.psd")};
  std::string list;
  for (const auto& file : files) {
    if (!std::filesystem::exists(file)) GTEST_SKIP() << file << " missing";
    list += " " + shellQuote(file.string());
  }
  std::filesystem::path out = dir_ / "all";
  Run run = tool("extract --into " + shellQuote(out.string()) + " -j 6" + list);
  ASSERT_EQ(run.status, 0) << run.err;
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    std::string alone = (dir_ / "alone.png").string();
    ASSERT_EQ(tool("load " + shellQuote(file.string()) + " " + shellQuote(alone)).status, 0);
    PngImage expected, got;
    std::string error;
    ASSERT_TRUE(readPng(alone, PngPixels::kStored, &expected, &error)) << error;
    ASSERT_TRUE(readPng((out / file.stem() / "composite.png").string(), PngPixels::kStored, &got, &error)) << error;
    EXPECT_EQ(got.pixels, expected.pixels);
    EXPECT_EQ(got.format.iccProfile, expected.format.iccProfile);
  }
}

// A profile to build damaged documents from: the corpus's sRGB one.
Bytes srgbProfile(const std::filesystem::path& dumpDir) {
  std::string file = (corpusDir() / "colormodes/4x4_8bit_rgb.psd").string();
  const OracleProfile o = oracleProfiles({file}, dumpDir)[file];
  EXPECT_TRUE(o.ok && o.embedded && o.space == "RGB") << o.error;
  return readBytes(o.dump);
}

// Damaged resources and profiles never fail the load: the PNG has no
// profile and standard error says why.
TEST_F(ProfileCliTest, DamagedProfilesAreLeftOut) {
  if (!PSD_TOOL_LIBSPNG) GTEST_SKIP() << "this build's PNG encoder writes no iCCP";
  const Bytes profile = srgbProfile(dir_);
  ASSERT_GT(profile.size(), 200u);
  auto document = [](const Bytes& resources, int16_t mode = 3) {
    TestDocument doc;
    doc.width = doc.height = 2;
    doc.mode = mode;
    doc.channels = mode == 3 ? 3 : 1;
    doc.resources = resources;
    doc.planes.assign(size_t(doc.channels), Bytes(4, 0x80));
    return doc;
  };
  auto withProfile = [&](const Bytes& bytes) { return resourceBlock(1039, bytes); };
  Bytes shortProfile(profile.begin(), profile.begin() + 100);
  Bytes sizeTooLarge = profile;
  patchU32(sizeTooLarge, 0, uint32_t(profile.size() + 1));
  Bytes noSignature = profile;
  noSignature[36] = 'x';
  Bytes tagPastEnd = profile;
  patchU32(tagPastEnd, 128 + 4 + 4, uint32_t(profile.size()));  // the first tag's offset
  // Every tag within the profile, but none of them what LittleCMS needs.
  Bytes garbledTags = profile;
  for (size_t i = 132 + 12 * size_t(garbledTags[131]); i < garbledTags.size(); ++i) garbledTags[i] = 0xEE;
  Bytes greyInRgb = profile;
  patchU32(greyInRgb, 16, kIccSpaceGrey);

  struct Case {
    const char* what;
    TestDocument doc;
    std::optional<std::pair<size_t, uint32_t>> patch;  // a field of the built file
    const char* note;
  };
  std::vector<Case> cases = {
      {"a profile of 100 bytes", document(withProfile(shortProfile)), {}, "too short"},
      {"a profile longer than it says", document(withProfile(sizeTooLarge)), {}, "says it is"},
      {"no ICC signature", document(withProfile(noSignature)), {}, "no ICC signature"},
      {"a tag past the profile's end", document(withProfile(tagPastEnd)), {}, "runs past its end"},
      {"tags LittleCMS cannot use", document(withProfile(garbledTags)), {}, "refuses"},
      {"a grey profile in an RGB document", document(withProfile(greyInRgb)), {}, "not 'RGB '"},
      {"an RGB profile in a grey document", document(withProfile(profile), 1), {}, "not 'GRAY'"},
  };
  // Lengths of the resource section and of its block past the file.
  {
    Case c{"the section's length past the file", document(withProfile(profile)), {}, "damaged"};
    Built b = build(c.doc);
    c.patch = std::make_pair(b.resourcesLengthAt, uint32_t(b.bytes.size()));
    cases.push_back(c);
    Case d{"the block's length past the section", document(withProfile(profile)), {}, "damaged"};
    d.patch = std::make_pair(b.resourcesLengthAt + 4 + 8, uint32_t(profile.size() + 2));
    cases.push_back(d);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Built built = build(c.doc);
    if (c.patch) patchU32(built.bytes, c.patch->first, c.patch->second);
    std::filesystem::path psd = writeFile("damaged.psd", built.bytes);
    std::string png = (dir_ / "out.png").string();
    Run run = tool("load " + shellQuote(psd.string()) + " " + shellQuote(png));
    Run without = tool("load " + shellQuote(psd.string()) + " - --no-profile");
    EXPECT_NE(run.err.find(c.note), std::string::npos) << run.err;
    // A damaged resource section fails the filter too; then the profile
    // changes nothing in how.
    if (without.status != 0) {
      EXPECT_EQ(run.status, without.status);
      continue;
    }
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(pngFormat(png).iccProfile.empty());
  }
  // The sound document the cases start from carries its profile.
  std::filesystem::path psd = writeFile("sound.psd", build(document(withProfile(profile))).bytes);
  std::string png = (dir_ / "out.png").string();
  Run run = tool("load " + shellQuote(psd.string()) + " " + shellQuote(png));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.err.empty()) << run.err;
  EXPECT_EQ(pngFormat(png).iccProfile, profile);
}

// Inputs that once broke the profile fuzz target (fuzz/regressions/profile/),
// and what the reader and the colour library's check now make of them.
TEST(ProfileReaderRegressions, KeepTheirOutcome) {
  const struct {
    const char* file;
    const char* what;
    bool found;
    StatusCode check;
  } cases[] = {
      {"colour-space-outside-the-enumeration.psd",
       "a profile whose colour space is no signature LittleCMS knows", true, kStatusBadStructure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.what);
    std::filesystem::path path = std::filesystem::path(PSD_SOURCE_DIR) / "fuzz/regressions/profile" / c.file;
    ASSERT_TRUE(std::filesystem::exists(path));
    EmbeddedProfile embedded = readEmbeddedProfile(path.string());
    EXPECT_EQ(embedded.found, c.found) << embedded.note;
    if (embedded.found && PSD_COLOUR_PROFILES) {
      EXPECT_EQ(clrHostCheckProfile(embedded.profile.bytes.data(), embedded.profile.bytes.size()), c.check);
    }
  }
}

// No corpus duotone document embeds a profile: one built with the corpus's
// grey profile gets it in its grey PNG.
TEST_F(ProfileCliTest, DuotoneCarriesItsGreyProfile) {
  if (!PSD_TOOL_LIBSPNG) GTEST_SKIP() << "this build's PNG encoder writes no iCCP";
  std::string grey = corpus("gray1.psd");
  const OracleProfile o = oracleProfiles({grey}, dir_)[grey];
  ASSERT_TRUE(o.ok && o.embedded && o.space == "GRAY") << o.error;
  const Bytes profile = readBytes(o.dump);
  TestDocument doc;
  doc.width = doc.height = 2;
  doc.mode = 8;
  doc.channels = 1;
  doc.colorModeData = Bytes(20, 0);
  doc.resources = resourceBlock(1039, profile);
  doc.planes = {Bytes{0, 64, 128, 255}};
  std::filesystem::path psd = writeFile("duotone.psd", build(doc).bytes);
  std::string png = (dir_ / "out.png").string();
  Run run = tool("load " + shellQuote(psd.string()) + " " + shellQuote(png));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.err.empty()) << run.err;
  PngFormat format = pngFormat(png);
  EXPECT_EQ(format.colourType, kPngGrey);
  EXPECT_EQ(format.iccProfile, profile);
  EXPECT_EQ(format.iccName, pngProfileName(o.description));
}

// The chunk's name: printable Latin-1, 1 to 79 characters, single spaces.
TEST(PngProfileName, FollowsTheKeywordRules) {
  const struct {
    std::string description, name;
  } cases[] = {
      {"sRGB IEC61966-2.1", "sRGB IEC61966-2.1"},
      {"", "ICC profile"},
      {"   ", "ICC profile"},
      {"  Dot  Gain   20%  ", "Dot Gain 20%"},
      {"caf\xC3\xA9", "caf\xE9"},
      {"\xE6\x97\xA5\xE6\x9C\xAC Color", "?? Color"},
      {"\xF0\x9F\x98\x80", "?"},
      {std::string(100, 'a'), std::string(79, 'a')},
      {std::string(78, 'a') + " b", std::string(78, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(pngProfileName(c.description), c.name) << c.description;
}

}  // namespace
}  // namespace psdtest
