// psdfilter among hostile and careless surroundings: PNGs that lie about
// their size or are damaged, special files given as documents.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <thread>
#include <tuple>

#include "filter_harness.h"
#include "psd_builder.h"
#include "png_io.h"
#include "system.h"

namespace psdtest {
namespace {

namespace fs = std::filesystem;

// Whether `ready` comes to hold within a minute, looked at every fraction of
// a millisecond: a child on a loaded machine may take seconds to get there.
template <typename Ready>
bool becomes(Ready ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

class HostileToolTest : public FilterTest {
 protected:
  struct Run {
    int status = -1;
    std::string out, err;
  };
  // psdfilter with `arguments`, stopped after 60 s (status 124), so that a
  // hang fails the case instead of the suite (on POSIX systems; Wine's
  // devices do not block).
  // With `whole`, `arguments` is the whole command line instead.
  Run tool(const std::string& arguments, bool whole = false) {
    Run run;
    const fs::path errors = dir_ / "stderr.txt";
    const std::string command = whole ? arguments : toolCommand() + " " + arguments;
#if defined(_WIN32)
    // Wine's programs keep their standard error only when started directly.
    run.out = runCommand(command + " 2>" + shellQuote(nativePath(errors)), &run.status);
#else
    run.out = runCommand("(timeout 60 sh -c " + shellQuote(command) + ") 2>" + shellQuote(nativePath(errors)),
                         &run.status);
#endif
    std::ifstream in(errors, std::ios::binary);
    run.err.assign(std::istreambuf_iterator<char>(in), {});
    return run;
  }
  std::string quoted(const fs::path& path) { return shellQuote(nativePath(path)); }
};

uint32_t crc32(const uint8_t* bytes, size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

uint32_t getU32(const Bytes& bytes, size_t at) {
  return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 |
         bytes[at + 3];
}

void putU32(Bytes& bytes, size_t at, uint32_t value) {
  for (int k = 0; k < 4; ++k) bytes[at + k] = uint8_t(value >> (24 - 8 * k));
}

// Where the chunk of `type` begins (its length field); 0 when there is none.
size_t chunkAt(const Bytes& png, const char* type) {
  for (size_t at = 8; at + 12 <= png.size(); at += 12 + getU32(png, at)) {
    if (std::memcmp(png.data() + at + 4, type, 4) == 0) return at;
  }
  return 0;
}

// Recomputes the CRC of the chunk at `at` after its data was changed.
void sealChunk(Bytes& png, size_t at) {
  const uint32_t length = getU32(png, at);
  putU32(png, at + 8 + length, crc32(png.data() + at + 4, 4 + length));
}

Bytes readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

#if PSD_TOOL_PNG

// A small PNG of `type` written by the tool's own writer, with a pHYs chunk.
Bytes smallPng(const fs::path& path, uint8_t type) {
  PngFormat format;
  format.width = 16;
  format.height = 4;
  format.colourType = type;
  format.pixelsPerInch = 300;
  PngWriter writer;
  std::string error;
  EXPECT_TRUE(writer.open(path.string(), format, &error)) << error;
  Bytes row(pngRowBytes(format));
  for (uint32_t y = 0; y < format.height; ++y) {
    for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(i * 13 + y * 7);
    EXPECT_TRUE(writer.writeRow(row.data(), &error)) << error;
  }
  EXPECT_TRUE(writer.finish(&error)) << error;
  return readBytes(path);
}

// A PNG whose header declares `width` x `height`, its data that of a small
// image: the size must be refused from the header, before any allocation
// for it, and never end in an uncaught exception (exit 134). (On Windows the
// Imaging Component decodes a frame whole, so the grey image read row by row
// elsewhere is refused by the memory check there.)
TEST_F(HostileToolTest, SaveRefusesPngsThatClaimTooMuch) {
  const struct {
    const char* what;
    uint8_t type;
    uint32_t width, height;
    const char* message;
  } cases[] = {
      {"RGB, 300000 x 300000 (the largest side)", kPngRgb, 300000, 300000, "more than the"},
      {"RGB, 100000 x 100000", kPngRgb, 100000, 100000, "more than the"},
      {"RGB, 300001 x 1", kPngRgb, 300001, 1, "more than 300000 pixels a side"},
      {"RGB, 1 x 2^31 - 1", kPngRgb, 1, 0x7FFFFFFF, "more than 300000 pixels a side"},
#if defined(_WIN32)
      {"grey, 300000 x 300000, decoded whole", kPngGrey, 300000, 300000, "more than the"},
#else
      {"grey, 300000 x 300000, read row by row", kPngGrey, 300000, 300000, "damaged or cut short"},
#endif
      {"grey, 1 x 300001", kPngGrey, 1, 300001, "more than 300000 pixels a side"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path in = dir_ / "claims.png";
    Bytes png = smallPng(in, c.type);
    putU32(png, 16, c.width);
    putU32(png, 20, c.height);
    sealChunk(png, 8);
    writeFile("claims.png", png);
    const Run run = tool("save " + quoted(in) + " " + quoted(dir_ / "out.psd"));
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("claims.png"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    std::error_code ignored;
    fs::remove(dir_ / "out.psd", ignored);
  }
}

// A damaged PNG is refused with a message, wherever the damage lies: in a
// chunk's checksum (the image's own chunks, an ancillary chunk, the end),
// or in a file cut short; whether the save holds its rows (RGB) or reads
// them as the filter asks (grey, and RGB at depth 1). On Windows too, where
// the system's decoder takes a wrong checksum or a missing end without a word.
TEST_F(HostileToolTest, SaveRefusesDamagedPngs) {
  for (const auto& [type, depth] : {std::pair{kPngRgb, ""}, std::pair{kPngGrey, ""},
                                    std::pair{kPngRgb, " --depth 1"}}) {
    SCOPED_TRACE(std::to_string(type) + depth);
    const fs::path good = dir_ / "good.png";
    const Bytes png = smallPng(good, type);
    ASSERT_NE(chunkAt(png, "pHYs"), 0u);
    ASSERT_EQ(tool("save " + quoted(good) + " " + quoted(dir_ / "good.psd") + depth).status, 0);
    auto badCrc = [&](const char* chunk) {
      Bytes damaged = png;
      const size_t at = chunkAt(damaged, chunk);
      damaged[at + 8 + getU32(damaged, at)] ^= 0x01;
      return damaged;
    };
    const size_t idat = chunkAt(png, "IDAT");
    const struct {
      const char* what;
      Bytes bytes;
      const char* message;
    } cases[] = {
        {"IHDR checksum", badCrc("IHDR"), "checksum"},
        {"pHYs checksum", badCrc("pHYs"), "checksum"},
        {"IDAT checksum", badCrc("IDAT"), "checksum"},
        {"IEND checksum", badCrc("IEND"), "checksum"},
        {"cut inside the image data", Bytes(png.begin(), png.begin() + long(idat + 20)), "damaged"},
        {"cut before IEND", Bytes(png.begin(), png.end() - 12), "damaged"},
        {"no image at all", Bytes(png.begin(), png.begin() + 8), "not a readable PNG"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const fs::path in = writeFile("damaged.png", c.bytes);
      const Run run = tool("save " + quoted(in) + " " + quoted(dir_ / "out.psd") + depth);
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_NE(run.err.find("damaged.png"), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    // The same damage in a layer's PNG.
    if (*depth != 0) continue;
    const fs::path layer = writeFile("layer.png", badCrc("IDAT"));
    const Run run = tool("save " + quoted(good) + " " + quoted(dir_ / "out.psd") + " --layer " + quoted(layer));
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("checksum"), std::string::npos) << run.err;
  }
}

// The rows of an RGB save are decoded by a second reader; the first one
// judges the file. PNGs that the first takes and the second refuses (data
// after the image's deflate stream, a second tIME chunk) are saved all the
// same, with the rows the first reads: the document of the sound file.
TEST_F(HostileToolTest, SaveKeepsTheFirstReadersVerdict) {
  if (!PSD_TOOL_LIBSPNG) GTEST_SKIP() << "one reader in this build";
  const fs::path good = dir_ / "good.png";
  const Bytes png = smallPng(good, kPngRgb);
  ASSERT_EQ(tool("save " + quoted(good) + " " + quoted(dir_ / "good.psd")).status, 0);
  const Bytes expected = readBytes(dir_ / "good.psd");
  auto insertChunk = [](Bytes bytes, size_t at, const char* type, const Bytes& data) {
    Bytes chunk(12 + data.size());
    putU32(chunk, 0, uint32_t(data.size()));
    std::memcpy(chunk.data() + 4, type, 4);
    std::copy(data.begin(), data.end(), chunk.begin() + 8);
    sealChunk(chunk, 0);
    bytes.insert(bytes.begin() + long(at), chunk.begin(), chunk.end());
    return bytes;
  };
  Bytes trailing = png;
  {
    const size_t idat = chunkAt(trailing, "IDAT");
    const size_t end = idat + 8 + getU32(trailing, idat);
    const Bytes extra{0x00, 0x01, 0x02};
    trailing.insert(trailing.begin() + long(end), extra.begin(), extra.end());
    putU32(trailing, idat, getU32(trailing, idat) + 3);
    sealChunk(trailing, idat);
  }
  const Bytes time{0x07, 0xE4, 1, 1, 1, 1, 1};
  const Bytes twoTimes = insertChunk(insertChunk(png, chunkAt(png, "IDAT"), "tIME", time),
                                     chunkAt(png, "IEND") + 19, "tIME", time);
  for (const auto& [what, bytes] : {std::pair{"data after the deflate stream", trailing},
                                    std::pair{"tIME before and after the image", twoTimes}}) {
    SCOPED_TRACE(what);
    const fs::path in = writeFile("odd.png", bytes);
    const Run run = tool("save " + quoted(in) + " " + quoted(dir_ / "odd.psd"));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readBytes(dir_ / "odd.psd"), expected);
  }
}

#endif  // PSD_TOOL_PNG

// Anything but a regular file is refused as a document at once, with a
// message: a FIFO without a writer would otherwise block for ever (the
// watchdog's 60 s end the case as status 124).
TEST_F(HostileToolTest, SpecialFilesAreRefused) {
  std::vector<fs::path> specials;
#if defined(_WIN32)
  specials.push_back("NUL");
#else
  const fs::path fifo = dir_ / "fifo.psd";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  specials = {fifo, "/dev/null", dir_};
#endif
  for (const fs::path& special : specials) {
    SCOPED_TRACE(special.string());
    for (const std::string command : {"info", "info --json", "load", "extract"}) {
      SCOPED_TRACE(command);
      const std::string verb = command.substr(0, command.find(' '));
      std::string arguments = verb + " " + quoted(special);
      if (command == "info --json") arguments += " --json";
      if (verb == "load") arguments += " " + quoted(dir_ / "out.png");
      if (verb == "extract") arguments += " " + quoted(dir_ / "parts");
      const Run run = tool(arguments);
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_NE(run.err.find("not a regular file"), std::string::npos) << run.err;
      EXPECT_FALSE(fs::exists(dir_ / "out.png"));
    }
  }
}

// A document of `width` x `height`, 8-bit RGB, raw, with one layer.
Bytes document(uint32_t width, uint32_t height) {
  TestDocument doc;
  doc.width = width;
  doc.height = height;
  for (int plane = 0; plane < 3; ++plane) {
    Bytes samples(size_t(width) * height);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t(i * (plane + 3) + i / 7);
    doc.planes.push_back(std::move(samples));
  }
  LayerSpec layer;
  layer.bottom = 3;
  layer.right = 4;
  for (int16_t id : {-1, 0, 1, 2}) layer.channels.push_back({id, 0, Bytes(12, uint8_t(40 * (id + 2))), {}});
  layer.name = "layer";
  doc.layers.push_back(layer);
  return build(doc).bytes;
}

// A path of 260 characters and more names a document the filter cannot be
// given: the tool says so, or gives the filter the shorter name relative to
// the current directory when that fits. The current directory itself is
// "inside", a directory between the test's own and the document's (Windows
// takes no current directory of 260 characters or more, and Wine starts a
// program elsewhere when its directory is that long); there every command
// works, from the test's directory every command is refused. Under Wine the
// tool is given Windows' own names (C:\...).
TEST_F(HostileToolTest, LongPaths) {
  fs::path inside = dir_;
  while (inside.string().size() < 190) inside /= std::string(40, 'i');
  fs::path deep = inside;
  while (deep.string().size() < 340) deep /= std::string(40, 'd');
  fs::create_directories(deep);
  const fs::path doc = deep / "doc.psd";
  {
    const Bytes bytes = document(8, 6);
    std::ofstream(doc, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
  }
#if defined(_WIN32)
  auto named = [](const fs::path& path) { return shellQuote(fs::path(path).make_preferred().string()); };
#else
  auto named = [this](const fs::path& path) { return quoted(path); };
#endif
  const std::string length = std::to_string(fs::path(doc).make_preferred().string().size());
  const std::string tooLong = "path too long for the filter: " + length + " characters, 259 at most";
  // The tool's forms of -10, in text and in JSON; the output also names the
  // document, whose path holds the test directory's random part.
  auto reportsOpenFailure = [](const std::string& text) {
    for (const char* form : {"StatusOpenFailed", "(-10)", "\"status\": -10"}) {
      if (text.find(form) != std::string::npos) return true;
    }
    return false;
  };
  const std::string inInside = "cd " + quoted(inside) + " && ";
  const std::string fromTop = "cd " + quoted(dir_) + " && ";
  const struct {
    const char* what;
    std::string prefix;
    std::string arguments;
    bool works;
  } cases[] = {
      {"info, run inside", inInside, "info " + named(doc), true},
      {"info --json, run inside", inInside, "info --json " + named(doc), true},
      {"load, run inside", inInside, "load " + named(doc) + " -", true},
      {"extract, run inside", inInside, "extract " + named(doc) + " " + named(dir_ / "parts"), true},
      {"info, run from the top", fromTop, "info " + named(doc), false},
      {"load, run from the top", fromTop, "load " + named(doc) + " -", false},
      {"extract, run from the top", fromTop, "extract " + named(doc) + " " + named(dir_ / "parts2"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Run run = tool(c.prefix + toolCommand() + " " + c.arguments, true);
    if (c.works) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_FALSE(reportsOpenFailure(run.err)) << run.err;
      EXPECT_FALSE(reportsOpenFailure(run.out)) << run.out;
      if (c.arguments.rfind("info --json", 0) == 0) {
        EXPECT_NE(run.out.find("\"layerCount\": 1"), std::string::npos) << run.out;
      }
    } else {
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_NE(run.err.find(tooLong), std::string::npos) << run.err;
    }
  }
  EXPECT_TRUE(fs::exists(dir_ / "parts" / "layer-000.png") || !PSD_TOOL_PNG);
  EXPECT_FALSE(fs::exists(dir_ / "parts2"));
#if PSD_TOOL_PNG
  // A document saved under a long name.
  const fs::path png = dir_ / "in.png";
  smallPng(png, kPngRgb);
  const fs::path out = deep / "saved.psd";
  EXPECT_EQ(tool(inInside + toolCommand() + " save " + named(png) + " " + named(out), true).status, 0);
  EXPECT_TRUE(fs::exists(out));
  const Run refused = tool(fromTop + toolCommand() + " save " + named(png) + " " + named(deep / "other.psd"), true);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("path too long for the filter"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(deep / "other.psd"));
#endif
}

#if PSD_TOOL_PNG
// An output that is the input (or one of the layers' PNGs), under any of
// its names, is refused before anything is written.
TEST_F(HostileToolTest, SaveRefusesToReplaceItsInput) {
  const fs::path in = dir_ / "in.png";
  const Bytes bytes = smallPng(in, kPngRgb);
  const fs::path layer = dir_ / "layer.png";
  smallPng(layer, kPngRgb);
  fs::create_hard_link(in, dir_ / "hard.png");
  std::vector<std::string> cases = {
      quoted(in) + " " + quoted(in), quoted(in) + " " + quoted(dir_ / "hard.png"),
      quoted(in) + " " + quoted(dir_ / "." / "in.png"), quoted(in) + " " + quoted(layer) + " --layer " + quoted(layer)};
#if !defined(_WIN32)
  // (Windows gives symbolic links to the privileged only; its runtime here makes none.)
  fs::create_symlink(in, dir_ / "soft.png");
  cases.push_back(quoted(in) + " " + quoted(dir_ / "soft.png"));
#endif
  for (const std::string& arguments : cases) {
    SCOPED_TRACE(arguments);
    const Run run = tool("save " + arguments);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("the output is the input file"), std::string::npos) << run.err;
    EXPECT_EQ(readBytes(in), bytes);
  }
  EXPECT_EQ(tool("save " + quoted(in) + " " + quoted(dir_ / "out.psd")).status, 0);
}
#endif

#if !defined(_WIN32)

// psdfilter as a child process, its standard output a pipe to the test.
struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child spawn(const std::string& program, const std::vector<std::string>& arguments,
            const fs::path& tmpdir, const fs::path& errors) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeEnds[1], 1);
    const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, 2);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    setenv("TMPDIR", tmpdir.c_str(), 1);
    setenv("LD_LIBRARY_PATH", PSD_BINARY_DIR, 1);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(pipeEnds[1]);
  return {pid, pipeEnds[0]};
}

// The exit status as a shell shows it (128 + the signal for a child that a
// signal ended); a child still running after 60 s is killed and gives -1.
int waitFor(pid_t pid) {
  for (int waited = 0; waited < 60000; ++waited) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// A load stopped by a signal (SIGINT, SIGTERM) or by a reader that goes
// away (SIGPIPE) ends through its own exits: the tool exits with 130 or 143
// (1 after a failed write), and leaves neither the document's temporary
// copy (each load here is staged) nor a partial PNG.
TEST_F(HostileToolTest, InterruptedLoadsLeaveNothingBehind) {
  const std::string program = std::string(PSD_BINARY_DIR) + "/removable/psdfilter";
  ASSERT_TRUE(fs::exists(program));
  const fs::path tmp = dir_ / "tmp";
  fs::create_directory(tmp);
  const fs::path doc = writeFile("big.psd", document(3000, 2000));
  const fs::path errors = dir_ / "child-stderr.txt";
  char chunk[65536];

  // The copy is made, and gone after an ordinary load.
  {
    Child child = spawn(program, {"load", doc.string(), "-"}, tmp, errors);
    ASSERT_GT(read(child.out, chunk, sizeof chunk), 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp), fs::directory_iterator()), 1) << "staged";
    while (read(child.out, chunk, sizeof chunk) > 0) {
    }
    close(child.out);
    EXPECT_EQ(waitFor(child.pid), 0);
    EXPECT_TRUE(fs::is_empty(tmp));
  }
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    Child child = spawn(program, {"load", doc.string(), "-"}, tmp, errors);
    ASSERT_GT(read(child.out, chunk, sizeof chunk), 0);
    kill(child.pid, signal);
    while (read(child.out, chunk, sizeof chunk) > 0) {
    }
    close(child.out);
    EXPECT_EQ(waitFor(child.pid), 128 + signal);
    EXPECT_TRUE(fs::is_empty(tmp));
    EXPECT_NE(readBytes(errors).size(), 0u);
  }
  {
    SCOPED_TRACE("the reader goes away");
    Child child = spawn(program, {"load", doc.string(), "-"}, tmp, errors);
    ASSERT_GT(read(child.out, chunk, 1), 0);
    close(child.out);
    EXPECT_EQ(waitFor(child.pid), 1);
    EXPECT_TRUE(fs::is_empty(tmp));
    const Bytes said = readBytes(errors);
    EXPECT_NE(std::string(said.begin(), said.end()).find("cannot write"), std::string::npos);
  }
#if PSD_TOOL_PNG
  // Into a PNG, and an extraction: stopped once the PNG is begun.
  const fs::path png = dir_ / "out.png";
  const fs::path parts = dir_ / "parts";
  for (const auto& [arguments, made] :
       {std::pair{std::vector<std::string>{"load", doc.string(), png.string()}, png},
        std::pair{std::vector<std::string>{"extract", doc.string(), parts.string()}, parts / "composite.png"}}) {
    for (const int signal : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(arguments[0] + " " + std::to_string(signal));
      Child child = spawn(program, arguments, tmp, errors);
      close(child.out);
      EXPECT_TRUE(becomes([&] { return fs::exists(made); }));
      kill(child.pid, signal);
      const int status = waitFor(child.pid);
      if (status == 0) {
        ADD_FAILURE() << "the load ended before the signal came";
        continue;
      }
      EXPECT_EQ(status, 128 + signal);
      EXPECT_FALSE(fs::exists(made)) << "a partial PNG";
      EXPECT_FALSE(fs::exists(parts / "manifest.json"));
      EXPECT_TRUE(fs::is_empty(tmp));
    }
  }
#endif
}

#if PSD_TOOL_PNG
// A save stopped by a signal while its PNG is still being decoded ends
// through its own exits: 130 or 143, a message, and neither the document
// nor the filter's temporary file beside it.
TEST_F(HostileToolTest, InterruptedSavesLeaveNothingBehind) {
  const std::string program = std::string(PSD_BINARY_DIR) + "/psdfilter";
  PngFormat format;
  format.width = 4000;
  format.height = 3000;
  format.colourType = kPngRgb;
  const fs::path in = dir_ / "big.png";
  {
    PngWriter writer;
    writer.setCompression(1);
    std::string error;
    ASSERT_TRUE(writer.open(in.string(), format, &error)) << error;
    Bytes row(pngRowBytes(format));
    for (uint32_t y = 0; y < format.height; ++y) {
      for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t((i * 7 + y * 3) ^ (i >> 5));
      ASSERT_TRUE(writer.writeRow(row.data(), &error)) << error;
    }
    ASSERT_TRUE(writer.finish(&error)) << error;
  }
  const fs::path saves = dir_ / "saves";
  fs::create_directory(saves);
  const fs::path errors = dir_ / "child-stderr.txt";
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    Child child = spawn(program, {"save", in.string(), (saves / "out.psd").string()}, dir_, errors);
    close(child.out);
    // The filter's file is open once its temporary directory is there.
    EXPECT_TRUE(becomes([&] { return !fs::is_empty(saves); }));
    kill(child.pid, signal);
    const int status = waitFor(child.pid);
    if (status == 0) {
      ADD_FAILURE() << "the save ended before the signal came";
      fs::remove_all(saves);
      fs::create_directory(saves);
      continue;
    }
    EXPECT_EQ(status, 128 + signal);
    EXPECT_TRUE(fs::is_empty(saves));
    const Bytes said = readBytes(errors);
    EXPECT_NE(std::string(said.begin(), said.end()).find("interrupted"), std::string::npos);
  }
}
#endif

#endif  // !_WIN32

#if defined(_WIN32)
BOOL WINAPI ignoreConsoleEvent(DWORD) { return TRUE; }

// Ctrl-C at the tool's console stops a load into a PNG and an extraction
// once the PNG is begun, as SIGINT does elsewhere: exit status 130, no
// partial PNG, no manifest, a message. The tool runs in a console of its
// own, which the test joins for the moment of the event (under Wine an
// event sent to a process group reaches no process started as this one is,
// and Wine delivers Ctrl-C only, no Ctrl-Break, which the tool takes alike).
TEST_F(HostileToolTest, ConsoleInterruptsLeaveNothingBehind) {
  const fs::path program = fromNativePath(std::string(PSD_BINARY_DIR) + "/psdfilter.exe");
  ASSERT_TRUE(fs::exists(program));
  const fs::path doc = writeFile("big.psd", document(3000, 2000));
  const fs::path png = dir_ / "out.png";
  const fs::path parts = dir_ / "parts";
  const fs::path errors = dir_ / "child-stderr.txt";
  // The events reach every process of the console, the test's own too.
  ASSERT_TRUE(SetConsoleCtrlHandler(ignoreConsoleEvent, TRUE));
  for (const auto& [verb, target, made] :
       {std::tuple{L"load", png, png}, std::tuple{L"extract", parts, parts / "composite.png"}}) {
    SCOPED_TRACE(verb == std::wstring(L"load") ? "load" : "extract");
    std::wstring line = L"\"" + program.wstring() + L"\" " + verb + L" \"" + doc.wstring() + L"\" \"" +
                        target.wstring() + L"\"";
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE errorFile = CreateFileW(errors.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                   CREATE_ALWAYS, 0, nullptr);
    HANDLE nothing = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inherited, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(errorFile, INVALID_HANDLE_VALUE);
    ASSERT_NE(nothing, INVALID_HANDLE_VALUE);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nothing;
    startup.hStdOutput = nothing;
    startup.hStdError = errorFile;
    PROCESS_INFORMATION child{};
    const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE,
                                        nullptr, nullptr, &startup, &child);
    CloseHandle(errorFile);
    CloseHandle(nothing);
    ASSERT_TRUE(started) << GetLastError();
    EXPECT_TRUE(becomes([&] { return fs::exists(made); }));
    FreeConsole();
    const BOOL attached = AttachConsole(child.dwProcessId);
    const DWORD attachError = GetLastError();
    const BOOL sent = attached && GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    const DWORD sendError = GetLastError();
    FreeConsole();
    AttachConsole(ATTACH_PARENT_PROCESS);
    EXPECT_TRUE(attached) << attachError;
    EXPECT_TRUE(sent) << sendError;
    DWORD status = 0;
    if (WaitForSingleObject(child.hProcess, 60000) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "the tool did not stop";
      TerminateProcess(child.hProcess, 1);
      WaitForSingleObject(child.hProcess, INFINITE);
    }
    GetExitCodeProcess(child.hProcess, &status);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    // Finished before the event came: a whole PNG (one that ends in IEND)
    // and, from extract, the manifest. A tool ended by the event mid-way
    // (Wine's default handler exits with 0) leaves a PNG cut short instead.
    const Bytes written = readBytes(made);
    const bool whole = written.size() > 12 && std::memcmp(written.data() + written.size() - 8, "IEND", 4) == 0 &&
                       (verb == std::wstring(L"load") || fs::exists(parts / "manifest.json"));
    if (status == 0 && whole) {
      ADD_FAILURE() << "the command ended before the event came";
      continue;
    }
    EXPECT_EQ(status, 130u);
    EXPECT_FALSE(fs::exists(made)) << "a partial PNG";
    EXPECT_FALSE(fs::exists(parts / "manifest.json"));
    const Bytes said = readBytes(errors);
    EXPECT_NE(std::string(said.begin(), said.end()).find("interrupted"), std::string::npos);
  }
  SetConsoleCtrlHandler(ignoreConsoleEvent, FALSE);
}
#endif  // _WIN32

}  // namespace
}  // namespace psdtest
