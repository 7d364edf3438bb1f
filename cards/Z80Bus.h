#pragma once
// The bus a card's Z80 runs on. The core owns no memory or ports: every
// access it makes goes through the card that embeds it, and the card decides
// what each address and port reaches and how long it takes.

#include "services/Types.h"

namespace qelp {

class Z80Bus {
 public:
  virtual ~Z80Bus() = default;
  // A memory read as the Z80 makes it: opcode fetch, operand or data, with
  // whatever side effect the card attaches to the address.
  virtual u8 read(u16 addr) = 0;
  // A memory write.
  virtual void write(u16 addr, u8 value) = 0;
  // A port read. The port is always the full 16-bit value the Z80 puts on
  // its address bus (A or B in the high byte, see Z80.h).
  virtual u8 in(u16 port) = 0;
  // A port write.
  virtual void out(u16 port, u8 value) = 0;
  // The byte a read would return, without any side effect. The core never
  // calls it; tools watching the core (the BDOS tracer) do.
  virtual u8 peek(u16 addr) const = 0;
};

}  // namespace qelp
