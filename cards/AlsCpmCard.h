#pragma once
// The ALS CP/M Card: a 6 MHz Z80B with 64 KiB of its own RAM that takes turns
// with the 6502 like the Microsoft SoftCard (see Z80HandOverCard). It runs at
// full speed from its RAM and waits for the Apple's bus only when it reaches
// into Apple memory. A 60 Hz timer of the machine clock interrupts it through
// an RST 30h acknowledge; without a memory wired there is no timer.
//
// Address map: $E000-$FFFF is always card RAM; below it, any OUT with bit 0
// set ("RAM mode") makes everything card RAM, and with bit 0 clear the Z80
// sees Apple memory at softCardAddress(address XOR $8000): Z80 $0000 is
// Apple $9000, $6000 is the I/O page $C000 and $7000 is Apple $0000.
//
// Runs only on the thread that runs the machine; no lock.

#include <array>
#include <string_view>
#include <vector>

#include "cards/Z80HandOverCard.h"

class AlsCpmCard final : public Z80HandOverCard {
 public:
  static constexpr char stateTag[4] = {'A', 'L', 'S', '1'};
  static constexpr size_t ramBytes = 0x10000;
  static constexpr size_t stateRecordBytes = 4 + 1 + Z80::registerBlockSize + 8 + ramBytes;  // 65,581
  static constexpr double z80ClockHz = 6'000'000.0;
  static constexpr double defaultAppleClockHz = 1'022'727.0;
  static constexpr double timerHz = 60.0;
  static constexpr u8 rst30Opcode = 0xF7;  // what the timer's acknowledge puts on the bus
  static constexpr u16 timerVector = 0x0030;

  // ---- emulated state ----
  std::array<u8, ramBytes> cardRam{};  // the card's RAM
  bool ramMode = false;                // the whole Z80 address space is card RAM
  bool tickPending = false;            // a 60 Hz interrupt is raised and not yet taken
  u64 nextTickCycle = 0;               // machine cycle of the next 60 Hz interrupt; 0 = unscheduled
  double cycleFraction = 0;            // part of an Apple cycle carried between steps
  double busStretch = 0;               // Apple cycles this step has waited for the Apple bus
  bool timingClockLocked = false;      // setTimingClockHz was called: setCpuClockHz is ignored
  double cyclesPerTState = 0;          // Apple cycles per Z80 T-state

  // ---- SlotPeripheral ----
  std::string_view name() const override { return "ALS CP/M Card"; }
  void reset() override;
  void powerOn() override;
  void clearCycleDeadlines() override { nextTickCycle = 0; }
  void setCpuClockHz(double hz) override;
  void setTimingClockHz(double hz) override;
  void saveState(std::vector<u8>& out) override;
  void loadState(const u8* data, size_t size) override;
  int runCardCpu(int cycles) override;

  // Moves a scheduled interrupt so that it keeps its emulated-time distance
  // under the new clock, then adopts the clock.
  void rescaleClock(double hz);

  // ---- the Z80's bus ----
  u8 busRead(u16 addr);
  void busWrite(u16 addr, u8 value);
  void busOut(u16 port, u8 value) { (void)port, ramMode = (value & 1) != 0; }
  u8 busPeek(u16 addr) const;

  // ---- qelp::Z80Bus ----
  u8 read(u16 addr) override { return busRead(addr); }
  void write(u16 addr, u8 value) override { busWrite(addr, value); }
  void out(u16 port, u8 value) override { busOut(port, value); }
  u8 peek(u16 addr) const override { return busPeek(addr); }

 private:
  bool inCardRam(u16 addr) const { return ramMode || addr >= 0xE000; }
  // Waits for the next Apple cycle boundary and spends one Apple cycle on
  // the access, and tells the machine which cycle that is.
  void syncToAppleBus();
  void updateRates();
  void runTimer();
};
