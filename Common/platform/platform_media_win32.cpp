// The media query on Windows: the drive geometry of the volume named by the
// path's first two units ("C:" in "C:\..."). Kept in a file of its own so
// that the filter's tests can link a double that answers as asked.
#include <windows.h>
#include <winioctl.h>

#include "platform.h"

namespace {

constexpr wchar_t kDevicePrefix[] = L"\\\\.\\";
// The prefix, two units of the path and the terminator.
constexpr int32_t kDeviceUnits = 16;
constexpr int32_t kDriveUnits = 2;
// IOCTL_DISK_GET_DRIVE_GEOMETRY fills 24 bytes; the media type is at 8.
static_assert(sizeof(DISK_GEOMETRY) == 24 && offsetof(DISK_GEOMETRY, MediaType) == 8);
static_assert(FixedMedia == kPlatformMediaFixed);

}  // namespace

int32_t platformMediaType(const char16_t* path, int32_t units) {
  DISK_GEOMETRY geometry;
  ZeroMemory(&geometry, sizeof geometry);
  wchar_t device[kDeviceUnits] = {};
  int32_t at = 0;
  for (; kDevicePrefix[at] != 0; ++at) device[at] = kDevicePrefix[at];
  // At most two units of the path, and none past its terminator or its
  // buffer. A relative or network path names no volume; the open fails.
  for (int32_t i = 0; i < kDriveUnits && i < units && path[i] != 0; ++i) device[at++] = wchar_t(path[i]);
  // Access 0: attribute and control queries only, which need no rights to
  // the volume's data.
  HANDLE volume = CreateFileW(device, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              0, nullptr);
  if (volume == INVALID_HANDLE_VALUE) return kPlatformMediaUnknown;
  DWORD returned = 0;
  const BOOL answered = DeviceIoControl(volume, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry,
                                        sizeof geometry, &returned, nullptr);
  CloseHandle(volume);
  if (answered != TRUE) return kPlatformMediaUnknown;
  return geometry.MediaType == FixedMedia ? kPlatformMediaFixed : kPlatformMediaOther;
}
