// The No-Slot Clock on its own: recognition, reading the time registers and
// setting the time, with the time supplied through the wall-clock hook.

#include <gtest/gtest.h>

#include "NoSlotClockTestSupport.h"
#include "core/ByteStream.h"
#include "core/NoSlotClock.h"

namespace {

using qelp::test::clockRegisters;
using qelp::test::FixedWallClock;
using qelp::test::readClockRegisters;
using qelp::test::unlockClock;
using qelp::test::utcTime;
using qelp::test::writeClockRegisters;

constexpr u8 romByte = 0xA6;  // bit 0 clear, so a 1 from the clock shows

// Adapts the clock to the address-to-byte form the support helpers take. Each access offers
// romByte as the bus byte, and the closure holds a reference, so the clock must outlive it.
auto accessOf(NoSlotClock& clock) {
  return [&clock](u16 address) { return clock.access(address, romByte); };
}

TEST(NoSlotClock, ReadsTheTimeRegistersInBcdAfterTheRecognitionSequence) {
  FixedWallClock wall(utcTime(2024, 3, 9, 14, 5, 33));  // a Saturday
  NoSlotClock clock;
  // Address bit 2 picks the cycle: $F804 reads, and $F800 or $F801 writes a 0 or a 1.
  unlockClock(accessOf(clock), 0xF800);
  ASSERT_TRUE(clock.unlocked);
  // Byte 0 first, all BCD: 0x00, seconds 33, minutes 05, hour 14, weekday 7 for the Saturday, date
  // 09, month 03, year 24.
  EXPECT_EQ(readClockRegisters(accessOf(clock), 0xF800),
            clockRegisters({0x00, 0x33, 0x05, 0x14, 0x07, 0x09, 0x03, 0x24}));
  // The 64 register reads end the unlocked session, so the clock locks again without being told.
  EXPECT_FALSE(clock.unlocked);
  EXPECT_EQ(clock.access(0xF804, romByte), romByte) << "a 65th read gets the ROM byte";
  EXPECT_EQ(clock.matchCount, 0);
}

TEST(NoSlotClock, AReadMidSequenceRestartsAndAWrongBitDisarmsUntilTheNextRead) {
  FixedWallClock wall(utcTime(2024, 3, 9, 14, 5, 33));
  NoSlotClock clock;
  auto access = accessOf(clock);
  unlockClock(access, 0xF800);
  (void)readClockRegisters(access, 0xF800);

  for (int bit = 0; bit < 10; ++bit)
    (void)access(static_cast<u16>(0xF800 | ((NoSlotClock::recognitionPattern >> bit) & 1)));
  // Ten correct bits are short of the 64 needed, so the clock stays locked with the count at 10.
  EXPECT_EQ(clock.matchCount, 10);
  (void)access(0xF804);
  EXPECT_EQ(clock.matchCount, 0) << "a read cycle restarts recognition";

  (void)access(0xF800);  // the pattern starts with a 1
  // A 0 sent where the pattern's first bit is a 1 disarms the clock, so the full pattern that
  // follows is not counted.
  EXPECT_FALSE(clock.armed);
  for (int bit = 0; bit < 64; ++bit)
    (void)access(static_cast<u16>(0xF800 | ((NoSlotClock::recognitionPattern >> bit) & 1)));
  EXPECT_FALSE(clock.unlocked) << "a disarmed clock ignores write cycles";
  EXPECT_EQ(clock.matchCount, 0);

  // unlockClock starts with a read at $F804, which arms the clock again before the pattern goes
  // out.
  unlockClock(access, 0xF800);
  EXPECT_TRUE(clock.unlocked) << "the next read cycle arms it again";
  EXPECT_EQ(clock.access(0xF804, romByte) & 0xFE, romByte & 0xFE) << "only bit 0 is the clock's";
}

TEST(NoSlotClock, AWrittenTimeIsReadBackAndKeepsCounting) {
  FixedWallClock wall(utcTime(2024, 3, 9, 14, 5, 33));
  NoSlotClock clock;
  auto access = accessOf(clock);
  unlockClock(access, 0xF800);
  // 23:59:50 on 31-Dec-99; the century comes from the host's year.
  writeClockRegisters(access, 0xF800, clockRegisters({0x00, 0x50, 0x59, 0x23, 0x01, 0x31, 0x12, 0x99}));
  EXPECT_EQ(clock.offsetSeconds, 2392451657) << "(2099-12-31 23:59:50) - (2024-03-09 14:05:33), by python3";

  // The offset is added to every later read, so the written time comes back while the fixed host
  // time stays where it was.
  unlockClock(access, 0xF800);
  EXPECT_EQ(readClockRegisters(access, 0xF800),
            clockRegisters({0x00, 0x50, 0x59, 0x23, 0x05, 0x31, 0x12, 0x99}))
      << "the weekday is the clock's own (31-Dec-2099 is a Thursday)";

  // 50 s + 15 s = 65 s carries past midnight, the month and the year: 00:00:05 on the next day.
  wall.advance(15);
  clock.markPowerOn();  // a cold boot keeps the offset
  unlockClock(access, 0xF800);
  EXPECT_EQ(readClockRegisters(access, 0xF800),
            clockRegisters({0x00, 0x05, 0x00, 0x00, 0x06, 0x01, 0x01, 0x00}))
      << "15 s later it is 00:00:05 on Friday 1-Jan-(21)00";
}

// Bit 7 of a written hour selects the 12-hour form and bit 5 the PM half, with the low bits the
// BCD hour. These cases read back in 24-hour form, so 12 AM gives 00 and 1 PM gives 13.
TEST(NoSlotClock, WrittenHourBytesInBothForms) {
  struct Case {
    u8 written;
    u8 readBack;
  };
  const Case cases[] = {
      {0x92, 0x00},  // 12-hour form, AM, 12
      {0xB2, 0x12},  // PM, 12
      {0xA1, 0x13},  // PM, 1
      {0x23, 0x23},  // 24-hour form
  };
  for (const Case& c : cases) {
    FixedWallClock wall(utcTime(2024, 3, 9, 14, 5, 33));
    NoSlotClock clock;
    auto access = accessOf(clock);
    unlockClock(access, 0xF800);
    writeClockRegisters(access, 0xF800,
                        clockRegisters({0x00, 0x00, 0x30, c.written, 0x07, 0x09, 0x03, 0x24}));
    unlockClock(access, 0xF800);
    const u64 registers = readClockRegisters(access, 0xF800);
    // Shifting right by 24 bits takes byte 3, the hour register.
    EXPECT_EQ(static_cast<u8>(registers >> 24), c.readBack) << std::hex << int{c.written};
  }
}

// After the unlock and two reads, the record is a 4-byte tag, a little-endian version, four
// one-byte fields, two 64-bit words, a one-byte flag and the signed offset: 4+2+4+8+8+1+8 = 35
// bytes.
TEST(NoSlotClock, StateRecordHoldsTheSerialInterfaceAndTheOffset) {
  FixedWallClock wall(utcTime(2024, 3, 9, 14, 5, 33));
  NoSlotClock clock;
  auto access = accessOf(clock);
  unlockClock(access, 0xF800);
  (void)access(0xF804);
  (void)access(0xF804);
  clock.offsetSeconds = -7200;
  std::vector<u8> record;
  clock.writeState(record);
  ASSERT_EQ(record.size(), NoSlotClock::stateBytes);
  EXPECT_EQ(std::string(record.begin(), record.begin() + 4), "2NSC");
  EXPECT_EQ(readU16LE(&record[4]), 2);
  EXPECT_EQ(record[6], 1);   // armed
  EXPECT_EQ(record[7], 1);   // unlocked
  EXPECT_EQ(record[8], 64);  // matchCount
  EXPECT_EQ(record[9], 2);   // bitIndex
  ByteReader reader(&record[10], 25);
  // Two reads have used up two bits, so the first word has shifted right by 2. The second still
  // holds the full register snapshot.
  EXPECT_EQ(reader.readU64(), clockRegisters({0x00, 0x33, 0x05, 0x14, 0x07, 0x09, 0x03, 0x24}) >> 2);
  EXPECT_EQ(reader.readU64(), clockRegisters({0x00, 0x33, 0x05, 0x14, 0x07, 0x09, 0x03, 0x24}));
  EXPECT_EQ(reader.readU8(), 0);
  EXPECT_EQ(static_cast<i64>(reader.readU64()), -7200);
}

}  // namespace
