// Saving over an earlier document: the new one is written beside it and
// takes its place only when complete. A save that succeeds gives the bytes
// a fresh save gives and keeps the earlier document's mode and links; one
// that fails, however it fails (a full file system, a directory where
// nothing can be made, the process killed), leaves the earlier document.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "filter_harness.h"
#include "krn_host.h"
#include "platform/platform.h"
#include "psd_filter.h"
#include "save_host.h"
#include "zvkrn.h"

namespace psdtest {
namespace {

// A layered document and the host that saves it.
struct Document {
  Document(int32_t width, int32_t height) : host(patternImage(24, width, height, 5)) {
    layers.add(patternLayer(24, width / 2, height / 2), 3, 2, u"Half");
    layers.add(patternLayer(32, width, height, 9), 0, 0, u"Whole");
  }
  StatusCode save(const std::filesystem::path& path) {
    SaveRequest request = host.request(path);
    layers.attach(&request);
    return fltSave(&request);
  }
  SaveHost host;
  TestLayers layers;
};

class SaveInPlaceTest : public FilterTest {
 protected:
  std::filesystem::path out() const { return dir_ / "out.psd"; }
  Bytes freshSave(int32_t width, int32_t height) {
    Document fresh(width, height);
    EXPECT_EQ(fresh.save(dir_ / "fresh.psd"), kStatusSuccess);
    Bytes bytes = readFile(dir_ / "fresh.psd");
    std::filesystem::remove(dir_ / "fresh.psd");
    return bytes;
  }
};

TEST_F(SaveInPlaceTest, OverAnEarlierDocumentGivesTheFreshBytes) {
  const Bytes fresh = freshSave(40, 30);
  const std::filesystem::perms modes[] = {std::filesystem::perms(0640), std::filesystem::perms(0604),
                                          std::filesystem::perms(0444)};
  for (std::filesystem::perms mode : modes) {
    SCOPED_TRACE(int(mode));
    EarlierDocument earlier = placeEarlier(out());
#ifndef _WIN32
    std::filesystem::permissions(out(), mode);
#else
    if (mode != modes[0]) continue;  // a read-only document is refused there
#endif
    const std::filesystem::perms kept = std::filesystem::status(out()).permissions();
    Document document(40, 30);
    ASSERT_EQ(document.save(out()), kStatusSuccess);
    EXPECT_TRUE(readFile(out()) == fresh);
    EXPECT_EQ(std::filesystem::status(out()).permissions(), kept);
    EXPECT_FALSE(std::filesystem::last_write_time(out()) == earlier.modified);
    EXPECT_EQ(strayEntries(dir_), std::vector<std::string>{});
  }
}

TEST_F(SaveInPlaceTest, TargetsThatAreNoDocumentAreRefusedUntouched) {
  std::filesystem::create_directory(dir_ / "folder");
  const std::filesystem::path targets[] = {dir_ / "folder", dir_ / "missing" / "out.psd",
                                           dir_ / "folder" / ""};
  for (const auto& target : targets) {
    SCOPED_TRACE(target.string());
    Document document(8, 6);
    EXPECT_EQ(document.save(target), kStatusCreateFailed);
    EXPECT_EQ(document.host.log.rowCalls, 0);
    EXPECT_EQ(document.host.log.endCalls, 1);
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "folder"));
    EXPECT_EQ(strayEntries(dir_, {"folder"}), std::vector<std::string>{});
    EXPECT_EQ(strayEntries(dir_ / "folder", {}), std::vector<std::string>{});
  }
}

#ifndef _WIN32

TEST_F(SaveInPlaceTest, ANewDocumentTakesTheUsualModeUnderTheUmask) {
  const mode_t previous = umask(027);
  Document document(8, 6);
  StatusCode status = document.save(out());
  umask(previous);
  ASSERT_EQ(status, kStatusSuccess);
  EXPECT_EQ(std::filesystem::status(out()).permissions(), std::filesystem::perms(0640));
}

