#pragma once
// The machine's processor: BasicM6502 over Memory. Memory is only declared
// here, so Memory's own header may include this one.

#include "core/M6502Core.h"

class Memory;

class M6502 final : public BasicM6502<Memory> {
 public:
  // Reads the reset vector through memory, or starts at $F800 without it.
  explicit M6502(Memory* memory) : BasicM6502<Memory>(memory) {}
};
