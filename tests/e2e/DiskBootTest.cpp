// Disk boots through qelp_headless on the fixture ROM, which jumps to $C600
// when slot 6 holds a Disk II: the card's set-up failures, the boot PROM and
// disk choices, a boot sector of our own that reports a status, ProDOS's boot
// block, foreign images this build cannot convert yet, and the access
// trace.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "HeadlessRunFixture.h"
#include "support/FailureExcerpt.h"
#include "support/TestPaths.h"

namespace {

namespace fs = std::filesystem;
using qelp::test::fixtureRom;
using qelp::test::ProgramResult;
using qelp::test::readFileText;

constexpr size_t sectorBytes = 256;
constexpr size_t sectorImageBytes = 143360;
const std::string builtInProm = "(QELP boot PROM)";
const std::string realPromName = "roms/disk2/341-0027_P5_boot_16sector.bin";
const std::string sequencerPromName = "roms/disk2/341-0028_P6_sequencer_16sector.bin";
const std::string prodosName = "disks/525/ProDOS_2_4_2.po";

// The boot sector stores its status at $08F0 (42: booted from slot 6 and read
// its second sector intact) after putting its message on the screen.
const std::string bootStatusAddress = "$08F0";
const std::string bootMessage = "BOOTED FROM SLOT 6";

std::string testdata(const std::string& name) { return (qelp::test::testdataDir() / name).string(); }

class DiskBootTest : public qelp::test::HeadlessRunFixture {
 protected:
  // A DOS-order image: the boot sector, then every other sector filled with
  // "byte i = i EOR $A5", which the boot sector checks in its second sector.
  std::string writeBootDisk(const std::string& name) {
    std::string image(sectorImageBytes, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i % sectorBytes) ^ 0xA5);
    const std::string boot = readFileText(QELP_E2E_BOOT_SECTOR);
    EXPECT_EQ(boot.size(), sectorBytes);
    image.replace(0, boot.size(), boot);
    return writeFile(name, image);
  }

  // Runs to the boot sector's status store and checks it booted.
  ProgramResult expectBoot(std::vector<std::string> args) {
    args.insert(args.end(),
                {"--rom", fixtureRom, "--until", bootStatusAddress, "--registers", "--screen-text"});
    ProgramResult result = headless(args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out.substr(0, 22), "PC=08F0 A=2A X=60 Y=12") << result.out;
    EXPECT_NE(result.out.find("\n" + bootMessage + "\n"), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("[QELP headless] reached $08F0 after "), std::string::npos) << result.err;
    return result;
  }
};

TEST_F(DiskBootTest, CardSetUpFailuresStopBeforeTheRun) {
  const std::string junk = writeFile("junk.bin", "QELP!!\n");
  ProgramResult result = headless({"--rom", fixtureRom, "--disk", "junk.bin", "--frames", "5"});
  const std::string refusal =
      "Refused junk.bin: 7 bytes, not the size of a disk image this program mounts: 143,360 bytes (.dsk, "
      ".do, "
      ".po), 116,480 (13-sector .d13), 232,960 or 223,440 (.nib), also inside a 2IMG or MacBinary file, or a "
      "WOZ file (WOZ1 or WOZ2 at its start)";
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.substr(0, result.err.find('\n') + 1), progress(builtInProm, "junk.bin"));
  // The reason comes once, in the last line.
  EXPECT_EQ(result.err, progress(builtInProm, "junk.bin") + "[QELP headless] machine: II+ (6502)\n" +
                            "the Disk II cannot mount the disk: " + refusal + "\n");
  EXPECT_PRED_FORMAT2(qelp::test::sameContents, readFileText(junk), "QELP!!\n")
      << "a refused disk is left as it was";

  // A disk that cannot be opened says why, in the system's words.
  result = headless({"--rom", fixtureRom, "--disk", "absent.dsk", "--frames", "5"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err,
            progress(builtInProm, "absent.dsk") + "[QELP headless] machine: II+ (6502)\n" +
                "the Disk II cannot mount the disk: Cannot open absent.dsk: No such file or directory\n");

  // A boot PROM that cannot be used fails the same way, before the disk is
  // read, in one line with the reason.
  writeBootDisk("boot.dsk");
  writeFile("short.rom", std::string(255, '\x60'));
  writeFile("folder.rom/x", "");
  // Never opened: a FIFO nobody writes would hold the run where no signal
  // can end it yet.
  ASSERT_EQ(::mkfifo((dir / "pipe.rom").c_str(), 0600), 0);
  struct Case {
    std::string prom;
    std::string reason;
  };
  const Case cases[] = {
      {"/nonexistent", "cannot open it: No such file or directory"},
      {"short.rom", "it has 255 bytes, not 256"},
      {"folder.rom", "it is a folder"},
      {"pipe.rom", "it is a named pipe (FIFO), not a file"},
      {"/dev/zero", "it is a device, not a file"},
  };
  for (const Case& c : cases) {
    result = headless({"--rom", fixtureRom, "--prom", c.prom, "--disk", "boot.dsk", "--frames", "5"});
    EXPECT_EQ(result.exitCode, 1) << c.prom;
    EXPECT_EQ(result.err, progress(c.prom, "boot.dsk") + "[QELP headless] machine: II+ (6502)\n" +
                              "Disk II boot PROM " + c.prom + ": " + c.reason + "\n");
  }

  // The card takes slot 6 first, so the test port cannot have it.
  result = headless({"--rom", fixtureRom, "--disk", "boot.dsk", "--test-port", "6"});
  EXPECT_EQ(result.exitCode, 1);
  const std::string taken = "--test-port: slot 6 holds the Disk II\n";
  ASSERT_GE(result.err.size(), taken.size()) << result.err;
  EXPECT_EQ(result.err.substr(result.err.size() - taken.size()), taken);
}

