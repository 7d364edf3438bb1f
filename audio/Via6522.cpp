/*
 * Models the 6522 VIA's registers and two timers in blocks of cycles. read and write decode the
 * low four address bits: reads of port A and of the timer low bytes clear flags, and writes report
 * whether the port output changed. tick advances both timers arithmetically over a whole block,
 * and newFlags records flags that rose exactly on the block's last cycle.
 * cyclesUntilInterruptChange uses the timer state to give the soonest cycle count at which an
 * enabled flag could show, or 0 when none is due.
 */
#include "audio/Via6522.h"

#include <algorithm>

namespace {

constexpr u8 pcrCa2Mask = 0x0A;
constexpr u8 pcrCa2Independent = 0x02;  // CA2 independent interrupt: reading port A keeps its flag
constexpr i64 t2Wrap = 0x10000;

}  // namespace

// ---- registers ----

u8 Via6522::portA() const {
  // With latching on and a CA1 edge flagged, reads return the captured value rather than the live
  // bus.
  if ((acr & acrPortALatch) && (ifr & flagCa1)) return portALatch;
  return dataBus();
}

u8 Via6522::portB() const {
  u8 value = portBPins();
  // When timer 1 drives PB7, bit 7 shows the timer's output level instead of the pin.
  if (acr & acrT1OutputPb7) value = static_cast<u8>((value & 0x7F) | (pb7 ? 0x80 : 0));
  return value;
}

void Via6522::clearPortAFlags() {
  ifr &= static_cast<u8>(~flagCa1);
  // Only the CA2 independent-interrupt mode keeps CA2's flag on port A access.
  if ((pcr & pcrCa2Mask) != pcrCa2Independent) ifr &= static_cast<u8>(~flagCa2);
}

u8 Via6522::read(u8 reg) {
  switch (static_cast<Register>(reg & 15)) {
    case Register::orb:
      return portB();
    case Register::ora: {
      const u8 value = portA();
      clearPortAFlags();
      return value;
    }
    case Register::ddrb:
      return ddrb;
    case Register::ddra:
      return ddra;
    case Register::t1cl:
      ifr &= static_cast<u8>(~flagT1);
      // Counters read back one below the stored value, so a counter just loaded with latch + 2
      // first reads latch + 1.
      return static_cast<u8>(i64{t1Counter} - 1);
    case Register::t1ch:
      return static_cast<u8>((i64{t1Counter} - 1) >> 8);
    case Register::t1ll:
      return static_cast<u8>(t1Latch);
    case Register::t1lh:
      return static_cast<u8>(t1Latch >> 8);
    case Register::t2cl:
      ifr &= static_cast<u8>(~flagT2);
      return static_cast<u8>(i64{t2Counter} - 1);
    case Register::t2ch:
      return static_cast<u8>((i64{t2Counter} - 1) >> 8);
    case Register::sr:
      return sr;
    case Register::acr:
      return acr;
    case Register::pcr:
      return pcr;
    case Register::ifr:
      // Bit 7 is set when any flag is both set and enabled.
      return static_cast<u8>((ifr & flagMask) | ((ifr & ier & flagMask) ? 0x80 : 0));
    case Register::ier:
      return static_cast<u8>(ier | 0x80);
    case Register::oraNh:
      // Same value as ORA, but no flags are cleared.
      return portA();
  }
  return 0xFF;
}

bool Via6522::write(u8 reg, u8 value) {
  switch (static_cast<Register>(reg & 15)) {
    case Register::orb: {
      const u8 before = portB();
      orb = value;
      return portB() != before;
    }
    case Register::ora:
    case Register::oraNh: {
      if (static_cast<Register>(reg & 15) == Register::ora) clearPortAFlags();
      // Only bits that DDRA makes outputs count as a change.
      const bool changed = (ddra & ora) != (ddra & value);
      ora = value;
      return changed;
    }
    case Register::ddrb: {
      const u8 before = portB();
      ddrb = value;
      return portB() != before;
    }
    case Register::ddra: {
      const u8 before = dataBus();
      ddra = value;
      return dataBus() != before;
    }
    case Register::t1cl:
    case Register::t1ll:
      t1Latch = static_cast<u16>((t1Latch & 0xFF00) | value);
      return false;
    case Register::t1ch:
      t1Latch = static_cast<u16>((t1Latch & 0x00FF) | value << 8);
      ifr &= static_cast<u8>(~flagT1);
      t1Armed = true;
      // The first expiry falls latch + 2 cycles after this write, the same as each free-running
      // period. PB7 goes low here when timer 1 drives it.
      t1Counter = t1Latch + 2;
      pb7 = !(acr & acrT1OutputPb7);
      return false;
    case Register::t1lh:
      // Only the latch changes; the running counter takes the new period at its next reload.
      t1Latch = static_cast<u16>((t1Latch & 0x00FF) | value << 8);
      ifr &= static_cast<u8>(~flagT1);
      return false;
    case Register::t2cl:
      t2LatchLow = value;
      t2Latch = static_cast<u16>((t2Latch & 0xFF00) | value);
      return false;
    case Register::t2ch:
      t2Armed = true;
      t2Latch = static_cast<u16>(value << 8 | t2LatchLow);
      ifr &= static_cast<u8>(~flagT2);
      // Pulse-counting mode loads one less than timed mode: latch + 1 versus latch + 2.
      t2Counter = t2Latch + ((acr & acrT2Pulses) ? 1 : 2);
      return false;
    case Register::sr:
      sr = value;
      return false;
    case Register::acr:
      // Turning latching on while CA1 is already flagged captures port A as it is at this write.
      if (!(acr & acrPortALatch) && (value & acrPortALatch) && (ifr & flagCa1)) portALatch = portA();
      // Pulse counting starts one count lower, so a counter read back matches timed mode.
      if ((acr & acrT2Pulses) && !(value & acrT2Pulses)) t2Counter = static_cast<i32>(i64{t2Counter} + 1);
      if (!(acr & acrT2Pulses) && (value & acrT2Pulses)) t2Counter = static_cast<i32>(i64{t2Counter} - 1);
      acr = value;
      // With PB7 output off, pb7 rests high.
      if (!(acr & acrT1OutputPb7)) pb7 = true;
      return false;
    case Register::pcr:
      pcr = value;
      return false;
    case Register::ifr:
      // Writing 1s clears those flags; 0s leave them alone.
      ifr &= static_cast<u8>(~(value & flagMask));
      return false;
    case Register::ier:
      if (value & 0x80) {
        ier |= value & flagMask;
      } else {
        ier &= static_cast<u8>(~(value & flagMask));
      }
      return false;
  }
  return false;
}

