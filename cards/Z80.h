#pragma once
// The Z80 of the CP/M cards: Zilog's whole instruction set, the undocumented
// instructions and flag bits 3 and 5 included, one step per call.
//
// The core has no clock, memory or ports of its own. Every access goes
// through the qelp::Z80Bus the owning card hands it, and the card turns the
// T-states a step returns into Apple cycles. A card embeds the core as a
// plain member; the register file is plain data, so a card can save, restore
// and roll back a core by copying it.
//
// What a step is. One call of `step` does exactly one of:
//   - continue after a DD or FD prefix (the prefix was a step of its own,
//     4 T-states; a run of prefixes is a run of such steps, the last one
//     deciding between IX and IY);
//   - accept a pending NMI (11 T-states, to $0066);
//   - accept the maskable interrupt (IM 0: the acknowledge byte AND $38 as an
//     RST, 13; IM 1: RST 38h, 13; IM 2: the vector at I*256 + acknowledge
//     byte, 19), unless the previous instruction was EI;
//   - idle for 4 T-states while halted;
//   - fetch and run one instruction.
// Only the last one calls the observer, just before the opcode fetch.
// T-state totals are Zilog's published counts, the prefix step included
// (LD A,(IX+d) is 4 + 15); undefined ED opcodes are 8-T-state no-ops.
//
// Where inside a step each access happens. `accessTStates` is the T-state of
// the step at which the access being served starts. It is 0 at the start of
// a step and grows by 4 after each opcode fetch (prefix, CB and ED bytes and
// the byte after them alike), by 3 after each memory read or write, and by
// these internal delays:
//   5  after the displacement of an (IX+d) operand (so 8 in all);
//   2  after the operation byte of DD CB d op (5 in all);
//   2  between the immediate byte and the write of LD (IX+d),n (which has no
//      5 after its displacement);
//   1  before the write of a read-modify-write on memory (INC, DEC, CB ops);
//   1  before every push (so a CALL writes at 11 and 14) and before the
//      condition test of RET cc;
//   4  after the read of RLD and RRD;
//   1  between the reads and the writes of EX (SP),HL.
// Port accesses do not advance it, and neither jumps nor block instructions
// add anything beyond their memory accesses. Pushes write the low byte at
// SP-2 first, then the high byte at SP-1. An NMI writes at 1 and 4.
//
// I/O ports are 16 bits wide: IN A,(n) and OUT (n),A use A*256 + n, the (C)
// forms and the block instructions use BC (INI and INIR before B is
// decremented, OUTI and OTIR after).
//
// The execution code is a template over the bus type (cards/Z80Execution.h):
// `step` runs it over the virtual qelp::Z80Bus, the path every card takes; a
// caller with a concrete, final bus class can call `stepOn` to have its
// accesses inlined.

#include <array>
#include <cstddef>
#include <span>
#include <utility>

#include "cards/Z80Bus.h"
#include "core/CardTraceHooks.h"
#include "services/Types.h"

// For each byte value: S, Y and X copied from the value, Z when it is 0, P/V
// when it has an even number of one bits; H, N and C clear. A compile-time
// table, so that cores built on different threads share it without a race.
constexpr std::array<u8, 256> makeZ80SzpFlags() {
  std::array<u8, 256> table{};
  for (int v = 0; v < 256; ++v) {
    int ones = 0;
    for (int bit = 0; bit < 8; ++bit) ones += (v >> bit) & 1;
    table[v] = static_cast<u8>((v & 0xA8) | (v == 0 ? 0x40 : 0) | ((ones & 1) == 0 ? 0x04 : 0));
  }
  return table;
}

class Z80 final : public Z80CoreHooks {
 public:
  // ---- constants ----
  // Flag bits of F.
  static constexpr u8 flagS = 0x80;   // sign
  static constexpr u8 flagZ = 0x40;   // zero
  static constexpr u8 flagY = 0x20;   // undocumented copy of bit 5
  static constexpr u8 flagH = 0x10;   // half carry
  static constexpr u8 flagX = 0x08;   // undocumented copy of bit 3
  static constexpr u8 flagPV = 0x04;  // parity or overflow
  static constexpr u8 flagN = 0x02;   // subtract
  static constexpr u8 flagC = 0x01;   // carry
  static constexpr std::array<u8, 256> szpFlags = makeZ80SzpFlags();

