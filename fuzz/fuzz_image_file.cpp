// Whole image files: DiskImage::loadFile on the input written to a file in
// /dev/shm, sometimes read-only, then the medium in use. The input is the
// file as it is, so real images seed it; its name ending (detection reads
// it for the sector order) comes from a hash of the input. The input file is
// the only thing written, and it is removed again.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "FuzzSupport.h"
#include "MountedImage.h"

namespace {

constexpr const char* extensions[] = {".dsk", ".po", ".d13", ".nib", ".2mg", ".woz", ".PO", ".do"};

std::string scratchPath(const char* extension) {
  return "/dev/shm/qelp-fuzz-image-" + std::to_string(::getpid()) + extension;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  const u64 choice = fuzz::hashOf(data, std::min<size_t>(size, 256)) ^ size;
  const std::string path = scratchPath(extensions[choice % std::size(extensions)]);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(out.good(), "the scratch file is written");
  }
  const bool readOnly = (choice & 0x80) != 0;
  if (readOnly) ::chmod(path.c_str(), 0444);

  DiskImage disk;
  if (disk.loadFile(path)) {
    FUZZ_CHECK(disk.path == path && disk.wozFile.size() <= size, "the medium is the file");
    FUZZ_CHECK(disk.fileReadOnly == (readOnly && ::geteuid() != 0), "a read-only file mounts read-only");
    fuzz::exerciseMountedImage(disk, choice * 0x9E3779B97F4A7C15ULL);
  } else {
    FUZZ_CHECK(!disk.mounted && !disk.lastError.empty(), "a refused file says why and stays unmounted");
  }
  ::unlink(path.c_str());
  return 0;
}
