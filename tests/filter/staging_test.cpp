// Opening a document for a load: in place, or from a temporary copy when the
// media query reports anything but a fixed disk. The query is the tests'
// double; the files, the copy and the temporary directory are real.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include "filter_harness.h"
#include "krn_host.h"
#include "media_seam.h"
#include "platform/platform.h"
#include "psd.h"
#include "psd_builder.h"
#include "psd_load.h"
#include "temp_files.h"
#include "zvkrn.h"

namespace psdtest {
namespace {

namespace fs = std::filesystem;

// Everything the kernel handle reads from its start.
Bytes readHandle(KrnFile file) {
  const int64_t size = krnFileSeek(file, 0, kKrnSeekEnd);
  krnFileSeek(file, 0, kKrnSeekSet);
  Bytes bytes(size_t(size < 0 ? 0 : size));
  const int32_t got = krnFileRead(file, bytes.data(), uint32_t(bytes.size()));
  bytes.resize(got < 0 ? 0 : size_t(got));
  return bytes;
}

std::u16string nameOf(const LoadContext& load) {
  return std::u16string(load.name, std::char_traits<char16_t>::length(load.name));
}

class StagingTest : public FilterTest {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    tmp_ = dir_ / "tmp";
    fs::create_directory(tmp_);
    tmpdir_.emplace("TMPDIR", tmp_.string());
    // A real document of some size, written an hour ago so that any write to
    // it would show in its modification time.
    TestDocument doc;
    doc.width = 200;
    doc.height = 100;
    for (int plane = 0; plane < 3; ++plane) {
      Bytes samples(doc.width * doc.height);
      for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t(i * (plane + 3) + i / 7);
      doc.planes.push_back(samples);
    }
    sourceBytes_ = build(doc).bytes;
    source_ = writeFile("source.psd", sourceBytes_);
    fs::last_write_time(source_, fs::last_write_time(source_) - std::chrono::hours(1));
    sourceTime_ = fs::last_write_time(source_);
  }
  void TearDown() override {
    tmpdir_.reset();
    FilterTest::TearDown();
  }

  LoadContext contextFor(const fs::path& path) {
    LoadContext load{};
    load.file = kKrnInvalidFile;
    const std::u16string name = toUtf16(path.string());
    EXPECT_LT(name.size(), size_t(kFileNameUnits));
    std::copy(name.begin(), name.end(), load.name);
    return load;
  }

  void expectSourceUntouched() {
    EXPECT_EQ(readAll(source_), sourceBytes_);
    EXPECT_EQ(fs::last_write_time(source_), sourceTime_);
  }

