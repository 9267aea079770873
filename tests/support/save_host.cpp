/*
 * Plays the host in save tests and reads back what was saved. A SaveHost wraps an image; request()
 * fills a SaveRequest whose user data leads the start and row callbacks back to that host. The end
 * callback finds its host through one shared pointer, so call request() on a host right before
 * saving it and do not overlap saves. TestLayers builds bitmaps and records that attach() lends to
 * a request. readSaved() walks the written file with a throwing Cursor and turns a mismatch into
 * an error text.
 */
#include "save_host.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gtest/gtest.h>

#include "krn_host.h"
#include "zvkrn.h"

namespace psdtest {

namespace {

// Depends on seed and index alone, so equal arguments rebuild equal data. With seed 1, bytes 12 to
// 15 are 31 and bytes 28 to 31 are 36.
uint8_t sample(uint32_t seed, size_t i) {
  // Runs of four every 16 bytes; elsewhere a scrambled sequence.
  if (i % 16 >= 12) return uint8_t(seed * 31 + (i / 16) * 5);
  uint32_t x = uint32_t(i) * 2654435761u + seed * 40503u;
  return uint8_t(x >> 13 ^ x >> 5);
}

int32_t startCallback(BitmapHandle*, BitmapHandle** description, int32_t, uint32_t* flags,
                      uint8_t** rowBuffer, int32_t, void* userData, void*,
                      SavePaletteRecord** palette) {
  auto* host = static_cast<SaveHost*>(userData);
  ++host->log.startCalls;
  host->log.startFlags = *flags;
  *description = host->handDescription;
  *rowBuffer = host->handRowBuffer;
  *palette = host->handPalette;
  return host->startResult;
}

int32_t rowCallback(BitmapHandle*, BitmapHandle*, uint8_t* rowBuffer, int32_t row, int32_t,
                    uint32_t flags, void* userData, void*, SavePaletteRecord*) {
  auto* host = static_cast<SaveHost*>(userData);
  ++host->log.rowCalls;
  host->log.rowsAsked.push_back(row);
  host->log.rowFlags.push_back(flags);
  // rowCalls is already at least 1 here, so the default failRowCall of 0 matches no call. A
  // failing call returns before the copy and leaves the row buffer as it was.
  if (host->log.rowCalls == host->failRowCall) return host->rowFailure;
  size_t bytes = host->image.rowBytes();
  if (row < 0 || size_t(row) >= size_t(host->image.height)) return -1000;
  // With zero-width rows the vector may hold a null pointer, which memcpy must not get even for a
  // size of 0.
  if (bytes != 0) std::memcpy(rowBuffer, host->image.rows.data() + size_t(row) * bytes, bytes);
  return 1;
}

// The end callback gets no user data: the host that made the last request
// is the one being saved.
SaveHost* endingHost = nullptr;

int32_t endCallback(BitmapHandle*, BitmapHandle** description, uint32_t*, uint8_t** rowBuffer,
                    SavePaletteRecord** palette) {
  SaveHost* host = endingHost;
  ++host->log.endCalls;
  host->log.openFilesAtEnd = krnAccountGet().openFiles;
  // Compares addresses, not contents, with the pointers the host holds now; a test that changes
  // the hand fields between start and end spoils the result.
  host->log.endArgumentsMatch = *description == host->handDescription &&
                                *rowBuffer == host->handRowBuffer && *palette == host->handPalette;
  return 1;
}

}  // namespace

void setGreyPalette(SavePaletteRecord* palette) {
  for (int i = 0; i < 256; ++i) {
    uint8_t* e = palette->entries + 4 * i;
    e[0] = e[1] = e[2] = uint8_t(i);
    e[3] = 0;
  }
}

SaveImage patternImage(int32_t depth, int32_t width, int32_t height, uint32_t seed) {
  SaveImage image;
  image.depth = depth;
  image.width = width;
  image.height = height;
  image.rows.resize(image.rowBytes() * size_t(height));
  for (size_t i = 0; i < image.rows.size(); ++i) image.rows[i] = sample(seed, i);
  if (depth == 1) {
    // Entry 0 black, as most 1-bit hosts have it.
    image.palette.entries[4] = image.palette.entries[5] = image.palette.entries[6] = 255;
  } else if (depth == 8) {
    for (int i = 0; i < 256; ++i) {
      uint8_t* e = image.palette.entries + 4 * i;
      e[0] = uint8_t(i * 7), e[1] = uint8_t(255 - i), e[2] = uint8_t(i);
    }
  }
  return image;
}

SaveHost::SaveHost(SaveImage source) : image(std::move(source)) {
  // Test hosts describe their image with the same records a host would; no
  // storage, since the rows come from `image`. A 24- or 32-bit image is
  // described at its own depth, a 1- or 8-bit one likewise.
  int32_t hostBits = image.hostBitsPerPixel != 0 ? image.hostBitsPerPixel : image.depth;
  krnBitmapInit(&bitmap, kBitmapHandleSize, image.width, image.height, hostBits);
  bitmap.orientation = image.orientation;
  krnBitmapInit(&description, kBitmapHandleSize, image.width, image.height, image.depth);
  description.xResolution = image.xResolution;
  description.yResolution = image.yResolution;
  // Must follow krnBitmapInit, which supplies bytesPerLine. The 16 extra bytes and the 0xCD fill
  // let a write past the row's end be told from untouched memory.
  rowBuffer.assign(size_t(description.bytesPerLine) + 16, 0xCD);
  handDescription = &description;
  handRowBuffer = rowBuffer.data();
  handPalette = &image.palette;
}

// The request borrows from this host: fileName points into the path member, so the host must
// outlive it, and a second request() replaces the name the first one uses.
SaveRequest SaveHost::request(const std::filesystem::path& file) {
  endingHost = this;
  path = file.u16string();
  SaveRequest r{};
  r.fileName = path.c_str();
  r.bitmap = &bitmap;
  r.bitsPerPixel = image.depth;
  r.userData = this;
  r.startCallback = startCallback;
  r.rowCallback = rowCallback;
  r.endCallback = endCallback;
  return r;
}

// Rows are packed without padding: 10 x 2 at 24 bits gives 60 bytes. The depth must be a multiple
// of 8, because depth / 8 is an integer division.
LayerPixels patternLayer(int32_t depth, int32_t width, int32_t height, uint32_t seed) {
  LayerPixels layer;
  layer.depth = depth;
  layer.width = width;
  layer.height = height;
  layer.pixels.resize(size_t(width) * size_t(height) * size_t(depth / 8));
  for (size_t i = 0; i < layer.pixels.size(); ++i) layer.pixels[i] = sample(seed, i);
  return layer;
}

// Clears the field first, so a short name is followed by zeros; one that reaches kLayerNameUnits
// is cut there and has no terminator. Units are stored low byte first: 0x0141 becomes 41 01.
void putName(LayerInfo* info, const std::u16string& name) {
  uint8_t* field = reinterpret_cast<uint8_t*>(info) + offsetof(LayerInfo, name);
  std::memset(field, 0, 2 * size_t(kLayerNameUnits));
  for (size_t i = 0; i < name.size() && i < size_t(kLayerNameUnits); ++i) {
    field[2 * i] = uint8_t(name[i]);
    field[2 * i + 1] = uint8_t(name[i] >> 8);
  }
}

namespace {

// A kernel bitmap holding the stored rows of `layer`.
BitmapHandle makeBitmap(const LayerPixels& layer) {
  BitmapHandle bitmap{};
  StatusCode status = krnBitmapCreate(&bitmap, kBitmapHandleSize, 1, layer.width, layer.height,
                                      layer.depth, layer.colorOrder, nullptr, 1, nullptr, 0);
  if (status != kStatusSuccess) throw std::runtime_error("krnBitmapCreate failed");
  bitmap.orientation = layer.orientation;
  size_t rowBytes = (size_t(layer.width) * size_t(layer.depth) + 7) / 8;
  for (int32_t y = 0; y < layer.height; ++y) {
    krnBitmapPutRowAt(&bitmap, layer.pixels.data() + size_t(y) * rowBytes, y, 0,
                      int32_t(rowBytes));
  }
  return bitmap;
}

}  // namespace

TestLayers::TestLayers() : list(krnLayerListCreate()) {}

// Frees the handles from mask() one by one and leaves the bitmaps from add() to the list. Attached
// requests must not be used afterwards.
TestLayers::~TestLayers() {
  for (auto& mask : masks) krnBitmapFree(mask.get());
  krnLayerListDestroy(list);
}

// The returned reference points into infos, which the next add() may move, so finish changing a
// record before adding another layer.
LayerInfo& TestLayers::add(const LayerPixels& layer, int32_t left, int32_t top,
                           const std::u16string& name) {
  BitmapHandle bitmap = makeBitmap(layer);
  krnLayerListAppend(list, &bitmap);
  LayerInfo info{};
  info.size = kLayerInfoSize;
  info.left = left;
  info.top = top;
  info.opacity = 255;
  std::memcpy(info.blendKey, "norm", 4);
  putName(&info, name);
  infos.push_back(info);
  return infos.back();
}

BitmapHandle* TestLayers::mask(const LayerPixels& pixels) {
  masks.push_back(std::make_unique<BitmapHandle>(makeBitmap(pixels)));
  return masks.back().get();
}

// Call this after the last add(): the request takes a bare pointer into infos and a count, and
// later additions would leave them stale. Without records the count is 1, however many layers the
// list holds.
void TestLayers::attach(SaveRequest* request, bool withRecords) {
  request->layerList = list;
  request->layerInfos = withRecords ? infos.data() : nullptr;
  request->layerCount = withRecords ? int32_t(infos.size()) : 1;
}

// A header byte h below 128 copies the next h + 1 bytes, one above 128 repeats the next byte 257 -
// h times, and 128 itself is skipped. So 02 0A 0B 0C FE 05 decodes to 0A 0B 0C 05 05 05.
bool unpackBits(const uint8_t* data, size_t count, size_t samples, Bytes* out) {
  out->clear();
  size_t i = 0;
  while (out->size() < samples) {
    if (i >= count) return false;
    uint8_t h = data[i++];
    if (h < 128) {
      size_t n = size_t(h) + 1;
      if (i + n > count) return false;
      out->insert(out->end(), data + i, data + i + n);
      i += n;
    } else if (h > 128) {
      if (i >= count) return false;
      out->insert(out->end(), size_t(257 - h), data[i++]);
    }
  }
  // A last record that overshoots the row fails, and so do input bytes left over once the row is
  // full. Zero samples require empty input.
  return out->size() == samples && i == count;
}

// A file that cannot be opened gives an empty result, which readSaved() then reports as a read
// past the end.
Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

namespace {

// Bounds-checked big-endian reads; a read past the end throws.
struct Cursor {
  const Bytes& bytes;
  size_t at = 0;
  void need(size_t n) const {
    if (at + n > bytes.size()) throw std::runtime_error("read past the end at " + std::to_string(at));
  }
  uint8_t u8() { need(1); return bytes[at++]; }
  uint16_t u16() { need(2); uint16_t v = uint16_t(bytes[at] << 8 | bytes[at + 1]); at += 2; return v; }
  // The high half is read in its own statement because C++ leaves the evaluation order of the
  // operands of | open; two reads in one expression could swap the halves.
  uint32_t u32() { uint32_t hi = u16(); return hi << 16 | u16(); }
  int32_t i32() { return int32_t(u32()); }
  Bytes take(size_t n) { need(n); Bytes out(bytes.begin() + long(at), bytes.begin() + long(at + n)); at += n; return out; }
  std::string text(size_t n) { Bytes b = take(n); return std::string(b.begin(), b.end()); }
  // The version's widths: lengths 4 or 8 bytes, row counts 2 or 4.
  uint16_t version = 1;
  uint64_t length() {
    if (version != 2) return u32();
    uint64_t hi = u32();
    return hi << 32 | u32();
  }
  uint32_t count() { return version == 2 ? u32() : u16(); }
};

// A block of channel data: compression word, then PackBits rows behind their
// counts, or raw rows.
SavedChannel readChannelData(Cursor& c, SavedChannel channel, size_t width, size_t height) {
  channel.dataAt = c.at;
  channel.compression = c.u16();
  if (channel.compression == 1) {
    for (size_t y = 0; y < height; ++y) channel.counts.push_back(c.count());
    for (size_t y = 0; y < height; ++y) {
      Bytes row;
      c.need(channel.counts[y]);
      if (!unpackBits(c.bytes.data() + c.at, channel.counts[y], width, &row))
        throw std::runtime_error("bad PackBits row at " + std::to_string(c.at));
      c.at += channel.counts[y];
      channel.samples.insert(channel.samples.end(), row.begin(), row.end());
    }
  } else if (channel.compression == 0) {
    channel.samples = c.take(width * height);
  } else {
    throw std::runtime_error("compression " + std::to_string(channel.compression));
  }
  return channel;
}

// Takes two passes, since the records come first and the channel data follows in the same order.
// Lengths become end offsets measured from behind their own field, and the position reached is
// checked against them.
void readLayerSection(Cursor& c, SavedDocument* doc) {
  doc->layerSectionAt = c.at;
  doc->sectionLength = c.length();
  if (doc->sectionLength == 0) return;
  size_t sectionEnd = c.at + doc->sectionLength;
  doc->infoLength = c.length();
  size_t infoEnd = c.at + doc->infoLength;
  doc->layerCount = int16_t(c.u16());
  int records = doc->layerCount < 0 ? -doc->layerCount : doc->layerCount;
  for (int i = 0; i < records; ++i) {
    SavedLayer l;
    l.recordAt = c.at;
    l.top = c.i32(), l.left = c.i32(), l.bottom = c.i32(), l.right = c.i32();
    uint16_t channels = c.u16();
    for (uint16_t k = 0; k < channels; ++k) {
      SavedChannel ch;
      ch.id = int16_t(c.u16());
      ch.length = c.length();
      l.channels.push_back(ch);
    }
    l.signature = c.text(4);
    l.blendKey = c.text(4);
    l.opacity = c.u8(), l.clipping = c.u8(), l.flags = c.u8(), l.filler = c.u8();
    l.extraLength = c.u32();
    size_t extraEnd = c.at + l.extraLength;
    l.maskLength = c.u32();
    c.take(l.maskLength);
    l.rangesLength = c.u32();
    l.ranges = c.take(l.rangesLength);
    size_t nameStart = c.at;
    l.nameLength = c.u8();
    l.nameBytes = c.take(l.nameLength);
    // The length byte counts towards the multiple of 4: the name "Layer" takes 1 + 5 bytes, so two
    // zeros follow.
    while ((c.at - nameStart) % 4 != 0) {
      if (c.u8() != 0) throw std::runtime_error("non-zero name padding");
      ++l.namePad;
    }
    // Whatever follows the name is read as one Unicode name block. Bytes behind its last unit,
    // padding included, fail the check against extraEnd.
    if (c.at < extraEnd) {
      l.luniKey = c.text(8);
      l.luniLength = c.u32();
      l.luniCount = c.u32();
      for (uint32_t k = 0; k < l.luniCount; ++k) l.unicodeName.push_back(char16_t(c.u16()));
    }
    if (c.at != extraEnd) throw std::runtime_error("extra data length does not match its content");
    doc->layers.push_back(l);
  }
  for (SavedLayer& l : doc->layers) {
    size_t width = size_t(l.right - l.left), height = size_t(l.bottom - l.top);
    for (SavedChannel& ch : l.channels) {
      size_t start = c.at;
      // The returned copy keeps the id and the announced length. That length includes the
      // compression word: a raw 3 x 2 channel takes 2 + 6 = 8 bytes.
      ch = readChannelData(c, ch, width, height);
      if (c.at - start != ch.length) throw std::runtime_error("channel length does not match its data");
    }
  }
  // Must come before the subtraction below: the offsets are unsigned, so an overrun would wrap to
  // a huge padding size.
  if (c.at > infoEnd) throw std::runtime_error("layer information length does not match its content");
  doc->infoPad = infoEnd - c.at;
  for (uint8_t b : c.take(doc->infoPad)) {
    if (b != 0) throw std::runtime_error("non-zero layer information padding");
  }
  // The global layer mask information, when the section has room for it.
  if (c.at < sectionEnd) {
    doc->globalMaskAt = c.at;
    doc->globalMask = c.take(c.u32());
  }
  if (c.at != sectionEnd) throw std::runtime_error("layer section length does not match its content");
}

}  // namespace

// Parse errors end here: ok stays false, error tells why, and the fields read up to that point
// remain filled. Check ok before relying on the others.
SavedDocument readSaved(const Bytes& file) {
  SavedDocument doc;
  Cursor c{file};
  try {
    if (c.text(4) != "8BPS") throw std::runtime_error("not a document");
    doc.version = c.version = c.u16();
    if (doc.version != 1 && doc.version != 2) throw std::runtime_error("not version 1 or 2");
    c.take(6);
    doc.channels = c.u16();
    doc.height = c.u32();
    doc.width = c.u32();
    doc.depth = c.u16();
    doc.mode = c.u16();
    doc.palette = c.take(c.u32());
    doc.resources = c.take(c.u32());
    readLayerSection(c, &doc);
    doc.compressionAt = c.at;
    if (c.u16() != 1) throw std::runtime_error("composite not PackBits");
    size_t rowBytes = doc.depth == 1 ? (doc.width + 7) / 8 : doc.width;
    for (size_t i = 0; i < size_t(doc.channels) * doc.height; ++i) doc.counts.push_back(c.count());
    for (size_t p = 0; p < doc.channels; ++p) {
      Bytes plane;
      for (size_t y = 0; y < doc.height; ++y) {
        // Counts are stored plane after plane: with height 4, row 1 of plane 2 uses counts[9].
        uint32_t count = doc.counts[p * doc.height + y];
        Bytes row;
        c.need(count);
        if (!unpackBits(file.data() + c.at, count, rowBytes, &row))
          throw std::runtime_error("bad composite row at " + std::to_string(c.at));
        c.at += count;
        plane.insert(plane.end(), row.begin(), row.end());
      }
      doc.planes.push_back(plane);
    }
    // Bytes behind the last row do not fail the read; comparing end with the file size reveals
    // them.
    doc.end = c.at;
    doc.ok = true;
  } catch (const std::exception& e) {
    doc.error = e.what();
  }
  return doc;
}

}  // namespace psdtest

