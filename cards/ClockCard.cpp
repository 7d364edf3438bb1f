/*
 * Emulates a ThunderClock Plus card: control-register writes, calendar read and set, the timing
 * pulse, ROM access and clock rescaling. ioWrite compares each write with the previous latch to
 * find rising edges, then calls strobe or shiftIn; strobe runs the command it latches. Elapsed
 * time lives in cycleCount and pulseAccumulator. advance adds cycles and raises the IRQ on a
 * rising pulse edge, and catchUp feeds it the machine cycles since syncedCycle, so each register
 * access calls catchUp before reading timed state. A time the guest sets waits in requestedTime
 * until a hold, shift or read strobe turns it into timeOffset.
 */
#include "cards/ClockCard.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "core/SlotBus.h"
#include "core/WallClock.h"

namespace {

// Bits 5-3 of the control byte: a write of $24 gives ($24 >> 3) & 7 = 4, the 64 Hz pulse, with the
// strobe bit also set.
constexpr u8 commandOf(u8 control) { return static_cast<u8>((control >> 3) & 7); }

// Example: 59 becomes $59; values outside 0-99 clamp first, so 120 becomes $99.
constexpr u8 toBcd(int value) {
  const int clamped = std::clamp(value, 0, 99);
  return static_cast<u8>((clamped / 10) << 4 | clamped % 10);
}

// Digit by digit, without checking that either digit is decimal.
constexpr int fromBcd(u8 value) { return (value >> 4) * 10 + (value & 15); }

}  // namespace

ClockCard::ClockCard(int slot, TimeSource source, bool loadRom)
    : cardSlot(slot), timeSource(std::move(source)) {
  // An empty source falls back to the host's wall clock.
  if (!timeSource) timeSource = qelp::wallClockNow;
  assembleFallbackRom();
  if (loadRom) loadRomDump();
  control = 0;
  irqEnabled = false;
  irqFlag = false;
  pulseRate = 64;
  pulseAccumulator = 0;
  // Computed only after pulseRate is set, at the default cpuClockHz.
  pulseHalfPeriod = halfPeriodFor(pulseRate);
}

ClockCard::ClockCard(int slot) : ClockCard(slot, qelp::wallClockNow, true) {}

ClockCard::~ClockCard() = default;

std::unique_ptr<ClockCard> makeClockCard(int slot) { return std::make_unique<ClockCard>(slot); }

// ---- $C0n0-$C0nF ----

u8 ClockCard::ioRead(u8 /*reg*/) {
  // Catching up first lets DATA OUT and the interrupt bit reflect every cycle up to this read; the
  // interrupt is reported, then cleared.
  catchUp();
  const u8 value = static_cast<u8>((dataOut() ? dataOutBit : 0) | (irqFlag ? interruptBit : 0));
  lowerIrq();
  return value;
}

void ClockCard::ioWrite(u8 reg, u8 value) {
  catchUp();
  lowerIrq();
  // Only register 0 latches; a write to any other register still clears the interrupt.
  if (reg != 0) return;
  irqEnabled = (value & interruptEnableBit) != 0;
  // Both edges are measured against the previous latch, so one write can
  // strobe and clock at once; the strobe goes first.
  if ((value & strobeBit) && !(control & strobeBit)) strobe(commandOf(value));
  // The clock edge counts only while command 1 is latched, including a command 1 this same write
  // has just strobed.
  if ((value & clockBit) && !(control & clockBit) && command == static_cast<u8>(Command::registerShift))
    shiftIn((value & dataInBit) != 0);
  control = value;
  updateTickNeed();
}