  // The register block: how the cards store a core in their state records,
  // 32 bytes, little-endian:
  //   0-15  A F B C D E H L, then A' F' B' C' D' E' H' L'
  //   16 I, 17 R, 18 IM
  //   19    bit 0 iff1, 1 iff2, 2 halted, 3 eiDelay, 4 nmiPending, 5 intLine
  //   20    intBusByte, 21 prefix
  //   22-31 IX, IY, SP, PC, WZ
  static constexpr std::size_t registerBlockSize = 32;
  using RegisterBlock = std::array<u8, registerBlockSize>;

  // ---- configuration ----
  // `observer` (from Z80CoreHooks): null, or the tracer called before each
  // instruction; the slot bus sets it through the card's z80Core.
  qelp::Z80Bus* bus;  // the card's bus; not owned, never null

  // ---- registers ----
  u8 a = 0xFF, f = 0xFF;                        // accumulator and flags (S Z Y H X P/V N C)
  u8 b = 0, c = 0, d = 0, e = 0, h = 0, l = 0;  // BC, DE and HL, high byte first
  u8 aAlt = 0, fAlt = 0, bAlt = 0, cAlt = 0;    // the alternate set AF' BC'
  u8 dAlt = 0, eAlt = 0, hAlt = 0, lAlt = 0;    // DE' HL'
  u16 ix = 0xFFFF, iy = 0xFFFF;                 // index registers
  u16 sp = 0xFFFF, pc = 0;                      // stack pointer, program counter
  u16 wz = 0;                                   // internal address latch (MEMPTR)
  u8 i = 0, r = 0;                              // interrupt vector base; refresh (bits 0-6 count)
  u8 im = 0;                                    // interrupt mode 0, 1 or 2

  // ---- lines and internal state ----
  bool iff1 = false, iff2 = false;  // interrupt enable flip-flops
  bool halted = false;              // HALT ran and no interrupt has ended it
  bool intLine = false;             // maskable interrupt input, level as the card set it
  bool nmiPending = false;          // an NMI waits to be taken
  bool eiDelay = false;             // the last instruction was EI: no interrupt before the next one
  u8 intBusByte = 0xFF;             // the byte on the data bus during an acknowledge
  u8 prefix = 0;                    // 0 none, 1 DD, 2 FD fetched; its instruction is still to come

  // ---- step counters ----
  i32 tStates = 0;        // T-states of the current step (what `step` returns)
  i32 accessTStates = 0;  // T-states of the step before the access now being made

  // ---- construction and lines ----
  // No observer, intLine low, acknowledge byte $FF, registers as after reset.
  explicit Z80(qelp::Z80Bus* bus);
  // The RESET line: AF = IX = IY = SP = $FFFF, every other register 0, IM 0,
  // flip-flops, halt, NMI, EI delay and prefix cleared. intLine and
  // intBusByte keep their values.
  void reset();
  // Sets the interrupt line (level-triggered: it stays up until lowered) and
  // the byte an acknowledge reads.
  void setInt(bool level, u8 busByte) {
    intLine = level;
    intBusByte = busByte;
  }

  // ---- running ----
  // One step over `bus`; returns its T-states (at least 4).
  int step();
  // The same step over a concrete bus type (defined in cards/Z80Execution.h).
  template <class Bus>
  int stepOn(Bus& onBus);

  // ---- stack and memory, as the instructions do them, over `bus` ----
  // Adds 1 to accessTStates, lowers SP by 2, writes the low byte at SP, then
  // the high byte at SP + 1.
  void push16(u16 value);
  // Writes the low byte at addr, then the high byte at addr + 1.
  void write16(u16 addr, u16 value);

