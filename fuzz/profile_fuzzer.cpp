// The tool's reader of the embedded ICC profile on any bytes: once as a
// document (header, colour mode data, resource blocks, the profile in block
// 1039), once as a profile by itself. A profile it takes must be one the
// input holds whole, with a PNG chunk name that keeps the keyword rules;
// the colour library then checks it as the tool does. Nothing may stay
// open in the kernel.
#include <string.h>

#include "clr_host.h"
#include "fuzz_support.h"
#include "icc_profile.h"
#include "krn_host.h"
#include "text.h"

namespace {

void requireChunkName(const std::string& name) {
  if (name.empty() || name.size() > 79) fuzz::fail("chunk name of %zu bytes", name.size());
  if (name.front() == ' ' || name.back() == ' ') fuzz::fail("chunk name '%s' starts or ends with a space", name.c_str());
  for (size_t i = 0; i < name.size(); ++i) {
    uint8_t c = uint8_t(name[i]);
    if (!((c >= 32 && c <= 126) || c >= 161)) fuzz::fail("chunk name holds byte %u", c);
    if (c == ' ' && i > 0 && name[i - 1] == ' ') fuzz::fail("chunk name '%s' holds two spaces", name.c_str());
  }
}

void requireProfile(const IccProfile& profile, const uint8_t* data, size_t size) {
  const std::vector<uint8_t>& b = profile.bytes;
  if (b.size() < 132 || b.size() > size) fuzz::fail("a profile of %zu bytes from %zu", b.size(), size);
  if ((uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]) != b.size()) {
    fuzz::fail("the profile's own size is not its length");
  }
  if (memmem(data, size, b.data(), b.size()) == nullptr) fuzz::fail("the profile is not in the input");
  requireChunkName(pngProfileName(profile.description));
  // The description is UTF-8 that survives a round trip.
  if (utf16ToUtf8(utf8ToUtf16(profile.description)) != profile.description) {
    fuzz::fail("the description is not UTF-8");
  }
  StatusCode check = clrHostCheckProfile(b.data(), b.size());
  if (check != kStatusSuccess && check != kStatusBadStructure) fuzz::fail("check returned %d", check);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    fuzz::Document document(data, size);
    EmbeddedProfile embedded =
        readEmbeddedProfile(utf16ToUtf8(std::u16string_view(document.name())));
    if (embedded.found) {
      if (!embedded.note.empty()) fuzz::fail("a profile with a note: %s", embedded.note.c_str());
      requireProfile(embedded.profile, data, size);
    } else if (!embedded.profile.bytes.empty()) {
      fuzz::fail("bytes of a profile that was not taken");
    }
    fuzz::requireAccountEmpty("readEmbeddedProfile");
  }
  IccProfile profile;
  std::string why;
  if (parseIccProfile(data, size, &profile, &why)) {
    requireProfile(profile, data, size);
  } else if (why.empty()) {
    fuzz::fail("a refused profile without a reason");
  }
  return 0;
}
