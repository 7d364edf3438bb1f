/*
 * Emulates the FastChip's register interface and turns its speed index and slow-down windows into
 * clock figures. Writes to $C06A-$C06F drive the lock, enable and configuration state. Reads
 * outside $C06B-$C06F and writes outside $C06A-$C06F go to watchIo, which may restart the window
 * held in slowUntil. speedFactor and machineCycles read config[0] and slowUntil, so a window
 * started by one access slows the intervals measured after it.
 */
#include "core/FastChip.h"

#include <algorithm>
#include <cstring>

#include "core/ByteStream.h"

namespace qelp {

namespace {

constexpr double slotWindowMs = 52.0;
constexpr double shortWindowMs = 5.0;  // speaker and paddle trigger
constexpr u8 unlockValue = 0x6A;

u8 clampSpeed(u8 value) { return std::min(value, FastChip::maxSpeedIndex); }

// Truncates to whole cycles; an interval slower than the bus can exceed the
// u64 range (a restored window end near 2^64), which saturates.
u64 wholeCycles(double cycles) {
  // A double holds 2^64 exactly; any value at or above it would overflow the cast, so it maps to
  // the largest u64.
  constexpr double limit = 18446744073709551616.0;  // 2^64
  return cycles >= limit ? ~u64{0} : static_cast<u64>(cycles);
}

}  // namespace

void FastChip::startWindow(u64 cycle, double milliseconds) {
  // The window length is truncated to whole cycles. At the default clock, 52 ms gives 1022727 * 52
  // / 1000 = 53181 cycles and 5 ms gives 5113. Each call replaces slowUntil outright, so a new
  // access restarts the window from its own cycle.
  slowUntil = cycle + static_cast<u64>(clock * milliseconds / 1000.0);
}

void FastChip::watchIo(u8 reg, u64 cycle) {
  if (reg >= 0x30 && reg <= 0x3F) {
    if (config[2]) startWindow(cycle, shortWindowMs);
  } else if (reg == 0x70) {
    if (config[3]) startWindow(cycle, shortWindowMs);
  } else if (reg >= 0x90) {
    // Bits 4-6 of the register pick the slot, and a set bit in config[1] marks that slot fast. For
    // example, $C0E0 gives slot 6 and tests bit 6 ($40).
    if (!(config[1] & (1u << ((reg >> 4) & 7)))) startWindow(cycle, slotWindowMs);
  }
}

void FastChip::ioWrite(u8 reg, u8 value, u64 cycle) {
  switch (reg) {
    case 0x6A:
      if (value == unlockValue) {
        // A fourth consecutive $6A write unlocks the board. Capping the count at 4 keeps it inside
        // the range that validateState accepts.
        if (unlockCount < 4) ++unlockCount;  // the record keeps at most 4
        if (unlockCount > 3) unlocked = true;
      } else {
        unlockCount = 0;
        unlocked = false;
        enabled = false;
      }
      return;
    case 0x6B:
      if (unlocked) enabled = true;
      return;
    case 0x6C:
      if (enabled) config[1] = value;
      return;
    case 0x6D:
      if (enabled) config[0] = clampSpeed(value);
      return;
    case 0x6E:
      if (enabled) registerIndex = value;
      return;
    case 0x6F:
      if (enabled && registerIndex < config.size()) {
        // Register 0 is clamped so that the speed index never passes 40. speedFactor,
        // machineCycles and validateState all rely on that.
        config[registerIndex] = registerIndex == 0 ? clampSpeed(value) : value;
      }
      return;
    default:
      watchIo(reg, cycle);
      return;
  }
}

AcceleratorIoResult FastChip::ioRead(u8 reg, u64 cycle, u8 /*switchStatus*/, u64 /*videoCycle*/) {
  if (reg >= 0x6B && reg <= 0x6F) {
    // While disabled, these registers return an unhandled result and start no window.
    if (!enabled) return {};
    AcceleratorIoResult result{true, false, 0};
    switch (reg) {
      case 0x6B:
        result.value = 0x80;
        break;
      case 0x6C:
        result.value = config[1];
        break;
      case 0x6D:
        result.value = config[0];
        break;
      case 0x6E:
        result.value = registerIndex;
        break;
      default:
        // Reads mask the index with & 7, while writes need an index below 8. Index 9 therefore
        // reads config[1] but ignores writes.
        result.value = config[registerIndex & 7];
        break;
    }
    return result;
  }
  watchIo(reg, cycle);
  return {};
}

double FastChip::speedFactor(u64 cycle) {
  const u8 s = config[0];
  if (s == 0) return 1.0;
  // Inside a window, an index above 1 MHz drops to 1.0, while indexes 1-8 (0.2-0.9) keep their
  // slower speed.
  if (cycle < slowUntil) return s > maxSpeedIndex ? 1.0 : std::min(1.0, speedTable[s]);
  return speedTable[std::min(s, maxSpeedIndex)];
}

u64 FastChip::machineCycles(u64 from, u64 to) {
  if (from >= to) return 0;
  const u8 s = config[0];
  // Index 0 is mapped to 1.0 because speedTable[0] is 0.0 and would make a divisor of zero.
  const double d = s == 0 ? 1.0 : speedTable[std::min(s, maxSpeedIndex)];
  // end is slowUntil clamped into [from, to]. Cycles before it run at no more than 1 MHz and the
  // rest at full speed. For example, speed 40, from 0, to 1000 and slowUntil 400 give 400 + 600 /
  // 16.6 = 400 + 36 = 436.
  const u64 end = slowUntil < from ? from : (slowUntil > to ? to : slowUntil);
  const u64 inWindow = wholeCycles(static_cast<double>(end - from) / std::min(d, 1.0));
  const u64 after = wholeCycles(static_cast<double>(to - end) / d);
  // The sum saturates at the largest u64 instead of wrapping.
  return after > ~u64{0} - inWindow ? ~u64{0} : inWindow + after;
}

void FastChip::reset() {
  unlocked = false;
  unlockCount = 0;
  enabled = false;
  registerIndex = 0;
  config.fill(0);
  config[0] = defaultSpeed;
  // Non-zero values turn the speaker and paddle slow-downs on after every reset.
  config[2] = 2;
  config[3] = 2;
  slowUntil = 0;
}

// "FCHP" record: tag, u16 version 1, unlocked, unlockCount (at most 4),
// enabled, registerIndex, defaultSpeed, config[0..7], u64 slowUntil, 0.
void FastChip::saveState(std::vector<u8>& out) {
  // The record is 4 + 2 + 5 single bytes + 8 config bytes + 8 + 1 = 28 bytes, which is stateBytes.
  out.insert(out.end(), {'F', 'C', 'H', 'P'});
  appendU16LE(out, 1);
  appendU8(out, unlocked ? 1 : 0);
  appendU8(out, static_cast<u8>(std::clamp(unlockCount, 0, 4)));
  appendU8(out, enabled ? 1 : 0);
  appendU8(out, registerIndex);
  appendU8(out, defaultSpeed);
  out.insert(out.end(), config.begin(), config.end());
  appendU64LE(out, slowUntil);
  appendU8(out, 0);
}

bool FastChip::validateState(const u8* data, size_t length) {
  if (!data || length < stateBytes || std::memcmp(data, "FCHP", 4) != 0 || readU16LE(data + 4) != 1)
    return false;
  // Byte 9 (registerIndex) may hold any value. Byte 10 is checked, but loadState does not restore
  // defaultSpeed from it.
  return data[6] <= 1 && data[7] <= 4 && data[8] <= 1 && data[10] <= maxSpeedIndex &&
         data[11] <= maxSpeedIndex;
}

bool FastChip::loadState(const u8* data, size_t length) {
  if (!validateState(data, length)) return false;
  unlocked = data[6] != 0;
  unlockCount = data[7];
  enabled = data[8] != 0;
  registerIndex = data[9];
  // The config bytes sit at offsets 11-18 and slowUntil at 19-26. The earlier length check
  // guarantees that the 8-byte reader cannot run short.
  std::copy(data + 11, data + 19, config.begin());
  ByteReader in(data + 19, 8);
  slowUntil = in.readU64();
  return true;
}

}  // namespace qelp
