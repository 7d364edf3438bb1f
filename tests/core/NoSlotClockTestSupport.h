#pragma once
// Driving a No-Slot Clock the way a guest driver does, through any access
// function (u16 address) -> u8: the clock directly, or Memory's reads.

#include <ctime>
#include <tuple>

#include "core/NoSlotClock.h"
#include "core/WallClock.h"
#include "support/UtcTime.h"

namespace qelp::test {

// A read cycle (address bit 2 set) to restart recognition, then the 64
// recognition bits as write cycles (address bit 0 = the bit).
template <class Access>
void unlockClock(Access&& access, u16 base) {
  (void)access(static_cast<u16>(base | 4));
  for (int bit = 0; bit < 64; ++bit) {
    (void)access(static_cast<u16>(base | ((NoSlotClock::recognitionPattern >> bit) & 1)));
  }
}

// 64 read cycles, bit 0 of each byte read assembled LSB first.
template <class Access>
u64 readClockRegisters(Access&& access, u16 base) {
  u64 registers = 0;
  for (int bit = 0; bit < 64; ++bit) registers |= u64{access(static_cast<u16>(base | 4)) & 1u} << bit;
  return registers;
}

// 64 write cycles carrying `registers`, LSB first.
template <class Access>
void writeClockRegisters(Access&& access, u16 base, u64 registers) {
  for (int bit = 0; bit < 64; ++bit) (void)access(static_cast<u16>(base | ((registers >> bit) & 1)));
}

// A time source that always answers one time, so that twin machines'
// clocks answer alike.
inline std::tm fixedClockTime() { return utcTime(2024, 3, 14, 15, 9, 26); }

// Everything an access can change in a clock, for comparing twins.
inline auto clockState(const NoSlotClock& clock) {
  return std::make_tuple(clock.armed, clock.unlocked, clock.matchCount, clock.bitIndex, clock.readShift,
                         clock.writeReg, clock.written, clock.offsetSeconds);
}

// Register bytes 0-7 as one value, byte 0 lowest.
inline u64 clockRegisters(const u8 (&bytes)[8]) {
  u64 value = 0;
  for (int i = 0; i < 8; ++i) value |= u64{bytes[i]} << (8 * i);
  return value;
}

// Installs the process-wide wall-clock hook with a settable time for one
// test, and removes it again.
class FixedWallClock {
 public:
  explicit FixedWallClock(const std::tm& start) : now(start) {
    wallClockHook = {[](std::tm& out, void* context) { out = static_cast<FixedWallClock*>(context)->now; },
                     this};
  }
  ~FixedWallClock() { wallClockHook = {}; }
  FixedWallClock(const FixedWallClock&) = delete;
  FixedWallClock& operator=(const FixedWallClock&) = delete;

  // Moves the time on, normalised as a calendar time in UTC.
  void advance(int seconds) {
    std::tm copy = now;
    now = calendarFromTime(timeFromCalendar(copy) + seconds);
  }

  std::tm now;
};

}  // namespace qelp::test