void ClockCard::strobe(u8 newCommand) {
  const auto c = static_cast<Command>(newCommand);
  const bool holdOrRead = c == Command::registerHold || c == Command::timeRead;
  if (holdOrRead) {
    // The data-out square wave restarts at the strobe, from the other level.
    dataOutPhase = !dataOut();
    cycleCount = 0;
  }
  // A pending set commits as the offset from the source's now. Example: requested 1,000,100 and
  // now 1,000,000 give an offset of 100. If the conversion fails or overflows, the set stays
  // pending.
  if ((holdOrRead || c == Command::registerShift) && timeSetPending) {
    std::tm now = timeSource();
    const std::time_t seconds = qelp::timeFromCalendar(now);
    i64 offset = 0;
    if (seconds != -1 && !__builtin_sub_overflow(requestedTime, static_cast<i64>(seconds), &offset)) {
      timeOffset = offset;
      hasTimeOffset = true;
      timeSetPending = false;
    }
  }
  command = newCommand;
  if (c == Command::timeRead) commandTimeRead();
  if (c == Command::timeSet) commandTimeSet();

  // Kept so that a hold leaving test mode can bring back the 64 Hz pulse.
  const bool wasTestMode = testMode;
  if (c == Command::registerHold || c == Command::pulse64Hz || c == Command::pulse256Hz ||
      c == Command::pulse2048Hz)
    testMode = false;
  if (c == Command::testMode) testMode = true;

  switch (c) {
    case Command::pulse64Hz:
      selectPulse(64);
      break;
    case Command::pulse256Hz:
      selectPulse(256);
      break;
    case Command::pulse2048Hz:
      selectPulse(2048);
      break;
    case Command::registerHold:
      if (wasTestMode) selectPulse(64);
      break;
    case Command::registerShift:
    case Command::timeRead:
      if (testMode) selectPulse(32);
      break;
    case Command::timeSet:
    case Command::testMode:
      break;
  }
}

void ClockCard::selectPulse(i32 rate) {
  pulseRate = rate;
  pulseAccumulator = 0;
  pulseHalfPeriod = halfPeriodFor(rate);
}

void ClockCard::shiftIn(bool bit) {
  // Bit 0 of byte 0 leaves (the guest read it before the edge); the new bit
  // enters at bit 39.
  for (size_t i = 0; i < 5; ++i) {
    const u8 carry = i < 4 ? static_cast<u8>(shiftRegister[i + 1] << 7) : static_cast<u8>(bit ? 0x80 : 0);
    shiftRegister[i] = static_cast<u8>(shiftRegister[i] >> 1 | carry);
  }
}

// The divisor is CPU cycles per half wave. Example: in hold at 1,022,727 Hz it is 511,363.5, so
// 600,000 cycles make one half wave, an odd count, and the level is the inverse of dataOutPhase.
bool ClockCard::dataOut() {
  double divisor = 0;
  if (command == static_cast<u8>(Command::registerHold)) {
    divisor = cpuClockHz * 0.5;  // 1 Hz
  } else if (command == static_cast<u8>(Command::timeRead)) {
    divisor = testMode ? cpuClockHz / 1024.0 : cpuClockHz;  // 512 Hz or 0.5 Hz
  } else {
    // Any command but hold or read shows the bit now at the bottom of the shift register.
    return (shiftRegister[0] & 1) != 0;
  }
  // Bit 0 of the whole half waves so far (fmod keeps it defined for any count).
  const double halfWaves = std::floor(static_cast<double>(cycleCount) / divisor);
  return (std::fmod(halfWaves, 2.0) != 0.0) != dataOutPhase;
}

// ---- time read and set ----

void ClockCard::commandTimeRead() {
  std::tm now{};
  // While a set is pending, a read returns the requested time itself.
  if (timeSetPending) {
    now = qelp::calendarFromTime(static_cast<std::time_t>(requestedTime));
  } else {
    now = timeSource();
    if (hasTimeOffset) {
      std::tm normalised = now;
      const std::time_t seconds = qelp::timeFromCalendar(normalised);
      i64 shifted = 0;
      if (seconds != -1 && !__builtin_add_overflow(static_cast<i64>(seconds), timeOffset, &shifted))
        now = qelp::calendarFromTime(static_cast<std::time_t>(shifted));
    }
  }
  shiftRegister[0] = toBcd(now.tm_sec);
  shiftRegister[1] = toBcd(now.tm_min);
  shiftRegister[2] = toBcd(now.tm_hour);
  shiftRegister[3] = toBcd(now.tm_mday);
  // A weekday outside 0-6 becomes 0. The month is stored 1-12 in the high nibble, so December
  // (tm_mon 11) gives $C0.
  const int weekday = now.tm_wday >= 0 && now.tm_wday <= 6 ? now.tm_wday : 0;
  shiftRegister[4] = static_cast<u8>(weekday | (now.tm_mon + 1) << 4);
  // Byte 5 is not part of the chip's 40 bits, so a read clears it.
  shiftRegister[5] = 0;
}

