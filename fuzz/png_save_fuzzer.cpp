// psdfilter save from a PNG in memory: the tool's own PNG reader and save
// host (tools/png_io.cpp, tools/cmd_save.cpp) driving fltSave, as
// `psdfilter save IN.png OUT.psd` does, with the depth and a layer chosen by
// the input's first byte (the rest is the PNG, its chunks' CRCs made right
// when that byte says so). Every input ends in an exit
// status of 0 or 1 (never 2: the command line is always good), no uncaught
// exception, nothing left in the kernel, and memory within the reader's
// limit; a document saved is read back by the filter.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "cli.h"
#include "commands.h"
#include "fuzz_support.h"
#include "krn_host.h"
#include "png_io.h"
#include "psd_filter.h"
#include "zvkrn.h"

namespace {

// What the save may hold at once in this process: far below libFuzzer's
// malloc limit, so that the reader's own check is what refuses.
constexpr uint64_t kMemoryLimit = uint64_t(256) << 20;
constexpr const char* kInput = "memory:/psdfuzz/in.png";

const char* const kDepths[] = {nullptr, "1", "8", "24", "32"};

uint32_t readU32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void sealChunks(std::vector<uint8_t>* png) {
  size_t at = 8;
  while (at + 12 <= png->size()) {
    const uint64_t length = readU32(png->data() + at);
    if (at + 12 + length > png->size()) break;
    const uint32_t crc = uint32_t(crc32(0, png->data() + at + 4, uInt(4 + length)));
    uint8_t* field = png->data() + at + 8 + length;
    for (int k = 0; k < 4; ++k) field[k] = uint8_t(crc >> (24 - 8 * k));
    at += 12 + size_t(length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setMemoryLimit(kMemoryLimit);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t choice = data[0];
  std::vector<uint8_t> png(data + 1, data + size);
  // Half the inputs have every chunk's CRC made right, so that mutations
  // reach the decoder instead of ending at the first checksum.
  if (choice & 0x40) sealChunks(&png);
  pngMemoryFileSet(kInput, std::move(png));
  fuzz::Output output;
  const std::u16string wideOut = output.name();
  const std::string out(wideOut.begin(), wideOut.end());

  std::vector<std::string> words{kInput, out};
  const char* depth = kDepths[choice % 5];
  if (depth != nullptr) words.insert(words.end(), {"--depth", depth});
  // The same PNG as a layer, at an offset the input picks: always at depth
  // 32, which needs one, never at depth 1, which takes none.
  const bool layered = depth != nullptr && std::strcmp(depth, "32") == 0 ? true
                       : depth != nullptr && std::strcmp(depth, "1") == 0 ? false
                                                                          : (choice & 0x08) != 0;
  if (layered) {
    words.insert(words.end(), {"--layer", std::string(kInput) + "@" + std::to_string(choice >> 4) + ",1:L"});
  }
  if (choice & 0x80) words.insert(words.end(), {"--resolution", "300"});
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());

  FilterLibrary filter;
  filter.info = fltInfo;
  filter.load = fltLoad;
  filter.save = fltSave;
  CommandLine line;
  if (parseCommandLine(kSaveCommand, int(argv.size()), argv.data(), &line) >= 0) {
    fuzz::fail("the command line was refused");
  }
  int status = 0;
  try {
    status = kSaveCommand.run(filter, line);
  } catch (...) {
    fuzz::fail("save threw");
  }
  if (status != 0 && status != 1) fuzz::fail("save ended with %d", status);
  fuzz::requireAccountEmpty("save");
  output.requireAlone("save");

  if (status == 0) {
    // What was saved is a document the filter reads.
    const std::string saved = output.contents();
    fuzz::Document document(reinterpret_cast<const uint8_t*>(saved.data()), saved.size());
    const KrnFile file = krnFileOpen(document.name(), kKrnOpenReadOnly, kKrnPermissionRead);
    if (file == kKrnInvalidFile) fuzz::fail("the saved document cannot be opened");
    FileInfo info{};
    InfoRequest request{};
    request.fileHandle = file;
    request.fileInfo = &info;
    const StatusCode read = fltInfo(&request);
    krnFileClose(file);
    if (read != kStatusSuccess) fuzz::fail("the saved document gives %d", read);
    fuzz::requireAccountEmpty("info of the saved document");
  }
  pngMemoryFileRemove(kInput);
  return 0;
}
