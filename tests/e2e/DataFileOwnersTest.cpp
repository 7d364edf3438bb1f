// Data files the search finds in folders other users share: run from a
// folder in a shared one (as /tmp/work is in /tmp), what another user put
// beside it is passed over with one warning each, what the user (root here)
// put there is taken, and --rom or --disk still take the other user's file.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "HeadlessRunFixture.h"
#include "support/OtherUser.h"

namespace {

namespace fs = std::filesystem;
using namespace qelp::test;

class DataFileOwnersTest : public HeadlessRunFixture {
 protected:
  void SetUp() override {
    HeadlessRunFixture::SetUp();
    if (const std::string why = cannotActAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
    shared = makeSharedFolder(dir, "shared");
    fs::create_directory(shared / "work");
    options.workDir = shared / "work";
  }

  // The warning for a file of the other user's in their folder `folder` of
  // the shared one.
  std::string passedOver(const std::string& name, const std::string& folder,
                         const std::string& remedy) const {
    return "[WARN] " + name + ": passed over " + (shared / name).string() + " (the folder " +
           (shared / folder).string() +
           " belongs to nobody, user 65534): data files of a user who is neither you nor root are not "
           "taken; " +
           remedy + "\n";
  }

  fs::path shared;
};

TEST_F(DataFileOwnersTest, FilesAnotherUserPutInASharedFolderArePassedOver) {
  writeFile("shared/source.rom", readFileText(fixtureRom));
  fs::permissions(shared / "source.rom", fs::perms::owner_read | fs::perms::owner_write |
                                             fs::perms::group_read | fs::perms::others_read);
  const std::string source = (shared / "source.rom").string();
  const ProgramResult planted = runAsOtherUser(
      {"sh", "-c",
       "cd " + shared.string() + " && mkdir roms disks_5.4 && cp " + source + " roms/apple2.rom && cp " +
           source + " roms/thunderclock.rom && head -c 143360 /dev/zero > disks_5.4/dos33_master.dsk"});
  ASSERT_EQ(planted.exitCode, 0) << planted.err;
  const std::string romWarning = passedOver("roms/apple2.rom", "roms", "--rom can still name it");
  const std::string diskWarning =
      passedOver("disks_5.4/dos33_master.dsk", "disks_5.4", "--disk can still name it");
  // The clock card's firmware has no option: a copy of one's own is the way.
  const std::string clockWarning =
      passedOver("roms/thunderclock.rom", "roms",
                 "to use it, copy it into " + (dir / "appdata" / "QELP" / "roms").string());

  // Their ROM is not booted: the run says why, and that no ROM was found.
  const ProgramResult noRom = headless({"--frames", "5"});
  EXPECT_EQ(noRom.exitCode, 1);
  EXPECT_TRUE(noRom.err.starts_with(romWarning + "missing apple2.rom: ")) << noRom.err;

  // With a ROM of the user's own, their disk is not mounted either, nor their clock firmware loaded.
  writeFile("appdata/QELP/roms/apple2.rom", readFileText(fixtureRom));
  const std::string ownRom = (dir / "appdata/QELP/roms/apple2.rom").string();
  const ProgramResult noDisk = headless({"--frames", "5"});
  EXPECT_EQ(noDisk.exitCode, 0) << noDisk.err;
  EXPECT_TRUE(noDisk.err.starts_with(diskWarning + "[QELP headless] rom=" + ownRom + "\n" +
                                     "[QELP headless] machine: II+ (6502)\n" + clockWarning))
      << noDisk.err;

  // Named on the command line, their files are taken.
  const std::string theirRom = (shared / "roms/apple2.rom").string();
  const std::string theirDisk = (shared / "disks_5.4/dos33_master.dsk").string();
  // A blank disk boots to nothing, so these runs stop where the boot starts.
  const ProgramResult named = headless({"--rom", theirRom, "--disk", theirDisk, "--until", "$C600"});
  EXPECT_EQ(named.exitCode, 0) << named.err;
  EXPECT_TRUE(named.err.starts_with("[QELP headless] rom=" + theirRom +
                                    " prom=(QELP boot PROM) disk=" + theirDisk + "\n"))
      << named.err;

  // The same files put there by the user are taken as they are found.
  fs::remove_all(shared / "roms");
  fs::remove_all(shared / "disks_5.4");
  fs::remove(dir / "appdata/QELP/roms/apple2.rom");
  writeFile("shared/roms/apple2.rom", readFileText(fixtureRom));
  writeFile("shared/disks_5.4/dos33_master.dsk", std::string(143'360, '\0'));
  const ProgramResult ours = headless({"--until", "$C600"});
  EXPECT_EQ(ours.exitCode, 0) << ours.err;
  EXPECT_TRUE(ours.err.starts_with("[QELP headless] rom=" + theirRom +
                                   " prom=(QELP boot PROM) disk=" + theirDisk + "\n"))
      << ours.err;
  EXPECT_EQ(ours.err.find("[WARN] roms/"), std::string::npos) << ours.err;
}

}  // namespace
