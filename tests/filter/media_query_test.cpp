// The real media query: against util-linux's view of this machine's mounts
// and disks, and over a made-up sysfs tree for the kinds of disk this
// machine does not have.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/platform_posix.h"
#include "psd.h"

namespace {

namespace fs = std::filesystem;

std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
    pclose(pipe);
  }
  return out;
}

int32_t queryPath(const std::string& path) {
  char16_t name[kFileNameUnits] = {};
  for (size_t i = 0; i < path.size() && i + 1 < kFileNameUnits; ++i) {
    name[i] = char16_t(uint8_t(path[i]));
  }
  return psdQueryMediaType(name);
}

// Places on this machine answer as util-linux sees them: the removable flag
// that lsblk gives the device of the file system that findmnt finds for the
// path; 0 is fixed, 1 other, and file systems without a block device (proc,
// sysfs, tmpfs, overlay, network) give no answer.
TEST(MediaQueryTest, AgreesWithUtilLinux) {
  std::map<std::string, std::string> removable;  // MAJ:MIN -> RM
  std::istringstream disks(run("lsblk -rno MAJ:MIN,RM 2>/dev/null"));
  for (std::string device, flag; disks >> device >> flag;) removable[device] = flag;
  ASSERT_FALSE(removable.empty()) << "lsblk (util-linux) must run";
  const std::string places[] = {"/", "/etc/passwd", fs::read_symlink("/proc/self/exe").string(),
                                fs::current_path().string(), "/tmp", "/proc/self/status",
                                "/sys/kernel", "/dev/shm", "/run"};
  for (const std::string& place : places) {
    if (!fs::exists(place)) continue;
    std::istringstream found(run("findmnt -no MAJ:MIN -T '" + place + "' 2>/dev/null"));
    std::string device;
    ASSERT_TRUE(found >> device) << "findmnt (util-linux) must run: " << place;
    const bool anonymous = device.rfind("0:", 0) == 0;
    const auto flag = removable.find(device);
    const int32_t expected = anonymous || flag == removable.end() ? kPlatformMediaUnknown
                             : flag->second == "1"              ? kPlatformMediaOther
                                                                : kPlatformMediaFixed;
    EXPECT_EQ(queryPath(place), expected) << place << " on " << device;
    // The test machines keep the root file system on a fixed disk.
    if (place == "/" && !anonymous) {
      EXPECT_EQ(expected, kPlatformMediaFixed);
    }
  }
}

TEST(MediaQueryTest, NoAnswer) {
  EXPECT_EQ(queryPath("/proc/self/status"), kPlatformMediaUnknown);
  EXPECT_EQ(queryPath("/no/such/file.psd"), kPlatformMediaUnknown);
  EXPECT_EQ(queryPath(""), kPlatformMediaUnknown);
  char16_t lone[kFileNameUnits] = {u'/', 0xD800, 0};  // cannot be spelt on the disk
  EXPECT_EQ(psdQueryMediaType(lone), kPlatformMediaUnknown);
  // A name that fills its buffer without a terminator is read no further.
  char16_t full[kFileNameUnits];
  std::fill(std::begin(full), std::end(full), u'/');
  EXPECT_EQ(psdQueryMediaType(full), kPlatformMediaUnknown);
}

// A partition answers with its disk's removable flag, found by the walk from
// the partition's directory to its parent.
TEST(MediaQueryTest, WalksFromPartitionToDisk) {
  char pattern[] = "/tmp/psdfilter-sysfs-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  auto attribute = [&](const std::string& path, const std::string& value) {
    fs::create_directories((root / path).parent_path());
    std::ofstream(root / path) << value;
  };
  attribute("devices/usb/block/sdb/removable", "1\n");
  attribute("devices/usb/block/sdb/sdb1/partition", "1\n");
  attribute("devices/usb/block/sdb/sdb1/removable", "0\n");  // a decoy: partitions have none
  attribute("devices/pci/block/vda/removable", "0\n");
  attribute("devices/pci/block/vda/vda2/partition", "2\n");
  attribute("devices/virtual/block/odd/removable", "x\n");
  attribute("devices/virtual/block/empty/removable", "");
  fs::create_directories(root / "devices/virtual/block/bare");
  fs::create_directories(root / "devices/pci/block/orphan/orphan1");
  attribute("devices/pci/block/orphan/orphan1/partition", "1\n");
  attribute("devices/pci/block/orphan/orphan1/removable", "0\n");
  fs::create_directories(root / "dev/block");
  const std::pair<const char*, const char*> links[] = {
      {"8:16", "../../devices/usb/block/sdb"},
      {"8:17", "../../devices/usb/block/sdb/sdb1"},
      {"254:0", "../../devices/pci/block/vda"},
      {"254:2", "../../devices/pci/block/vda/vda2"},
      {"1:0", "../../devices/virtual/block/odd"},
      {"1:1", "../../devices/virtual/block/empty"},
      {"1:2", "../../devices/virtual/block/bare"},
      {"1:3", "../../devices/pci/block/orphan/orphan1"},
  };
  for (const auto& [name, target] : links) {
    fs::create_directory_symlink(target, root / "dev/block" / name);
  }

  const struct {
    uint32_t major, minor;
    int32_t expected;
    const char* what;
  } cases[] = {
      {8, 16, kPlatformMediaOther, "removable disk"},
      {8, 17, kPlatformMediaOther, "partition of a removable disk"},
      {254, 0, kPlatformMediaFixed, "fixed disk"},
      {254, 2, kPlatformMediaFixed, "partition of a fixed disk"},
      {1, 0, kPlatformMediaUnknown, "unexpected flag"},
      {1, 1, kPlatformMediaUnknown, "empty flag"},
      {1, 2, kPlatformMediaUnknown, "no flag"},
      {1, 3, kPlatformMediaUnknown, "partition whose disk has no flag"},
      {9, 9, kPlatformMediaUnknown, "no such device"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(posixBlockMediaType(root.c_str(), c.major, c.minor), c.expected) << c.what;
  }
  fs::remove_all(root);
}

}  // namespace
