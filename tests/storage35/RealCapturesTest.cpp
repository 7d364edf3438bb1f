// Real 3.5-inch captures: every block of a IIgs system disk and of a freshly
// initialised disk reads back from its captured bit cells with good
// checksums, and the ProDOS volume on them is whole.

#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "CaptureTestFiles.h"
#include "Gcr35Reference.h"
#include "ProdosTestWalk.h"
#include "PythonCheck.h"
#include "storage35/Disk35Image.h"
#include "storage35/Gcr35Codec.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

namespace qelp::test {
namespace {

struct RealCapture {
  const char* file;    // under the test material's disks/woz
  const char* volume;  // the ProDOS volume on it
};

class RealCaptureTest : public ::testing::TestWithParam<RealCapture> {
 protected:
  // Mounts the capture (unpacked first when it is gzipped).
  void mount() {
    const std::string relative = std::string("disks/woz/") + GetParam().file;
    if (!haveTestdata(relative)) GTEST_SKIP() << "test material not found: " << relative;
    std::string path = (testdataDir() / relative).string();
    if (path.ends_with(".gz")) {
      if (!havePython()) GTEST_SKIP() << "python3 not found";
      const std::string unpacked = (dir / "capture.woz").string();
      runPython("import gzip\nopen(" + quoted(unpacked) + ",'wb').write(gzip.open(" + quoted(path) +
                ").read())");
      path = unpacked;
    }
    std::string error;
    ASSERT_TRUE(mountCaptureFile(disk, path, error)) << error;
  }
  static std::string quoted(const std::string& s) { return "'" + s + "'"; }

  TempDir dir;
  Disk35Image disk;
};

TEST_P(RealCaptureTest, EveryBlockDecodesWithGoodChecksumsAndTheVolumeIsWhole) {
  mount();
  if (IsSkipped()) return;
  ASSERT_EQ(disk.blockCount(), 1600u);

  // Every sector of every track side, found by the codec and by the
  // reference decoder, with the same data the medium serves.
  std::set<std::tuple<int, int, int>> found;
  for (unsigned cylinder = 0; cylinder < 80; ++cylinder) {
    for (unsigned side = 0; side < 2; ++side) {
      const std::vector<u8>* cells = disk.trackBits(cylinder, side);
      ASSERT_NE(cells, nullptr) << cylinder << "/" << side;
      const std::vector<ReferenceSector> reference = referenceDecodeTrack(*cells);
      EXPECT_EQ(reference.size(), static_cast<size_t>(zoneSectorsPerTrack(cylinder)))
          << cylinder << "/" << side;
      for (const ReferenceSector& s : reference) {
        EXPECT_EQ(s.track, static_cast<int>(cylinder));
        EXPECT_EQ(s.side, static_cast<int>(side));
        found.insert({s.track, s.side, s.sector});
        std::array<u8, 512> block{};
        ASSERT_TRUE(
            disk.readBlock(static_cast<unsigned>(disk.blockIndex(cylinder, s.side, s.sector)), block.data()));
        EXPECT_EQ(block, s.data) << "cylinder " << cylinder << " side " << side << " sector " << s.sector;
      }
    }
  }
  EXPECT_EQ(found.size(), 1600u);

  const BlockReader read = [&](unsigned block, u8* out) { return disk.readBlock(block, out); };
  EXPECT_EQ(prodosVolumeName(read), GetParam().volume);
}

INSTANTIATE_TEST_SUITE_P(Captures, RealCaptureTest,
                         ::testing::Values(RealCapture{"iigs-system-35.woz", "SYSTEM.DISK"},
                                           RealCapture{"IIgs-clean-init.woz.gz", "UNTITLED"}),
                         [](const auto& info) { return std::string(info.param.volume).substr(0, 6); });

TEST(RealCaptureWalk, SystemDiskHoldsBasicSystemAndTheProdosKernel) {
  QELP_REQUIRE_TESTDATA("disks/woz/iigs-system-35.woz");
  Disk35Image disk;
  std::string error;
  ASSERT_TRUE(mountCaptureFile(disk, (testdataDir() / "disks/woz/iigs-system-35.woz").string(), error))
      << error;
  const BlockReader read = [&](unsigned block, u8* out) { return disk.readBlock(block, out); };
  const std::optional<ProdosEntry> basic = prodosFind(read, "BASIC.SYSTEM");
  ASSERT_TRUE(basic);
  EXPECT_EQ(basic->endOfFile, 10240u);
  const std::optional<ProdosEntry> kernel = prodosFind(read, "SYSTEM/P8");
  ASSERT_TRUE(kernel);
  EXPECT_NE(kernel->storageType, 0xD);
}

}  // namespace
}  // namespace qelp::test
