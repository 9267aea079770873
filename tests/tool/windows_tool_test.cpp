// psdfilter.exe beside the Linux psdfilter: PNG files through the system's
// Imaging Component must hold what libspng's hold, for every corpus document,
// and names outside ASCII must reach the file system and the documents
// whole. PNGs are compared by Pillow, an independent reader. The Linux tool
// is named by PSD_LINUX_TOOL (scripts/run-wine-tests.sh sets it from the
// release build).
#include <cstdlib>
#include <fstream>

#include "oracle.h"
#include "oracle_saved.h"
#include "psd_builder.h"
#include "tool_harness.h"
#include "win32_path.h"

namespace psdtest {
namespace {

class WindowsToolTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const char* named = std::getenv("PSD_LINUX_TOOL");
    if (named == nullptr || *named == '\0') {
      if (isCi()) FAIL() << "PSD_LINUX_TOOL is not set under CI";
      GTEST_SKIP() << "PSD_LINUX_TOOL names no Linux psdfilter";
    }
    linux_ = shellQuote(named);
  }
  // The Linux tool's run, through the same shell.
  Run linuxTool(const std::string& arguments) {
    Run run;
    std::string errors = nativePath(dir_ / "linux-stderr.txt");
    run.out = runCommand(linux_ + " " + arguments + " 2>" + shellQuote(errors), &run.status);
    std::ifstream in(fromNativePath(errors));
    run.err.assign(std::istreambuf_iterator<char>(in), {});
    return run;
  }
  std::string native(const std::filesystem::path& path) { return shellQuote(nativePath(path)); }
  std::string linux_;
};

// Two trees of the tools' output: the same files, PNGs of the same mode,
// size, palette and resolution, pixels equal (within 1 for Lab documents,
// which Windows converts by the CIE formulas), manifests equal. Grey layers
// with transparency are grey and alpha on Linux and colour with alpha
// through the Imaging Component, which has no such layout: compared as
// colour with alpha.
constexpr const char* kCompareTrees = R"(
import json, os, sys
from PIL import Image
import numpy
windows, linux = sys.argv[1], sys.argv[2]
def files(root):
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)
if files(windows) != files(linux):
    print("the files differ:", sorted(set(files(windows)) ^ set(files(linux))))
pngs = 0
for name in files(linux):
    w, l = os.path.join(windows, name), os.path.join(linux, name)
    if not os.path.exists(w):
        continue
    if name.endswith(".json"):
        if json.load(open(w, encoding="utf-8")) != json.load(open(l, encoding="utf-8")):
            print("differs:", name)
        continue
    pngs += 1
    a, b = Image.open(w), Image.open(l)
    if (a.mode, b.mode) == ("RGBA", "LA"):
        b = b.convert("RGBA")
    if (a.mode, a.size, a.getpalette(), a.info.get("dpi")) != (b.mode, b.size, b.getpalette(), b.info.get("dpi")):
        print("differs:", name, a.mode, b.mode, a.size, b.size, a.info, b.info)
        continue
    worst = int(numpy.abs(numpy.asarray(a, dtype=int) - numpy.asarray(b, dtype=int)).max()) if a.size[0] * a.size[1] else 0
    if worst > (1 if "lab" in name.lower() else 0):
        print("differs:", name, "by", worst)
print("compared", pngs)
)";

