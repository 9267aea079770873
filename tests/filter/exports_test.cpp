// The filter library exports its three entry points and nothing else.
#include <elf.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Names of the symbols that the library defines in its dynamic symbol table.
std::set<std::string> definedDynamicSymbols(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> image((std::istreambuf_iterator<char>(in)), {});
  std::set<std::string> names;
  if (image.size() < sizeof(Elf64_Ehdr)) return names;
  auto header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
  if (std::string(reinterpret_cast<const char*>(header->e_ident), 4) != ELFMAG ||
      header->e_ident[EI_CLASS] != ELFCLASS64) {
    return names;
  }
  auto sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + header->e_shoff);
  for (int i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNSYM) continue;
    const Elf64_Shdr& strings = sections[sections[i].sh_link];
    auto symbols = reinterpret_cast<const Elf64_Sym*>(image.data() + sections[i].sh_offset);
    size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
    for (size_t s = 1; s < count; ++s) {
      if (symbols[s].st_shndx == SHN_UNDEF) continue;
      int binding = ELF64_ST_BIND(symbols[s].st_info);
      if (binding != STB_GLOBAL && binding != STB_WEAK) continue;
      names.insert(image.data() + strings.sh_offset + symbols[s].st_name);
    }
  }
  return names;
}

TEST(ExportsTest, OnlyTheThreeEntryPoints) {
  std::set<std::string> exported = definedDynamicSymbols(PSD_FILTER_LIBRARY);
  EXPECT_EQ(exported, (std::set<std::string>{"fltInfo", "fltLoad", "fltSave"}));
}

}  // namespace
