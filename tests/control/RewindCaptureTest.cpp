// Rewind capture through the controller, on a machine that writes a real
// WOZ disk: every frame's snapshot rebuilds to exactly the state the test
// writes itself, and the first capture after the disk write empties the
// history (a rewind cannot take back what reached the disk) before it
// starts filling again.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ControllerTestSupport.h"
#include "cards/TestPortCard.h"
#include "core/ActivityCounters.h"
#include "core/Crc32.h"
#include "core/MachineSnapshot.h"
#include "disk2/DiskIICard.h"
#include "support/FileContents.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

namespace {

using namespace qelp::test;
using Bytes = std::vector<u8>;

constexpr const char* wozName = "disks/woz/dos33master_1.woz";
constexpr const char* clearedLine =
    "INFO Rewind: history cleared: an effect a rewind cannot undo (block-device / 3.5\" / WOZ media write, "
    "or "
    "printed output)";

// The DOS 3.3 master with its write-protect flag off (and its CRC to match).
Bytes writableWoz(Bytes woz) {
  woz[12 + 8 + 2] = 0;
  const u32 crc = crc32(woz.data() + 12, woz.size() - 12);
  for (int i = 0; i < 4; ++i) woz[8 + static_cast<size_t>(i)] = static_cast<u8>(crc >> (8 * i));
  return woz;
}

Bytes snapshotOf(EmulationController& c) {
  Bytes state;
  SnapshotWriter writer(&state, 0);
  writeMachineSnapshot(writer, c.cpu, c.memory, true);
  writer.finish();
  return state;
}

TEST(RewindCapture, SnapshotsRebuildExactlyAndADiskWriteEmptiesTheHistory) {
  QELP_REQUIRE_TESTDATA(wozName);
  TempDir dir;
  const std::filesystem::path disk = dir / "dos33master.woz";
  writeFileBytes(disk, writableWoz(readFileBytes(testdataDir() / wozName)));
  const Bytes writer = readFileBytes(binaryDir() / "tests/e2e/sector-writer.bin");
  ASSERT_FALSE(writer.empty()) << "build qelp_e2e_sector_writer";

  // Saving the image back is left out: when it starts depends on the host's
  // clock, and its preparation also counts as an effect a rewind cannot undo.
  RecordingSaves saves;
  auto c = std::make_unique<EmulationController>(true);
  c->mediaSaves = &saves;
  const std::string rom = (binaryDir() / "tools/fixture-rom/fixture-iiplus-own.rom").string();
  ASSERT_NE(c->memory.loadAppleIIRom(rom.c_str(), false), 0);
  c->cpu.setKind(cpuKindNmos6502);
  c->cpu.powerOn();
  auto card = std::make_unique<DiskIICard>(6);
  ASSERT_TRUE(card->insertDisk(0, disk.string())) << card->lastError(0);
  c->memory.slotBus.insertCard(6, std::move(card));
  c->memory.slotBus.insertCard(7, makeTestPortCard(7));
  auto* port = static_cast<qelp::TestPortCard*>(c->memory.slotBus.card(7));
  // One pass over two sectors away from the boot tracks.
  const Bytes params = {1, 0, 2, 0, 0, 0, 17, 3, 20, 0};
  loadProgram(*c, 0x6F00, params);
  loadProgram(*c, 0x6000, writer);
  c->setVideoStandard(0);
  c->setFrameCycleBudget(EmulationController::frameCyclesNtsc);
  c->setRunState(1);
  c->setRewindCapture(true);

  LogLines log;
  u64 effectsSeen = irreversibleEffectCounter.load();
  int clears = 0;
  size_t sizeBefore = 0;
  Bytes rebuilt;
  for (int frame = 0; frame < 600; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    const size_t linesBefore = log.countStartingWith(clearedLine);
    c->runFrame();
    const RewindHistory& history = c->rewindHistory;
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.snapshots.back().cycle, c->memory.cycleCounter);
    ASSERT_TRUE(history.rebuildState(history.size() - 1, rebuilt));
    ASSERT_EQ(rebuilt, snapshotOf(*c));

    const u64 effects = irreversibleEffectCounter.load();
    const bool cleared = log.countStartingWith(clearedLine) > linesBefore;
    if (effects != effectsSeen) {
      // The capture after a write starts the history over.
      EXPECT_TRUE(cleared);
      EXPECT_EQ(history.size(), 1u);
      ++clears;
    } else {
      EXPECT_FALSE(cleared);
      EXPECT_EQ(history.size(), sizeBefore + 1);
    }
    effectsSeen = effects;
    sizeBefore = history.size();
  }
  EXPECT_TRUE(port->finished) << "the writer did not finish";
  EXPECT_EQ(port->exitStatus, 0);
  EXPECT_GE(clears, 1) << "the disk was never written";
  EXPECT_GT(c->rewindHistory.size(), 500u) << "the history fills again after the last write";
  // Each snapshot's SLOT6 chunk carries the Disk II card's state record.
  EXPECT_NE(std::string(rebuilt.begin(), rebuilt.end()).find(std::string("SLOT6\0\0\0", 8)),
            std::string::npos);
}

}  // namespace
