#pragma once
// The ALS CP/M Card: a 6 MHz Z80B with 64 KiB of its own RAM that takes turns
// with the 6502 like the Microsoft SoftCard (a write to $Cn00-$CnFF by either
// processor hands the bus over). It runs at full speed from its RAM and waits
// for the Apple's bus only when it reaches into Apple memory. A 60 Hz timer
// interrupts it through an RST 30h acknowledge.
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

#include "cards/Z80.h"
#include "cards/Z80Bus.h"
#include "core/SlotPeripheral.h"

class M6502;
class Memory;

class AlsCpmCard final : public SlotPeripheral, public qelp::Z80Bus {
 public:
  static constexpr char stateTag[4] = {'A', 'L', 'S', '1'};
  static constexpr size_t ramBytes = 0x10000;
  static constexpr size_t stateRecordBytes = 4 + 1 + Z80::registerBlockSize + 8 + ramBytes;  // 65,581
  static constexpr double z80ClockHz = 6'000'000.0;
  static constexpr double defaultAppleClockHz = 1'022'727.0;
  static constexpr double timerHz = 60.0;
  static constexpr u8 rst30Opcode = 0xF7;  // what the timer's acknowledge puts on the bus
  static constexpr u16 timerVector = 0x0030;

  // ---- wiring, set by the front end right after construction ----
  Memory* memory = nullptr;  // the Apple's memory; null: reads $FF, writes lost, no timer
  M6502* cpu6502 = nullptr;  // the 6502, stopped when the Z80 takes the bus

  // ---- emulated state ----
  Z80 z80{this};                       // the card's processor
  std::array<u8, ramBytes> cardRam{};  // the card's RAM
  bool z80Active = false;              // the Z80 holds the bus
  bool resetOnStart = true;            // the next hand-over resets the Z80 first
  bool ramMode = false;                // the whole Z80 address space is card RAM
  bool tickPending = false;            // a 60 Hz interrupt is raised and not yet taken
  u64 nextTickCycle = 0;               // machine cycle of the next 60 Hz interrupt; 0 = unscheduled
  double cycleFraction = 0;            // part of an Apple cycle carried between steps
  double busStretch = 0;               // Apple cycles this step has waited for the Apple bus
  double ratioFraction = 0;            // part carried by the speed-ratio scaling
  double cpuClockHz = 0;               // the clock the card times itself by
  bool timingClockLocked = false;      // setTimingClockHz was called: setCpuClockHz is ignored
  double nominalClockHz = 0;           // nominal 6502 clock
  double cyclesPerTState = 0;          // Apple cycles per Z80 T-state
  double speedRatio = 1.0;             // cpuClockHz / nominalClockHz when above 1, else 1

  AlsCpmCard();
  ~AlsCpmCard() override;

  // ---- SlotPeripheral ----
  std::string_view name() const override { return "ALS CP/M Card"; }
  void writeSlotRom(u8 offset, u8 value) override;
  void reset() override;
  void powerOn() override;
  void clearCycleDeadlines() override { nextTickCycle = 0; }
  void setCpuClockHz(double hz) override;
  void setTimingClockHz(double hz) override;
  void setNominalClockHz(double hz) override;
  void saveState(std::vector<u8>& out) override;
  void loadState(const u8* data, size_t size) override;
  bool cardCpuOwnsBus() override { return z80Active; }
  int runCardCpu(int cycles) override;
  Z80CoreHooks* z80Core() override { return &z80; }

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
  u8 in(u16) override { return 0xFF; }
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
