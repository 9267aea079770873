// File services: UTF-16 paths, the host's open flags, short counts, seeking
// and the write budget.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#endif

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <iterator>
#include <string>

#include "kernel_test_support.h"

namespace kt {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kReadOnly = 0x0000, kReadPermission = 0x0100;
constexpr int32_t kCreateTruncate = 0x8302, kCreateOrOpen = 0x0102, kWritePermission = 0x0080;

#if defined(_WIN32)
bool inheritedByChildren(KrnFile file) {
  DWORD flags = 0;
  GetHandleInformation(reinterpret_cast<HANDLE>(_get_osfhandle(int(file))), &flags);
  return (flags & HANDLE_FLAG_INHERIT) != 0;
}
bool readOnly(const fs::path& file) {
  return (GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_READONLY) != 0;
}
#else
bool inheritedByChildren(KrnFile file) { return (fcntl(int(file), F_GETFD) & FD_CLOEXEC) == 0; }
bool readOnly(const fs::path& file) {
  struct stat info {};
  return stat(file.c_str(), &info) == 0 && (info.st_mode & 0222) == 0;
}
#endif

class FileTest : public KernelTest {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("krn-" + std::to_string(getpid()) + "-" + info->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    KernelTest::TearDown();
  }

  std::u16string path(const std::u16string& name) const { return dir_.u16string() + u"/" + name; }

