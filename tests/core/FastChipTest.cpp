// The FastChip: its speed table, lock and register access, slow-down
// windows, the cycle conversion and its "FCHP" record.

#include <gtest/gtest.h>

#include "core/FastChip.h"

using qelp::FastChip;

namespace {

// Four writes of $6A to register $6A, then one to $6B; after them register $6B reads $80 and
// register writes take effect, which the tests below rely on.
void unlockAndEnable(FastChip& chip) {
  for (int i = 0; i < 4; ++i) chip.ioWrite(0x6A, 0x6A, 0);
  chip.ioWrite(0x6B, 0, 0);
}

TEST(FastChip, SpeedIndexFromResetAndAsWritten) {
  FastChip chip;
  chip.reset();
  EXPECT_DOUBLE_EQ(chip.speedFactor(0), 16.6) << "index 40 from reset, locked or not";
  chip.ioWrite(0x6D, 0, 0);
  EXPECT_DOUBLE_EQ(chip.speedFactor(0), 16.6) << "registers ignore writes until enabled";

  unlockAndEnable(chip);
  EXPECT_EQ(chip.ioRead(0x6B, 0, 0, 0).value, 0x80);
  chip.ioWrite(0x6D, 0, 0);
  EXPECT_EQ(chip.speedFactor(0), 1.0) << "index 0 is no acceleration";
  // Speed values above 40 are clamped to 40, whether written to $6D directly or through index
  // register $6E and data register $6F.
  chip.ioWrite(0x6D, 200, 0);
  EXPECT_EQ(chip.config[0], 40);
  chip.ioWrite(0x6E, 0, 0);
  chip.ioWrite(0x6F, 41, 0);  // through the index register, clamped too
  EXPECT_EQ(chip.ioRead(0x6D, 0, 0, 0).value, 40);
  // Through $6E and $6F, index 6 reads back the raw $99, with no clamping.
  chip.ioWrite(0x6E, 6, 0);
  chip.ioWrite(0x6F, 0x99, 0);
  EXPECT_EQ(chip.ioRead(0x6F, 0, 0, 0).value, 0x99);
  chip.ioWrite(0x6E, 8, 0);
  chip.ioWrite(0x6F, 0x11, 0);  // index 8 and up: ignored
  EXPECT_EQ(chip.config[0], 40);

  chip.ioWrite(0x6A, 0x00, 0);
  EXPECT_FALSE(chip.enabled) << "any other value locks and disables at once";
  EXPECT_FALSE(chip.ioRead(0x6D, 0, 0, 0).handled);
}

TEST(FastChip, WindowsSlowToOneMegahertzButNeverSpeedUp) {
  struct Case {
    u8 speedIndex;
    double outside;
    double inside;
  };
  // Each case is a speed index with the factor expected outside and inside the window: the window
  // pulls faster speeds down to 1.0 but leaves 0.5 and 1.0 as they are.
  const Case cases[] = {{40, 16.6, 1.0}, {4, 0.5, 0.5}, {9, 1.0, 1.0}, {32, 4.55, 1.0}};
  for (const Case& c : cases) {
    FastChip chip;
    chip.reset();
    chip.config[0] = c.speedIndex;
    chip.ioRead(0x30, 1000, 0, 0);  // speaker, config[2] = 2 after reset: 5 ms
    // The read at cycle 1000 opens a window ending at 6113; the factor at 6113 is already the
    // outside one, so the end is exclusive.
    EXPECT_EQ(chip.slowUntil, 1000u + 5113u);
    EXPECT_DOUBLE_EQ(chip.speedFactor(1000), c.inside) << int{c.speedIndex};
    EXPECT_DOUBLE_EQ(chip.speedFactor(1000 + 5113), c.outside) << int{c.speedIndex};
  }

  FastChip chip;
  chip.reset();
  // With slot 6 marked fast in config[1], an access to $E0 opens no window, while slot 5's $D0
  // opens one from cycle 0 to 53181.
  chip.config[1] = 0x40;  // slot 6 marked fast
  chip.ioWrite(0xE0, 0, 0);
  EXPECT_EQ(chip.slowUntil, 0u);
  chip.ioWrite(0xD0, 0, 0);  // slot 5: 52 ms
  EXPECT_EQ(chip.slowUntil, 53181u);
}

TEST(FastChip, MachineCyclesDivideBySpeed) {
  FastChip chip;
  chip.reset();
  EXPECT_EQ(chip.machineCycles(100, 100), 0u);
  EXPECT_EQ(chip.machineCycles(0, 166), 10u);  // 166 / 16.6
  chip.ioRead(0x70, 0, 0, 0);                  // 5 ms window at bus speed
  // Inside the 5113-cycle window cycles count one for one, and the 166 after it divide by 16.6,
  // giving 5113 + 10.
  EXPECT_EQ(chip.machineCycles(0, 5113 + 166), 5113u + 10u);
  chip.config[0] = 4;  // 0.5: slower than the bus inside the window too
  EXPECT_EQ(chip.machineCycles(0, 100), 200u);
  chip.config[0] = 0;
  EXPECT_EQ(chip.machineCycles(0, 100), 100u);
  chip.config[0] = 1;  // 0.2: five bus cycles per CPU cycle, past the u64 range here
  // 2^63 divided by 0.2 is five times 2^63, beyond 2^64 - 1, so the result is clamped to all ones.
  EXPECT_EQ(chip.machineCycles(0, u64{1} << 63), ~u64{0}) << "saturates";
}

TEST(FastChip, StateRecordRoundTripsAndBadRecordsChangeNothing) {
  FastChip chip;
  chip.reset();
  unlockAndEnable(chip);
  chip.ioWrite(0x6C, 0x42, 0);
  chip.ioWrite(0x6E, 5, 0);
  chip.ioWrite(0x6F, 0x77, 0);
  chip.ioWrite(0xB0, 0, 999);
  std::vector<u8> saved;
  chip.saveState(saved);
  // The record is 28 bytes, since dropping its last byte is refused as "27 bytes".
  ASSERT_EQ(saved.size(), FastChip::stateBytes);

  FastChip fresh;
  ASSERT_TRUE(fresh.loadState(saved.data(), saved.size()));
  std::vector<u8> again;
  fresh.saveState(again);
  EXPECT_EQ(again, saved);

  std::vector<u8> untouched;
  FastChip().saveState(untouched);
  // Each bad record must be refused and leave the chip saving the same bytes as one never touched.
  auto refused = [&](std::vector<u8> record, const char* what) {
    FastChip target;
    EXPECT_FALSE(target.loadState(record.data(), record.size())) << what;
    std::vector<u8> after;
    target.saveState(after);
    EXPECT_EQ(after, untouched) << what;
  };
  refused(std::vector<u8>(saved.begin(), saved.end() - 1), "27 bytes");
  std::vector<u8> speed41 = saved;
  speed41[11] = 41;
  refused(speed41, "speed index 41");
  std::vector<u8> count5 = saved;
  count5[7] = 5;
  refused(count5, "unlock count 5");
  std::vector<u8> tag = saved;
  tag[0] = 'Z';
  refused(tag, "tag");
}

}  // namespace
