// The filter library exports its three entry points and nothing else.
#include <elf.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<char> readImage(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> image((std::istreambuf_iterator<char>(in)), {});
  if (image.size() < sizeof(Elf64_Ehdr)) return {};
  auto header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
  if (std::string(reinterpret_cast<const char*>(header->e_ident), 4) != ELFMAG ||
      header->e_ident[EI_CLASS] != ELFCLASS64) {
    return {};
  }
  return image;
}

// Calls `visit(symbol, name, section)` for every symbol of the tables of `type`.
template <typename Visit>
void forEachSymbol(const std::vector<char>& image, uint32_t type, Visit visit) {
  auto header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
  auto sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + header->e_shoff);
  const char* sectionNames = image.data() + sections[header->e_shstrndx].sh_offset;
  for (int i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type != type) continue;
    const char* strings = image.data() + sections[sections[i].sh_link].sh_offset;
    auto symbols = reinterpret_cast<const Elf64_Sym*>(image.data() + sections[i].sh_offset);
    for (size_t s = 1; s < sections[i].sh_size / sizeof(Elf64_Sym); ++s) {
      const Elf64_Sym& symbol = symbols[s];
      std::string section = symbol.st_shndx < header->e_shnum && symbol.st_shndx != SHN_UNDEF
                                ? sectionNames + sections[symbol.st_shndx].sh_name
                                : "";
      visit(symbol, std::string(strings + symbol.st_name), section);
    }
  }
}

TEST(ExportsTest, OnlyTheThreeEntryPoints) {
  std::vector<char> image = readImage(PSD_FILTER_LIBRARY);
  ASSERT_FALSE(image.empty());
  std::set<std::string> exported;
  forEachSymbol(image, SHT_DYNSYM, [&](const Elf64_Sym& symbol, const std::string& name, const std::string& section) {
    int binding = ELF64_ST_BIND(symbol.st_info);
    if (!section.empty() && (binding == STB_GLOBAL || binding == STB_WEAK)) exported.insert(name);
  });
  EXPECT_EQ(exported, (std::set<std::string>{"fltInfo", "fltLoad", "fltSave"}));
}

// The filter keeps no state between calls: none of its own objects lives in
// writable data (the C runtime's start-up objects aside).
TEST(ExportsTest, NoWritableObjectsOfItsOwn) {
  std::vector<char> image = readImage(PSD_FILTER_LIBRARY);
  ASSERT_FALSE(image.empty());
  const std::set<std::string> runtime = {"completed.0", "__dso_handle", "__TMC_END__"};
  std::set<std::string> writable;
  forEachSymbol(image, SHT_SYMTAB, [&](const Elf64_Sym& symbol, const std::string& name, const std::string& section) {
    if (ELF64_ST_TYPE(symbol.st_info) != STT_OBJECT) return;
    if ((section == ".data" || section == ".bss") && runtime.count(name) == 0) writable.insert(name);
  });
  EXPECT_TRUE(writable.empty()) << *writable.begin();
}

}  // namespace
