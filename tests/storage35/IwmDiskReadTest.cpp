// Whole disks read through the IWM, the router and a Sony drive as a disk
// driver reads them: a captured IIgs system disk and the 800K ProDOS volume
// of a block image, every sector of every track side compared with the
// medium's blocks; and a 5.25-inch WOZ through attach525.

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <tuple>

#include "CaptureTestFiles.h"
#include "IwmTestReader.h"
#include "media/DiskImage.h"
#include "support/TestPaths.h"

namespace qelp::test {
namespace {

struct WholeDisk {
  const char* file;  // under the test material's disks/
  bool capture;      // a WOZ capture, else a block image
};

class IwmWholeDiskTest : public ::testing::TestWithParam<WholeDisk> {};

TEST_P(IwmWholeDiskTest, EverySectorReadsBackAsTheImagesBlock) {
  const std::string relative = std::string("disks/") + GetParam().file;
  if (!haveTestdata(relative)) GTEST_SKIP() << "test material not found: " << relative;
  Disk35Rig rig;
  std::string error;
  const std::string path = (testdataDir() / relative).string();
  ASSERT_TRUE(GetParam().capture ? mountCaptureFile(rig.image, path, error)
                                 : mountBlockImageFile(rig.image, path, error))
      << error;
  ASSERT_EQ(rig.image.blockCount(), 1600u);

  IwmTestReader reader(rig.iwm, &rig.mux);
  reader.start();
  std::set<std::tuple<int, int, int>> found;
  for (int track = 0; track < 80; ++track) {
    for (int side = 0; side < 2; ++side) {
      const i64 revolution = rig.drive.revolutionPeriod(track, side);
      const std::vector<ReferenceSector> sectors =
          reader.readTrack(track, side, static_cast<u64>(revolution));
      for (const ReferenceSector& s : sectors) {
        EXPECT_EQ(s.track, track);
        EXPECT_EQ(s.side, side);
        found.insert({s.track, s.side, s.sector});
        std::array<u8, 512> block{};
        ASSERT_TRUE(rig.image.readBlock(static_cast<unsigned>(rig.image.blockIndex(track, side, s.sector)),
                                        block.data()));
        EXPECT_EQ(s.data, block) << "track " << track << " side " << side << " sector " << s.sector;
      }
    }
  }
  EXPECT_EQ(found.size(), 1600u);

  // The tachometer: 60 pulses in one revolution of track 0, side 0.
  reader.seek(0);
  const u64 revolution = static_cast<u64>(rig.drive.revolutionPeriod(0, 0));
  rig.mux.setHeadSelect(true);
  for (const u8 reg : {1, 3, 4, 6}) reader.read(reg);  // CA0, CA1 and SEL: line 11
  int pulses = 0;
  int last = reader.read(IwmTestReader::q6High) >> 7;
  const u64 end = reader.cycle + revolution;
  while (reader.cycle < end) {
    const int now = reader.read(IwmTestReader::q6High) >> 7;
    if (now && !last) ++pulses;
    last = now;
  }
  EXPECT_EQ(pulses, 60);
}

INSTANTIATE_TEST_SUITE_P(Media, IwmWholeDiskTest,
                         ::testing::Values(WholeDisk{"woz/iigs-system-35.woz", true},
                                           WholeDisk{"525/P8_SRC.2mg", false}),
                         [](const auto& info) { return info.param.capture ? "Capture" : "BlockImage"; });

// A 5.25-inch disk mirrored into the IWM: synchronous mode, 4-us cells,
// track 0's address fields (4-and-4 encoded volume, track, sector, checksum).
TEST(IwmDisk525, ReadsTrackZerosAddressFieldsInSynchronousMode) {
  const std::string relative = "disks/woz/dos33master_1.woz";
  if (!haveTestdata(relative)) GTEST_SKIP() << "test material not found: " << relative;
  DiskImage disk;
  ASSERT_TRUE(disk.load((testdataDir() / relative).string()));
  Iwm iwm;
  iwm.attach525(&disk, 0);
  IwmTestReader reader(iwm, nullptr);
  reader.setMode(0);
  reader.read(IwmTestReader::motorOnReg);

  // A synchronous register holds a byte for a while: take each once, when bit 7 rises.
  std::vector<u8> bytes;
  bool high = false;
  const u64 end = reader.cycle + 2 * 210'000;
  while (reader.cycle < end) {
    const u8 b = reader.read(IwmTestReader::q6Low);
    if ((b & 0x80) && !high) bytes.push_back(b);
    high = (b & 0x80) != 0;
  }
  std::set<int> sectors;
  const auto fourAndFour = [&](size_t at) { return ((bytes[at] << 1) | 1) & bytes[at + 1]; };
  for (size_t i = 0; i + 11 < bytes.size(); ++i) {
    if (bytes[i] != 0xD5 || bytes[i + 1] != 0xAA || bytes[i + 2] != 0x96) continue;
    const int volume = fourAndFour(i + 3), track = fourAndFour(i + 5), sector = fourAndFour(i + 7);
    if ((volume ^ track ^ sector) != fourAndFour(i + 9)) continue;
    EXPECT_EQ(track, 0);
    sectors.insert(sector);
  }
  EXPECT_EQ(sectors.size(), 16u);
}

}  // namespace
}  // namespace qelp::test
