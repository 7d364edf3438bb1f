// The Zip Chip: its unlock sequence, slow-down windows, registers seen
// through Memory, the cycle conversion and its "ZPIP" record.

#include <gtest/gtest.h>

#include "MemoryTestSupport.h"
#include "core/ZipChip.h"

using qelp::ZipChip;
using qelp::test::makeMemory;

namespace {

constexpr double zipFactorNtsc = 4000000.0 / 1022727.0;
constexpr u64 slotWindowNtsc = 53181;  // 52 ms at 1,022,727 Hz, truncated (python3)

void unlock(ZipChip& zip) {
  for (int i = 0; i < 4; ++i) zip.ioWrite(0x5A, 0x5A, 0);
}

TEST(ZipChip, AnInterruptedUnlockSequenceStaysLocked) {
  ZipChip zip;
  for (int i = 0; i < 3; ++i) zip.ioWrite(0x5A, 0x5A, 0);
  zip.ioWrite(0x30, 0, 100);  // the speaker: resets the count
  zip.ioWrite(0x5A, 0x5A, 0);
  EXPECT_FALSE(zip.unlocked);
  EXPECT_EQ(zip.slowUntil, 0u) << "the speaker starts no window while slot-mask bit 0 is clear";

  for (int i = 0; i < 3; ++i) zip.ioWrite(0x5A, 0x5A, 0);
  EXPECT_TRUE(zip.unlocked) << "the fourth $5A in a row";
  zip.ioWrite(0x5A, 0xA5, 0);
  EXPECT_FALSE(zip.unlocked) << "$A5 locks";
}

TEST(ZipChip, RunsAtFourMegahertzAndSlowsDownForSlotIo) {
  ZipChip zip;
  zip.reset();
  EXPECT_DOUBLE_EQ(zip.speedFactor(0), zipFactorNtsc);
  EXPECT_FALSE(zip.ioRead(0xE0, 1000, 0, 0).handled);  // slot 6: bit set in $E4
  EXPECT_EQ(zip.speedFactor(1000 + slotWindowNtsc - 1), 1.0);
  EXPECT_DOUBLE_EQ(zip.speedFactor(1000 + slotWindowNtsc), zipFactorNtsc);

  zip.ioWrite(0x90, 0, 5000);  // slot 1: bit clear
  EXPECT_EQ(zip.slowUntil, 1000 + slotWindowNtsc) << "an unmasked slot starts nothing";
  zip.ioRead(0x70, 2000, 0, 0);  // paddle trigger, option bit 6: 5 ms replaces the end
  EXPECT_EQ(zip.slowUntil, 2000u + 5113u);

  zip.setClock(1015625.0);
  zip.setClock(0.0);  // ignored
  zip.ioRead(0xE0, 0, 0, 0);
  EXPECT_EQ(zip.slowUntil, 52812u) << "52 ms at the PAL clock";
}

TEST(ZipChip, MachineCyclesCountTheWindowAtBusSpeed) {
  ZipChip zip;
  EXPECT_EQ(zip.machineCycles(100, 100), 0u);
  EXPECT_EQ(zip.machineCycles(0, 4000000), 1022726u) << "1,022,726.99... truncated";
  zip.ioRead(0xE0, 0, 0, 0);
  EXPECT_EQ(zip.machineCycles(0, slotWindowNtsc + 4000000), slotWindowNtsc + 1022726u);
  unlock(zip);
  zip.ioWrite(0x5A, 0x00, 0);  // any other value while unlocked disables
  EXPECT_FALSE(zip.enabled);
  EXPECT_EQ(zip.machineCycles(10, 4000010), 4000000u);
  EXPECT_EQ(zip.speedFactor(10'000'000), 1.0);
}

TEST(ZipChip, StatusAndSyncRegisters) {
  ZipChip zip;
  unlock(zip);
  zip.ioWrite(0x5F, 0x80, 0);  // option bit 7 shows in the status
  zip.ioRead(0xE0, 0, 0, 0);
  // $03, $20 option bit 7, $08 in a window, video cycle $0204 >> 2 = $81 AND $83.
  EXPECT_EQ(zip.ioRead(0x5B, 10, 0, 0x0204).value, 0x03 | 0x20 | 0x08 | 0x81);
  EXPECT_EQ(zip.ioRead(0x58, 0, 0, 0).value, 0xC0);
  EXPECT_EQ(zip.ioRead(0x59, 0, 0, 0).value, 0x20);
  EXPECT_EQ(zip.ioRead(0x5E, 0, 0xA5, 0).value, 0xA5) << "the machine's switch status";

  zip.ioWrite(0x5E, 0x80, 0);  // sync off: the window ends and none starts
  EXPECT_EQ(zip.slowUntil, 0u);
  zip.ioRead(0xE0, 0, 0, 0);
  EXPECT_EQ(zip.slowUntil, 0u);
}

// Through Memory: which reads the board answers and whether the machine's
// own soft switch still runs.
TEST(ZipChip, RegistersAnswerThroughMemoryOnlyWhileUnlocked) {
  auto m = makeMemory(true);
  ZipChip zip;
  m->accelerator = &zip;
  m->resetSwitches(false);

  (void)m->readFast(0xC05B);
  EXPECT_EQ(m->an1, 1) << "locked: $C05B is the machine's annunciator switch";

  for (int i = 0; i < 4; ++i) m->writeFast(0xC05A, 0x5A);
  m->writeFast(0xC05A, 0x00);  // unlocked and disabled
  m->writeFast(0xC05D, 0);     // AN2 on
  EXPECT_EQ(m->readFast(0xC05C), 0xE4);
  EXPECT_EQ(m->displayState.an2, 0) << "disabled: the switch read runs as well";

  m->writeFast(0xC05B, 0);  // enabled
  m->writeFast(0xC05D, 0);
  EXPECT_EQ(m->readFast(0xC05C), 0xE4);
  EXPECT_EQ(m->displayState.an2, 1) << "enabled: only the board answers";
  m->accelerator = nullptr;
}

TEST(ZipChip, StateRecordRoundTripsAndBadRecordsChangeNothing) {
  ZipChip zip;
  unlock(zip);
  zip.ioWrite(0x5C, 0x66, 0);
  zip.ioWrite(0x5F, 0xC0, 0);
  zip.ioRead(0xE0, 77, 0, 0);
  std::vector<u8> saved;
  zip.saveState(saved);
  ASSERT_EQ(saved.size(), ZipChip::stateBytes);

  ZipChip fresh;
  ASSERT_TRUE(fresh.loadState(saved.data(), saved.size()));
  std::vector<u8> again;
  fresh.saveState(again);
  EXPECT_EQ(again, saved);

  struct Bad {
    const char* what;
    size_t offset;
    u8 value;
  };
  const Bad bads[] = {{"tag", 0, 'X'},   {"version", 4, 2},  {"unlocked", 6, 2}, {"unlock count", 7, 4},
                      {"enabled", 8, 2}, {"sync off", 9, 2}, {"default", 12, 2}};
  for (const Bad& bad : bads) {
    std::vector<u8> record = saved;
    record[bad.offset] = bad.value;
    ZipChip target;
    EXPECT_FALSE(target.loadState(record.data(), record.size())) << bad.what;
    std::vector<u8> after;
    target.saveState(after);
    std::vector<u8> untouched;
    ZipChip().saveState(untouched);
    EXPECT_EQ(after, untouched) << bad.what;
  }
  EXPECT_FALSE(fresh.validateState(saved.data(), saved.size() - 1));

  ZipChip fixedBoard;
  fixedBoard.fixedDefaults = true;
  saved[12] = 0;
  ASSERT_TRUE(fixedBoard.loadState(saved.data(), saved.size()));
  EXPECT_FALSE(fixedBoard.unlocked) << "a record without defaults resets a board with fixed defaults";
  EXPECT_EQ(fixedBoard.slotMask, 0xE4);
}

}  // namespace