void ClockCard::commandTimeSet() {
  std::tm wanted{};
  wanted.tm_sec = fromBcd(shiftRegister[0]);
  wanted.tm_min = fromBcd(shiftRegister[1]);
  wanted.tm_hour = fromBcd(shiftRegister[2]);
  wanted.tm_mday = fromBcd(shiftRegister[3]);
  wanted.tm_mon = (shiftRegister[4] >> 4) - 1;
  wanted.tm_isdst = -1;
  const int wantedWeekday = shiftRegister[4] & 15;
  const int currentYear = timeSource().tm_year;

  // The chip has no year: take the nearest year (the earlier first) in which
  // the date exists and falls on the weekday given.
  auto convert = [&](int year, std::tm& calendar) {
    calendar = wanted;
    calendar.tm_year = year;
    return qelp::timeFromCalendar(calendar);
  };
  // Steps 0 to 56 try the years Y, Y−1, Y+1, Y−2, Y+2 and so on out to Y+28.
  for (int step = 0; step <= 2 * yearSearchSpan; ++step) {
    // 0, -1, +1, -2, +2, ...
    const int year = currentYear + (step % 2 == 1 ? -(step + 1) / 2 : step / 2);
    std::tm calendar{};
    const std::time_t seconds = convert(year, calendar);
    // Rejects years where the conversion moved the date, such as 29 February in a year that is not
    // a leap year.
    if (seconds == -1 || calendar.tm_mon != wanted.tm_mon || calendar.tm_mday != wanted.tm_mday) continue;
    // A weekday nibble above 6 skips the weekday check.
    if (wantedWeekday <= 6 && calendar.tm_wday != wantedWeekday) continue;
    requestedTime = seconds;
    timeSetPending = true;
    return;
  }
  // When no year matches, the current year is used whatever the weekday; if even that fails,
  // nothing changes.
  std::tm calendar{};
  const std::time_t seconds = convert(currentYear, calendar);
  if (seconds == -1) return;
  requestedTime = seconds;
  timeSetPending = true;
}

// ---- slot ROM and $C800 ----

u8 ClockCard::readExpansionRom(u16 offset) {
  u8 value = 0xFF;
  peekExpansionRom(offset, value);
  return value;
}

bool ClockCard::peekSlotRom(u8 offset, u8& out) {
  out = slotRom[offset];
  return true;
}

bool ClockCard::peekExpansionRom(u16 offset, u8& out) {
  // Without a 2 KiB dump, $C800-$CFFF reads $FF; the peek always reports that it answered.
  out = hasExpansionRom && offset < expansionRomBytes ? expansionRom[offset] : 0xFF;
  return true;
}

// ---- elapsed cycles ----

i32 ClockCard::halfPeriodFor(i32 rate) const {
  if (rate <= 0) return 0;
  // Example: at 1,022,727 Hz and 64 Hz this is 261,818,112 / 128 + 0.5, giving 2,045,454 in 1/256
  // cycles.
  const double half = cpuClockHz * 256.0 / (2.0 * rate) + 0.5;
  if (half >= static_cast<double>(INT_MAX)) return INT_MAX;
  return std::max(1, static_cast<i32>(half));
}

