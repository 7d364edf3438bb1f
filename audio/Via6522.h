#pragma once
// One 6522 versatile interface adapter as the Mockingboard uses it: two
// ports (port A is an AY generator's data bus, port B bits 0-2 its bus
// control and reset lines), two timers with their interrupt flags, and the
// interrupt enable register. The shift register, CB1/CB2 and CA2 are only
// stored (`sr`, `pcr`); CA1 is raised from outside (the speech chip).
//
// Timer 1 counts down from latch + 2 and reloads from the latch in both
// modes, so it expires every latch + 2 cycles; a free-running timer sets
// IFR bit 6 at each expiry, a one-shot only at the first. Timer 2 is a
// one-shot that counts on through $0000 to $FFFF. Counter reads answer
// counter - 1, the value the real chip shows one cycle later.
//
// A flag that rises on the very last cycle of a tick is also kept in
// `newFlags`, which holds it off the interrupt condition until the next
// tick: an interrupt that becomes due exactly at an instruction boundary is
// seen one instruction later.
//
// Everything in a tick except `newFlags` depends only on the cycles elapsed,
// not on how they are split into ticks, so a VIA may be brought up to date
// in one long tick as long as the last tick ends where the per-instruction
// tick would have started (see MockingboardCard's catch-up).

#include "services/Types.h"

class Via6522 {
 public:
  // ---- constants ----
  enum class Register : u8 {
    orb = 0,     // output register B / input B
    ora = 1,     // output register A, with handshake
    ddrb = 2,    // data direction B (1 = output)
    ddra = 3,    // data direction A
    t1cl = 4,    // timer 1 counter low
    t1ch = 5,    // timer 1 counter high (write starts the timer)
    t1ll = 6,    // timer 1 latch low
    t1lh = 7,    // timer 1 latch high
    t2cl = 8,    // timer 2 counter low
    t2ch = 9,    // timer 2 counter high (write starts the timer)
    sr = 10,     // shift register
    acr = 11,    // auxiliary control
    pcr = 12,    // peripheral control
    ifr = 13,    // interrupt flags
    ier = 14,    // interrupt enable
    oraNh = 15,  // output register A, no handshake
  };
  static constexpr u8 flagCa2 = 0x01;
  static constexpr u8 flagCa1 = 0x02;
  static constexpr u8 flagT2 = 0x20;
  static constexpr u8 flagT1 = 0x40;
  static constexpr u8 flagMask = 0x7F;
  static constexpr u8 acrPortALatch = 0x01;   // latch port A on CA1
  static constexpr u8 acrT2Pulses = 0x20;     // T2 counts PB6 pulses (not modelled: T2 stops)
  static constexpr u8 acrT1FreeRun = 0x40;    // T1 continuous interrupts
  static constexpr u8 acrT1OutputPb7 = 0x80;  // T1 drives PB7
  static constexpr i32 maxTickCycles = 0x7FFFFFFF;

  // ---- emulated state ----
  u8 ora = 0;              // output register A
  u8 portAInput = 0xFF;    // what the AY drives onto the data bus; $FF when it drives nothing
  u8 orb = 0;              // output register B
  u8 ddra = 0;             // data direction A, 1 = output
  u8 ddrb = 0;             // data direction B
  u8 acr = 0;              // auxiliary control register
  u8 pcr = 0;              // peripheral control register (stored only)
  u8 sr = 0;               // shift register (stored only)
  u16 t1Latch = 0xFFFF;    // timer 1 latch
  i32 t1Counter = 0xFFFF;  // timer 1 counter, cycles
  u8 newFlags = 0;         // flags that rose on the last cycle of the latest tick
  bool t1Armed = false;    // timer 1 sets IFR bit 6 at its next expiry
  u8 t2LatchLow = 0xFF;    // timer 2 low latch
  u16 t2Latch = 0xFFFF;    // timer 2 latch
  i32 t2Counter = 0xFFFF;  // timer 2 counter, cycles
  bool t2Armed = false;    // timer 2 sets IFR bit 5 when it reaches 0
  u8 ifr = 0;              // interrupt flags, bits 0-6
  u8 ier = 0;              // interrupt enables, bits 0-6
  bool pb7 = true;         // timer 1 output on PB7
  u8 portALatch = 0xFF;    // port A latched on CA1

  // ---- registers ----
  // A register read with its side effects (flag clearing).
  u8 read(u8 reg);
  // A register write; true when the outputs towards the AY changed.
  bool write(u8 reg, u8 value);

  // ---- timers ----
  // Advances both timers by n > 0 cycles (at most maxTickCycles).
  void tick(i32 n);
  // The smallest tick length n >= 1 after which the interrupt condition may
  // differ from now, or a state that only per-cycle ticking settles: 0 when
  // nothing but a register access can change the condition.
  u64 cyclesUntilInterruptChange() const;

  // ---- ports ----
  // Port A as the CPU reads it: the CA1 latch while latching, else the pins.
  u8 portA() const;
  // The AY's data bus: outputs from ora, inputs from what the AY drives.
  u8 dataBus() const { return static_cast<u8>((ddra & ora) | (portAInput & ~ddra)); }
  // Port B as the CPU reads it (register 0): undriven pins high, PB7 from T1 when it drives it.
  u8 portB() const;
  // Port B as the AY's control lines see it: undriven pins high.
  u8 portBPins() const { return static_cast<u8>(orb | ~ddrb); }
  // An enabled flag is set and not held back by newFlags.
  bool interruptCondition() const { return (ier & ifr & ~newFlags & flagMask) != 0; }

  // ---- reset ----
  // Ports, control registers and flags cleared; power-on also clears the
  // shift register and sets the timer latches and counters to $FFFF.
  void reset(bool powerOn);

 private:
  void clearPortAFlags();
  void tickTimer1(i64 n);
  void tickTimer2(i64 n);
};