namespace psdtest {

EarlierDocument placeEarlier(const std::filesystem::path& path) {
  EarlierDocument earlier;
  earlier.path = path;
  // Adding i / 251 breaks the 256-byte period of i * 7: byte 0 is 0 but byte 256 is 1.
  for (size_t i = 0; i < 3000; ++i) earlier.bytes.push_back(uint8_t(i * 7 + i / 251));
  // The temporary stream closes at the end of this statement, so the write is complete before the
  // mode and time are set.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(earlier.bytes.data()), std::streamsize(earlier.bytes.size()));
#ifndef _WIN32
  std::filesystem::permissions(path, std::filesystem::perms(0640));
#endif
  // With the time a day back, even an immediate rewrite with the same bytes shows up as a changed
  // time.
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::hours(24));
  // Both values are read back, so they match what the file system stored, not what was asked of
  // it.
  earlier.permissions = std::filesystem::status(path).permissions();
  earlier.modified = std::filesystem::last_write_time(path);
  return earlier;
}

// A failed ASSERT_TRUE returns from this function alone; the calling test carries on after it.
void expectEarlierKept(const EarlierDocument& earlier) {
  ASSERT_TRUE(std::filesystem::is_regular_file(earlier.path)) << earlier.path;
  EXPECT_TRUE(readFile(earlier.path) == earlier.bytes) << "the earlier document changed";
  EXPECT_EQ(std::filesystem::status(earlier.path).permissions(), earlier.permissions);
  EXPECT_TRUE(std::filesystem::last_write_time(earlier.path) == earlier.modified)
      << "the earlier document's modification time changed";
}

std::vector<std::string> strayEntries(const std::filesystem::path& directory,
                                      const std::vector<std::string>& keep) {
  std::vector<std::string> stray;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::string name = entry.path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) stray.push_back(name);
  }
  std::sort(stray.begin(), stray.end());
  return stray;
}

}  // namespace psdtest