TEST_F(WindowsToolTest, ExtractAndLoadAgreeWithTheLinuxToolOnEveryCorpusDocument) {
  // Every corpus document, of every collection beside psd-tools', under a
  // name of its own (ag-psd names many src.psd), as links to the files.
  std::filesystem::path root = corpusDir();
  if (root.filename() == "psd-tools") root = root.parent_path();
  std::filesystem::path links = dir_ / "links";
  int status = 0;
  runCommand("mkdir -p " + native(links) + " && cd " + native(root) +
                 " && find . -name '*.psd' | while read -r f; do ln -s \"$PWD/$f\" " + native(links) +
                 "/\"$(printf %s \"${f#./}\" | tr / _)\"; done",
             &status);
  ASSERT_EQ(status, 0);
  // Without the embedded profiles: Windows converts CMYK by the formula.
  // Run from the links' directory with names relative to it: a Windows
  // command line holds at most 32767 units, and the full paths of 224
  // documents may not fit.
  auto extract = [&](const std::string& program, const char* into, std::string* errors) {
    int exit = -1;
    std::filesystem::path log = dir_ / (std::string(into) + "-stderr.txt");
    runCommand("cd " + native(links) + " && " + program + " extract --no-profile --into ../" + into + " *.psd 2>" +
                   native(log),
               &exit);
    std::ifstream in(log);
    errors->assign(std::istreambuf_iterator<char>(in), {});
    return exit;
  };
  std::string windowsErrors, linuxErrors;
  int windows = extract(toolCommand(), "windows", &windowsErrors);
  int onLinux = extract(linux_, "linux", &linuxErrors);
  EXPECT_EQ(windows, onLinux) << windowsErrors;
  std::string out = runCommand(shellQuote(PSD_ORACLE_PYTHON) + " -c " + shellQuote(kCompareTrees) + " " +
                                   native(dir_ / "windows") + " " + native(dir_ / "linux") + " 2>&1",
                               &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("differ"), std::string::npos) << out.substr(0, 2000) << "\npsdfilter.exe said:\n"
                                                  << windowsErrors.substr(0, 4000);
  EXPECT_NE(out.find("compared "), std::string::npos) << out;
  EXPECT_EQ(out.find("compared 0\n"), std::string::npos) << out;

  // load writes the composite as extract does, and a layer with its mask.
  std::filesystem::path loads = dir_ / "loads";
  std::filesystem::create_directories(loads);
  std::filesystem::create_directories(dir_ / "linux-loads");
  for (const char* name : {"colormodes/4x4_1bit_bitmap.psd", "colormodes/4x4_16bit_grayscale.psd",
                           "colormodes/4x4_8bit_index_color.psd", "colormodes/4x4_16bit_rgb.psd",
                           "colormodes/4x4_8bit_cmyk.psd"}) {
    SCOPED_TRACE(name);
    std::string file = native(corpus(name));
    std::string png = std::filesystem::path(name).stem().string() + ".png";
    ASSERT_EQ(tool("load --no-profile " + file + " " + native(loads / png)).status, 0);
    ASSERT_EQ(linuxTool("load --no-profile " + file + " " + native(dir_ / "linux-loads" / png)).status, 0);
  }
  std::string layered = native(corpus("layer_mask_data.psd"));
  Run layer = tool("load --layer 1 --mask " + native(loads / "mask.png") + " " + layered + " " +
                   native(loads / "layer.png"));
  ASSERT_EQ(layer.status, 0) << layer.err;
  ASSERT_EQ(linuxTool("load --layer 1 --mask " + native(dir_ / "linux-loads" / "mask.png") + " " + layered + " " +
                      native(dir_ / "linux-loads" / "layer.png")).status, 0);
  out = runCommand(shellQuote(PSD_ORACLE_PYTHON) + " -c " + shellQuote(kCompareTrees) + " " + native(loads) +
                       " " + native(dir_ / "linux-loads") + " 2>&1",
                   &status);
  EXPECT_EQ(out, "compared 7\n");
}

