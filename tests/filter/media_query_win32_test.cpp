// The real media query under Windows: the drive geometry of the volume that
// the path's first two units name. Wine answers for its drives as it sees
// them; the prefix's C: is a fixed disk, so documents there load in place.
#include <windows.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "krn_host.h"
#include "platform/platform.h"
#include "psd.h"
#include "psd_filter.h"

namespace {

int32_t query(const std::u16string& path) {
  char16_t name[kFileNameUnits] = {};
  std::copy(path.begin(), path.end(), name);
  return psdQueryMediaType(name);
}

TEST(MediaQueryTest, Answers) {
  const struct {
    std::u16string path;
    int32_t expected;
    const char* what;
  } cases[] = {
      {u"C:\\users\\a.psd", kPlatformMediaFixed, "the prefix's C: drive"},
      {u"c:", kPlatformMediaFixed, "the drive alone, in lower case"},
      {u"C:relative.psd", kPlatformMediaFixed, "relative to the drive's directory"},
      {u"a.psd", kPlatformMediaUnknown, "relative: \\\\.\\a. names no device"},
      {u"\\\\server\\share\\a.psd", kPlatformMediaUnknown, "network path"},
      {u"Q:\\a.psd", kPlatformMediaUnknown, "a drive letter without a drive"},
      {u"", kPlatformMediaUnknown, "empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(query(c.path), c.expected) << c.what;
  // Only the first two units are read, and none past the buffer.
  const char16_t drive[] = {u'C', u':', u'\\'};
  EXPECT_EQ(platformMediaType(drive, 2), kPlatformMediaFixed);
  EXPECT_EQ(platformMediaType(drive, 1), kPlatformMediaUnknown);
}

// A document in the user's temporary directory on C: loads in place: the
// load makes no file in that directory.
TEST(MediaQueryTest, FixedDriveLoadsInPlace) {
  wchar_t temporary[MAX_PATH + 1];
  ASSERT_GT(GetTempPathW(MAX_PATH + 1, temporary), 0u);
  std::wstring directory(temporary);
  ASSERT_EQ(query(std::u16string(directory.begin(), directory.end())), kPlatformMediaFixed);
  const std::wstring source = directory + L"psdfilter-media-" + std::to_wstring(GetCurrentProcessId()) + L".psd";
  const unsigned char document[] = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1,
                                    0, 0, 0, 1, 0, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
  HANDLE out = CreateFileW(source.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(out, document, sizeof document, &written, nullptr);
  CloseHandle(out);

  auto copies = [&] {
    std::set<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((directory + L"PSD*.tmp").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do names.insert(found.cFileName); while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
  };
  const std::set<std::wstring> before = copies();
  std::set<std::wstring> during;
  BitmapHandle bitmap{};
  ASSERT_EQ(krnBitmapInit(&bitmap, kBitmapHandleSize, 1, 1, 8), kStatusSuccess);
  LoadRequest request{};
  const std::u16string name(source.begin(), source.end());
  request.fileName = name.c_str();
  request.bitmap = &bitmap;
  struct Seen {
    std::set<std::wstring>* during;
    decltype(copies)* list;
    int rows = 0;
  } seen{&during, &copies};
  request.callbackContext = &seen;
  request.rowCallback = [](void* context, BitmapHandle*, uint8_t*, int32_t, int32_t, int32_t,
                           void*) -> int32_t {
    auto* s = static_cast<Seen*>(context);
    *s->during = (*s->list)();
    ++s->rows;
    return kStatusSuccess;
  };
  EXPECT_EQ(fltLoad(&request), kStatusSuccess);
  krnBitmapFree(&bitmap);
  EXPECT_EQ(seen.rows, 1);
  EXPECT_EQ(during, before) << "no copy while the rows arrive";
  DeleteFileW(source.c_str());
  EXPECT_EQ(krnAccountGet().liveBlocks, 0);
  EXPECT_EQ(krnAccountGet().openFiles, 0);
}

}  // namespace
