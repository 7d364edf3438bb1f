/*
 * Emulates the Zip Chip's control registers and timing: ioWrite and ioRead decode the unlock
 * sequence and register accesses and pass other I/O to watchIo, which arms a 1 MHz window by
 * moving slowUntil forward. speedFactor and machineCycles then read slowUntil and enabled to scale
 * CPU time, and the snapshot functions store the same fields in a fixed 21-byte record.
 */
#include "core/ZipChip.h"

#include <cstring>

#include "core/ByteStream.h"

namespace qelp {

namespace {

constexpr double slotWindowMs = 52.0;
constexpr double shortWindowMs = 5.0;  // speaker and paddle trigger
constexpr u8 unlockValue = 0x5A;
constexpr u8 lockValue = 0xA5;

bool isSpeaker(u8 reg) { return reg >= 0x30 && reg <= 0x3F; }
bool isSlotIo(u8 reg) { return reg >= 0x90; }
int slotOf(u8 reg) { return (reg >> 4) & 7; }

}  // namespace

void ZipChip::startWindow(u64 cycle, double milliseconds) {
  // Example at the default 1022727 Hz: 52 ms gives 53181.8, truncated to 53181 cycles; 5 ms gives
  // 5113 cycles.
  slowUntil = cycle + static_cast<u64>(clock * milliseconds / 1000.0);
}

void ZipChip::watchIo(u8 reg, u64 cycle) {
  if (syncOff) return;
  if (isSpeaker(reg)) {
    if (slotMask & 0x01) startWindow(cycle, shortWindowMs);
  } else if (reg == 0x70) {
    if (options & 0x40) startWindow(cycle, shortWindowMs);
  } else if (isSlotIo(reg)) {
    if (slotMask & (1u << slotOf(reg))) startWindow(cycle, slotWindowMs);
  }
}

void ZipChip::ioWrite(u8 reg, u8 value, u64 cycle) {
  // Mid-sequence, each further $5A write bumps the count, and the fourth write in all (count 3)
  // unlocks; any other write breaks the sequence and is then handled normally below.
  if (unlockCount > 0 && !unlocked) {
    if (reg == 0x5A && value == unlockValue) {
      if (unlockCount++ == 3) {
        unlocked = true;
        unlockCount = 0;
      }
      return;
    }
    unlockCount = 0;
  }
  switch (reg) {
    case 0x5A:
      if (value == unlockValue) {
        if (unlockCount == 0 && !unlocked) unlockCount = 1;
      } else if (value == lockValue) {
        unlocked = false;
        unlockCount = 0;
      } else if (unlocked) {
        // Once unlocked, any other value written to $C05A turns acceleration off.
        enabled = false;
      }
      return;
    case 0x5B:
      if (unlocked) enabled = true;
      return;
    case 0x5C:
      if (unlocked) slotMask = value;
      return;
    case 0x5E:
      if (unlocked) {
        syncOff = (value & 0x80) != 0;
        // Turning sync off also ends the window in progress.
        if (syncOff) slowUntil = 0;
      }
      return;
    case 0x5F:
      if (unlocked) options = value;
      return;
    default:
      watchIo(reg, cycle);
      return;
  }
}

AcceleratorIoResult ZipChip::ioRead(u8 reg, u64 cycle, u8 switchStatus, u64 videoCycle) {
  if (reg >= 0x58 && reg <= 0x5F) {
    if (!unlocked) return {};
    AcceleratorIoResult result{true, enabled, 0};
    switch (reg) {
      case 0x58:
        result.value = 0xC0;
        break;
      case 0x59:
        result.value = 0x20;
        break;
      case 0x5B:
        result.value = status(cycle, videoCycle);
        break;
      case 0x5C:
        result.value = slotMask;
        break;
      case 0x5E:
        result.value = switchStatus;
        break;
      default:
        break;
    }
    return result;
  }
  watchIo(reg, cycle);
  return {};
}

u8 ZipChip::status(u64 cycle, u64 videoCycle) const {
  u8 value = 0x03;
  if (options & 0x80) value |= 0x20;
  if (cycle < slowUntil) value |= 0x08;
  if (!enabled) value |= 0x10;
  // Bits 0 and 1 are already set, so the video cycle adds only bit 7 (its own bit 9).
  value |= static_cast<u8>((videoCycle >> 2) & 0x83);
  return value;
}

double ZipChip::speedFactor(u64 cycle) { return enabled && cycle >= slowUntil ? acceleratedHz / clock : 1.0; }

u64 ZipChip::machineCycles(u64 from, u64 to) {
  if (from >= to) return 0;
  if (!enabled) return to - from;
  // end is slowUntil clamped to [from, to]: cycles before it count one-for-one, the rest shrink by
  // clock / 4 MHz. Example: from 1000, to 5000, slowUntil 2000 gives 1000 + 767 = 1767.
  const u64 end = slowUntil < from ? from : (slowUntil > to ? to : slowUntil);
  return (end - from) + static_cast<u64>(static_cast<double>(to - end) * (clock / acceleratedHz));
}

void ZipChip::reset() {
  enabled = defaultEnabled;
  unlocked = false;
  unlockCount = 0;
  slotMask = defaultSlotMask;
  options = defaultOptions;
  syncOff = false;
  slowUntil = 0;
}

// "ZPIP" record: tag, u16 version 1, unlocked, unlockCount, enabled, syncOff,
// slotMask, options, defaultEnabled, u64 slowUntil.
void ZipChip::saveState(std::vector<u8>& out) {
  out.insert(out.end(), {'Z', 'P', 'I', 'P'});
  appendU16LE(out, 1);
  appendU8(out, unlocked ? 1 : 0);
  appendU8(out, static_cast<u8>(unlockCount));
  appendU8(out, enabled ? 1 : 0);
  appendU8(out, syncOff ? 1 : 0);
  appendU8(out, slotMask);
  appendU8(out, options);
  appendU8(out, defaultEnabled ? 1 : 0);
  appendU64LE(out, slowUntil);
}

bool ZipChip::validateState(const u8* data, size_t length) {
  if (!data || length < stateBytes || std::memcmp(data, "ZPIP", 4) != 0 || readU16LE(data + 4) != 1)
    return false;
  // Bytes 6-9 and 12 are the flags and the unlock count; slotMask and options may hold any value.
  return data[6] <= 1 && data[7] <= 3 && data[8] <= 1 && data[9] <= 1 && data[12] <= 1;
}

bool ZipChip::loadState(const u8* data, size_t length) {
  if (!validateState(data, length)) return false;
  // With fixed defaults, a record saved with defaultEnabled 0 is not applied; the chip resets to
  // its own defaults.
  if (fixedDefaults && data[12] == 0) {
    reset();
    return true;
  }
  ByteReader in(data + 6, length - 6);
  unlocked = in.readU8() != 0;
  unlockCount = in.readU8() & 3;
  enabled = in.readU8() != 0;
  syncOff = in.readU8() != 0;
  slotMask = in.readU8();
  options = in.readU8();
  (void)in.readU8();  // defaultEnabled stays as configured
  slowUntil = in.readU64();
  return true;
}

}  // namespace qelp