// save reads the PNG through the Imaging Component: the same pixels make the
// same document, byte for byte, for every PNG layout the tool writes.
TEST_F(WindowsToolTest, SaveAgreesWithTheLinuxTool) {
  std::filesystem::path pngs = dir_ / "pngs";
  ASSERT_EQ(linuxTool("extract --into " + native(pngs) + " " +
                      native(corpus("colormodes/4x4_1bit_bitmap.psd")) + " " +
                      native(corpus("colormodes/4x4_8bit_grayscale.psd")) + " " +
                      native(corpus("colormodes/4x4_16bit_grayscale.psd")) + " " +
                      native(corpus("colormodes/4x4_8bit_index_color.psd")) + " " +
                      native(corpus("colormodes/4x4_16bit_rgb.psd")) + " " +
                      native(corpus("colormodes/4x4_8bit_rgba.psd")) + " " + native(corpus("2layers.psd")))
                .status,
            0);
  const struct {
    const char* document;
    const char* options;
  } cases[] = {
      {"4x4_1bit_bitmap", ""},
      {"4x4_8bit_grayscale", ""},
      {"4x4_16bit_grayscale", ""},
      {"4x4_8bit_index_color", ""},
      {"4x4_16bit_rgb", ""},
      {"4x4_8bit_rgba", " --resolution 300"},
      {"2layers", " --layer LAYER0@1,2:Фон --layer LAYER1:Слой"},
      {"2layers", " --depth 32 --layer LAYER1"},
      {"2layers", " --depth 8"},  // refused by both: an RGB PNG
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.document) + c.options);
    std::string options = c.options;
    for (const char* layer : {"LAYER0", "LAYER1"}) {
      size_t at = options.find(layer);
      if (at != std::string::npos) {
        options.replace(at, 6, native(pngs / c.document / (layer[5] == '0' ? "layer-000.png" : "layer-001.png")));
      }
    }
    std::string in = native(pngs / c.document / "composite.png");
    std::filesystem::remove(dir_ / "windows.psd");
    std::filesystem::remove(dir_ / "linux.psd");
    Run windows = tool("save " + in + " " + native(dir_ / "windows.psd") + options);
    Run onLinux = linuxTool("save " + in + " " + native(dir_ / "linux.psd") + options);
    EXPECT_EQ(windows.status, onLinux.status) << windows.err << onLinux.err;
    if (onLinux.status != 0) continue;
    std::ifstream a(dir_ / "windows.psd", std::ios::binary), b(dir_ / "linux.psd", std::ios::binary);
    Bytes wa((std::istreambuf_iterator<char>(a)), {}), lb((std::istreambuf_iterator<char>(b)), {});
    EXPECT_FALSE(lb.empty());
    EXPECT_TRUE(wa == lb) << "the documents differ";
  }
}

