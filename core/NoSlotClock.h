#pragma once
// The phantom real-time clock under a ROM chip, as Memory offers it the ROM
// accesses it watches. The clock's recognition sequence and time registers
// are its own business; Memory only calls the operations below.

#include "services/Types.h"

class NoSlotClock {
 public:
  virtual ~NoSlotClock() = default;

  int slot = -1;  // slot whose $Cn00-$CnFF ROM the clock also watches; -1 = only the system ROM

  // A watched access: the ROM's byte for a read, $FF for a write; returns the
  // byte the CPU sees (ignored for writes).
  virtual u8 access(u16 /*address*/, u8 value) { return value; }
  // Resets the serial interface (power-on and cold boot).
  virtual void markPowerOn() {}
};