// Files named as foreign images whose content is none: the extension picks
// the converter's refusal.
TEST_F(DiskBootTest, ForeignImagesThatDoNotConvert) {
  // A DiskCopy 4.2 header: name length, data size 819,200 (big-endian) at 64, $01 $00 at 82.
  std::string diskCopy(84, '\0');
  diskCopy[0] = 4;
  diskCopy.replace(64, 4, std::string("\x00\x0C\x80\x00", 4));
  diskCopy[82] = 1;
  writeFile("mac.image", diskCopy + std::string(100, '\0'));
  for (const std::string disk : {"utils.SHK", "flux.a2r", "old.dc42"}) writeFile(disk, "not converted");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"utils.SHK", "not a ShrinkIt archive"},
      {"flux.a2r", "not an A2R 2 or A2R 3 flux capture"},
      {"old.dc42", "not a DiskCopy 4.2 image (its header or its size does not match)"},
      {"mac.image", "not a DiskCopy 4.2 image (its header or its size does not match)"}};
  for (const auto& [disk, error] : cases) {
    const ProgramResult result = headless({"--rom", fixtureRom, "--disk", disk, "--frames", "5"});
    EXPECT_EQ(result.exitCode, 1) << disk;
    EXPECT_EQ(result.err, "--disk " + disk + ": " + error + "\n");
  }
  const ProgramResult missing = headless({"--rom", fixtureRom, "--disk", "GAMES.ZIP", "--frames", "5"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err, "--disk GAMES.ZIP: No such file or directory\n");  // the name once
  // An ".image" file without that header goes to the card, which judges it.
  writeFile("plain.image", std::string(100, '\0'));
  const ProgramResult plain = headless({"--rom", fixtureRom, "--disk", "plain.image", "--frames", "5"});
  EXPECT_EQ(plain.exitCode, 1);
  EXPECT_NE(plain.err.find("the Disk II cannot mount the disk: Refused plain.image: "), std::string::npos)
      << plain.err;
}

TEST_F(DiskBootTest, BootSectorRunsThroughEitherBootProm) {
  QELP_REQUIRE_TESTDATA(realPromName);
  writeBootDisk("boot.dsk");
  const ProgramResult builtIn = expectBoot({"--disk", "boot.dsk"});
  EXPECT_EQ(builtIn.err.substr(0, builtIn.err.find('\n') + 1), progress(builtInProm, "boot.dsk"));

  const std::string real = testdata(realPromName);
  const ProgramResult prom = expectBoot({"--prom", real, "--disk", "boot.dsk"});
  EXPECT_EQ(prom.err.substr(0, prom.err.find('\n') + 1), progress(real, "boot.dsk"));

  // Through the test port the boot sector's status is the exit code, and its
  // line is the only output.
  for (const std::string& bootProm : {std::string("qelp"), real}) {
    const ProgramResult result =
        headless({"--rom", fixtureRom, "--prom", bootProm, "--disk", "boot.dsk", "--test-port", "7"});
    EXPECT_EQ(result.exitCode, 42) << bootProm << "\n" << result.err;
    EXPECT_EQ(result.out, bootMessage + "\n");
    EXPECT_NE(result.err.find("[QELP headless] test port: exit 42 after "), std::string::npos) << result.err;
  }
}

