// The filter DLL exports its three entry points and nothing else, and
// imports nothing but the system's KERNEL32.dll and msvcrt.dll and the host's
// libraries: no compiler runtime DLL has to travel with it.
#include <windows.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A module beside this program, where the build puts every module; the
// filter by default.
std::string libraryPath(const char* name = "psdfilter.dll") {
  char self[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string path(self, length);
  return path.substr(0, path.find_last_of("\\/") + 1) + name;
}

struct PeImage {
  std::vector<char> bytes;
  const IMAGE_NT_HEADERS64* headers = nullptr;
  const IMAGE_SECTION_HEADER* sections = nullptr;

  // The file offset of a relative virtual address, or 0 outside every section.
  size_t offsetOf(DWORD rva) const {
    for (WORD i = 0; i < headers->FileHeader.NumberOfSections; ++i) {
      const IMAGE_SECTION_HEADER& s = sections[i];
      if (rva >= s.VirtualAddress && rva < s.VirtualAddress + s.SizeOfRawData) {
        return size_t(rva - s.VirtualAddress) + s.PointerToRawData;
      }
    }
    return 0;
  }
  // The NUL-terminated text at `rva`, empty when it lies outside the file.
  std::string textAt(DWORD rva) const {
    const size_t at = offsetOf(rva);
    if (at == 0 || at >= bytes.size()) return {};
    return std::string(bytes.data() + at, strnlen(bytes.data() + at, bytes.size() - at));
  }
  template <typename Record>
  const Record* recordAt(DWORD rva) const {
    const size_t at = offsetOf(rva);
    if (at == 0 || at + sizeof(Record) > bytes.size()) return nullptr;
    return reinterpret_cast<const Record*>(bytes.data() + at);
  }
  const IMAGE_DATA_DIRECTORY& directory(int index) const {
    return headers->OptionalHeader.DataDirectory[index];
  }
};

// Null headers when the file is not a 64-bit PE image.
PeImage readImage(const std::string& path) {
  PeImage image;
  std::ifstream in(path, std::ios::binary);
  image.bytes.assign(std::istreambuf_iterator<char>(in), {});
  if (image.bytes.size() < sizeof(IMAGE_DOS_HEADER)) return image;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.bytes.data());
  if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0 ||
      size_t(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS64) > image.bytes.size()) {
    return image;
  }
  const auto* headers =
      reinterpret_cast<const IMAGE_NT_HEADERS64*>(image.bytes.data() + dos->e_lfanew);
  if (headers->Signature != IMAGE_NT_SIGNATURE ||
      headers->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    return image;
  }
  const size_t sectionsAt = size_t(dos->e_lfanew) + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                            headers->FileHeader.SizeOfOptionalHeader;
  if (sectionsAt + headers->FileHeader.NumberOfSections * sizeof(IMAGE_SECTION_HEADER) >
      image.bytes.size()) {
    return image;
  }
  image.headers = headers;
  image.sections = reinterpret_cast<const IMAGE_SECTION_HEADER*>(image.bytes.data() + sectionsAt);
  return image;
}

// The names of the image's export table.
std::set<std::string> exportedNames(const PeImage& image) {
  std::set<std::string> names;
  const IMAGE_DATA_DIRECTORY& exports = image.directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
  const auto* directory = image.recordAt<IMAGE_EXPORT_DIRECTORY>(exports.VirtualAddress);
  if (directory == nullptr) return names;
  for (DWORD i = 0; i < directory->NumberOfNames; ++i) {
    const auto* name = image.recordAt<DWORD>(directory->AddressOfNames + 4 * i);
    if (name != nullptr) names.insert(image.textAt(*name));
  }
  return names;
}

TEST(ExportsTest, OnlyTheThreeEntryPoints) {
  PeImage image = readImage(libraryPath());
  ASSERT_NE(image.headers, nullptr) << libraryPath();
  const IMAGE_DATA_DIRECTORY& exports = image.directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
  const auto* directory = image.recordAt<IMAGE_EXPORT_DIRECTORY>(exports.VirtualAddress);
  ASSERT_NE(directory, nullptr);
  EXPECT_EQ(exportedNames(image), (std::set<std::string>{"fltInfo", "fltLoad", "fltSave"}));
  EXPECT_EQ(directory->NumberOfFunctions, 3u) << "no entry exported by ordinal alone";
  EXPECT_EQ(image.textAt(directory->Name), "psdfilter.dll");
}

// Each host library exports its C services (named with its prefix) and none
// of its internal C++ functions: no mangled name, no runtime symbol.
TEST(ExportsTest, HostLibrariesExportOnlyTheirServices) {
  const struct {
    const char* module;
    const char* prefix;
    const char* someService;
  } libraries[] = {{"Zvkrn15x.dll", "krn", "krnFileOpen"}, {"Zvclr15x.dll", "clr", "clrConvert"},
                   {"Zvimgclr15x.dll", "img", "imgMergePlanes"}, {"Zvimgefx15x.dll", "efx", "efxCombine"}};
  for (const auto& library : libraries) {
    SCOPED_TRACE(library.module);
    PeImage image = readImage(libraryPath(library.module));
    ASSERT_NE(image.headers, nullptr);
    std::set<std::string> names = exportedNames(image);
    EXPECT_TRUE(names.count(library.someService));
    for (const std::string& name : names) {
      EXPECT_EQ(name.rfind(library.prefix, 0), 0u) << name;
    }
  }
}

