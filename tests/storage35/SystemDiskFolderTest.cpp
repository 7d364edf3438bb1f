// SYSTEM.DISK, the 800K volume of a 3.5-inch capture, read block by block
// through the 3.5-inch medium and written into an empty host folder: every
// file the tests' own ProDOS reader lists becomes one host file, byte for
// byte.

#include <gtest/gtest.h>

#include "../media/ProdosTestReader.h"
#include "../media/VolumeFolderCheck.h"
#include "CaptureTestFiles.h"
#include "storage35/Disk35Image.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

namespace {

TEST(SystemDiskFolder, EachFileBecomesOneHostFileByteForByte) {
  QELP_REQUIRE_TESTDATA("disks/woz/iigs-system-35.woz");
  qelp::Disk35Image disk;
  std::string error;
  ASSERT_TRUE(qelp::test::mountCaptureFile(
      disk, (qelp::test::testdataDir() / "disks/woz/iigs-system-35.woz").string(), error))
      << error;
  std::vector<u8> volume(size_t{disk.blockCount()} * 512);
  for (unsigned block = 0; block < disk.blockCount(); ++block)
    ASSERT_TRUE(disk.readBlock(block, volume.data() + size_t{block} * 512)) << block;
  ASSERT_EQ(prodostest::readVolume(volume).volumeName, "SYSTEM.DISK");

  qelp::test::TempDir dir;
  prodostest::expectVolumeDecodesIntoFolder(volume, dir / "served", {"BASIC.SYSTEM#FF2000", "SYSTEM/P8.sys"});
}

}  // namespace
