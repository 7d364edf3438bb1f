// The data files of machine assembly: what the data-folder search found and
// judged is what the machine is built from, whatever has the names by the
// time the machine reads them.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "control/EmulationController.h"
#include "disk2/DiskIICard.h"
#include "frontend/HeadlessOptions.h"
#include "frontend/MachineAssembly.h"
#include "media/FileIdentity.h"
#include "support/FileContents.h"
#include "support/RunProgram.h"
#include "support/ScopedDataHome.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace qelp;

constexpr size_t romBytes = 12288;  // a II ROM, placed at $D000
constexpr size_t promBytes = 256;
constexpr size_t diskBytes = 143360;

// Puts `bytes` at `path` under a new file, as a program that replaces a
// file does: whoever still holds the old one keeps reading the old one.
void replaceWith(const fs::path& path, const std::string& bytes) {
  test::writeFileText(path.string() + ".new", bytes);
  fs::rename(path.string() + ".new", path);
}

TEST(MachineAssembly, TheMachineIsBuiltFromTheFilesTheSearchOpened) {
  test::TempDir dir;
  const fs::path work = dir / "work";
  fs::create_directories(work / "roms");
  fs::create_directories(work / "disks_5.4");
  const std::string rom(romBytes, '\x11');
  const std::string prom(promBytes, '\x33');
  const std::string disk(diskBytes, '\x55');
  test::writeFileText(work / "roms/apple2.rom", rom);
  test::writeFileText(work / "roms/disk2.rom", prom);
  test::writeFileText(work / "disks_5.4/dos33_master.dsk", disk);
  const fs::path previous = fs::current_path();
  fs::current_path(work);

  HeadlessOptions options;
  options.frames = 1;
  deriveRunSettings(options);
  decideCaptureMode(options);
  std::FILE* sink = std::fopen("/dev/null", "w");
  ASSERT_NE(sink, nullptr);
  MachinePaths paths;
  const bool resolved = resolveMachinePaths(options, paths, sink);
  // The names now lead to other files.
  replaceWith(work / "roms/apple2.rom", std::string(romBytes, '\x22'));
  replaceWith(work / "roms/disk2.rom", std::string(promBytes, '\x44'));
  replaceWith(work / "disks_5.4/dos33_master.dsk", std::string(diskBytes, '\x66'));
  auto controller = std::make_unique<EmulationController>(true);
  AssembledMachine machine;
  const bool assembled = resolved && assembleMachine(options, paths, *controller, machine, sink);
  fs::current_path(previous);
  std::fclose(sink);
  ASSERT_TRUE(resolved);
  if (paths.rom != "roms/apple2.rom" || paths.prom != "roms/disk2.rom" ||
      paths.disk != "disks_5.4/dos33_master.dsk")
    GTEST_SKIP() << "the search found a data file in a folder it looks in before the current one: "
                 << paths.rom << ", " << paths.prom << ", " << paths.disk;
  ASSERT_TRUE(assembled);

  for (u16 address : {0xD000, 0xF800, 0xFFFC}) EXPECT_EQ(controller->memory.peek(address), 0x11) << address;
  ASSERT_NE(machine.diskII, nullptr);
  const DiskIIProms::Page& bootProm = machine.diskII->proms.bootProm16;
  EXPECT_EQ(std::string(bootProm.begin(), bootProm.end()), prom);
  EXPECT_EQ(machine.diskII->drives[0].mountIdentity.contentHash,
            fnv1a64NonZero(reinterpret_cast<const u8*>(disk.data()), disk.size()));
}

// A disk the media cache unpacked is mounted from the copy the cache opened
// and judged: the copy's name made to lead to another disk between the
// resolve and the mount (another file renamed over it) mounts that other
// disk no more than it would be read.
TEST(MachineAssembly, TheDiskIIMountsTheCopyTheMediaCacheJudged) {
  test::TempDir dir;
  const test::ScopedDataHome home(dir / "appdata" / "QELP");
  const std::string disk(diskBytes, '\x55');
  test::writeFileText(dir / "game.dsk", disk);
  const test::ProgramResult gzip = test::runProgram("/bin/gzip", {"-n", (dir / "game.dsk").string()});
  ASSERT_EQ(gzip.exitCode, 0) << gzip.err;

  HeadlessOptions options;
  options.frames = 1;
  options.romPath = (dir / "apple2.rom").string();
  options.diskPath = (dir / "game.dsk.gz").string();
  test::writeFileText(options.romPath, std::string(romBytes, '\x11'));
  deriveRunSettings(options);
  decideCaptureMode(options);
  std::FILE* sink = std::fopen("/dev/null", "w");
  ASSERT_NE(sink, nullptr);
  MachinePaths paths;
  const bool resolved = resolveMachinePaths(options, paths, sink);
  if (resolved) replaceWith(paths.disk, std::string(diskBytes, '\x66'));
  auto controller = std::make_unique<EmulationController>(true);
  AssembledMachine machine;
  const bool assembled = resolved && assembleMachine(options, paths, *controller, machine, sink);
  std::fclose(sink);
  ASSERT_TRUE(resolved);
  ASSERT_EQ(fs::path(paths.disk).parent_path(), dir / "appdata" / "QELP" / "media_cache") << paths.disk;
  ASSERT_TRUE(assembled);
  ASSERT_NE(machine.diskII, nullptr);
  EXPECT_EQ(machine.diskII->drives[0].mountIdentity.contentHash,
            fnv1a64NonZero(reinterpret_cast<const u8*>(disk.data()), disk.size()));
}

}  // namespace