  fs::path tmp_;
  std::optional<ScopedEnv> tmpdir_;
  Bytes sourceBytes_;
  fs::path source_;
  fs::file_time_type sourceTime_;
};

TEST(StagingDecisionTest, Rules) {
  const struct {
    std::u16string name;
    int32_t media;
    bool staged;
    const char* what;
  } cases[] = {
      {u"/media/card/a.psd", kPlatformMediaFixed, false, "fixed disk"},
      {u"/media/card/a.psd", kPlatformMediaOther, true, "other media"},
      {u"/media/card/a.psd", kPlatformMediaUnknown, false, "no answer"},
      {u"/media/card/a.psd", 0, false, "an answer of 0 is no answer"},
      {u"/media/card/a.psd", 7, true, "any positive answer but fixed"},
      {u"a.psd", kPlatformMediaOther, true, "relative name"},
      {u"\\\\server\\share\\a.psd", kPlatformMediaOther, false, "network name"},
      {u"   \\\\server\\share\\a.psd", kPlatformMediaOther, false, "blanks, then a network name"},
      {u"\\\\", kPlatformMediaOther, false, "two backslashes and nothing else"},
      {u"\\server\\a.psd", kPlatformMediaOther, true, "one backslash"},
      {u"  \\ \\a.psd", kPlatformMediaOther, true, "backslashes apart"},
      {u"\t\\\\server\\a.psd", kPlatformMediaOther, true, "only U+0020 is skipped"},
      {u"  \\", kPlatformMediaOther, true, "a backslash as the last unit"},
      {u"", kPlatformMediaOther, true, "empty name"},
      {u"     ", kPlatformMediaOther, true, "blanks only"},
      {u"", kPlatformMediaFixed, false, "empty name on a fixed disk"},
  };
  for (const auto& c : cases) {
    char16_t buffer[kFileNameUnits] = {};
    std::copy(c.name.begin(), c.name.end(), buffer);
    EXPECT_EQ(psdNeedsStaging(buffer, c.media), c.staged) << c.what;
  }
  // A buffer that the name fills without a terminator is read no further.
  char16_t full[kFileNameUnits];
  std::fill(std::begin(full), std::end(full), u' ');
  EXPECT_TRUE(psdNeedsStaging(full, kPlatformMediaOther));
  full[kFileNameUnits - 1] = u'\\';
  EXPECT_TRUE(psdNeedsStaging(full, kPlatformMediaOther));
  full[kFileNameUnits - 2] = full[kFileNameUnits - 1] = u'\\';
  EXPECT_FALSE(psdNeedsStaging(full, kPlatformMediaOther));
}

// Fixed disk and no answer read the source itself; other media a private
// copy in the temporary directory that is gone once the source is closed.
TEST_F(StagingTest, OpensInPlaceOrFromACopy) {
  for (int32_t media : {kPlatformMediaFixed, kPlatformMediaUnknown, kPlatformMediaOther}) {
    SCOPED_TRACE(media);
    const bool staged = media == kPlatformMediaOther;
    MediaAnswer answer(media);
    const mode_t oldMask = umask(0);  // the copy is private whatever the umask
    LoadContext load = contextFor(source_);
    const StatusCode status = psdOpenSource(&load);
    umask(oldMask);
    ASSERT_EQ(status, kStatusSuccess);
    EXPECT_EQ(mediaQueryCount(), 1);
    EXPECT_EQ(lastMediaQuery(), toUtf16(source_.string()));
    ASSERT_NE(load.file, kKrnInvalidFile);
    EXPECT_EQ(load.isStaged, staged ? 1 : 0);
    EXPECT_EQ(readHandle(load.file), sourceBytes_);

    const fs::path opened = toUtf8(nameOf(load));
    if (staged) {
      // The copy lies alone in a directory of its own, which alone lies in
      // the temporary directory; both private to their owner.
      const fs::path directory = opened.parent_path();
      EXPECT_EQ(directory.parent_path(), tmp_);
      EXPECT_EQ(directory.filename().string().rfind("PSD", 0), 0u) << opened;
      EXPECT_EQ(opened.filename().string().rfind("PSD", 0), 0u) << opened;
      EXPECT_EQ(listing(tmp_), std::set<std::string>{directory.filename()});
      EXPECT_EQ(listing(directory), std::set<std::string>{opened.filename()});
      struct stat info {};
      ASSERT_EQ(lstat(directory.c_str(), &info), 0);
      EXPECT_TRUE(S_ISDIR(info.st_mode));
      EXPECT_EQ(info.st_mode & 07777, 0700u);
      EXPECT_EQ(info.st_uid, geteuid());
      ASSERT_EQ(lstat(opened.c_str(), &info), 0);
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_EQ(info.st_mode & 07777, 0600u);
      EXPECT_EQ(info.st_uid, geteuid());
      // The copy is open for reading and writing.
      EXPECT_EQ(krnFileWrite(load.file, "x", 1), 1);
    } else {
      EXPECT_EQ(opened, source_);
      EXPECT_TRUE(listing(tmp_).empty());
    }
    psdCloseSource(&load);
    psdCloseSource(&load);
    EXPECT_EQ(load.file, kKrnInvalidFile);
    EXPECT_TRUE(listing(tmp_).empty());
    expectSourceUntouched();
    expectKernelAccountEmpty();
  }
}

TEST_F(StagingTest, TemporaryDirectory) {
  fs::create_directory(dir_ / "other");
  const struct {
    std::optional<std::string> tmpdir;
    fs::path expected;
  } cases[] = {
      {(dir_ / "other").string(), dir_ / "other"},
      {(dir_ / "other").string() + "//", dir_ / "other"},
      {std::nullopt, "/tmp"},
      {"", "/tmp"},
      {"relative/dir", "/tmp"},
  };
  MediaAnswer answer(kPlatformMediaOther);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpdir.value_or("(unset)"));
    ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    LoadContext load = contextFor(source_);
    ASSERT_EQ(psdOpenSource(&load), kStatusSuccess);
    const std::string opened = toUtf8(nameOf(load));
    EXPECT_EQ(fs::path(opened).parent_path().parent_path(), c.expected);
    EXPECT_EQ(opened.find("//"), std::string::npos) << opened;
    EXPECT_TRUE(fs::exists(opened));
    psdCloseSource(&load);
    EXPECT_FALSE(fs::exists(opened));
    EXPECT_FALSE(fs::exists(fs::path(opened).parent_path()));
  }
}