void ClockCard::rescaleClock(double hz) {
  if (!(hz > 0) || !std::isfinite(hz) || hz == cpuClockHz) return;
  // Catching up first counts the cycles so far under the old clock before the counts are
  // converted.
  catchUp();
  const double scaled = static_cast<double>(cycleCount) * hz / cpuClockHz + 0.5;
  // Rounded to the nearest cycle, saturating at the u64 maximum.
  cycleCount = scaled < 18446744073709551615.0 ? static_cast<u64>(scaled) : ~u64{0};
  cpuClockHz = hz;
  if (pulseRate > 0) {
    const i32 oldHalf = pulseHalfPeriod;
    const i32 newHalf = halfPeriodFor(pulseRate);
    if (oldHalf >= 1) {
      const double scaled = static_cast<double>(pulseAccumulator) * newHalf / oldHalf + 0.5;
      // The accumulator keeps its share of the half period and stays below the new one, so a
      // rescale never fires an edge on its own.
      pulseAccumulator = static_cast<i32>(std::min(scaled, static_cast<double>(newHalf - 1)));
    }
    pulseHalfPeriod = newHalf;
  }
  updateTickNeed();
}

void ClockCard::setCpuClockHz(double hz) {
  if (!timingClockLocked) rescaleClock(hz);
}

void ClockCard::setTimingClockHz(double hz) {
  if (hz <= 0) return;
  timingClockLocked = true;
  rescaleClock(hz);
}

void ClockCard::tick(int cycles) {
  // On a bus the machine clock has already moved by `cycles`.
  if (onMachineClock()) {
    // On the machine clock the argument is ignored; catchUp reads the elapsed cycles from the bus.
    catchUp();
    return;
  }
  if (cycles > 0) advance(static_cast<u64>(cycles));
}

void ClockCard::advance(u64 cycles) {
  cycleCount += cycles;
  if (pulseHalfPeriod <= 0) return;
  // Whole runs of edges at once: as many toggles as half periods fit, and a
  // rising edge among them unless there is only one and it falls.
  const u64 accumulated = static_cast<u64>(std::max(pulseAccumulator, 0)) + cycles * 256;
  const auto half = static_cast<u64>(pulseHalfPeriod);
  if (accumulated < half) {
    pulseAccumulator = static_cast<i32>(accumulated);
    return;
  }
  const u64 edges = accumulated / half;
  // With two or more edges one of them must rise; with exactly one, it rises only from a low
  // level.
  const bool rising = edges >= 2 || !pulseLevel;
  if (edges & 1) pulseLevel = !pulseLevel;
  pulseAccumulator = static_cast<i32>(accumulated % half);
  if (rising && irqEnabled) {
    irqFlag = true;
    setIrq(true);
  }
}

bool ClockCard::onMachineClock() const { return bus != nullptr && bus->cycleCounterRef != nullptr; }

void ClockCard::catchUp() {
  if (!onMachineClock()) return;
  const u64 now = *bus->cycleCounterRef;
  // If the machine clock is not ahead, nothing is counted, but the sync point still moves to it.
  if (now > syncedCycle) advance(now - syncedCycle);
  syncedCycle = now;
}

// Off a bus, tick is the only way time passes; on a bus, ticks are needed only while an edge can
// raise the IRQ.
void ClockCard::updateTickNeed() { setWantsTicks(!onMachineClock() || (irqEnabled && pulseHalfPeriod > 0)); }

void ClockCard::onInstalled() {
  // Starting from the current machine cycle keeps cycles from before installation out of the
  // count.
  if (onMachineClock()) syncedCycle = *bus->cycleCounterRef;
  bus->setDirectSlotRom(slot, slotRom.data());
  updateTickNeed();
}

// ---- reset ----

void ClockCard::reset() {
  // Time up to the reset is counted while the interrupt enable is still as it was; the command,
  // shift register and pulse rate survive the reset.
  catchUp();
  control = 0;
  irqEnabled = false;
  lowerIrq();
  updateTickNeed();
}

void ClockCard::lowerIrq() {
  // setIrq is called only when the flag actually changes.
  if (!irqFlag) return;
  irqFlag = false;
  setIrq(false);
}
