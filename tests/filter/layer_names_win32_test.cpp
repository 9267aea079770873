// Legacy layer names through Windows' code pages: read in the system's ANSI
// code page (MultiByteToWideChar, CP_ACP), written in the code page of the C
// runtime's locale. The code page is the process's: 1252 by default under
// Wine, 1251 when LC_ALL selects Russian, which a second run of these tests
// does (PSD_EXPECT_CODE_PAGE says which one a run expects).
#include <windows.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filter_harness.h"
#include "layer.h"
#include "load_harness.h"
#include "platform/platform.h"
#include "psd_builder.h"
#include "psd_filter.h"
#include "save_host.h"
#include "system.h"

namespace psdtest {
namespace {

Bytes bytesOf(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(uint8_t(v));
  return out;
}

UINT expectedCodePage() {
  const char* chosen = std::getenv("PSD_EXPECT_CODE_PAGE");
  return chosen != nullptr ? UINT(std::atoi(chosen)) : 1252;
}

struct Legacy {
  const char* what;
  Bytes bytes;                  // the length-prefixed name's text
  std::u16string in1252, in1251;
};

// "Caf\xE9 \x80" and "\xCF\xF0\xE8\xE2\xE5\xF2" ("Привет" in 1251) read
// differently in the two code pages; ASCII reads alike.
const Legacy kLegacyNames[] = {
    {"ASCII", bytesOf({'L', 'a', 'y', 'e', 'r'}), u"Layer", u"Layer"},
    {"Western letters and the euro sign", bytesOf({'C', 'a', 'f', 0xE9, ' ', 0x80}),
     u"Caf\u00E9 \u20AC", u"Caf\u0439 \u0402"},
    {"Cyrillic letters", bytesOf({0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2}),
     u"\u00CF\u00F0\u00E8\u00E2\u00E5\u00F2", u"\u041F\u0440\u0438\u0432\u0435\u0442"},
};

class LayerNamesWin32Test : public FilterTest {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    ASSERT_EQ(GetACP(), expectedCodePage()) << "the run's ANSI code page";
  }
  const std::u16string& expected(const Legacy& name) const {
    return expectedCodePage() == 1251 ? name.in1251 : name.in1252;
  }
};

// A document whose only layer has `name` as its length-prefixed name and no
// "luni" block, read back through fltLoad into the host's LayerInfo.
TEST_F(LayerNamesWin32Test, LegacyNamesReadInTheAnsiCodePage) {
  for (const Legacy& name : kLegacyNames) {
    SCOPED_TRACE(name.what);
    TestDocument doc;
    doc.width = 2;
    doc.height = 2;
    doc.planes.assign(3, Bytes(4, 9));
    LayerSpec layer;
    layer.bottom = 2;
    layer.right = 2;
    for (int16_t id : {-1, 0, 1, 2}) layer.channels.push_back({id, 0, Bytes(4, uint8_t(id + 2)), {}});
    layer.name.assign(name.bytes.begin(), name.bytes.end());
    doc.layers.push_back(layer);
    const auto path = writeFile("legacy.psd", build(doc).bytes);
    LayerInfo info{};
    info.size = kLayerInfoSize;
    LoadOptions options;
    options.layerInfo = &info;
    options.width = 2;
    options.height = 2;
    options.bitsPerPixel = 32;
    ASSERT_EQ(loadComposite(path, options).status, kStatusSuccess);
    EXPECT_EQ(nameField(reinterpret_cast<const uint8_t*>(info.name), kLayerNameUnits), expected(name));
  }
}

// The name field holds at most 259 units: a text longer than that is cut at
// a character, and a double-byte code page would never leave half of one.
TEST_F(LayerNamesWin32Test, LongLegacyNamesStopAtTheField) {
  Bytes text(600, 0xE9);
  uint8_t field[2 * kLayerNameUnits];
  std::memset(field, 0xEE, sizeof field);
  layerResolveName(text.data(), int32_t(text.size()), field, 1);
  const std::u16string name = nameField(field, kLayerNameUnits);
  EXPECT_EQ(name, std::u16string(kLayerNameUnits - 1, expectedCodePage() == 1251 ? u'\u0439' : u'\u00E9'));
  for (const int32_t capacity : {0, 1, 5}) {
    std::memset(field, 0xEE, sizeof field);
    EXPECT_EQ(platformAnsiToUtf16(text.data(), int32_t(text.size()), field, capacity), capacity);
    EXPECT_EQ(field[2 * capacity], 0xEE) << "written past the capacity " << capacity;
  }
}

// Saving writes the legacy name in the code page of the C runtime's locale,
// the user's (as a host runs) or the C locale's, which has bytes for U+0000
// to U+00FF only; what a locale cannot write becomes '?', and the Unicode
// name is exact either way.
TEST_F(LayerNamesWin32Test, SavedLegacyNamesFollowTheRuntimeLocale) {
  const std::u16string cyrillic = u"\u041F\u0440\u0438\u0432\u0435\u0442";
  const std::u16string western = u"Caf\u00E9 \u20AC";
  const bool russian = expectedCodePage() == 1251;
  const struct {
    const char* locale;
    std::u16string name;
    Bytes legacy;
  } cases[] = {
      {"", cyrillic, russian ? kLegacyNames[2].bytes : Bytes(6, '?')},
      {"", western, russian ? bytesOf({'C', 'a', 'f', '?', ' ', 0x88}) : kLegacyNames[1].bytes},
      {"C", western, bytesOf({'C', 'a', 'f', 0xE9, ' ', '?'})},
      {"C", cyrillic, Bytes(6, '?')},
      {".1251", cyrillic, kLegacyNames[2].bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("locale '") + c.locale + "' " + toUtf8(c.name));
    ASSERT_NE(setlocale(LC_CTYPE, c.locale), nullptr);
    TestLayers layers;
    layers.add(patternLayer(24, 2, 2), 0, 0, c.name);
    SaveHost host(patternImage(24, 2, 2));
    SaveRequest request = host.request(dir_ / "saved.psd");
    layers.attach(&request);
    ASSERT_EQ(fltSave(&request), kStatusSuccess);
    const SavedDocument saved = readSaved(readFile(dir_ / "saved.psd"));
    ASSERT_TRUE(saved.ok) << saved.error;
    ASSERT_EQ(saved.layers.size(), 1u);
    EXPECT_EQ(saved.layers[0].nameBytes, c.legacy);
    EXPECT_EQ(saved.layers[0].unicodeName, c.name);
  }
  useUserLocale();
}

}  // namespace
}  // namespace psdtest