// ---- timers ----

void Via6522::tick(i32 n) {
  if (n <= 0) return;
  newFlags = 0;
  tickTimer1(n);
  // In pulse-counting mode, timer 2 does not advance with cycles.
  if (!(acr & acrT2Pulses)) tickTimer2(n);
}

// Timer 1 expires when the counter reaches 0 and then every latch + 2
// cycles, reloading from the latch in both modes.
void Via6522::tickTimer1(i64 n) {
  const i64 c = t1Counter;
  const i64 period = i64{t1Latch} + 2;
  const i64 d = c - n;
  bool rose = false;
  if (d <= 0) {
    // Reaching 0 from a positive counter is one expiry, then one more per full period. Example:
    // counter 5, latch 8 (period 10), 27 cycles gives d = -22, so 1 + 22/10 = 3 expiries, and the
    // counter ends at 8.
    const i64 expiries = (c > 0 ? 1 : 0) + (n - c) / period;
    if (expiries > 0) {
      const bool wasArmed = t1Armed;
      if (t1Armed) {
        rose = !(ifr & flagT1);
        ifr |= flagT1;
        // One-shot mode disarms after an expiry; the counter keeps wrapping but raises no flag
        // until T1CH is written again.
        if (!(acr & acrT1FreeRun)) t1Armed = false;
      }
      // PB7 toggles once in one-shot mode. In free-run mode, pairs of expiries cancel, so it flips
      // only for an odd count.
      if ((acr & acrT1OutputPb7) && wasArmed && (!(acr & acrT1FreeRun) || (t1Latch != 0 && (expiries & 1))))
        pb7 = !pb7;
    }
  }
  const i64 counter = d >= 0 ? d : ((d % period) + period) % period;
  t1Counter = static_cast<i32>(counter);
  if (counter == 0 && rose) newFlags |= flagT1;
}

void Via6522::tickTimer2(i64 n) {
  const i64 c = t2Counter;
  i64 counter = c - n;
  // The flag rises only on a crossing from above 0 while armed, and the one-shot timer then
  // disarms.
  if (t2Armed && c > 0 && counter <= 0) {
    const bool wasClear = !(ifr & flagT2);
    ifr |= flagT2;
    t2Armed = false;
    if (counter == 0) {
      if (wasClear) newFlags |= flagT2;
      t2Counter = 0;
      return;
    }
  }
  // Past zero the 16-bit counter wraps: counter 3 ticked 5 cycles gives -2, which wraps to 65534.
  if (counter < 0) counter = ((counter % t2Wrap) + t2Wrap) % t2Wrap;
  t2Counter = static_cast<i32>(counter);
}

u64 Via6522::cyclesUntilInterruptChange() const {
  // Flags held back by newFlags show at the next tick, whatever its length.
  if (ier & ifr & newFlags & flagMask) return 1;
  u64 soonest = 0;
  auto consider = [&soonest](i64 n) {
    const u64 cycles = static_cast<u64>(std::max<i64>(n, 1));
    if (soonest == 0 || cycles < soonest) soonest = cycles;
  };
  if ((ier & flagT1) && !(ifr & flagT1) && t1Armed) {
    const i64 c = t1Counter;
    // A counter at or below 0 next expires after latch + 2 + counter cycles; for example, counter
    // 0 with latch 8 gives 10, as in tickTimer1.
    consider(c > 0 ? c : i64{t1Latch} + 2 + c);
  }
  if (!(acr & acrT2Pulses) && t2Armed) {
    // An armed counter at or below 0 (only a loaded record makes one) fires
    // after a wrap whose timing depends on how the cycles are ticked: tick
    // every instruction until it has wrapped.
    if (t2Counter <= 0) {
      consider(1);
    } else if ((ier & flagT2) && !(ifr & flagT2)) {
      consider(t2Counter);
    }
  }
  return soonest;
}

// ---- reset ----

void Via6522::reset(bool powerOn) {
  ora = 0;
  portAInput = 0xFF;
  orb = 0;
  ddra = 0;
  ddrb = 0;
  acr = 0;
  pcr = 0;
  pb7 = true;
  portALatch = 0xFF;
  newFlags = 0;
  t1Armed = false;
  t2Armed = false;
  ifr = 0;
  ier = 0;
  // Only power-on clears the shift register and sets the latches and counters to $FFFF. A plain
  // reset keeps them but disarms both timers and clears every flag and enable.
  if (powerOn) {
    sr = 0;
    t1Latch = 0xFFFF;
    t1Counter = 0xFFFF;
    t2LatchLow = 0xFF;
    t2Latch = 0xFFFF;
    t2Counter = 0xFFFF;
  }
}
