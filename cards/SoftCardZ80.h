#pragma once
// The Microsoft SoftCard: a Z80 that shares the Apple's memory with the 6502
// and takes turns with it. A write anywhere in the card's $Cn00-$CnFF page,
// by either processor, hands the bus over; while the Z80 holds it the
// controller calls runCardCpu instead of running the 6502, and the Z80
// advances the machine clock itself at two T-states per Apple cycle. The Z80
// sees Apple memory through softCardAddress, with every side effect a 6502
// access has there. The card has no memory, ROM or registers of its own.
//
// Runs only on the thread that runs the machine; no lock.

#include <string_view>
#include <vector>

#include "cards/Z80.h"
#include "cards/Z80Bus.h"
#include "core/SlotPeripheral.h"

class M6502;
class Memory;

class SoftCardZ80 final : public SlotPeripheral, public qelp::Z80Bus {
 public:
  static constexpr char stateTag[4] = {'S', 'F', 'Z', '2'};
  static constexpr size_t stateRecordBytes = 4 + 1 + Z80::registerBlockSize;  // 37

  // ---- wiring, set by the front end right after construction ----
  Memory* memory = nullptr;  // the Apple's memory; null: reads $FF, writes lost
  M6502* cpu6502 = nullptr;  // the 6502, stopped when the Z80 takes the bus

  // ---- emulated state ----
  Z80 z80{this};              // the card's processor, on this card as its bus
  bool z80Active = false;     // the Z80 holds the bus
  bool resetOnStart = true;   // the next hand-over to the Z80 resets it first
  i32 halfTState = 0;         // an odd T-state carried to the next step (0 or 1)
  double cpuClockHz = 0;      // effective 6502 clock
  double nominalClockHz = 0;  // nominal 6502 clock
  double cycleFraction = 0;   // part of an Apple cycle carried when the 6502 runs faster than nominal
  double speedRatio = 1.0;    // cpuClockHz / nominalClockHz when above 1, else 1

  SoftCardZ80();
  ~SoftCardZ80() override;

  // ---- SlotPeripheral ----
  std::string_view name() const override { return "SoftCard Z80"; }
  void writeSlotRom(u8 offset, u8 value) override;
  void reset() override;
  void setCpuClockHz(double hz) override;
  void setTimingClockHz(double hz) override { setCpuClockHz(hz); }
  void setNominalClockHz(double hz) override;
  void saveState(std::vector<u8>& out) override;
  void loadState(const u8* data, size_t size) override;
  bool cardCpuOwnsBus() override { return z80Active; }
  // Runs the Z80 for about `cycles` Apple cycles; returns the cycles used,
  // fewer when the Z80 gave the bus back, more by the last instruction's length.
  int runCardCpu(int cycles) override;
  Z80CoreHooks* z80Core() override { return &z80; }

  // ---- the Z80's view of the Apple ----
  u8 busRead(u16 addr);
  void busWrite(u16 addr, u8 value);
  u8 busPeek(u16 addr) const;

  // ---- qelp::Z80Bus ----
  u8 read(u16 addr) override { return busRead(addr); }
  void write(u16 addr, u8 value) override { busWrite(addr, value); }
  u8 in(u16) override { return 0xFF; }
  void out(u16, u8) override {}
  u8 peek(u16 addr) const override { return busPeek(addr); }

 private:
  // Tells the machine which cycle of the current Z80 step an access falls on.
  void setAccessCycle();
};
