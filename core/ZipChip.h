#pragma once
// The Zip Chip: a 4 MHz 65C02 board for the CPU socket of a //e-class
// machine. Its registers sit at $C058-$C05F behind an unlock sequence (four
// writes of $5A to $C05A; $A5 locks again). It runs at a fixed 4 MHz and
// drops to 1 MHz for a window after timing-sensitive I/O: 52 ms after an
// access to the I/O of a slot whose bit is set in the slot mask, 5 ms after
// the speaker (mask bit 0) or a paddle trigger (option bit 6).
//
// A window's length in cycles is clock x ms / 1000, truncated; a new window
// replaces the end of the old one. Slot I/O is $C090-$C0FF: slot n = bits
// 4-6 of the register byte.

#include "core/CpuSocketAccelerator.h"

namespace qelp {

class ZipChip final : public CpuSocketAccelerator {
 public:
  // ---- constants ----
  static constexpr double acceleratedHz = 4000000.0;  // the board's own clock
  static constexpr u8 defaultSlotMask = 0xE4;         // slots 2, 5, 6 and 7 slow the board down
  static constexpr u8 defaultOptions = 0x40;          // a paddle trigger slows the board down
  static constexpr size_t stateBytes = 21;            // the "ZPIP" record

  // ---- configuration ----
  double clock = 1022727.0;    // the nominal machine clock in Hz (the controller sets it)
  bool defaultEnabled = true;  // enabled after reset
  bool fixedDefaults = false;  // loading a record whose defaultEnabled byte is 0 resets instead

  // ---- emulated state ----
  bool unlocked = false;          // $C058-$C05F answer and accept writes
  int unlockCount = 0;            // $5A writes seen of the unlock sequence
  bool enabled = true;            // acceleration on
  bool syncOff = false;           // $C05E bit 7: no slow-down windows start
  u8 slotMask = defaultSlotMask;  // $C05C: bit n = slot n's I/O slows down; bit 0 the speaker
  u8 options = defaultOptions;    // $C05F: bit 6 paddle slow-down; bit 7 shown in the status
  u64 slowUntil = 0;              // machine cycle at which the current 1 MHz window ends

  // Sets the nominal machine clock; a value that is not positive is ignored.
  void setClock(double hz) {
    if (hz > 0) clock = hz;
  }

  // ---- CpuSocketAccelerator overrides ----
  AcceleratorIoResult ioRead(u8 reg, u64 cycle, u8 switchStatus, u64 videoCycle) override;
  void ioWrite(u8 reg, u8 value, u64 cycle) override;
  double speedFactor(u64 cycle) override;
  u64 machineCycles(u64 from, u64 to) override;
  void reset() override;

  // ---- snapshot ----
  void saveState(std::vector<u8>& out) override;
  bool validateState(const u8* data, size_t length) override;
  bool loadState(const u8* data, size_t length) override;

 private:
  void startWindow(u64 cycle, double milliseconds);
  // The I/O accesses that start windows, for reads and writes alike.
  void watchIo(u8 reg, u64 cycle);
  u8 status(u64 cycle, u64 videoCycle) const;
};

}  // namespace qelp
