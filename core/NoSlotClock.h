#pragma once
// The No-Slot Clock: a phantom real-time clock (DS1216 family) that sits
// under a ROM chip. It has no I/O address of its own; it watches the address
// lines of the accesses that reach that ROM. A read cycle is an access with
// address bit 2 set; a write cycle is one with bit 2 clear, whose data bit is
// address bit 0.
//
//   read cycle            -> recognition restarts
//   64 write cycles       -> the bits of $5CA33AC55CA33AC5, LSB first: unlock
//   64 read cycles        -> bit 0 of each ROM byte carries a time bit
//   or 64 write cycles    -> a new time, which sets the offset to the host time
//
// Time registers, 8 BCD bytes sent LSB first, byte 0 first: hundredths (0),
// seconds, minutes, hours (bit 7 set on a write: 12-hour form, bit 5 PM),
// day of week (1 = Sunday), date, month, year (two digits).
//
// Memory offers the clock the accesses it watches (the II/II+ $F800-$FFFF
// ROM, the //e internal $C3xx and $C8xx ROM, a chosen slot's ROM) through
// its slow path: while a clock is attached those pages stay out of the read
// page table, so `access` is a plain call on the slow path only. The CPU's
// run loop takes the II/II+ ROM reads that only step the recognizer
// (`recognize`, inline) without leaving the loop; everything else still
// reaches `access` through the slow path.

#include <ctime>
#include <vector>

#include "services/Types.h"

class NoSlotClock final {
 public:
  // ---- constants ----
  static constexpr u64 recognitionPattern = 0x5CA33AC55CA33AC5ull;  // compared from bit 0 up
  static constexpr int transferBits = 64;
  static constexpr size_t stateBytes = 35;  // the "2NSC" record

  // ---- configuration ----
  // Where the time comes from: the process-wide wall clock (the host's local
  // time, or the installed wall-clock hook's time in UTC).
  std::tm (*timeSource)() = nullptr;
  int enabled = 1;  // 0: every access passes unchanged
  int slot = -1;    // the slot whose $Cn00-$CnFF ROM the clock also watches; -1 = only the system ROM

  // ---- emulated state ----
  bool armed = true;      // the recognition comparator listens
  bool unlocked = false;  // the pattern matched; the next 64 accesses move time bits
  u8 matchCount = 0;      // recognition bits matched so far (0-64)
  u8 bitIndex = 0;        // time bits moved so far (0-64)
  u64 readShift = 0;      // time register bits still to be read, next in bit 0
  u64 writeReg = 0;       // register image being written, bit i = i-th bit written
  bool written = false;   // a bit was written since unlocking
  i64 offsetSeconds = 0;  // added to the host time when the registers load; survives power-on

  NoSlotClock();

  // A watched access: the ROM's byte for a read, $FF for a write. Returns the
  // byte the CPU sees (Memory ignores it for writes).
  u8 access(u16 address, u8 value) { return recognize(address) ? value : transfer(address, value); }
  // The part of an access that only steps the recognition comparator (or
  // meets a disabled clock), small enough for the CPU's inline read path:
  // applies it and returns true, the byte passing unchanged. Returns false,
  // with nothing changed, for the rest, which `transfer` does: the accesses
  // of an unlocked clock, and the 64th recognition bit, which loads the time.
  [[gnu::always_inline]] bool recognize(u16 address) {
    if (!enabled) return true;
    if (unlocked) return false;
    if (address & 0x04) {  // a read cycle restarts recognition
      armed = true;
      matchCount = 0;
      return true;
    }
    if (!armed) return true;
    if ((address & 1) != ((recognitionPattern >> matchCount) & 1)) {
      armed = false;
      return true;
    }
    if (matchCount + 1 >= transferBits) return false;
    ++matchCount;
    return true;
  }
  // Fills the time registers from the time source plus the offset.
  void loadTime();
  // Power-on and cold boot: the serial interface starts listening again.
  void markPowerOn();
  // Appends the 35-byte "2NSC" record.
  void writeState(std::vector<u8>& out) const;

  // The BCD register image of a calendar time (hundredths 0, 24-hour form).
  static u64 encodeRegisters(const std::tm& time);
  // A written register image as a calendar time in the century of
  // `centuryYear` (years since 1900 of any year in it); isdst -1.
  static std::tm decodeRegisters(u64 registers, int centuryYear);

 private:
  u8 transfer(u16 address, u8 value);
  void finishTransfer();
};