// Loads running at the same time get copies of their own.
TEST_F(StagingTest, EachLoadGetsItsOwnCopy) {
  MediaAnswer answer(kPlatformMediaOther);
  LoadContext first = contextFor(source_);
  LoadContext second = contextFor(source_);
  ASSERT_EQ(psdOpenSource(&first), kStatusSuccess);
  ASSERT_EQ(psdOpenSource(&second), kStatusSuccess);
  EXPECT_NE(nameOf(first), nameOf(second));
  EXPECT_EQ(listing(tmp_).size(), 2u);
  EXPECT_EQ(readHandle(second.file), sourceBytes_);
  psdCloseSource(&first);
  EXPECT_EQ(listing(tmp_).size(), 1u);
  EXPECT_EQ(readHandle(second.file), sourceBytes_);
  psdCloseSource(&second);
  EXPECT_TRUE(listing(tmp_).empty());
}

// The copy goes through one fixed block: a source of several blocks and a
// remainder arrives whole, and memory stays at one block whatever the size.
TEST_F(StagingTest, CopiesABlockAtATime) {
  Bytes large(size_t(kStageBlockBytes) * 3 + 13);
  for (size_t i = 0; i < large.size(); ++i) large[i] = uint8_t((i * 2654435761u) >> 13);
  const fs::path path = writeFile("large.psb", large);
  MediaAnswer answer(kPlatformMediaOther);
  LoadContext load = contextFor(path);
  krnAccountResetPeak();
  ASSERT_EQ(psdOpenSource(&load), kStatusSuccess);
  EXPECT_LE(krnAccountGet().peakBytes, int64_t(kStageBlockBytes) + 4096);
  EXPECT_EQ(load.isStaged, 1);
  EXPECT_EQ(psdTell(load.file), int64_t(large.size()));
  EXPECT_EQ(readHandle(load.file), large);
  psdCloseSource(&load);
  EXPECT_TRUE(listing(tmp_).empty());
}

// Every failure to stage is -7 and leaves no handle, no block and no
// temporary file; the source stays as it was.
TEST_F(StagingTest, FailuresLeaveNothingBehind) {
  const fs::path missing = dir_ / "missing.psd";
  const fs::path directory = dir_ / "folder.psd";
  fs::create_directory(directory);
  const fs::path plainFile = writeFile("plain", sourceBytes_);
  ASSERT_LT(dir_.string().size(), 200u);
  const fs::path longDir = dir_ / std::string(250 - dir_.string().size(), 'd');
  fs::create_directory(longDir);
  const fs::path badText = dir_ / "\xff\xfe";
  fs::create_directory(badText);
  struct Case {
    const char* what;
    fs::path file;
    std::optional<std::string> tmpdir;
    std::function<void()> fault;
  };
  std::vector<Case> cases = {
      {"source cannot be opened", missing, tmp_.string(), {}},
      {"source cannot be read", directory, tmp_.string(), {}},
      {"no memory for the copy", source_, tmp_.string(), [] { krnFaultSetAllocBudget(0); }},
      {"copy cannot be written", source_, tmp_.string(), [] { krnFaultSetWriteBudget(100); }},
      {"temporary directory missing", source_, (dir_ / "gone").string(), {}},
      {"temporary directory is a file", source_, plainFile.string(), {}},
      {"copy's name does not fit the buffer", source_, longDir.string(), {}},
      {"temporary directory not UTF-8", source_, badText.string(), {}},
  };
  if (geteuid() != 0) {
    const fs::path locked = dir_ / "locked";
    fs::create_directory(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    cases.push_back({"temporary directory not writable", source_, locked.string(), {}});
  }
  MediaAnswer answer(kPlatformMediaOther);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    const fs::path watched = c.tmpdir ? fs::path(*c.tmpdir) : fs::path(tmp_);
    const std::set<std::string> before = listing(watched);
    const std::set<std::string> beforeDir = listing(dir_);
    LoadContext load = contextFor(c.file);
    if (c.fault) c.fault();
    EXPECT_EQ(psdOpenSource(&load), kStatusReadFailed);
    krnFaultReset();
    EXPECT_EQ(load.file, kKrnInvalidFile);
    EXPECT_EQ(load.isStaged, 0);
    EXPECT_EQ(nameOf(load), toUtf16(c.file.string()));
    EXPECT_EQ(listing(watched), before);
    EXPECT_EQ(listing(dir_), beforeDir);
    psdCloseSource(&load);
    expectSourceUntouched();
    expectKernelAccountEmpty();
  }
}

