// WOZ 1 and WOZ 2 files, FLUX tracks included: DiskImage::loadWoz on the
// input as it is, then the medium in use (its save record must load again).

#include "FuzzSupport.h"
#include "MountedImage.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  DiskImage disk;
  if (!disk.loadWoz(std::vector<u8>(data, data + size), "fuzz.woz")) {
    FUZZ_CHECK(!disk.mounted && !disk.lastError.empty(), "a refused WOZ says why and stays unmounted");
    return 0;
  }
  FUZZ_CHECK(disk.isWoz && disk.wozFile.size() == size, "a loaded WOZ keeps its file");
  FUZZ_CHECK(disk.writeProtected || disk.damageNote.empty(), "a damaged WOZ mounts write-protected");
  fuzz::exerciseMountedImage(disk, fuzz::hashOf(data, std::min<size_t>(size, 256)) ^ size);
  return 0;
}
