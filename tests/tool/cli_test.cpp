// The tool's command line itself: help, version, usage errors the same way
// for every command, several files in one run, and extract --into with
// worker threads giving what a serial run gives.
#include <fstream>
#include <map>

#include "oracle.h"
#include "psd_builder.h"
#include "tool_harness.h"

namespace psdtest {
namespace {

using CliTest = ToolTest;

const char* const kCommands[] = {"info", "load", "save", "extract"};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(CliTest, HelpAndVersion) {
  Run help = tool("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.err.empty()) << help.err;
  for (const char* command : kCommands) {
    SCOPED_TRACE(command);
    EXPECT_TRUE(contains(help.out, std::string("  ") + command + " ")) << help.out;
    // --help, -h and `help COMMAND` give the same text, on standard output.
    Run own = tool(std::string(command) + " --help");
    EXPECT_EQ(own.status, 0);
    EXPECT_TRUE(contains(own.out, std::string("usage: psdfilter ") + command)) << own.out;
    EXPECT_TRUE(contains(own.out, "--help")) << own.out;
    EXPECT_TRUE(own.err.empty()) << own.err;
    for (const std::string& same : {std::string(command) + " -h", std::string("help ") + command}) {
      const Run run = tool(same);
      EXPECT_EQ(run.out, own.out) << same << ": exit status " << run.status << ", " << run.err;
    }
    // Help wins over missing operands, and nothing is done.
    EXPECT_EQ(tool(std::string(command) + " some.psd --help").status, 0);
  }
  Run version = tool("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("psdfilter ") + PSD_PROJECT_VERSION + "\n");
}

// Every usage error: exit status 2, a message naming the command and the
// fault, the command's usage line, nothing on standard output.
TEST_F(CliTest, UsageErrorsAreReportedAlike) {
  std::string file = shellQuote(corpus("1layer.psd"));
  std::string out = shellQuote((dir_ / "out").string());
  const struct {
    std::string arguments;
    const char* message;
  } cases[] = {
      {"", "psdfilter: no command given"},
      {"convert " + file, "psdfilter: unknown command 'convert'"},
      {"--frobnicate", "psdfilter: unknown option '--frobnicate'"},
      {"info", "psdfilter info: missing operands"},
      {"info " + file + " --frobnicate", "psdfilter info: unknown option '--frobnicate'"},
      {"info -q " + file, "psdfilter info: unknown option '-q'"},
      {"info --json=yes " + file, "psdfilter info: option '--json' takes no value"},
      {"load " + file, "psdfilter load: too few operands"},
      {"load " + file + " " + out + " --frobnicate", "psdfilter load: unknown option '--frobnicate'"},
      {"load " + file + " " + out + " --layer", "psdfilter load: option '--layer' needs a value (N)"},
      {"load " + file + " " + out + " " + out, "psdfilter load: unexpected argument"},
      {"save " + file, "psdfilter save: too few operands"},
      {"save " + file + " " + out + " --frobnicate", "psdfilter save: unknown option '--frobnicate'"},
      {"save " + file + " " + out + " --depth", "psdfilter save: option '--depth' needs a value"},
      {"extract " + file, "psdfilter extract: give FILE and DIR"},
      {"extract " + file + " " + out + " --frobnicate", "psdfilter extract: unknown option '--frobnicate'"},
      {"extract " + file + " " + out + " -j 2", "psdfilter extract: -j needs --into"},
      {"extract --into " + out + " -j 0 " + file, "psdfilter extract: -j takes a number"},
      {"extract --into " + out + " -j", "psdfilter extract: option '--jobs' needs a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    Run run = tool(c.arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(contains(run.err, c.message)) << run.err;
    EXPECT_TRUE(contains(run.err, "usage: psdfilter")) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
}

// Options may come before, between or after the operands; "--" ends them.
TEST_F(CliTest, OptionsAnywhere) {
  std::string file = corpus("1layer.psd");
  Run after = tool("info " + shellQuote(file) + " --json");
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(tool("info --json " + shellQuote(file)).out, after.out);
  EXPECT_EQ(tool("info --json -- " + shellQuote(file)).out, after.out);
  Run dashes = tool("info -- --json");
  EXPECT_EQ(dashes.status, 1) << "--json after -- is a file name";
  EXPECT_TRUE(contains(dashes.err, "cannot open '--json'")) << dashes.err;
}

TEST_F(CliTest, SaveRefusesStandardOutput) {
  Run run = tool("save " + shellQuote((dir_ / "in.png").string()) + " -");
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(contains(run.err, "standard output")) << run.err;
  EXPECT_FALSE(std::filesystem::exists("-"));
}

// The fields of each object of info --json as Python's parser reads them.
constexpr const char* kInfoListReader = R"(
import json, sys
d = json.load(sys.stdin)
for o in (d if isinstance(d, list) else [d]):
    print(type(d).__name__, o["file"], o["status"], o["statusName"], o.get("layerCount", "-"))
)";

std::string readWithPython(const std::string& program, const std::string& json, const std::filesystem::path& dir) {
  std::filesystem::path file = dir / "out.json";
  std::ofstream(file, std::ios::binary) << json;
  int status = 0;
  std::string out = runCommand(shellQuote(PSD_ORACLE_PYTHON) + " -c " + shellQuote(program) + " < " +
                                   shellQuote(nativePath(file)) + " 2>&1",
                               &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

TEST_F(CliTest, InfoOfSeveralFiles) {
  std::string one = corpus("1layer.psd"), two = corpus("2layers.psd");
  std::string missing = (dir_ / "missing.psd").string();
  std::string damaged = writeFile("damaged.psd", Bytes{'8', 'B', 'P', 'S', 0, 1}).string();
  std::string files = shellQuote(one) + " " + shellQuote(missing) + " " + shellQuote(damaged) + " " + shellQuote(two);

  // Text: each document that can be read, the failures on standard error,
  // exit status 1 at the end.
  Run text = tool("info " + files);
  EXPECT_EQ(text.status, 1);
  EXPECT_TRUE(contains(text.out, one + "\n")) << text.out;
  EXPECT_TRUE(contains(text.out, two + "\n")) << "the files after a failure are still described";
  EXPECT_TRUE(contains(text.err, "cannot open '" + missing + "'")) << text.err;
  EXPECT_TRUE(contains(text.err, damaged + ": the filter failed with")) << text.err;

  // JSON: a list of one object per file, in order, failures included.
  Run json = tool("info --json " + files);
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(readWithPython(kInfoListReader, json.out, dir_),
            "list " + one + " 1 StatusSuccess 1\n" + "list " + missing + " -10 StatusOpenFailed -\n" +
                "list " + damaged + " -7 StatusReadFailed -\n" + "list " + two + " 1 StatusSuccess 2\n");

  // One file: one object, as before.
  Run single = tool("info --json " + shellQuote(one));
  EXPECT_EQ(single.status, 0);
  EXPECT_EQ(readWithPython(kInfoListReader, single.out, dir_), "dict " + one + " 1 StatusSuccess 1\n");
}

// The version comes from the document's header: 1, or 2 for a large document.
TEST_F(CliTest, InfoShowsTheVersion) {
  TestDocument doc;
  doc.version = 2;
  doc.planes = {Bytes{1}, Bytes{2}, Bytes{3}};
  std::string large = writeFile("large.psb", build(doc).bytes).string();
  std::string small = corpus("1layer.psd");
  Run json = tool("info --json " + shellQuote(small) + " " + shellQuote(large));
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(readWithPython("import json, sys\nprint([o['version'] for o in json.load(sys.stdin)])",
                           json.out, dir_),
            "[1, 2]\n");
  Run text = tool("info " + shellQuote(large));
  EXPECT_TRUE(contains(text.out, "  version       2 (large document, PSB)\n")) << text.out;
}

// Every file under `root`, by its relative name, with its bytes.
std::map<std::string, std::string> treeOf(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[std::filesystem::relative(entry.path(), root).generic_string()].assign(
        std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

constexpr const char* kExtractListReader = R"(
import json, sys
for o in json.load(sys.stdin):
    print(o["source"], o["directory"], o["error"] is None, "composite" in o)
)";

TEST_F(CliTest, ExtractIntoWithWorkers) {
  if (!PSD_TOOL_PNG) GTEST_SKIP() << "this build's psdfilter writes no PNG";
  std::vector<std::string> names = {"1layer.psd", "2layers.psd", "layer_mask_data.psd", "gray1.psd",
                                    "colormodes/4x4_8bit_cmyk.psd", "colormodes/4x4_8bit_lab.psd",
                                    "transparentbg-gimp.psd", "16bit5x5.psd"};
  std::string files;
  for (const std::string& name : names) files += " " + shellQuote(corpus(name.c_str()));
  // A layer whose channel has a compression word the format does not define.
  TestDocument doc;
  LayerSpec layer;
  layer.bottom = layer.right = 1;
  for (int16_t id : {0, 1, 2}) layer.channels.push_back({id, uint16_t(id == 1 ? 7 : 0), Bytes(1, 9)});
  doc.layers = {layer};
  doc.planes = {Bytes(1, 1), Bytes(1, 2), Bytes(1, 3)};
  const std::string undecodable = writeFile("undecodable.psd", build(doc).bytes).string();
  files += " " + shellQuote(undecodable);
  const std::string missing = (dir_ / "missing.psd").string();
  files += " " + shellQuote(missing);

  std::filesystem::path serial = dir_ / "serial", parallel = dir_ / "parallel";
  Run one = tool("extract --into " + shellQuote(serial.string()) + " -j 1" + files);
  Run four = tool("extract --json --into " + shellQuote(parallel.string()) + " -j 4" + files);
  // The undecodable layer and the missing file fail; everything else is done.
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(four.status, 1);
  for (const Run* run : {&one, &four}) {
    EXPECT_TRUE(contains(run->err, missing + ": cannot open the file")) << run->err;
    EXPECT_TRUE(contains(run->err, "undecodable.psd: layer 0:")) << run->err;
  }
  std::map<std::string, std::string> expected = treeOf(serial);
  EXPECT_TRUE(expected.count("1layer/composite.png"));
  EXPECT_TRUE(expected.count("2layers/layer-001.png"));
  EXPECT_TRUE(expected.count("4x4_8bit_lab/layer-000.png"));
  EXPECT_TRUE(expected.count("undecodable/manifest.json"));
  EXPECT_FALSE(std::filesystem::exists(serial / "missing"));
  // Same files, same bytes: each document is extracted on its own.
  std::map<std::string, std::string> got = treeOf(parallel);
  EXPECT_EQ(got.size(), expected.size());
  for (const auto& [name, bytes] : expected) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(got.count(name));
    EXPECT_TRUE(got[name] == bytes);
  }

  // --json: one object per file, in the order given, the failure included.
  std::string listed = readWithPython(kExtractListReader, four.out, dir_);
  std::string want;
  for (const std::string& name : names) {
    std::string stem = std::filesystem::path(name).stem().string();
    want += corpus(name.c_str()) + " " + (parallel / stem).string() + " True True\n";
  }
  want += undecodable + " " + (parallel / "undecodable").string() + " True True\n";
  want += missing + " " + (parallel / "missing").string() + " False False\n";
  EXPECT_EQ(listed, want);
}

// Two files of one name would write into one directory: the second is
// reported and left out, the first is done.
TEST_F(CliTest, ExtractIntoRefusesASecondFileOfTheSameName) {
  if (!PSD_TOOL_PNG) GTEST_SKIP() << "this build's psdfilter writes no PNG";
  std::filesystem::create_directories(dir_ / "other");
  std::filesystem::copy_file(corpus("2layers.psd"), dir_ / "other" / "1layer.psd");
  std::filesystem::path into = dir_ / "out";
  Run run = tool("extract --into " + shellQuote(into.string()) + " " + shellQuote(corpus("1layer.psd")) + " " +
                 shellQuote((dir_ / "other" / "1layer.psd").string()));
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.err, "goes into the same directory")) << run.err;
  EXPECT_TRUE(std::filesystem::exists(into / "1layer" / "layer-000.png"));
  EXPECT_FALSE(std::filesystem::exists(into / "1layer" / "layer-001.png")) << "2layers.psd was not extracted";
}

}  // namespace
}  // namespace psdtest