  // ---- register pairs ----
  u16 af() const { return static_cast<u16>(a << 8 | f); }
  u16 bc() const { return static_cast<u16>(b << 8 | c); }
  u16 de() const { return static_cast<u16>(d << 8 | e); }
  u16 hl() const { return static_cast<u16>(h << 8 | l); }
  void setAF(u16 v) { a = static_cast<u8>(v >> 8), f = static_cast<u8>(v); }
  void setBC(u16 v) { b = static_cast<u8>(v >> 8), c = static_cast<u8>(v); }
  void setDE(u16 v) { d = static_cast<u8>(v >> 8), e = static_cast<u8>(v); }
  void setHL(u16 v) { h = static_cast<u8>(v >> 8), l = static_cast<u8>(v); }

  // ---- register block ----
  RegisterBlock saveRegisters() const;
  // Sets every register-block field and nothing else (the step counters,
  // the bus and the observer stay).
  void restoreRegisters(std::span<const u8, registerBlockSize> block);

 private:
  // Everything below is defined in cards/Z80Execution.h. Index modes: 0 HL,
  // 1 IX, 2 IY. Register numbers follow the opcode fields: 0 B, 1 C, 2 D,
  // 3 E, 4 H, 5 L, 6 (HL), 7 A.

  // --- bus access, counting accessTStates ---
  template <class Bus>
  u8 fetchOpcode(Bus& onBus);
  template <class Bus>
  u8 fetchByte(Bus& onBus);
  template <class Bus>
  u16 fetchWord(Bus& onBus);
  template <class Bus>
  u8 readByte(Bus& onBus, u16 addr);
  template <class Bus>
  void writeByte(Bus& onBus, u16 addr, u8 value);
  template <class Bus>
  u16 readWord(Bus& onBus, u16 addr);
  template <class Bus>
  void writeWord(Bus& onBus, u16 addr, u16 value);
  template <class Bus>
  void pushWord(Bus& onBus, u16 value);
  template <class Bus>
  u16 popWord(Bus& onBus);
  template <int Mode, class Bus>
  u16 indexedAddress(Bus& onBus);

  // --- pieces of a step ---
  template <class Bus>
  int acceptNmi(Bus& onBus);
  template <class Bus>
  int acceptInterrupt(Bus& onBus);
  template <class Bus>
  void executeMain(Bus& onBus, u8 opcode, int mode);
  template <class Bus, int Mode, int Opcode>
  void mainOpcode(Bus& onBus);
  template <class Bus, int Mode, int Opcode>
  static void runMainOpcode(Z80& core, Bus& onBus);
  template <class Bus, int Mode, std::size_t... Opcodes>
  static constexpr auto mainTable(std::index_sequence<Opcodes...>);
  template <class Bus>
  void executeCB(Bus& onBus);
  template <class Bus, int Opcode>
  void cbOpcode(Bus& onBus);
  template <class Bus, int Opcode>
  static void runCbOpcode(Z80& core, Bus& onBus);
  template <class Bus, std::size_t... Opcodes>
  static constexpr auto cbTable(std::index_sequence<Opcodes...>);
  template <class Bus>
  void executeIndexedCB(Bus& onBus, int mode);
  template <class Bus>
  void executeED(Bus& onBus);
  template <class Bus>
  void executeBlock(Bus& onBus, int y, int z);

  // --- registers by opcode field ---
  template <int Mode>
  u16 indexRegister() const;
  template <int Mode>
  void setIndexRegister(u16 value);
  template <int Mode, int Reg>
  u8 reg8() const;
  template <int Mode, int Reg>
  void setReg8(u8 value);
  u8 reg8(int reg) const;
  void setReg8(int reg, u8 value);
  template <int Mode>
  u16 pair(int p) const;
  template <int Mode>
  void setPair(int p, u16 value);
  bool condition(int cc) const;
  void incrementR() { r = static_cast<u8>((r & 0x80) | ((r + 1) & 0x7F)); }

  // --- arithmetic and flags ---
  void alu(int operation, u8 value);
  u8 subtract(u8 lhs, u8 rhs, int carry);
  u8 increment(u8 value);
  u8 decrement(u8 value);
  u16 add16(u16 lhs, u16 rhs);
  void adcHL(u16 value);
  void sbcHL(u16 value);
  u8 rotateShift(int operation, u8 value);
  void bitTest(int bit, u8 value, u8 undocumentedSource);
  void daa();
  void ioBlockFlags(u8 value, unsigned k);
  void ioBlockRepeatFlags();
};