// Another user who may write the temporary directory (one without the sticky
// bit) swaps every name the load makes there for a symbolic link, to a file
// and to a directory of the victim's, as fast as it can, while the loads
// run: the load may fail, but never writes, creates or deletes anything
// through the links. The racer acts on the temporary directory's own
// entries only, as such a user can; inside the load's private directory it
// could not even list the names.
TEST_F(StagingTest, SwappedNamesNeverReachTheirTargets) {
  const Bytes targetBytes(4096, 0x5A);
  const fs::path target = writeFile("target", targetBytes);
  fs::last_write_time(target, fs::last_write_time(target) - std::chrono::hours(1));
  const fs::file_time_type targetTime = fs::last_write_time(target);
  const fs::path targetDir = dir_ / "target-dir";
  fs::create_directory(targetDir);
  const fs::path moved = dir_ / "moved";
  fs::create_directory(moved);

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  // The racer hears of each name as it is made (inotify) and swaps it at once.
  const int events = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(events, 0);
  ASSERT_GE(inotify_add_watch(events, tmp_.c_str(), IN_CREATE), 0);
  std::thread racer([&] {
    int k = 0;
    alignas(inotify_event) char buffer[4096];
    while (!stop.load()) {
      // Spinning, not sleeping: a wake-up would come too late.
      const ssize_t got = read(events, buffer, sizeof buffer);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += ssize_t(sizeof(inotify_event) + event->len);
        const std::string made = event->len ? event->name : "";
        if (made.rfind("PSD", 0) != 0) continue;
        const fs::path name = tmp_ / made;
        struct stat info {};
        if (lstat(name.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) continue;  // its own link
        const fs::path away = moved / std::to_string(k++);
        if (rename(name.c_str(), away.c_str()) != 0) continue;
        const fs::path aim = k % 2 ? target : targetDir;
        if (symlink(aim.c_str(), name.c_str()) == 0) ++swaps;
      }
    }
  });

  MediaAnswer answer(kPlatformMediaOther);
  int loaded = 0, failed = 0;
  const auto started = std::chrono::steady_clock::now();
  // Many loads, and more until the racer has swapped a good number of names,
  // within a bound of time.
  for (int i = 0; i < 5000 && (i < 1000 || swaps.load() < 50) &&
                  std::chrono::steady_clock::now() - started < std::chrono::seconds(10);
       ++i) {
    LoadContext load = contextFor(source_);
    const StatusCode status = psdOpenSource(&load);
    if (status == kStatusSuccess) {
      ++loaded;
      EXPECT_EQ(readHandle(load.file), sourceBytes_);
    } else {
      ++failed;
      EXPECT_EQ(status, kStatusReadFailed);
    }
    psdCloseSource(&load);
    expectKernelAccountEmpty();
    if (HasFailure()) break;
  }
  stop = true;
  racer.join();
  close(events);
  std::cout << loaded << " loads, " << failed << " failed, " << swaps.load() << " names swapped\n";
  EXPECT_GT(swaps.load(), 0) << "the racer never got between the loads' steps";
  EXPECT_EQ(readAll(target), targetBytes);
  EXPECT_EQ(fs::last_write_time(target), targetTime);
  EXPECT_TRUE(listing(targetDir).empty());
  expectSourceUntouched();
  for (const auto& entry : fs::directory_iterator(tmp_)) fs::remove_all(entry.path());
}

// Without staging, a source that cannot be opened is the open's failure.
TEST_F(StagingTest, InPlaceOpenFailureIsOpenFailed) {
  for (int32_t media : {kPlatformMediaFixed, kPlatformMediaUnknown}) {
    MediaAnswer answer(media);
    LoadContext load = contextFor(dir_ / "missing.psd");
    EXPECT_EQ(psdOpenSource(&load), kStatusOpenFailed);
    EXPECT_EQ(load.file, kKrnInvalidFile);
  }
  // A name that fills the buffer without a terminator opens nothing.
  MediaAnswer answer(kPlatformMediaOther);
  LoadContext load{};
  std::fill(std::begin(load.name), std::end(load.name), u'a');
  EXPECT_EQ(psdOpenSource(&load), kStatusOpenFailed);
  EXPECT_EQ(load.file, kKrnInvalidFile);
  EXPECT_TRUE(listing(tmp_).empty());
}

}  // namespace
}  // namespace psdtest
