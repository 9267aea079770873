// The ICC profile a document embeds (image resource 1039), which the
// filter's records have no field for: the tool reads it itself, before it
// calls the filter, with the least reading that gets there (the header, the
// colour mode data's length, the resource blocks). Every length is checked
// against the file; a damaged or absent profile is simply absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ICC data colour space signatures.
constexpr uint32_t kIccSpaceRgb = 0x52474220;   // 'RGB '
constexpr uint32_t kIccSpaceGrey = 0x47524159;  // 'GRAY'
constexpr uint32_t kIccSpaceCmyk = 0x434D594B;  // 'CMYK'

// The document's colour modes as its header stores them.
constexpr int32_t kModeBitmap = 0;
constexpr int32_t kModeGrey = 1;
constexpr int32_t kModeIndexed = 2;
constexpr int32_t kModeRgb = 3;
constexpr int32_t kModeCmyk = 4;
constexpr int32_t kModeDuotone = 8;
constexpr int32_t kModeLab = 9;

// Profiles beyond this size are not taken: the largest press profiles are
// a few megabytes.
constexpr uint64_t kIccLargestProfile = 64ull << 20;

struct IccProfile {
  std::vector<uint8_t> bytes;  // the profile exactly as the document stores it
  uint32_t colourSpace = 0;    // its data colour space (kIccSpace*)
  std::string description;     // UTF-8, empty when the profile has none
};

struct EmbeddedProfile {
  int32_t mode = -1;     // the document's colour mode; -1 when the header is unreadable
  bool found = false;    // `profile` holds a profile that passed the checks
  IccProfile profile;
  // Why a profile, or the resources that would hold one, cannot be used;
  // empty when there is none or it is fine.
  std::string note;
};

// Reads the profile of the document at `path` (UTF-8; krnFileOpen's names,
// so the kernel's memory files too). Never fails: whatever goes wrong is in
// the result's `note`.
EmbeddedProfile readEmbeddedProfile(const std::string& path);

// Checks `bytes` as an ICC profile (header, tag table, description) and
// fills `profile`; false with `why` set when it is not one.
bool parseIccProfile(const uint8_t* bytes, size_t size, IccProfile* profile, std::string* why);

// The ICC colour space a PNG of a document in `mode` can carry (grey for
// grey and duotone, RGB for RGB and indexed), or 0 when its PNG carries
// none (bitmap; CMYK and Lab, whose rows are converted to sRGB).
uint32_t pngProfileSpace(int32_t mode);

// The name of a PNG iCCP chunk for a profile of this description: 1 to 79
// printable Latin-1 characters, no leading, trailing or doubled spaces.
std::string pngProfileName(const std::string& description);

// Four characters of a signature, for messages.
std::string iccSignatureText(uint32_t signature);
