#pragma once
// For the clock card tests: a host clock the test sets by hand, installed as
// the process-wide wall-clock hook (so the card's calendar is UTC) and handed
// to the card as its time source; and the control-register sequences a
// guest uses.

#include <array>
#include <ctime>
#include <vector>

#include "cards/ClockCard.h"
#include "core/WallClock.h"
#include "support/UtcTime.h"

namespace clocktest {

class HostClock {
 public:
  std::tm now{};

  HostClock() { qelp::wallClockHook = {&supply, this}; }
  ~HostClock() { qelp::wallClockHook = {}; }
  HostClock(const HostClock&) = delete;
  HostClock& operator=(const HostClock&) = delete;

  // Month 1-12; fills in the weekday.
  void set(int year, int month, int day, int hour, int minute, int second) {
    now = qelp::test::utcTime(year, month, day, hour, minute, second);
  }
  void advance(int seconds) {
    const std::time_t moved = timegm(&now) + seconds;
    gmtime_r(&moved, &now);
  }
  ClockCard::TimeSource source() {
    return [this] { return now; };
  }

 private:
  static void supply(std::tm& out, void* context) { out = static_cast<HostClock*>(context)->now; }
};

// Control register values: command in bits 5-3, strobe bit 2, clock bit 1, data bit 0.
constexpr u8 controlFor(int command, u8 extra = 0) { return static_cast<u8>(command << 3 | extra); }

// A strobe of `command` as a guest gives it: strobe low, then high.
inline void strobe(ClockCard& card, int command, u8 extra = 0) {
  card.ioWrite(0, controlFor(command, extra));
  card.ioWrite(0, controlFor(command, extra | ClockCard::strobeBit));
}

// Time read, shift mode, then 40 reads of DATA OUT each followed by a clock pulse.
inline std::array<u8, 5> readRegister(ClockCard& card) {
  strobe(card, 3);
  strobe(card, 1);
  card.ioWrite(0, controlFor(1));
  std::array<u8, 5> bytes{};
  for (int bit = 0; bit < 40; ++bit) {
    if (card.ioRead(0) & ClockCard::dataOutBit)
      bytes[static_cast<size_t>(bit / 8)] |= static_cast<u8>(1 << (bit % 8));
    card.ioWrite(0, controlFor(1, ClockCard::clockBit));
    card.ioWrite(0, controlFor(1));
  }
  return bytes;
}

// Shift mode, then the 40 bits clocked in least significant first, then a time-set strobe.
inline void setTime(ClockCard& card, const std::array<u8, 5>& bytes) {
  strobe(card, 1);
  for (int bit = 0; bit < 40; ++bit) {
    const u8 data = (bytes[static_cast<size_t>(bit / 8)] >> (bit % 8)) & 1;
    card.ioWrite(0, controlFor(1, data));
    card.ioWrite(0, controlFor(1, data | ClockCard::clockBit));
  }
  strobe(card, 2);
}

}  // namespace clocktest
