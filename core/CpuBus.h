#pragma once
// What the 6502/65C02 core needs of the bus it runs on.
//
// The instruction code is a template over the bus so that the machine
// (`Memory`) and the flat 64 KiB test bus (`FlatBus`, used by the CPU tests
// and benchmarks) run exactly the same code with no virtual call per access.
//
//   readFast(addr)       one bus read; the bus learns the cycle of the access
//                        as cycleCount() + the CPU's in-flight count.
//   writeFast(addr, v)   one bus write, stamped the same way.
//   cycleCount()         the machine clock (CPU cycles since power-on) as it
//                        was when the current instruction began.
//   advanceCycles(n)     called once per step, after the instruction: adds n
//                        to the clock, ticks the cassette and the cards, and
//                        raises frame events; does nothing for n <= 0.
//   interruptEntered()   the IIc interrupt-mapping stack push at every BRK,
//                        IRQ and NMI entry (a no-op without a IIc profile).
//   interruptReturned()  the stack pop at every RTI, after P and PC are
//                        pulled (a no-op without a IIc profile).

#include <concepts>

#include "services/Types.h"

template <class Bus>
concept CpuBus = requires(Bus& bus, u16 addr, u8 value, int n) {
  { bus.readFast(addr) } -> std::same_as<u8>;
  bus.writeFast(addr, value);
  { bus.cycleCount() } -> std::convertible_to<u64>;
  bus.advanceCycles(n);
  bus.interruptEntered();
  bus.interruptReturned();
};
