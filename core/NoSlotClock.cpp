/*
 * Emulates the clock's serial interface once recognize has passed an access on. After unlocking,
 * each read shifts one bit out of readShift into bit 0 of the ROM byte, and each write stores
 * address bit 0 into writeReg. loadTime fills both registers at the moment of unlocking, applying
 * the stored offset. After 64 bits, finishTransfer turns any written register image into a new
 * offset from the time source and rearms recognition. encodeRegisters and decodeRegisters convert
 * between std::tm and the eight-byte BCD image, and writeState saves the state.
 */
#include "core/NoSlotClock.h"

#include <algorithm>

#include "core/ByteStream.h"
#include "core/WallClock.h"

namespace {

// Two BCD digits; a tens digit is clamped to 0-9, a negative ones digit to 0.
u8 toBcd(int value) {
  // Example: 59 gives $59, 123 clamps to $93, and -5 gives $00.
  const int tens = std::clamp(value / 10, 0, 9);
  const int ones = std::max(value % 10, 0);
  return static_cast<u8>(tens << 4 | ones);
}

// The mask limits the tens bits that count: $59 with $70 gives 59, and $23 with $30 gives 23.
int digits(u8 byte, u8 tensMask) { return ((byte & tensMask) >> 4) * 10 + (byte & 0x0F); }

}  // namespace

NoSlotClock::NoSlotClock() : timeSource(qelp::wallClockNow) {}

u8 NoSlotClock::transfer(u16 address, u8 value) {
  // While locked, transfer is reached only for the 64th matching recognition bit, so this access
  // loads the time and passes the byte unchanged.
  if (!unlocked) {  // the last recognition bit matched
    ++matchCount;
    loadTime();
    unlocked = true;
    return value;
  }
  if (address & 0x04) {  // read cycle: bit 0 carries the next time bit
    ++bitIndex;
    const u8 bit = static_cast<u8>(readShift & 1);
    readShift >>= 1;
    if (bitIndex >= transferBits) finishTransfer();
    return static_cast<u8>((value & 0xFE) | bit);
  }
  if (!armed) return value;
  const u64 bit = address & 1;
  // Replaces bit bitIndex with the written bit. readShift shifts as well, so reads and writes stay
  // aligned by bit index.
  writeReg = (writeReg & ~(u64{1} << bitIndex)) | (bit << bitIndex);
  readShift >>= 1;
  ++bitIndex;
  written = true;
  if (bitIndex >= transferBits) finishTransfer();
  return value;
}

void NoSlotClock::loadTime() {
  std::tm now = timeSource();
  // If the round trip through time_t fails, the host time is used without the offset.
  if (offsetSeconds != 0) {
    std::tm copy = now;
    const std::time_t seconds = qelp::timeFromCalendar(copy);
    if (seconds != static_cast<std::time_t>(-1)) {
      now = qelp::calendarFromTime(seconds + static_cast<std::time_t>(offsetSeconds));
    }
  }
  // Both registers start from the same image, so any bits never written keep the loaded time.
  readShift = writeReg = encodeRegisters(now);
  written = false;
  bitIndex = 0;
}

void NoSlotClock::finishTransfer() {
  // The offset is the written time minus the raw source time: writing a time one hour ahead gives
  // 3600. If either conversion fails, the old offset stays.
  if (written) {
    std::tm current = timeSource();
    std::tm set = decodeRegisters(writeReg, current.tm_year);
    const std::time_t setSeconds = qelp::timeFromCalendar(set);
    const std::time_t currentSeconds = qelp::timeFromCalendar(current);
    if (setSeconds != static_cast<std::time_t>(-1) && currentSeconds != static_cast<std::time_t>(-1)) {
      offsetSeconds = static_cast<i64>(setSeconds) - static_cast<i64>(currentSeconds);
    }
  }
  written = false;
  armed = true;
  unlocked = false;
  matchCount = 0;
  bitIndex = 0;
}

// Leaves the offset and the registers untouched.
void NoSlotClock::markPowerOn() {
  armed = true;
  unlocked = false;
  matchCount = 0;
  bitIndex = 0;
}

u64 NoSlotClock::encodeRegisters(const std::tm& time) {
  const u8 bytes[8] = {0x00,
                       toBcd(time.tm_sec),
                       toBcd(time.tm_min),
                       toBcd(time.tm_hour),
                       toBcd(time.tm_wday + 1),
                       toBcd(time.tm_mday),
                       toBcd(time.tm_mon + 1),
                       toBcd(time.tm_year % 100)};
  u64 registers = 0;
  // Byte i occupies bits 8i-8i+7, so byte 0 (hundredths) goes out first. tm_wday 0 becomes 1,
  // tm_mon 0 becomes 1, and tm_year 105 becomes $05.
  for (int i = 0; i < 8; ++i) registers |= u64{bytes[i]} << (8 * i);
  return registers;
}

std::tm NoSlotClock::decodeRegisters(u64 registers, int centuryYear) {
  auto byte = [registers](int i) { return static_cast<u8>(registers >> (8 * i)); };
  std::tm time{};
  time.tm_sec = digits(byte(1), 0x70);
  time.tm_min = digits(byte(2), 0x70);
  const u8 hours = byte(3);
  // Example: $A1 gives hour 1 plus 12, which is 13; $B2 gives 12, which becomes 0 and then 12 with
  // the PM bit.
  if (hours & 0x80) {
    int hour = digits(hours, 0x10);
    if (hour == 12) hour = 0;
    if (hours & 0x20) hour += 12;
    time.tm_hour = hour;
  } else {
    time.tm_hour = digits(hours, 0x30);
  }
  time.tm_mday = digits(byte(5), 0x30);
  // BCD months 1-12 become tm_mon 0-11. The day-of-week byte is ignored.
  time.tm_mon = digits(byte(6), 0x10) - 1;
  // The century comes from the host's year; tm_year counts from 1900.
  const int century = (centuryYear + 1900) / 100 * 100;
  time.tm_year = century + digits(byte(7), 0xF0) - 1900;
  // An isdst of -1 leaves daylight saving undetermined for the conversion.
  time.tm_isdst = -1;
  return time;
}

void NoSlotClock::writeState(std::vector<u8>& out) const {
  // Four tag bytes, a 16-bit field holding 2, four bytes, two u64 registers, one byte and the
  // offset as an unsigned u64 add up to the 35 bytes of stateBytes.
  out.insert(out.end(), {'2', 'N', 'S', 'C'});
  appendU16LE(out, 2);
  appendU8(out, armed ? 1 : 0);
  appendU8(out, unlocked ? 1 : 0);
  appendU8(out, matchCount);
  appendU8(out, bitIndex);
  appendU64LE(out, readShift);
  appendU64LE(out, writeReg);
  appendU8(out, written ? 1 : 0);
  appendU64LE(out, static_cast<u64>(offsetSeconds));
}