// The original Monitor's reset vector points into its last page ($FF59),
// where it would wait at its prompt; with a Disk II the run starts at the
// boot PROM instead. This ROM's reset handler only loops on itself; the RTS
// before it is the one the boot PROM calls to learn its slot.
TEST_F(DiskBootTest, ResetIntoTheMonitorsLastPageStartsAtTheBootProm) {
  std::string rom(0x3000, '\xEA');
  rom.replace(0x2F58, 4, "\x60\x4C\x59\xFF");  // $FF58: RTS; $FF59: JMP $FF59
  rom.replace(0x2FFC, 2, "\x59\xFF");          // RESET vector
  const std::string oldRom = writeFile("old-monitor.rom", rom);
  writeBootDisk("boot.dsk");

  ProgramResult result = headless({"--rom", oldRom, "--disk", "boot.dsk", "--until", "$08F0", "--registers"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out.substr(0, 12), "PC=08F0 A=2A") << result.out;

  // Without a disk there is no card, and the CPU stays in the ROM.
  result = headless({"--rom", oldRom, "--cycles", "1000", "--registers"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out.substr(0, 7), "PC=FF59") << result.out;
}

TEST_F(DiskBootTest, DataFilesChooseThePromAndTheDisk) {
  QELP_REQUIRE_TESTDATA(realPromName);
  QELP_REQUIRE_TESTDATA(sequencerPromName);
  const fs::path home = dir / "appdata/QELP";
  fs::create_directories(home / "roms");
  fs::copy_file(testdata(realPromName), home / "roms/disk2.rom");
  fs::create_directories(home / "disks_5.4");
  writeBootDisk("appdata/QELP/disks_5.4/dos33_master.dsk");
  const std::string foundProm = (home / "roms/disk2.rom").string();
  const std::string foundDisk = (home / "disks_5.4/dos33_master.dsk").string();

  // Without --disk the default disk boots; "qelp" sets a found PROM aside.
  const ProgramResult found = expectBoot({});
  EXPECT_EQ(found.err.substr(0, found.err.find('\n') + 1), progress(foundProm, foundDisk));
  const ProgramResult qelpProm = expectBoot({"--prom", "qelp"});
  EXPECT_EQ(qelpProm.err.substr(0, qelpProm.err.find('\n') + 1), progress(builtInProm, foundDisk));

  // A sequencer PROM found beside them moves the card onto its sequencer,
  // which reads the disk with its own timing.
  const auto cycles = [](const ProgramResult& result) {
    return result.out.substr(result.out.find("CYCLES="));
  };
  fs::copy_file(testdata(sequencerPromName), home / "roms/diskii_p6.rom");
  const ProgramResult sequencer = expectBoot({});
  EXPECT_NE(cycles(sequencer), cycles(found));
}

TEST_F(DiskBootTest, ProDosBootBlockReachesTheLoadedSystem) {
  QELP_REQUIRE_TESTDATA(prodosName);
  QELP_REQUIRE_TESTDATA(realPromName);
  // A copy, so that whatever the guest might write never reaches the shared material.
  const std::string prodos = (dir / "prodos.po").string();
  fs::copy_file(testdata(prodosName), prodos);
  for (const std::string& prom : {std::string("qelp"), testdata(realPromName)}) {
    const ProgramResult result =
        headless({"--rom", fixtureRom, "--prom", prom, "--disk", prodos, "--until", "$2000"});
    EXPECT_EQ(result.exitCode, 0) << prom << "\n" << result.err;
    EXPECT_NE(result.err.find("[QELP headless] reached $2000 after "), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("DISK S6"), std::string::npos) << "no access trace unless asked for";
  }

  // The access trace: the boot block reads track 0, then steps out to the
  // volume directory and PRODOS's blocks.
  const ProgramResult traced =
      headless({"--rom", fixtureRom, "--disk", prodos, "--until", "$2000", "--trace-disk"});
  EXPECT_EQ(traced.exitCode, 0);
  const size_t motor = traced.err.find("\nDISK S6,D1 motor on, track 0\n");
  const size_t seek = traced.err.find("\nDISK S6,D1 seek 0 -> 1\n");
  const size_t reached = traced.err.find("\n[QELP headless] reached $2000 after ");
  EXPECT_LT(motor, seek) << traced.err;
  EXPECT_LT(seek, reached) << traced.err;
}

}  // namespace
