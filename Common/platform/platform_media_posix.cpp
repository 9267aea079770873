// The media query on POSIX systems: the removable attribute that sysfs gives
// the disk under the block device that holds a path. Kept in a file of its
// own so that the filter's tests can link a double that answers as asked.
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform.h"
#include "platform_posix.h"
#include "psd.h"

namespace {

bool attributeExists(const char* path) { return access(path, F_OK) == 0; }

// The first byte of a sysfs attribute, or 0 when it cannot be read.
char readAttribute(const char* path) {
  const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return 0;
  char value = 0;
  if (read(descriptor, &value, 1) != 1) value = 0;
  close(descriptor);
  return value;
}

}  // namespace

int32_t posixBlockMediaType(const char* sysfs, uint32_t major, uint32_t minor) {
  char device[posixPathBytes(kFileNameUnits)];
  int written = snprintf(device, sizeof device, "%s/dev/block/%u:%u", sysfs, major, minor);
  if (written < 0 || size_t(written) >= sizeof device) return kPlatformMediaUnknown;
  char attribute[sizeof device + 32];
  snprintf(attribute, sizeof attribute, "%s/partition", device);
  // Only a whole disk says whether its media can be removed; a partition's
  // directory sits inside its disk's, so ".." past the link is the disk.
  const char* removable = attributeExists(attribute) ? "../removable" : "removable";
  snprintf(attribute, sizeof attribute, "%s/%s", device, removable);
  switch (readAttribute(attribute)) {
    case '0': return kPlatformMediaFixed;
    case '1': return kPlatformMediaOther;
    default: return kPlatformMediaUnknown;
  }
}

int32_t platformMediaType(const char16_t* path, int32_t units) {
  char bytes[posixPathBytes(kFileNameUnits)];
  if (posixPathFromUtf16(path, units, bytes, int32_t(sizeof bytes)) < 0) {
    return kPlatformMediaUnknown;
  }
  struct stat status;
  if (stat(bytes, &status) != 0) return kPlatformMediaUnknown;
  // Major number 0 is the kernel's anonymous devices: tmpfs, overlay,
  // network and FUSE file systems, which have no block device to ask.
  const uint32_t deviceMajor = major(status.st_dev);
  if (deviceMajor == 0) return kPlatformMediaUnknown;
  return posixBlockMediaType("/sys", deviceMajor, minor(status.st_dev));
}