  void writeFile(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
  }
  std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path dir_;
};

TEST_F(FileTest, NonAsciiPathsRoundTrip) {
  const std::u16string name = u"caf\u00e9 \u6f22\U0001D11E.psd";  // 2-, 3- and 4-byte UTF-8
  const KrnFile out = krnFileOpen(path(name).c_str(), kCreateTruncate, kWritePermission);
  ASSERT_GE(out, 0);
  EXPECT_EQ(krnAccountGet().openFiles, 1);
  EXPECT_EQ(krnFileWrite(out, "8BPS", 4), 4);
  EXPECT_EQ(krnFileClose(out), 1);
  EXPECT_EQ(krnAccountGet().openFiles, 0);
  EXPECT_EQ(readFile(dir_ / fs::path(u8"caf\u00e9 \u6f22\U0001D11E.psd")), "8BPS");

  const KrnFile in = krnFileOpen(path(name).c_str(), kReadOnly, kReadPermission);
  ASSERT_GE(in, 0);
  char buffer[4] = {};
  EXPECT_EQ(krnFileRead(in, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "8BPS");
  EXPECT_EQ(krnFileClose(in), 1);
}

TEST_F(FileTest, OpenFailures) {
  writeFile(dir_ / "exists", "x");
  struct Case {
    const char* what;
    std::u16string name;
    int32_t flags, permission;
  } const cases[] = {
      {"missing file read-only", u"missing.psd", kReadOnly, kReadPermission},
      {"unpaired high surrogate", u"a\xD834" u"b", kCreateTruncate, kWritePermission},
      {"unpaired low surrogate", u"a\xDD1E", kCreateTruncate, kWritePermission},
      {"high surrogate at the end", u"a\xD834", kCreateTruncate, kWritePermission},
      {"exclusive create of an existing file", u"exists", 0x0502, kWritePermission},
      {"access code 3", u"exists", 0x0003, kReadPermission},
      {"unknown flag bit", u"exists", 0x0010, kReadPermission},
  };
  for (const Case& c : cases)
    EXPECT_EQ(krnFileOpen(path(c.name).c_str(), c.flags, c.permission), kKrnInvalidFile) << c.what;
  EXPECT_EQ(krnFileOpen(nullptr, kReadOnly, kReadPermission), kKrnInvalidFile);
  EXPECT_EQ(krnAccountGet().openFiles, 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1)
      << "nothing created";
}

// Reading takes regular files only (and links to them): anything else is
// refused at the open, before a read could block. A FIFO without a writer
// must not hang the open: a watchdog fails the case instead, and then plays
// the writer so that the test can end.
TEST_F(FileTest, ReadingTakesRegularFilesOnly) {
  writeFile(dir_ / "plain", "8BPS");
  fs::create_directory(dir_ / "folder");
#if defined(_WIN32)
  const struct {
    const char* what;
    std::u16string name;
    bool opens;
  } cases[] = {
      {"regular file", path(u"plain"), true},
      {"directory", path(u"folder"), false},
      {"the null device", u"NUL", false},
  };
#else
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "plain", dir_ / "to-plain");
  fs::create_symlink(dir_ / "fifo", dir_ / "to-fifo");
  const struct {
    const char* what;
    std::u16string name;
    bool opens;
  } cases[] = {
      {"regular file", path(u"plain"), true},
      {"link to a regular file", path(u"to-plain"), true},
      {"FIFO without a writer", path(u"fifo"), false},
      {"link to a FIFO", path(u"to-fifo"), false},
      {"directory", path(u"folder"), false},
      {"character device", u"/dev/null", false},
  };
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto opening = std::async(std::launch::async, [&] { return krnFileOpen(c.name.c_str(), kReadOnly, kReadPermission); });
    if (opening.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the open hangs";
#if !defined(_WIN32)
      const int writer = open((dir_ / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) close(writer);
#endif
    }
    const KrnFile file = opening.get();
    EXPECT_EQ(file != kKrnInvalidFile, c.opens);
    if (file == kKrnInvalidFile) continue;
#if !defined(_WIN32)
    EXPECT_EQ(fcntl(int(file), F_GETFL) & O_NONBLOCK, 0) << "reads block as usual";
#endif
    char buffer[4] = {};
    EXPECT_EQ(krnFileRead(file, buffer, 4), 4);
    EXPECT_EQ(krnFileClose(file), 1);
  }
  EXPECT_EQ(krnAccountGet().openFiles, 0);
}

TEST_F(FileTest, CreateTruncateEmptiesButCreateOrOpenKeepsBytes) {
  const fs::path file = dir_ / "doc.psd";
  writeFile(file, "abcdef");

  KrnFile handle = krnFileOpen(path(u"doc.psd").c_str(), kCreateOrOpen, kWritePermission);
  ASSERT_GE(handle, 0);
  char buffer[8] = {};
  EXPECT_EQ(krnFileRead(handle, buffer, 8), 6) << "short at end of file";
  EXPECT_EQ(krnFileRead(handle, buffer, 8), 0);
  EXPECT_EQ(krnFileSeek(handle, 0, kKrnSeekSet), 0);
  EXPECT_EQ(krnFileWrite(handle, "XY", 2), 2);
  EXPECT_EQ(krnFileClose(handle), 1);
  EXPECT_EQ(readFile(file), "XYcdef");

  handle = krnFileOpen(path(u"doc.psd").c_str(), kCreateTruncate, kWritePermission);
  ASSERT_GE(handle, 0);
  EXPECT_EQ(krnFileSeek(handle, 0, kKrnSeekEnd), 0);
  EXPECT_EQ(krnFileClose(handle), 1);
  EXPECT_EQ(readFile(file), "");

  // Create-or-open makes the file when it is missing.
  handle = krnFileOpen(path(u"new.psd").c_str(), kCreateOrOpen, kWritePermission);
  EXPECT_GE(handle, 0);
  EXPECT_EQ(krnFileClose(handle), 1);
  EXPECT_TRUE(fs::exists(dir_ / "new.psd"));
}

TEST_F(FileTest, HandlesArePrivateToTheProcessAndPermissionsApply) {
  const KrnFile writable = krnFileOpen(path(u"rw").c_str(), kCreateTruncate, kWritePermission);
  const KrnFile locked = krnFileOpen(path(u"ro").c_str(), kCreateTruncate, kReadPermission);
  ASSERT_GE(writable, 0);
  ASSERT_GE(locked, 0);
  EXPECT_FALSE(inheritedByChildren(writable));

  EXPECT_TRUE(readOnly(dir_ / "ro")) << "read permission only";
  EXPECT_FALSE(readOnly(dir_ / "rw"));
  EXPECT_EQ(krnFileClose(writable), 1);
  EXPECT_EQ(krnFileClose(locked), 1);
  // Windows deletes no read-only file.
  fs::permissions(dir_ / "ro", fs::perms::owner_write, fs::perm_options::add);

  // Writing through a read-only handle is an error, not a short count.
  const KrnFile reader = krnFileOpen(path(u"rw").c_str(), kReadOnly, kReadPermission);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(krnFileWrite(reader, "x", 1), -1);
  EXPECT_EQ(krnFileClose(reader), 1);

  // A closed handle, or one the kernel never opened, is refused.
  char byte;
  EXPECT_EQ(krnFileClose(reader), -1);
  EXPECT_EQ(krnFileRead(reader, &byte, 1), -1);
  EXPECT_EQ(krnFileSeek(reader, 0, kKrnSeekSet), -1);
  EXPECT_EQ(krnFileClose(STDERR_FILENO), -1);
  EXPECT_EQ(krnFileWrite(STDERR_FILENO, "x", 1), -1);
}

TEST_F(FileTest, SeekOrigins) {
  writeFile(dir_ / "ten", "0123456789");
  const KrnFile handle = krnFileOpen(path(u"ten").c_str(), kReadOnly, kReadPermission);
  ASSERT_GE(handle, 0);
  struct Case {
    int64_t offset;
    int32_t origin;
    int64_t expected;  // position afterwards, or -1 (position unchanged)
  } const cases[] = {
      {4, kKrnSeekSet, 4},   {2, kKrnSeekCurrent, 6},   {0, kKrnSeekCurrent, 6},
      {-3, kKrnSeekEnd, 7},  {-1, kKrnSeekSet, -1},     {-20, kKrnSeekCurrent, -1},
      {5, 3, -1},            {20, kKrnSeekSet, 20},     {-10, kKrnSeekEnd, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(krnFileSeek(handle, c.offset, c.origin), c.expected)
        << c.offset << " from " << c.origin;

  ASSERT_EQ(krnFileSeek(handle, 7, kKrnSeekSet), 7);
  char buffer[3] = {};
  EXPECT_EQ(krnFileRead(handle, buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "789");
  EXPECT_EQ(krnFileClose(handle), 1);
}

TEST_F(FileTest, WriteBudgetCutsTheCrossingWriteShort) {
  const KrnFile handle = krnFileOpen(path(u"out").c_str(), kCreateTruncate, kWritePermission);
  ASSERT_GE(handle, 0);
  krnFaultSetWriteBudget(5);
  EXPECT_EQ(krnFileWrite(handle, "abc", 3), 3);
  EXPECT_EQ(krnFileWriteEx(handle, "defg", 4), 2);
  EXPECT_EQ(krnFileWrite(handle, "hi", 2), 0);
  EXPECT_EQ(krnFileWriteEx(handle, "hi", 2), 0);
  krnFaultSetWriteBudget(-1);
  EXPECT_EQ(krnFileWriteEx(handle, "Z", 1), 1);
  EXPECT_EQ(krnFileClose(handle), 1);
  EXPECT_EQ(readFile(dir_ / "out"), "abcdeZ");
}

// The call past the budget of whole calls gets half of its bytes, every
// later one nothing, until the fault is switched off.
TEST_F(FileTest, WriteCallBudgetCutsTheCallPastItShort) {
  const KrnFile handle = krnFileOpen(path(u"out").c_str(), kCreateTruncate, kWritePermission);
  ASSERT_GE(handle, 0);
  krnFaultSetWriteCallBudget(2);
  EXPECT_EQ(krnFileWrite(handle, "ab", 2), 2);
  EXPECT_EQ(krnFileWriteEx(handle, "c", 1), 1);
  EXPECT_EQ(krnFileWrite(handle, "defg", 4), 2);
  EXPECT_EQ(krnFileWriteEx(handle, "hi", 2), 0);
  krnFaultReset();
  EXPECT_EQ(krnFileWrite(handle, "Z", 1), 1);
  krnFaultSetWriteCallBudget(0);
  EXPECT_EQ(krnFileWrite(handle, "!", 1), 0) << "one byte: none of it";
  krnFaultReset();
  EXPECT_EQ(krnFileClose(handle), 1);
  EXPECT_EQ(readFile(dir_ / "out"), "abcdeZ");
}

// Each open, each close and each call a caller asks about takes one call
// of the budget; a failed close still releases its handle.
TEST_F(FileTest, SystemBudgetFailsTheCallsPastIt) {
  krnFaultSetSystemBudget(2);
  const KrnFile handle = krnFileOpen(path(u"out").c_str(), kCreateTruncate, kWritePermission);
  ASSERT_GE(handle, 0);
  EXPECT_EQ(krnFaultSystemCall(), 1);
  EXPECT_EQ(krnFaultSystemCall(), 0);
  EXPECT_EQ(krnFileOpen(path(u"out").c_str(), kCreateTruncate, kWritePermission), kKrnInvalidFile);
  EXPECT_EQ(krnFileClose(handle), -1);
  EXPECT_EQ(krnAccountGet().openFiles, 0);
  EXPECT_EQ(krnFileClose(handle), -1) << "closed once already";
  krnFaultReset();
  EXPECT_EQ(krnFaultSystemCall(), 1);
  const KrnFile again = krnFileOpen(path(u"out").c_str(), kCreateTruncate, kWritePermission);
  ASSERT_GE(again, 0);
  EXPECT_EQ(krnFileClose(again), 1);
}

// The seek fault fails one seek, of a file on the disk or in memory, and
// leaves the position where it was; the seeks before and after it go ahead.
TEST_F(FileTest, SeekFailureFailsOneSeek) {
  writeFile(dir_ / "ten", "0123456789");
  const std::u16string memory = path(u"memory-ten");
  ASSERT_EQ(krnMemoryFileSet(memory.c_str(), "0123456789", 10), 1);
  for (const std::u16string& name : {path(u"ten"), memory}) {
    const KrnFile handle = krnFileOpen(name.c_str(), kReadOnly, kReadPermission);
    ASSERT_GE(handle, 0);
    krnFaultSetSeekFailure(1);
    EXPECT_EQ(krnFileSeek(handle, 3, kKrnSeekSet), 3);
    EXPECT_EQ(krnFaultSeekFailed(), 0);
    EXPECT_EQ(krnFileSeek(handle, 8, kKrnSeekSet), -1);
    EXPECT_EQ(krnFaultSeekFailed(), 1);
    char byte = 0;
    EXPECT_EQ(krnFileRead(handle, &byte, 1), 1);
    EXPECT_EQ(byte, '3') << "the failed seek left the position";
    EXPECT_EQ(krnFileSeek(handle, 0, kKrnSeekCurrent), 4);
    EXPECT_EQ(krnFaultSeekFailed(), 1) << "until the fault is set again";
    krnFaultReset();
    EXPECT_EQ(krnFaultSeekFailed(), 0);
    EXPECT_EQ(krnFileClose(handle), 1);
  }
  EXPECT_EQ(krnMemoryFileRemove(memory.c_str()), 1);
}

// Memory files behave as files on a disk do, and leave the disk alone.
TEST_F(FileTest, MemoryFilesReadLikeFiles) {
  const std::u16string name = path(u"memory.psd");
  ASSERT_EQ(krnMemoryFileSet(name.c_str(), "0123456789", 10), 1);
  const KrnFile first = krnFileOpen(name.c_str(), kReadOnly, kReadPermission);
  const KrnFile second = krnFileOpen(name.c_str(), kReadOnly, kReadPermission);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_NE(first, second);
  EXPECT_EQ(krnAccountGet().openFiles, 2);
  char buffer[8] = {};
  EXPECT_EQ(krnFileRead(first, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  EXPECT_EQ(krnFileRead(second, buffer, 2), 2);  // a position of its own
  EXPECT_EQ(std::string(buffer, 2), "01");
  EXPECT_EQ(krnFileSeek(first, -3, kKrnSeekEnd), 7);
  EXPECT_EQ(krnFileRead(first, buffer, 8), 3);  // short at the end
  EXPECT_EQ(std::string(buffer, 3), "789");
  EXPECT_EQ(krnFileSeek(first, -1, kKrnSeekSet), -1);
  EXPECT_EQ(krnFileSeek(first, 20, kKrnSeekSet), 20);
  EXPECT_EQ(krnFileRead(first, buffer, 1), 0);
  EXPECT_EQ(krnFileWrite(first, "x", 1), -1);  // opened read-only
  EXPECT_EQ(krnFileClose(first), 1);
  EXPECT_EQ(krnFileClose(first), -1);

  // New contents reach a handle that is open; a name removed is the disk's.
  ASSERT_EQ(krnMemoryFileSet(name.c_str(), "ab", 2), 1);
  EXPECT_EQ(krnFileSeek(second, 0, kKrnSeekEnd), 2);
  ASSERT_EQ(krnMemoryFileRemove(name.c_str()), 1);
  EXPECT_EQ(krnFileSeek(second, 0, kKrnSeekSet), 0);
  EXPECT_EQ(krnFileRead(second, buffer, 2), 2);
  EXPECT_EQ(krnFileClose(second), 1);
  EXPECT_EQ(krnFileOpen(name.c_str(), kReadOnly, kReadPermission), kKrnInvalidFile);
  EXPECT_EQ(krnMemoryFileRemove(name.c_str()), kKrnStatusBadArgument);
  EXPECT_FALSE(fs::exists(dir_ / "memory.psd"));
}

TEST_F(FileTest, MemoryFilesTakeWrites) {
  const std::u16string name = path(u"saved.psd");
  ASSERT_EQ(krnMemoryFileSet(name.c_str(), "old contents", 12), 1);
  // Exclusive create finds the name taken; read-only truncate keeps it.
  EXPECT_EQ(krnFileOpen(name.c_str(), kCreateTruncate | 0x0400, kWritePermission), kKrnInvalidFile);
  KrnFile handle = krnFileOpen(name.c_str(), 0x0200, kReadPermission);
  ASSERT_GE(handle, 0);
  EXPECT_EQ(krnFileSeek(handle, 0, kKrnSeekEnd), 12);
  EXPECT_EQ(krnFileClose(handle), 1);

  handle = krnFileOpen(name.c_str(), kCreateTruncate, kWritePermission);
  ASSERT_GE(handle, 0);
  EXPECT_EQ(krnFileSeek(handle, 0, kKrnSeekEnd), 0);
  EXPECT_EQ(krnFileWrite(handle, "8BPS", 4), 4);
  EXPECT_EQ(krnFileSeek(handle, 6, kKrnSeekSet), 6);  // past the end: zeros between
  EXPECT_EQ(krnFileWriteEx(handle, "!", 1), 1);
  krnFaultSetWriteBudget(1);  // the budget holds for memory files too
  EXPECT_EQ(krnFileWrite(handle, "ab", 2), 1);
  krnFaultSetWriteBudget(-1);
  EXPECT_EQ(krnFileSeek(handle, 0, kKrnSeekSet), 0);
  char buffer[8] = {};
  EXPECT_EQ(krnFileRead(handle, buffer, 8), 8);
  EXPECT_EQ(std::string(buffer, 8), std::string("8BPS\0\0!a", 8));
  EXPECT_EQ(krnFileClose(handle), 1);

  char contents[4] = {};
  EXPECT_EQ(krnMemoryFileGet(name.c_str(), contents, sizeof contents), 8);
  EXPECT_EQ(std::string(contents, 4), "8BPS");
  EXPECT_EQ(krnMemoryFileGet(path(u"other").c_str(), contents, sizeof contents), -1);
  // A write-only handle cannot read.
  handle = krnFileOpen(name.c_str(), 0x0001, kWritePermission);
  ASSERT_GE(handle, 0);
  EXPECT_EQ(krnFileRead(handle, buffer, 1), -1);
  EXPECT_EQ(krnFileClose(handle), 1);
  EXPECT_EQ(krnMemoryFileRemove(name.c_str()), 1);
  EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
}  // namespace kt
