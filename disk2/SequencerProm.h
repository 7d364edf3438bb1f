#pragma once
// What the P6 sequencer PROM's bytes mean, for every path that runs it.
//
// The PROM address: bits 0 and 5-7 the state, bit 1 QA (the data register's
// top bit), bit 2 Q6, bit 3 Q7, bit 4 the read pulse inverted (0 = a flux
// transition under the head). An output byte: the next state in bits 4-7
// (to address bits 5, 0, 6 and 7) and a command for the data register in
// bits 0-3.

#include "services/Types.h"

namespace sequencer {

inline constexpr u8 qaBit = 0x02;
inline constexpr u8 q6Bit = 0x04;
inline constexpr u8 q7Bit = 0x08;
inline constexpr u8 pulseBit = 0x10;  // read pulse, inverted
inline constexpr u8 inputBits = q6Bit | q7Bit | pulseBit;

// The address with the pulse input showing a transition under the head, or none.
constexpr u8 withPulse(u8 index, bool pulse) {
  return static_cast<u8>(pulse ? index & ~pulseBit : index | pulseBit);
}
constexpr bool hasPulse(u8 index) { return !(index & pulseBit); }

// The state bits an output byte puts into the address.
constexpr u8 stateBitsOf(u8 out) {
  return static_cast<u8>(((out & 0x10) << 1) | ((out >> 5) & 1) | (out & 0xC0));
}

// The address after a tick: the inputs stay, the state comes from the
// output and QA from the data register the command left.
constexpr u8 nextIndex(u8 index, u8 out, u8 data) {
  return static_cast<u8>((index & inputBits) | stateBitsOf(out) | ((data >> 6) & qaBit));
}

// The data register commands.
enum class Command {
  Clear,       // CLR: 0
  Nop,         // NOP
  ShiftLeft0,  // SL0: shift left, 0 in
  ShiftLeft1,  // SL1: shift left, 1 in
  ShiftRight,  // SR: shift right, the write-protect sense in
  Load,        // LD: the write latch
};

constexpr Command commandOf(u8 out) {
  switch (out & 0x0F) {
    case 8:
    case 12:
      return Command::Nop;
    case 9:
      return Command::ShiftLeft0;
    case 13:
      return Command::ShiftLeft1;
    case 10:
    case 14:
      return Command::ShiftRight;
    case 11:
    case 15:
      return Command::Load;
    default:
      return Command::Clear;
  }
}

}  // namespace sequencer
