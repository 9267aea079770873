// psdfilter among hostile and careless surroundings: PNGs that lie about
// their size or are damaged, special files given as documents.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "filter_harness.h"
#include "psd_builder.h"
#include "png_io.h"
#include "system.h"

namespace psdtest {
namespace {

namespace fs = std::filesystem;

class HostileToolTest : public FilterTest {
 protected:
  struct Run {
    int status = -1;
    std::string out, err;
  };
  // psdfilter with `arguments`, stopped after 60 s (status 124), so that a
  // hang fails the case instead of the suite.
  Run tool(const std::string& arguments) {
    Run run;
    const fs::path errors = dir_ / "stderr.txt";
    run.out = runCommand("timeout 60 " + toolCommand() + " " + arguments + " 2>" +
                             shellQuote(nativePath(errors)),
                         &run.status);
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

#if !defined(_WIN32)
// (libspng's reader; on Windows the Imaging Component reads PNGs.)
// A PNG whose header declares `width` x `height`, its data that of a small
// image: the size must be refused from the header, before any allocation
// for it, and never end in an uncaught exception (exit 134).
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
      {"grey, 300000 x 300000, read row by row", kPngGrey, 300000, 300000, "damaged or cut short"},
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
// them as the filter asks (grey, and RGB at depth 1).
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
#endif  // !_WIN32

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

}  // namespace
}  // namespace psdtest
