#pragma once
// The debugger's per-address profile record, shared by the debugger that
// collects it and the callgrind formatter that writes it out.

#include "core/BankId.h"
#include "services/Types.h"

struct ProfileEntry {
  u16 address = 0;  // guest address of the instruction
  u64 visits = 0;   // instructions executed at this address
  u64 cycles = 0;   // CPU cycles charged to it (interrupt entries included)
  BankId bank;      // the memory bank the address was in when it ran
};
