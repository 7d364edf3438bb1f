#pragma once
// What the Z80 cards that take turns with the 6502 share (the Microsoft
// SoftCard and the ALS CP/M Card): a write anywhere in the card's $Cn00-$CnFF
// page, by either processor, hands the bus over, and the first hand-over
// after a reset resets the Z80. While the Z80 holds the bus the controller
// calls runCardCpu instead of running the 6502, and the card advances the
// machine clock itself.
//
// Each card turns a step's T-states into Apple cycles at the nominal clock;
// when the 6502 is set to run faster than nominal, those cycles stretch by
// the same ratio (toCpuCycles), so that the Z80 keeps its own real speed.
//
// Runs only on the thread that runs the machine; no lock.

#include "cards/Z80.h"
#include "cards/Z80Bus.h"
#include "core/SlotPeripheral.h"

class M6502;
class Memory;

class Z80HandOverCard : public SlotPeripheral, public qelp::Z80Bus {
 public:
  // ---- wiring, set by the front end right after construction ----
  Memory* memory = nullptr;  // the Apple's memory; null: reads $FF, writes lost
  M6502* cpu6502 = nullptr;  // the 6502, stopped when the Z80 takes the bus

  // ---- emulated state ----
  Z80 z80{this};              // the card's processor, on this card as its bus
  bool z80Active = false;     // the Z80 holds the bus
  bool resetOnStart = true;   // the next hand-over to the Z80 resets it first
  double cpuClockHz = 0;      // the clock the card times itself by
  double nominalClockHz = 0;  // nominal 6502 clock
  double speedRatio = 1.0;    // cpuClockHz / nominalClockHz when above 1, else 1
  double ratioFraction = 0;   // part of an Apple cycle carried by the speed-ratio scaling

  // ---- SlotPeripheral overrides ----
  // The hand-over: the Z80 gives the bus back after its current instruction,
  // or takes it and stops the 6502.
  void writeSlotRom(u8 offset, u8 value) final;
  void setNominalClockHz(double hz) final;
  bool cardCpuOwnsBus() final { return z80Active; }
  Z80CoreHooks* z80Core() final { return &z80; }

  // ---- qelp::Z80Bus ----
  u8 in(u16) final { return 0xFF; }  // no input ports

 protected:
  Z80HandOverCard() = default;
  ~Z80HandOverCard() override = default;

  // The Z80 reset and the 6502 on the bus; the next hand-over resets the Z80
  // again before it runs.
  void resetHandOver();
  // Takes the speed ratio for this run of the Z80 from the clocks.
  void updateSpeedRatio() {
    speedRatio = cpuClockHz > 0 && nominalClockHz > 0 && cpuClockHz > nominalClockHz
                     ? cpuClockHz / nominalClockHz
                     : 1.0;
  }
  // Apple cycles at the 6502's clock for `nominal` cycles at the nominal clock.
  int toCpuCycles(int nominal) {
    if (speedRatio == 1.0) return nominal;
    const double x = nominal * speedRatio + ratioFraction;
    const int n = static_cast<int>(x);
    ratioFraction = x - n;
    return n;
  }
};
