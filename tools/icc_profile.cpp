/*
 * Finds the ICC profile embedded in a PSD document, checks it, and derives what a PNG needs to
 * carry it. readEmbeddedProfile walks the file front to back through a Source (header, colour mode
 * data, resource blocks) and stops at the first block that holds a profile. Its bytes go to
 * parseIccProfile, which checks the size, signature and tag table and has descriptionOf extract
 * the readable name. Lengths taken from the data are compared with what is left before they are
 * used. pngProfileSpace and pngProfileName work without the file, from the mode and the
 * description alone.
 */
#include "icc_profile.h"

#include <algorithm>

#include "text.h"
#include "zvkrn.h"

namespace {

constexpr uint16_t kIccProfileResource = 1039;
constexpr uint32_t kHeaderBytes = 26;
constexpr uint32_t kIccHeaderBytes = 128;
constexpr uint32_t kIccTagEntryBytes = 12;
constexpr uint32_t kIccSignatureAt = 36;  // 'acsp'
constexpr uint32_t kIccSpaceAt = 16;
constexpr uint32_t kTagDescription = 0x64657363;  // 'desc'
constexpr uint32_t kTypeTextDescription = 0x64657363;  // 'desc', ICC version 2
constexpr uint32_t kTypeLocalizedUnicode = 0x6D6C7563;  // 'mluc', version 4
constexpr uint32_t kTypeText = 0x74657874;  // 'text'

// Big-endian, as both formats store their numbers: the bytes 04 0F give 0x040F, which is 1039.
uint16_t u16At(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t u32At(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// A file read through the kernel, with its size known, so that every
// length can be checked against what is left before anything is read.
class Source {
 public:
  explicit Source(const std::string& path) {
    std::u16string wide = utf8ToUtf16(path);
    file_ = krnFileOpen(wide.c_str(), kKrnOpenReadOnly, kKrnPermissionRead);
    if (file_ == kKrnInvalidFile) return;
    // Seeking to the end yields the size. If that or the way back fails, size_ is -1 and opened()
    // is false, while the destructor still closes the file.
    size_ = krnFileSeek(file_, 0, kKrnSeekEnd);
    if (size_ < 0 || krnFileSeek(file_, 0, kKrnSeekSet) != 0) size_ = -1;
  }
  ~Source() {
    if (file_ != kKrnInvalidFile) krnFileClose(file_);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  bool opened() const { return file_ != kKrnInvalidFile && size_ >= 0; }
  // Meaningful only once opened() is true: a size_ of -1 would turn into a huge unsigned number.
  uint64_t left() const { return uint64_t(size_ - position_); }
  uint64_t position() const { return uint64_t(position_); }
  bool read(void* buffer, uint64_t length) {
    if (length > left()) return false;
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint64_t done = 0; done < length;) {
      // Parts of at most 1 GiB keep the count within the int32_t that krnFileRead's result is
      // compared with.
      uint32_t part = uint32_t(std::min<uint64_t>(length - done, 1u << 30));
      if (krnFileRead(file_, out + done, part) != int32_t(part)) return false;
      done += part;
    }
    // Advanced only after the whole length has arrived. After a failed read the file may stand
    // elsewhere than position_ says, so callers give up at the first failure.
    position_ += int64_t(length);
    return true;
  }
  bool skip(uint64_t length) {
    if (length > left()) return false;
    int64_t to = position_ + int64_t(length);
    if (krnFileSeek(file_, to, kKrnSeekSet) != to) return false;
    position_ = to;
    return true;
  }
  bool u32(uint32_t* value) {
    uint8_t b[4];
    if (!read(b, 4)) return false;
    *value = u32At(b);
    return true;
  }

 private:
  KrnFile file_ = kKrnInvalidFile;
  int64_t size_ = -1;
  int64_t position_ = 0;
};

// Control characters become spaces; ends are trimmed of blanks and NULs.
std::string cleanText(const std::u16string& text) {
  std::u16string clean;
  for (char16_t c : text) {
    // Text after the first NUL is dropped, so a terminator or padding counted in the tag does not
    // reach the description.
    if (c == 0) break;
    clean.push_back(c < 0x20 || c == 0x7F ? u' ' : c);
  }
  size_t begin = clean.find_first_not_of(u' ');
  if (begin == std::u16string::npos) return {};
  size_t end = clean.find_last_not_of(u' ');
  return utf16ToUtf8(std::u16string_view(clean).substr(begin, end - begin + 1));
}

// The description tag's text: 'desc' (version 2) holds ASCII (taken as
// Latin-1, as writers put it there), 'mluc' (version 4) UTF-16 records of
// which the English one, else the first, is taken. Bytes beyond the tag
// are never read.
std::string descriptionOf(const uint8_t* tag, uint32_t size) {
  // Twelve bytes cover the type, the four bytes after it and the first number behind them, so the
  // reads at tag + 8 below stay inside.
  if (size < 12) return {};
  uint32_t type = u32At(tag);
  std::u16string text;
  if (type == kTypeTextDescription || type == kTypeText) {
    // 'text' has no count: its characters run from byte 8 to the tag's end. 'desc' has one at byte
    // 8 and its characters start at 12. A count too large is cut to the tag: with size 20 and
    // count 50, 8 characters are taken.
    uint32_t count = type == kTypeText ? size - 8 : u32At(tag + 8);
    uint32_t at = type == kTypeText ? 8 : 12;
    if (count > size - at) count = size - at;
    for (uint32_t i = 0; i < count; ++i) text.push_back(char16_t(tag[at + i]));
  } else if (type == kTypeLocalizedUnicode && size >= 16) {
    uint32_t records = u32At(tag + 8), recordSize = u32At(tag + 12);
    if (recordSize < 12 || records == 0) return {};
    uint64_t chosen = UINT64_MAX;
    // The 64-bit index keeps the product from wrapping. With 12-byte records and a tag of 40
    // bytes, records 0 and 1 end at 28 and 40 and are looked at; a third would end at 52 and stops
    // the loop, whatever the count says.
    for (uint64_t i = 0; i < records && 16 + (i + 1) * recordSize <= size; ++i) {
      const uint8_t* r = tag + 16 + i * recordSize;
      if (chosen == UINT64_MAX || (r[0] == 'e' && r[1] == 'n')) chosen = i;
      if (r[0] == 'e' && r[1] == 'n') break;
    }
    if (chosen == UINT64_MAX) return {};
    const uint8_t* r = tag + 16 + chosen * recordSize;
    // The offset counts from the start of the tag, not of the record. Subtracting on the right
    // side of the check avoids a sum.
    uint64_t length = u32At(r + 4), offset = u32At(r + 8);
    if (offset > size || length > size - offset) return {};
    // An odd last byte is ignored: a length of 5 gives two UTF-16 units.
    for (uint64_t i = 0; i + 1 < length; i += 2) text.push_back(char16_t(u16At(tag + offset + i)));
  }
  return cleanText(text);
}

}  // namespace

// Writes to `profile` only after the checks have passed, so a failure leaves it as it was.
bool parseIccProfile(const uint8_t* bytes, size_t size, IccProfile* profile, std::string* why) {
  if (size < kIccHeaderBytes + 4) {
    *why = "the profile is " + std::to_string(size) + " bytes, too short for its header";
    return false;
  }
  if (u32At(bytes) != size) {
    *why = "the profile says it is " + std::to_string(u32At(bytes)) + " bytes, the resource holds " +
           std::to_string(size);
    return false;
  }
  if (u32At(bytes + kIccSignatureAt) != 0x61637370) {  // 'acsp'
    *why = "the profile has no ICC signature";
    return false;
  }
  uint32_t tags = u32At(bytes + kIccHeaderBytes);
  // Dividing the room avoids a product that could wrap. A profile of 156 bytes has 24 left after
  // the header and the count, room for 2 entries.
  if (tags > (size - kIccHeaderBytes - 4) / kIccTagEntryBytes) {
    *why = "the profile's tag table runs past its end";
    return false;
  }
  std::string description;
  for (uint32_t i = 0; i < tags; ++i) {
    const uint8_t* entry = bytes + kIccHeaderBytes + 4 + size_t(i) * kIccTagEntryBytes;
    uint32_t offset = u32At(entry + 4), length = u32At(entry + 8);
    if (offset > size || length > size - offset) {
      *why = "tag " + iccSignatureText(u32At(entry)) + " of the profile runs past its end";
      return false;
    }
    // The first description that yields text is kept; the loop still goes on, to check the range
    // of the remaining tags.
    if (u32At(entry) == kTagDescription && description.empty()) {
      description = descriptionOf(bytes + offset, length);
    }
  }
  profile->bytes.assign(bytes, bytes + size);
  profile->colourSpace = u32At(bytes + kIccSpaceAt);
  profile->description = description;
  return true;
}

// A file that is not opened or not recognised returns quietly with mode -1. Once the mode is
// known, damage is reported in `note`, and `found` stays false.
EmbeddedProfile readEmbeddedProfile(const std::string& path) {
  EmbeddedProfile result;
  Source source(path);
  if (!source.opened()) return result;  // the filter says why
  uint8_t header[kHeaderBytes];
  if (!source.read(header, sizeof header) || u32At(header) != 0x38425053) return result;  // '8BPS'
  uint16_t version = u16At(header + 4);
  if (version != 1 && version != 2) return result;
  result.mode = u16At(header + 24);
  auto damaged = [&](const std::string& what) {
    result.note = "the image resources are damaged (" + what + "); no colour profile is used";
    return result;
  };
  uint32_t length = 0;
  if (!source.u32(&length) || !source.skip(length)) return damaged("the colour mode data runs past the file");
  if (!source.u32(&length)) return damaged("the file ends before them");
  if (length > source.left()) return damaged("their section runs past the file");
  const uint64_t end = source.position() + length;
  while (source.position() < end) {
    uint64_t left = end - source.position();
    uint8_t head[7];  // signature, identifier, name length
    // The smallest block takes 12 bytes: signature 4, identifier 2, empty name with its padding 2,
    // size 4.
    if (left < 12 || !source.read(head, sizeof head)) return damaged("a block runs past the section");
    // The length byte and the name take an even number of bytes.
    uint32_t nameBytes = (head[6] & 1) ? head[6] : head[6] + 1u;
    uint32_t size = 0;
    // An empty name leaves 1 byte to skip, a name of 3 letters 3 and one of 4 letters 5; with the
    // length byte that makes 2, 4 and 6.
    if (uint64_t(nameBytes) + 4 > end - source.position() || !source.skip(nameBytes) ||
        !source.u32(&size)) {
      return damaged("a block's name runs past the section");
    }
    // Added in 64 bits, since the largest odd 32-bit size would wrap to 0.
    uint64_t padded = uint64_t(size) + (size & 1);
    // The last block's padding byte may be missing.
    if (size > end - source.position()) return damaged("a block's data runs past the section");
    if (u32At(head) == 0x3842494D && u16At(head + 4) == kIccProfileResource) {  // '8BIM'
      // Tested before the vector is allocated, so that a false size cannot claim gigabytes.
      if (size > kIccLargestProfile) {
        result.note = "the embedded colour profile is " + std::to_string(size) +
                      " bytes, more than a profile can be; it is not used";
        return result;
      }
      std::vector<uint8_t> bytes(size);
      if (!source.read(bytes.data(), size)) return damaged("the profile cannot be read");
      std::string why;
      if (!parseIccProfile(bytes.data(), bytes.size(), &result.profile, &why)) {
        result.profile = IccProfile{};
        result.note = "the embedded colour profile is damaged (" + why + "); it is not used";
        return result;
      }
      result.found = true;
      return result;
    }
    // Limited to the section's end, for a last block without its padding byte.
    if (!source.skip(std::min<uint64_t>(padded, end - source.position()))) {
      return damaged("a block's data runs past the file");
    }
  }
  return result;
}

uint32_t pngProfileSpace(int32_t mode) {
  switch (mode) {
    case kModeGrey:
    case kModeDuotone:
      return kIccSpaceGrey;
    case kModeRgb:
    case kModeIndexed:
      return kIccSpaceRgb;
    // Also taken for -1, the mode of a document whose header could not be read.
    default:
      return 0;
  }
}

std::string pngProfileName(const std::string& description) {
  std::u16string text = utf8ToUtf16(description);
  std::string name;  // Latin-1
  for (size_t i = 0; i < text.size() && name.size() < 79; ++i) {
    uint32_t c = text[i];
    // The low half of a surrogate pair is stepped over; `c` still holds the high half, which falls
    // through to '?'.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) ++i;  // one character, one '?'
    char latin1 = (c >= 0x21 && c <= 0x7E) || (c >= 0xA1 && c <= 0xFF) ? char(c)
                  : c == 0x20 || c == 0xA0                          ? ' '
                                                                    : '?';
    // Drops leading spaces and all but the first of a run: "  A  B" becomes "A B".
    if (latin1 == ' ' && (name.empty() || name.back() == ' ')) continue;
    name.push_back(latin1);
  }
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name.empty() ? "ICC profile" : name;
}

std::string iccSignatureText(uint32_t signature) {
  std::string text = "'";
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = char(signature >> shift);
    text.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  }
  return text + "'";
}
