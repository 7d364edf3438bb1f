#pragma once
// The FastChip: an accelerator board for the CPU socket of a //e-class
// machine, with a speed table from 1 MHz to 16.6 MHz. Its registers sit at
// $C06A-$C06F: four writes of $6A to $C06A unlock it, $C06B then enables
// register access, and any other value written to $C06A locks and disables
// at once. The speed index runs the board from reset on, whatever the lock
// state says. It drops to at most 1 MHz for a window after the speaker
// (config[2] set, 5 ms), a paddle trigger (config[3] set, 5 ms) or the I/O of
// a slot not marked fast in config[1] (52 ms); a slower speed holds inside
// the window too.

#include <array>

#include "core/CpuSocketAccelerator.h"

namespace qelp {

class FastChip final : public CpuSocketAccelerator {
 public:
  // ---- constants ----
  static constexpr int speedCount = 41;  // speed indexes 0-40
  static constexpr u8 maxSpeedIndex = 40;
  // Multiples of 1 MHz per speed index; index 0 means no acceleration (1.0).
  static constexpr std::array<double, speedCount> speedTable{
      0.0, 0.2, 0.3, 0.4, 0.5,  0.6, 0.7, 0.8, 0.9, 1.0, 1.1,  1.2,  1.3, 1.4,
      1.5, 1.6, 1.7, 1.8, 1.9,  2.0, 2.1, 2.2, 2.3, 2.5, 2.6,  2.7,  2.9, 3.1,
      3.3, 3.5, 3.8, 4.1, 4.55, 5.0, 5.5, 6.2, 7.1, 8.3, 10.0, 12.5, 16.6};
  static constexpr size_t stateBytes = 28;  // the "FCHP" record

  // ---- configuration ----
  double clock = 1022727.0;  // the nominal machine clock in Hz (the controller sets it)
  u8 defaultSpeed = 40;      // speed index set by reset

  // ---- emulated state ----
  bool unlocked = false;  // set by the unlock sequence
  int unlockCount = 0;    // $6A writes seen
  bool enabled = false;   // $C06B-$C06F answer and accept writes
  u8 registerIndex = 0;   // configuration register selected by $C06E
  // [0] speed index (0-40), [1] fast-slot mask, [2] speaker slow-down,
  // [3] paddle slow-down (non-zero = on), [4]-[7] stored only.
  std::array<u8, 8> config{};
  u64 slowUntil = 0;  // machine cycle at which the current slow window ends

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
  void watchIo(u8 reg, u64 cycle);
};

}  // namespace qelp