// A folder and layer names outside ASCII: extract creates the folder under
// its own name (not its UTF-8 bytes read in the ANSI code page), the
// manifest holds the layer names, and save names a layer from UTF-8.
TEST_F(WindowsToolTest, NamesOutsideAscii) {
  const std::u16string folder = u"\u00FCber \u0421\u043B\u043E\u0439 \U0001F600";
  std::filesystem::path out = dir_ / std::filesystem::path(folder);
  std::string utf8 = toUtf8(out.u16string());
  Run run = tool("extract --json " + shellQuote(corpus("2layers.psd")) + " " + shellQuote(utf8));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(std::filesystem::is_directory(out));
  EXPECT_TRUE(std::filesystem::exists(out / "layer-001.png"));
  // The manifest names the layers as psd-tools does (UTF-8 in the file).
  std::ifstream in(out / "manifest.json", std::ios::binary);
  std::string manifest((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(manifest.find("\"name\": \"\xD0\xA4\xD0\xBE\xD0\xBD\""), std::string::npos) << manifest;   // Фон
  EXPECT_NE(manifest.find("\"name\": \"\xD0\xA1\xD0\xBB\xD0\xBE\xD0\xB9\""), std::string::npos) << manifest;  // Слой
  EXPECT_NE(run.out.find("\xD0\xA1\xD0\xBB\xD0\xBE\xD0\xB9"), std::string::npos) << "standard output carries UTF-8";

  // A layer saved under a name outside ASCII, from a PNG in that folder.
  std::string saved = toUtf8((out / u"\u0441\u043B\u043E\u0439.psd").u16string());
  Run save = tool("save " + shellQuote(toUtf8((out / "composite.png").u16string())) + " " + shellQuote(saved) +
                  " --layer " + shellQuote(toUtf8((out / "layer-001.png").u16string()) + ":\u0421\u043B\u043E\u0439 \U0001F47D"));
  ASSERT_EQ(save.status, 0) << save.err;
  OracleSaved got = oracleSaved(out / u"\u0441\u043B\u043E\u0439.psd");
  ASSERT_TRUE(got.ok) << got.error;
  ASSERT_EQ(got.layers.size(), 1u);
  EXPECT_EQ(got.layers[0].name, u"\u0421\u043B\u043E\u0439 \U0001F47D");
}

// Paths longer than the classic 259 units, where the tool opens files
// itself: the directories extract makes, the PNGs and the manifest it
// writes, the PNGs save reads.
TEST_F(WindowsToolTest, LongPaths) {
  std::filesystem::path deep = dir_;
  for (char c : {'a', 'b', 'c'}) deep /= std::string(100, c);
  ASSERT_GT(deep.native().size(), 300u);
  auto text = [](const std::filesystem::path& path) { return shellQuote(toUtf8(path.u16string())); };
  Run run = tool("extract " + shellQuote(corpus("2layers.psd")) + " " + text(deep / "out"));
  ASSERT_EQ(run.status, 0) << run.err;
  Run load = tool("load --layer 0 " + shellQuote(corpus("1layer.psd")) + " " + text(deep / "one.png"));
  ASSERT_EQ(load.status, 0) << load.err;
  Run save = tool("save " + text(deep / "out" / "composite.png") + " " + shellQuote((dir_ / "short.psd").string()) +
                  " --layer " + text(deep / "one.png"));
  ASSERT_EQ(save.status, 0) << save.err;
  int status = 0;
  std::string unix = nativePath(dir_) + "/" + std::string(100, 'a') + "/" + std::string(100, 'b') + "/" +
                     std::string(100, 'c');
  runCommand("test -s " + shellQuote(unix + "/out/layer-001.png") + " && test -s " +
                 shellQuote(unix + "/out/manifest.json") + " && test -s " + shellQuote(unix + "/one.png"),
             &status);
  EXPECT_EQ(status, 0);
  OracleSaved got = oracleSaved(dir_ / "short.psd");
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.layers.size(), 1u);
}

// Wine does not hold the classic calls to 259 units, so the test above
// passes there either way; the forms the tool hands to the wide calls are
// checked here.
TEST(WidePathTest, LongPathsTakeTheExtendedForm) {
  const std::string name(120, 'x');
  EXPECT_EQ(widePath("C:\\short\\file.png"), L"C:\\short\\file.png");
  EXPECT_EQ(widePath("caf\xC3\xA9.png"), L"caf\u00E9.png");
  EXPECT_EQ(widePath("C:\\" + name + "/" + name), L"\\\\?\\C:\\" + std::wstring(name.begin(), name.end()) + L"\\" +
                                                       std::wstring(name.begin(), name.end()));
  EXPECT_EQ(widePath("\\\\server\\share\\" + name + "\\" + name),
            L"\\\\?\\UNC\\server\\share\\" + std::wstring(name.begin(), name.end()) + L"\\" +
                std::wstring(name.begin(), name.end()));
  EXPECT_EQ(widePath("C:\\a\\..\\" + name + "\\.\\" + name), L"\\\\?\\C:\\" + std::wstring(name.begin(), name.end()) +
                                                                    L"\\" + std::wstring(name.begin(), name.end()));
  std::wstring relative = widePath(name + "\\" + name);
  EXPECT_EQ(relative.rfind(L"\\\\?\\", 0), 0u) << "made absolute first";
  EXPECT_GT(relative.size(), 2 * name.size());
}

}  // namespace
}  // namespace psdtest
