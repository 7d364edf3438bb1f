#pragma once
// Device nodes made in a test's scratch folder that stand in for /dev/null
// and /dev/full, so a writer that wrongly replaced its target would replace
// only the stand-in, never the machine's own device. Only root may make
// devices: elsewhere these return false, and the test skips.

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>

namespace qelp::test {

inline const dev_t nullDevice = makedev(1, 3);  // takes every write
inline const dev_t fullDevice = makedev(1, 7);  // refuses every write: "no space left on device"

inline bool makeDeviceStandIn(const std::filesystem::path& path, dev_t device) {
  return ::mknod(path.c_str(), S_IFCHR | 0666, device) == 0;
}

// Whether `path` is still the character device `device`.
inline bool isDevice(const std::filesystem::path& path, dev_t device) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == device;
}

}  // namespace qelp::test