// A link at the target is kept; the file it leads to gets the document.
TEST_F(SaveInPlaceTest, FollowsSymbolicLinks) {
  const Bytes fresh = freshSave(20, 10);
  std::filesystem::create_directories(dir_ / "real");
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // link, what it holds
    bool earlier;
  } cases[] = {
      {"a relative link", {{"out.psd", "real/doc.psd"}}, true},
      {"an absolute link", {{"out.psd", (dir_ / "real" / "doc.psd").string()}}, true},
      {"a link to a link", {{"out.psd", "real/hop.psd"}, {"real/hop.psd", "doc.psd"}}, true},
      {"a link to no file yet", {{"out.psd", "real/doc.psd"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir_ / "real" / "doc.psd");
    EarlierDocument earlier;
    if (c.earlier) earlier = placeEarlier(dir_ / "real" / "doc.psd");
    std::vector<std::string> realNames = {"doc.psd"};
    for (const auto& [link, holds] : c.links) {
      std::filesystem::remove(dir_ / link);
      std::filesystem::create_symlink(holds, dir_ / link);
      if (link.rfind("real/", 0) == 0) realNames.push_back(link.substr(5));
    }
    Document document(20, 10);
    ASSERT_EQ(document.save(out()), kStatusSuccess);
    for (const auto& [link, holds] : c.links) {
      ASSERT_TRUE(std::filesystem::is_symlink(dir_ / link)) << link;
      EXPECT_EQ(std::filesystem::read_symlink(dir_ / link).string(), holds);
    }
    EXPECT_TRUE(readFile(dir_ / "real" / "doc.psd") == fresh);
    if (c.earlier) {
      EXPECT_EQ(std::filesystem::status(dir_ / "real" / "doc.psd").permissions(), earlier.permissions);
    }
    EXPECT_EQ(strayEntries(dir_, {"out.psd", "real"}), std::vector<std::string>{});
    EXPECT_EQ(strayEntries(dir_ / "real", realNames), std::vector<std::string>{});
    for (const auto& [link, holds] : c.links) std::filesystem::remove(dir_ / link);
  }
}

TEST_F(SaveInPlaceTest, SpecialFilesAreRefused) {
  ASSERT_EQ(mkfifo(out().c_str(), 0600), 0);
  Document document(8, 6);
  EXPECT_EQ(document.save(out()), kStatusCreateFailed);
  EXPECT_EQ(document.host.log.rowCalls, 0);
  EXPECT_TRUE(std::filesystem::is_fifo(out()));
  EXPECT_EQ(strayEntries(dir_), std::vector<std::string>{});
}

// A tmpfs of its own, mounted for the test and gone after it; needs the
// right to mount, which a test run as root has.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::filesystem::path& at, const std::string& options) : at_(at) {
    std::filesystem::create_directories(at);
    mounted_ = mount("psdfilter-test", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  bool makeReadOnly() {
    return mount("psdfilter-test", at_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

TEST_F(SaveInPlaceTest, FullFileSystemLeavesTheEarlierDocument) {
  const std::filesystem::path small = dir_ / "small";
  SmallFileSystem tmpfs(small, "size=256k,mode=0755");
  if (!tmpfs.mounted()) {
    GTEST_SKIP() << "no tmpfs can be mounted here; EveryShortWrite makes the disk full through "
                    "the kernel's write budget instead";
  }
  EarlierDocument earlier = placeEarlier(small / "out.psd");
  // About 1.6 MB of rows that PackBits cannot shorten: more than the room.
  Document document(600, 300);
  EXPECT_EQ(document.save(small / "out.psd"), kStatusWriteFailed);
  EXPECT_EQ(document.host.log.endCalls, 1);
  expectEarlierKept(earlier);
  EXPECT_EQ(strayEntries(small), std::vector<std::string>{});
  // The room is there again for a document that fits.
  Document fits(20, 10);
  EXPECT_EQ(fits.save(small / "out.psd"), kStatusSuccess);
  EXPECT_TRUE(readFile(small / "out.psd") == freshSave(20, 10));
}

TEST_F(SaveInPlaceTest, DirectoryWhereNothingCanBeMade) {
  const struct {
    const char* what;
    const char* options;
    bool readOnly;
  } cases[] = {{"no inode left", "size=256k,nr_inodes=2,mode=0755", false},
               {"read-only", "size=256k,mode=0755", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path small = dir_ / "small";
    SmallFileSystem tmpfs(small, c.options);
    if (!tmpfs.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
    EarlierDocument earlier = placeEarlier(small / "out.psd");
    if (c.readOnly) {
      ASSERT_TRUE(tmpfs.makeReadOnly());
    }
    Document document(20, 10);
    // Refused before anything is written: no row is even asked for.
    EXPECT_EQ(document.save(small / "out.psd"), kStatusCreateFailed);
    EXPECT_EQ(document.host.log.rowCalls, 0);
    EXPECT_EQ(document.host.log.endCalls, 1);
    expectEarlierKept(earlier);
    EXPECT_EQ(strayEntries(small), std::vector<std::string>{});
  }
}

// What a save killed part-way leaves beside its target: a private directory
// named after the document, holding at most the unfinished file.
bool isKilledSaveDirectory(const std::filesystem::path& directory, const std::string& document) {
  std::string name = directory.filename().string();
  std::string prefix = "." + document + ".save-";
  if (name.rfind(prefix, 0) != 0 || name.size() != prefix.size() + 6) return false;
  if (!std::filesystem::is_directory(directory)) return false;
  struct stat info {};
  if (stat(directory.c_str(), &info) != 0 || (info.st_mode & 0777) != 0700) return false;
  return strayEntries(directory, {document}).empty();
}

// A save killed at many points, from before its first byte to after its
// last: the target always holds the earlier document or the whole new one,
// never anything between, with the earlier document's mode either way.
TEST_F(SaveInPlaceTest, KilledAtAnyPointLeavesOneWholeDocument) {
  constexpr int32_t kWidth = 1200;
  constexpr int32_t kHeight = 800;
  const Bytes fresh = freshSave(kWidth, kHeight);
  // How long one save takes here, to spread the kills over it.
  EarlierDocument earlier = placeEarlier(out());
  auto begun = std::chrono::steady_clock::now();
  {
    Document timed(kWidth, kHeight);
    ASSERT_EQ(timed.save(out()), kStatusSuccess);
  }
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - begun);

  std::mt19937 random(12);
  std::uniform_int_distribution<int64_t> point(0, took.count() * 5 / 4);
  constexpr int kKills = 40;
  int keptEarlier = 0;
  int replaced = 0;
  std::set<std::string> leftBehind;
  for (int i = 0; i < kKills; ++i) {
    earlier = placeEarlier(out());
    // The child builds its document before it says it is ready, so that
    // the kill falls within the save itself.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      Document document(kWidth, kHeight);
      if (write(ready[1], "r", 1) != 1) _exit(3);
      _exit(document.save(out()) == kStatusSuccess ? 0 : 1);
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(point(random)));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    SCOPED_TRACE(i);

    const Bytes now = readFile(out());
    if (now == earlier.bytes) {
      expectEarlierKept(earlier);
      ++keptEarlier;
    } else {
      ASSERT_TRUE(now == fresh) << "the target holds neither document: " << now.size() << " bytes";
      EXPECT_EQ(std::filesystem::status(out()).permissions(), earlier.permissions);
      ++replaced;
    }
    // What a killed save leaves; the next save (the next child's, unless
    // it is killed first) removes it.
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      if (entry.path().filename() == "out.psd") continue;
      ASSERT_TRUE(isKilledSaveDirectory(entry.path(), "out.psd")) << entry.path();
      leftBehind.insert(entry.path().filename().string());
    }
  }
  std::printf("%d kills over %lld us: %d kept the earlier document, %d found it replaced, %zu "
              "left a directory\n",
              kKills, static_cast<long long>(took.count()), keptEarlier, replaced, leftBehind.size());
  EXPECT_GT(keptEarlier, 0);
  Document last(8, 6);
  ASSERT_EQ(last.save(out()), kStatusSuccess);
  // Only a save killed between making its directory and its file leaves
  // one empty, which the next save takes for abandoned only a minute on.
  for (const std::string& name : strayEntries(dir_)) {
    EXPECT_TRUE(isKilledSaveDirectory(dir_ / name, "out.psd") &&
                std::filesystem::is_empty(dir_ / name))
        << name;
  }
}

// The next save of a document removes what killed saves of it left, and
// nothing of a save that is still running: that one holds a lock on its
// directory for as long as it runs.
TEST_F(SaveInPlaceTest, NextSaveRemovesOnlyWhatKilledSavesLeft) {
  EarlierDocument earlier = placeEarlier(out());
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A save that has made its directory and part of its file, and waits.
    close(ready[0]);
    static PlatformSave save;
    std::u16string target = out().u16string();
    if (platformSaveBegin(target.c_str(), int32_t(target.size()) + 1, &save) != 1) _exit(2);
    FILE* part = std::fopen(toUtf8(save.temporary).c_str(), "wb");
    if (part == nullptr || std::fputs("part of a document", part) < 0) _exit(3);
    std::fclose(part);
    if (write(ready[1], "r", 1) != 1) _exit(4);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  ASSERT_EQ(strayEntries(dir_).size(), 1u);
  const std::string running = strayEntries(dir_)[0];

  // Another save, while that one runs: its directory stays.
  Document document(8, 6);
  ASSERT_EQ(document.save(out()), kStatusSuccess);
  EXPECT_EQ(strayEntries(dir_), std::vector<std::string>{running});
  EXPECT_EQ(strayEntries(dir_ / running, {}), std::vector<std::string>{"out.psd"});

  // Killed, it is gone with the next save; a directory that holds anything
  // besides the document, and one of another name, are not.
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::filesystem::create_directory(dir_ / ".out.psd.save-keep01");
  std::filesystem::permissions(dir_ / ".out.psd.save-keep01", std::filesystem::perms(0700));
  std::ofstream(dir_ / ".out.psd.save-keep01" / "notes.txt") << "someone's";
  std::filesystem::create_directory(dir_ / ".other.psd.save-abcdef");
  std::filesystem::permissions(dir_ / ".other.psd.save-abcdef", std::filesystem::perms(0700));
  Document again(8, 6);
  ASSERT_EQ(again.save(out()), kStatusSuccess);
  EXPECT_EQ(strayEntries(dir_), (std::vector<std::string>{".other.psd.save-abcdef", ".out.psd.save-keep01"}));
  EXPECT_EQ(strayEntries(dir_ / ".out.psd.save-keep01", {}), std::vector<std::string>{"notes.txt"});
  (void)earlier;
}

#else  // _WIN32

// Makes `link` a symbolic link to the existing file at the relative path
// `holds` ('/' between names): through CreateSymbolicLinkW, or under Wine,
// whose call reports success and makes no link, as a link of the Unix system
// beneath, which Wine follows as Windows follows its own. False when neither
// can.
bool makeLink(const std::filesystem::path& link, const std::string& holds) {
  std::wstring windowsHolds(holds.begin(), holds.end());
  for (wchar_t& unit : windowsHolds) unit = unit == L'/' ? L'\\' : unit;
  if (CreateSymbolicLinkW(link.c_str(), windowsHolds.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES) {
    return true;
  }
  using UnixName = char* (*)(const wchar_t*);
  const auto unixName = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!unixName) return false;
  char* name = unixName(link.c_str());
  if (!name) return false;
  std::string command = "Z:\\bin\\ln -s \"" + holds + "\" \"" + name + "\"";
  HeapFree(GetProcessHeap(), 0, name);
  std::wstring wideCommand(command.begin(), command.end());
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, wideCommand.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return false;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // Wine does not wait for a Unix process: the link is there when it is.
  for (int tries = 0; tries < 1000; ++tries) {
    if (GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    Sleep(10);
  }
  return false;
}

// The link stays; the file it leads to gets the document, beside it. (A
// link to no file is replaced there: it leads nowhere that can be found.)
TEST_F(SaveInPlaceTest, FollowsSymbolicLinks) {
  const Bytes fresh = freshSave(20, 10);
  std::filesystem::create_directories(dir_ / "real");
  const EarlierDocument earlier = placeEarlier(dir_ / "real" / "doc.psd");
  if (!makeLink(out(), "real/doc.psd")) GTEST_SKIP() << "no symbolic link can be made here";
  ASSERT_TRUE(readFile(out()) == earlier.bytes) << "the link leads elsewhere";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Document document(20, 10);
    ASSERT_EQ(document.save(out()), kStatusSuccess);
    EXPECT_TRUE(readFile(dir_ / "real" / "doc.psd") == fresh) << "the link was replaced, not followed";
    EXPECT_TRUE(readFile(out()) == fresh);
    EXPECT_EQ(strayEntries(dir_, {"out.psd", "real"}), std::vector<std::string>{});
    EXPECT_EQ(strayEntries(dir_ / "real", {"doc.psd"}), std::vector<std::string>{});
    // The second round: the link must still be there to be followed.
    std::filesystem::remove(dir_ / "real" / "doc.psd");
    placeEarlier(dir_ / "real" / "doc.psd");
  }
}

// Windows' read-only attribute protects a document from a save, as it does
// from a write in place; hidden and system attributes pass to the new one.
TEST_F(SaveInPlaceTest, AttributesOfTheEarlierDocument) {
  const Bytes fresh = freshSave(8, 6);
  EarlierDocument earlier = placeEarlier(out());
  ASSERT_TRUE(SetFileAttributesW(out().c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
  Document refused(8, 6);
  EXPECT_EQ(refused.save(out()), kStatusCreateFailed);
  EXPECT_EQ(refused.host.log.rowCalls, 0);
  EXPECT_EQ(GetFileAttributesW(out().c_str()) & FILE_ATTRIBUTE_READONLY, DWORD(FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(SetFileAttributesW(out().c_str(), FILE_ATTRIBUTE_ARCHIVE));
  expectEarlierKept(earlier);
  EXPECT_EQ(strayEntries(dir_), std::vector<std::string>{});

  ASSERT_TRUE(SetFileAttributesW(out().c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  Document saved(8, 6);
  ASSERT_EQ(saved.save(out()), kStatusSuccess);
  EXPECT_TRUE(readFile(out()) == fresh);
  const DWORD now = GetFileAttributesW(out().c_str());
  EXPECT_EQ(now & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM), DWORD(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  SetFileAttributesW(out().c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(strayEntries(dir_), std::vector<std::string>{});
}

// The child of the test below: named by the environment, it builds its
// document, says so through the named event, and saves it over the target.
constexpr wchar_t kChildTarget[] = L"PSD_KILLED_SAVE_TARGET";
constexpr wchar_t kChildReady[] = L"PSD_KILLED_SAVE_READY";
constexpr int32_t kKilledWidth = 1200;
constexpr int32_t kKilledHeight = 800;

TEST(KilledSaveChild, DISABLED_SavesWhenAsked) {
  wchar_t target[4096];
  wchar_t ready[256];
  if (!GetEnvironmentVariableW(kChildTarget, target, 4096) || !GetEnvironmentVariableW(kChildReady, ready, 256)) {
    GTEST_SKIP() << "only as the child of KilledAtAnyPointLeavesOneWholeDocument";
  }
  Document document(kKilledWidth, kKilledHeight);
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, ready);
  ASSERT_NE(event, nullptr);
  SetEvent(event);
  CloseHandle(event);
  EXPECT_EQ(document.save(std::filesystem::path(target)), kStatusSuccess);
}

// A save terminated at many points, from before its first byte to after its
// last: the target holds the earlier document or the whole new one. What a
// terminated save leaves is its private directory, holding at most the
// unfinished document; nothing removes it there but the user (README).
TEST_F(SaveInPlaceTest, KilledAtAnyPointLeavesOneWholeDocument) {
  const Bytes fresh = freshSave(kKilledWidth, kKilledHeight);
  EarlierDocument earlier = placeEarlier(out());
  auto begun = std::chrono::steady_clock::now();
  {
    Document timed(kKilledWidth, kKilledHeight);
    ASSERT_EQ(timed.save(out()), kStatusSuccess);
  }
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - begun);

  wchar_t self[4096];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, 4096), 0u);
  std::wstring command = std::wstring(L"\"") + self +
                         L"\" --gtest_also_run_disabled_tests --gtest_filter=KilledSaveChild.*";
  const std::wstring readyName = L"psdfilter-killed-save-" + std::to_wstring(GetCurrentProcessId());
  HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, readyName.c_str());
  ASSERT_NE(ready, nullptr);
  SetEnvironmentVariableW(kChildTarget, out().c_str());
  SetEnvironmentVariableW(kChildReady, readyName.c_str());

  std::mt19937 random(12);
  std::uniform_int_distribution<int64_t> point(0, took.count() * 5 / 4);
  // Starting a process is slow under Wine: fewer kills than on POSIX.
  constexpr int kKills = 12;
  int keptEarlier = 0;
  int replaced = 0;
  int leftBehind = 0;
  for (int i = 0; i < kKills; ++i) {
    SCOPED_TRACE(i);
    earlier = placeEarlier(out());
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;  // no output of the child's
    PROCESS_INFORMATION child = {};
    std::wstring line = command;
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &child));
    CloseHandle(child.hThread);
    const bool began = WaitForSingleObject(ready, 60000) == WAIT_OBJECT_0;
    if (began) std::this_thread::sleep_for(std::chrono::microseconds(point(random)));
    TerminateProcess(child.hProcess, 9);
    WaitForSingleObject(child.hProcess, INFINITE);
    CloseHandle(child.hProcess);
    ASSERT_TRUE(began) << "the child never got to its save";

    const Bytes now = readFile(out());
    if (now == earlier.bytes) {
      expectEarlierKept(earlier);
      ++keptEarlier;
    } else {
      ASSERT_TRUE(now == fresh) << "the target holds neither document: " << now.size() << " bytes";
      ++replaced;
    }
    // What is left: private directories holding at most the document's
    // unfinished file. Removed here, as the README tells a user to.
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name == "out.psd") continue;
      ASSERT_EQ(name.rfind(".out.psd.save-", 0), 0u) << name;
      ASSERT_TRUE(entry.is_directory()) << name;
      for (const auto& inside : std::filesystem::directory_iterator(entry.path())) {
        EXPECT_EQ(inside.path().filename().string(), "out.psd") << name;
      }
      std::filesystem::remove_all(entry.path());
      ++leftBehind;
    }
  }
  SetEnvironmentVariableW(kChildTarget, nullptr);
  SetEnvironmentVariableW(kChildReady, nullptr);
  CloseHandle(ready);
  std::printf("%d kills over %lld us: %d kept the earlier document, %d found it replaced, %d left a "
              "directory\n",
              kKills, static_cast<long long>(took.count()), keptEarlier, replaced, leftBehind);
  EXPECT_GT(keptEarlier, 0);
}

// Puts the last change of `directory` two minutes back: a terminated save's
// directory that old is taken for abandoned.
void ageDirectory(const std::filesystem::path& directory) {
  HANDLE handle = CreateFileW(directory.c_str(), FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE) << directory.string();
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER ticks;
  ticks.LowPart = now.dwLowDateTime;
  ticks.HighPart = now.dwHighDateTime;
  ticks.QuadPart -= 120ull * 10000000ull;
  FILETIME back = {ticks.LowPart, ticks.HighPart};
  EXPECT_TRUE(SetFileTime(handle, nullptr, nullptr, &back));
  CloseHandle(handle);
}

// The next save removes a terminated save's directory once it has not
// changed for a minute and no running save holds it; a running save's, a
// recent one, one holding anything else, and one of another document stay.
TEST_F(SaveInPlaceTest, NextSaveRemovesOnlyWhatKilledSavesLeft) {
  placeEarlier(out());
  PlatformSave running;
  std::u16string target = out().u16string();
  ASSERT_EQ(platformSaveBegin(target.c_str(), int32_t(target.size()) + 1, &running), 1);
  const std::filesystem::path runningFile(reinterpret_cast<const wchar_t*>(running.temporary));
  std::ofstream(runningFile) << "part of a document";
  const std::string runningName = runningFile.parent_path().filename().string();
  ageDirectory(runningFile.parent_path());

  const struct {
    const char* name;
    const char* file;
    bool aged;
    bool stays;
  } left[] = {{".out.psd.save-0123abcd", "out.psd", true, false},
              {".out.psd.save-89abcdef", nullptr, true, false},
              {".out.psd.save-00000001", "out.psd", false, true},
              {".out.psd.save-00000002", "notes.txt", true, true},
              {".other.psd.save-00000003", "other.psd", true, true}};
  for (const auto& l : left) {
    std::filesystem::create_directory(dir_ / l.name);
    if (l.file) std::ofstream(dir_ / l.name / l.file) << "left";
    if (l.aged) ageDirectory(dir_ / l.name);
  }
  Document document(8, 6);
  ASSERT_EQ(document.save(out()), kStatusSuccess);
  std::vector<std::string> staying = {runningName};
  for (const auto& l : left) {
    if (l.stays) staying.push_back(l.name);
  }
  std::sort(staying.begin(), staying.end());
  EXPECT_EQ(strayEntries(dir_), staying);
  EXPECT_TRUE(std::filesystem::exists(runningFile));
  platformSaveEnd(&running);
  EXPECT_FALSE(std::filesystem::exists(runningFile.parent_path()));
}

#endif  // _WIN32

}  // namespace
}  // namespace psdtest