TEST(ExportsTest, ImportsOnlyTheSystemAndTheHost) {
  PeImage image = readImage(libraryPath());
  ASSERT_NE(image.headers, nullptr) << libraryPath();
  const IMAGE_DATA_DIRECTORY& imports = image.directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
  std::set<std::string> names;
  for (DWORD at = imports.VirtualAddress;; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    const auto* descriptor = image.recordAt<IMAGE_IMPORT_DESCRIPTOR>(at);
    ASSERT_NE(descriptor, nullptr);
    if (descriptor->Name == 0) break;
    names.insert(image.textAt(descriptor->Name));
  }
  // ADVAPI32 for the access list of a save's private directory. The effects
  // library's rectangle combine is not called: a layer's user mask is
  // filled row by row through the kernel.
  EXPECT_EQ(names, (std::set<std::string>{"KERNEL32.dll", "ADVAPI32.dll", "msvcrt.dll",
                                          "Zvkrn15x.dll", "Zvclr15x.dll", "Zvimgclr15x.dll"}));
  const IMAGE_DATA_DIRECTORY& delayed = image.directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT);
  EXPECT_EQ(delayed.VirtualAddress, 0u) << "nothing loaded behind the host's back";
}

// The filter keeps no state between calls: none of its own objects lives in
// writable data. The image's COFF symbol table names each object's source
// file before that object's symbols; the C runtime's objects are not ours.
TEST(ExportsTest, NoWritableObjectsOfItsOwn) {
  PeImage image = readImage(libraryPath());
  ASSERT_NE(image.headers, nullptr) << libraryPath();
  const IMAGE_FILE_HEADER& file = image.headers->FileHeader;
  const size_t symbolsAt = file.PointerToSymbolTable;
  const size_t count = file.NumberOfSymbols;
  ASSERT_GT(symbolsAt, 0u) << "the build keeps the symbol table";
  ASSERT_LE(symbolsAt + count * IMAGE_SIZEOF_SYMBOL + 4, image.bytes.size());
  const char* strings = image.bytes.data() + symbolsAt + count * IMAGE_SIZEOF_SYMBOL;
  auto symbolName = [&](const IMAGE_SYMBOL& symbol) {
    if (symbol.N.Name.Short != 0) return std::string(reinterpret_cast<const char*>(symbol.N.ShortName), strnlen(reinterpret_cast<const char*>(symbol.N.ShortName), 8));
    return std::string(strings + symbol.N.Name.Long);
  };
  auto sectionName = [&](int index) {
    const auto* name = reinterpret_cast<const char*>(image.sections[index - 1].Name);
    return std::string(name, strnlen(name, 8));
  };
  // The filter's sources (names may be cut to the 18 bytes of a record).
  auto ours = [](const std::string& source) {
    for (const char* start : {"psd_", "layer_", "platform_", "dll_main"}) {
      if (source.rfind(start, 0) == 0) return true;
    }
    return false;
  };
  std::string source;
  std::set<std::string> sources, writable;
  for (size_t i = 0; i < count; ++i) {
    IMAGE_SYMBOL symbol;
    std::memcpy(&symbol, image.bytes.data() + symbolsAt + i * IMAGE_SIZEOF_SYMBOL, sizeof symbol);
    if (symbol.StorageClass == IMAGE_SYM_CLASS_FILE) {
      const char* aux = image.bytes.data() + symbolsAt + (i + 1) * IMAGE_SIZEOF_SYMBOL;
      source.assign(aux, strnlen(aux, size_t(symbol.NumberOfAuxSymbols) * IMAGE_SIZEOF_SYMBOL));
      if (ours(source)) sources.insert(source);
    } else if (ours(source) && symbol.SectionNumber > 0 &&
               symbol.SectionNumber <= file.NumberOfSections &&
               (symbol.StorageClass == IMAGE_SYM_CLASS_EXTERNAL ||
                symbol.StorageClass == IMAGE_SYM_CLASS_STATIC)) {
      const std::string section = sectionName(symbol.SectionNumber);
      const std::string name = symbolName(symbol);
      if ((section == ".data" || section == ".bss") && name[0] != '.') writable.insert(source + ": " + name);
    }
    i += symbol.NumberOfAuxSymbols;
  }
  EXPECT_GE(sources.size(), 10u) << "the filter's objects are found in the table";
  EXPECT_TRUE(writable.empty()) << *writable.begin();
}

// The loader finds the three entry points by name, as a host does.
TEST(ExportsTest, LoaderFindsTheEntryPoints) {
  HMODULE module = LoadLibraryExA(libraryPath().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(module, nullptr) << GetLastError();
  for (const char* name : {"fltInfo", "fltLoad", "fltSave"}) {
    EXPECT_NE(reinterpret_cast<void*>(GetProcAddress(module, name)), nullptr) << name;
  }
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module, "DllMain")), nullptr);
  EXPECT_TRUE(FreeLibrary(module));
}

}  // namespace
