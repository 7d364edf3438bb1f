#pragma once
// The Z80's instruction code, a template over the bus it runs on. Only the
// files that run the core over a bus type include it: cards/Z80.cpp for the
// virtual qelp::Z80Bus, and benchmarks or tests with a concrete bus class.
//
// Decoding follows the opcode's octal fields: x = bits 7-6, y = bits 5-3,
// z = bits 2-0, p = y / 2, q = y % 2. The unprefixed table is instantiated
// once per index mode (0 HL, 1 IX, 2 IY) with the opcode as a template
// argument, so every field decision is made at compile time.

#include "cards/Z80.h"

// ---------------------------------------------------------------------------
// Bus access

template <class Bus>
inline u8 Z80::fetchOpcode(Bus& onBus) {
  const u8 opcode = onBus.read(pc);
  pc = static_cast<u16>(pc + 1);
  incrementR();
  accessTStates += 4;
  return opcode;
}

template <class Bus>
inline u8 Z80::readByte(Bus& onBus, u16 addr) {
  const u8 value = onBus.read(addr);
  accessTStates += 3;
  return value;
}

template <class Bus>
inline void Z80::writeByte(Bus& onBus, u16 addr, u8 value) {
  onBus.write(addr, value);
  accessTStates += 3;
}

template <class Bus>
inline u8 Z80::fetchByte(Bus& onBus) {
  const u8 value = readByte(onBus, pc);
  pc = static_cast<u16>(pc + 1);
  return value;
}

template <class Bus>
inline u16 Z80::fetchWord(Bus& onBus) {
  const u8 low = fetchByte(onBus);
  return static_cast<u16>(low | fetchByte(onBus) << 8);
}

template <class Bus>
inline u16 Z80::readWord(Bus& onBus, u16 addr) {
  const u8 low = readByte(onBus, addr);
  return static_cast<u16>(low | readByte(onBus, static_cast<u16>(addr + 1)) << 8);
}

template <class Bus>
inline void Z80::writeWord(Bus& onBus, u16 addr, u16 value) {
  writeByte(onBus, addr, static_cast<u8>(value));
  writeByte(onBus, static_cast<u16>(addr + 1), static_cast<u8>(value >> 8));
}

template <class Bus>
inline void Z80::pushWord(Bus& onBus, u16 value) {
  accessTStates += 1;
  sp = static_cast<u16>(sp - 2);
  writeWord(onBus, sp, value);
}

template <class Bus>
inline u16 Z80::popWord(Bus& onBus) {
  const u16 value = readWord(onBus, sp);
  sp = static_cast<u16>(sp + 2);
  return value;
}

// (IX+d) or (IY+d): fetches the displacement, latches the address in WZ and
// spends the 5 T-states of the address addition.
template <int Mode, class Bus>
inline u16 Z80::indexedAddress(Bus& onBus) {
  const auto displacement = static_cast<i8>(fetchByte(onBus));
  wz = static_cast<u16>(indexRegister<Mode>() + displacement);
  accessTStates += 5;
  return wz;
}

// ---------------------------------------------------------------------------
// Registers by opcode field

template <int Mode>
inline u16 Z80::indexRegister() const {
  if constexpr (Mode == 0) return hl();
  if constexpr (Mode == 1) return ix;
  if constexpr (Mode == 2) return iy;
}

template <int Mode>
inline void Z80::setIndexRegister(u16 value) {
  if constexpr (Mode == 0) setHL(value);
  if constexpr (Mode == 1) ix = value;
  if constexpr (Mode == 2) iy = value;
}

template <int Mode, int Reg>
inline u8 Z80::reg8() const {
  static_assert(Reg != 6, "(HL) is a memory operand");
  if constexpr (Reg == 0) return b;
  if constexpr (Reg == 1) return c;
  if constexpr (Reg == 2) return d;
  if constexpr (Reg == 3) return e;
  if constexpr (Reg == 4) return Mode == 0 ? h : static_cast<u8>(indexRegister<Mode>() >> 8);
  if constexpr (Reg == 5) return Mode == 0 ? l : static_cast<u8>(indexRegister<Mode>());
  if constexpr (Reg == 7) return a;
}

template <int Mode, int Reg>
inline void Z80::setReg8(u8 value) {
  static_assert(Reg != 6, "(HL) is a memory operand");
  if constexpr (Reg == 0) b = value;
  if constexpr (Reg == 1) c = value;
  if constexpr (Reg == 2) d = value;
  if constexpr (Reg == 3) e = value;
  if constexpr (Reg == 4) {
    if constexpr (Mode == 0)
      h = value;
    else
      setIndexRegister<Mode>(static_cast<u16>((indexRegister<Mode>() & 0x00FF) | value << 8));
  }
  if constexpr (Reg == 5) {
    if constexpr (Mode == 0)
      l = value;
    else
      setIndexRegister<Mode>(static_cast<u16>((indexRegister<Mode>() & 0xFF00) | value));
  }
  if constexpr (Reg == 7) a = value;
}

inline u8 Z80::reg8(int reg) const {
  switch (reg) {
    case 0:
      return b;
    case 1:
      return c;
    case 2:
      return d;
    case 3:
      return e;
    case 4:
      return h;
    case 5:
      return l;
    default:
      return a;
  }
}

inline void Z80::setReg8(int reg, u8 value) {
  switch (reg) {
    case 0:
      b = value;
      break;
    case 1:
      c = value;
      break;
    case 2:
      d = value;
      break;
    case 3:
      e = value;
      break;
    case 4:
      h = value;
      break;
    case 5:
      l = value;
      break;
    case 7:
      a = value;
      break;
    default:
      break;  // 6 is (HL): nothing to set
  }
}

// The register pairs of the rp field: BC, DE, HL (or the index), SP.
template <int Mode>
inline u16 Z80::pair(int p) const {
  switch (p) {
    case 0:
      return bc();
    case 1:
      return de();
    case 2:
      return indexRegister<Mode>();
    default:
      return sp;
  }
}

template <int Mode>
inline void Z80::setPair(int p, u16 value) {
  switch (p) {
    case 0:
      setBC(value);
      break;
    case 1:
      setDE(value);
      break;
    case 2:
      setIndexRegister<Mode>(value);
      break;
    default:
      sp = value;
      break;
  }
}

// NZ, Z, NC, C, PO, PE, P, M.
inline bool Z80::condition(int cc) const {
  static constexpr u8 masks[4] = {flagZ, flagC, flagPV, flagS};
  const bool set = (f & masks[cc >> 1]) != 0;
  return (cc & 1) ? set : !set;
}

// ---------------------------------------------------------------------------
// Arithmetic and flags

inline u8 Z80::subtract(u8 lhs, u8 rhs, int carry) {
  const int result = lhs - rhs - carry;
  const auto value = static_cast<u8>(result);
  f = static_cast<u8>((value & (flagS | flagY | flagX)) | (value == 0 ? flagZ : 0) |
                      ((lhs ^ rhs ^ result) & flagH) | (((lhs ^ rhs) & (lhs ^ result) & 0x80) ? flagPV : 0) |
                      flagN | ((result >> 8) & flagC));
  return value;
}

// ADD, ADC, SUB, SBC, AND, XOR, OR, CP by the y field.
inline void Z80::alu(int operation, u8 value) {
  switch (operation) {
    case 0:
    case 1: {
      const int carry = operation == 1 ? (f & flagC) : 0;
      const int result = a + value + carry;
      const auto sum = static_cast<u8>(result);
      f = static_cast<u8>((sum & (flagS | flagY | flagX)) | (sum == 0 ? flagZ : 0) |
                          ((a ^ value ^ result) & flagH) |
                          (((a ^ result) & (value ^ result) & 0x80) ? flagPV : 0) | ((result >> 8) & flagC));
      a = sum;
      break;
    }
    case 2:
      a = subtract(a, value, 0);
      break;
    case 3:
      a = subtract(a, value, f & flagC);
      break;
    case 4:
      a &= value;
      f = static_cast<u8>(szpFlags[a] | flagH);
      break;
    case 5:
      a ^= value;
      f = szpFlags[a];
      break;
    case 6:
      a |= value;
      f = szpFlags[a];
      break;
    default:
      subtract(a, value, 0);
      f = static_cast<u8>((f & ~(flagY | flagX)) | (value & (flagY | flagX)));
      break;
  }
}

inline u8 Z80::increment(u8 value) {
  const auto result = static_cast<u8>(value + 1);
  f = static_cast<u8>((f & flagC) | (result & (flagS | flagY | flagX)) | (result == 0 ? flagZ : 0) |
                      ((value & 0x0F) == 0x0F ? flagH : 0) | (value == 0x7F ? flagPV : 0));
  return result;
}

inline u8 Z80::decrement(u8 value) {
  const auto result = static_cast<u8>(value - 1);
  f = static_cast<u8>((f & flagC) | flagN | (result & (flagS | flagY | flagX)) | (result == 0 ? flagZ : 0) |
                      ((value & 0x0F) == 0 ? flagH : 0) | (value == 0x80 ? flagPV : 0));
  return result;
}

// ADD HL,rr (or IX, IY): S, Z and P/V kept; H from bit 11; Y and X from the
// high byte.
inline u16 Z80::add16(u16 lhs, u16 rhs) {
  const unsigned result = unsigned{lhs} + rhs;
  wz = static_cast<u16>(lhs + 1);
  f = static_cast<u8>((f & (flagS | flagZ | flagPV)) | ((result >> 8) & (flagY | flagX)) |
                      (((lhs ^ rhs ^ result) >> 8) & flagH) | ((result >> 16) & flagC));
  return static_cast<u16>(result);
}

inline void Z80::adcHL(u16 value) {
  const u16 lhs = hl();
  const unsigned result = unsigned{lhs} + value + (f & flagC);
  const auto sum = static_cast<u16>(result);
  wz = static_cast<u16>(lhs + 1);
  f = static_cast<u8>(((sum >> 8) & (flagS | flagY | flagX)) | (sum == 0 ? flagZ : 0) |
                      (((lhs ^ value ^ result) >> 8) & flagH) |
                      (((lhs ^ result) & (value ^ result) & 0x8000) ? flagPV : 0) | ((result >> 16) & flagC));
  setHL(sum);
}

inline void Z80::sbcHL(u16 value) {
  const u16 lhs = hl();
  const int result = lhs - value - (f & flagC);
  const auto difference = static_cast<u16>(result);
  wz = static_cast<u16>(lhs + 1);
  f = static_cast<u8>(((difference >> 8) & (flagS | flagY | flagX)) | (difference == 0 ? flagZ : 0) |
                      (((lhs ^ value ^ result) >> 8) & flagH) |
                      (((lhs ^ value) & (lhs ^ result) & 0x8000) ? flagPV : 0) | flagN |
                      ((result >> 16) & flagC));
  setHL(difference);
}

// RLC, RRC, RL, RR, SLA, SRA, SLL, SRL by the y field of a CB opcode.
inline u8 Z80::rotateShift(int operation, u8 value) {
  u8 result = 0;
  int carry = 0;
  switch (operation) {
    case 0:
      carry = value >> 7;
      result = static_cast<u8>(value << 1 | carry);
      break;
    case 1:
      carry = value & 1;
      result = static_cast<u8>(value >> 1 | carry << 7);
      break;
    case 2:
      carry = value >> 7;
      result = static_cast<u8>(value << 1 | (f & flagC));
      break;
    case 3:
      carry = value & 1;
      result = static_cast<u8>(value >> 1 | (f & flagC) << 7);
      break;
    case 4:
      carry = value >> 7;
      result = static_cast<u8>(value << 1);
      break;
    case 5:
      carry = value & 1;
      result = static_cast<u8>(value >> 1 | (value & 0x80));
      break;
    case 6:
      carry = value >> 7;
      result = static_cast<u8>(value << 1 | 1);
      break;
    default:
      carry = value & 1;
      result = static_cast<u8>(value >> 1);
      break;
  }
  f = static_cast<u8>(szpFlags[result] | carry);
  return result;
}

// BIT: Z and P/V when the bit is clear, H set, S only for a set bit 7, C
// kept, Y and X from `undocumentedSource` (the register, WZ's high byte or
// the indexed address's high byte).
inline void Z80::bitTest(int bit, u8 value, u8 undocumentedSource) {
  const bool set = (value >> bit) & 1;
  f = static_cast<u8>((f & flagC) | flagH | (undocumentedSource & (flagY | flagX)) |
                      (set ? (bit == 7 ? flagS : 0) : (flagZ | flagPV)));
}

inline void Z80::daa() {
  int correction = 0;
  u8 carry = f & flagC;
  if ((f & flagH) || (a & 0x0F) > 9) correction = 0x06;
  if (carry || a > 0x99) {
    correction |= 0x60;
    carry = flagC;
  }
  const auto result = static_cast<u8>((f & flagN) ? a - correction : a + correction);
  f = static_cast<u8>(szpFlags[result] | ((a ^ result) & flagH) | (f & flagN) | carry);
  a = result;
}

// INI, IND, OUTI, OUTD (B already decremented): k is the byte plus C +- 1
// (input) or the new L (output).
inline void Z80::ioBlockFlags(u8 value, unsigned k) {
  f = static_cast<u8>((b & (flagS | flagY | flagX)) | (b == 0 ? flagZ : 0) | ((value & 0x80) ? flagN : 0) |
                      (k > 0xFF ? (flagH | flagC) : 0) | (szpFlags[(k & 7) ^ b] & flagPV));
}

// The repeating I/O forms adjust H and P/V once more while they repeat.
inline void Z80::ioBlockRepeatFlags() {
  u8 parityTerm = 0;
  if (f & flagC) {
    const bool halfSet = (f & flagN) ? (b & 0x0F) == 0 : (b & 0x0F) == 0x0F;
    f = static_cast<u8>((f & ~flagH) | (halfSet ? flagH : 0));
    parityTerm = szpFlags[((f & flagN) ? b - 1 : b + 1) & 7] & flagPV;
  } else {
    parityTerm = szpFlags[b & 7] & flagPV;
  }
  f = static_cast<u8>((f & ~flagPV) | ((f & flagPV) == parityTerm ? flagPV : 0));
}

// ---------------------------------------------------------------------------
// The step

template <class Bus>
int Z80::stepOn(Bus& onBus) {
  tStates = 0;
  accessTStates = 0;
  int mode = prefix;
  if (mode != 0) [[unlikely]] {
    // The instruction after a prefix: no interrupt, no observer call.
    prefix = 0;
    if (mode > 2) mode = 0;  // only from a damaged register block
  } else {
    if (nmiPending) [[unlikely]]
      return acceptNmi(onBus);
    if (intLine && iff1 && !eiDelay) [[unlikely]]
      return acceptInterrupt(onBus);
    eiDelay = false;
    if (halted) [[unlikely]] {
      incrementR();
      tStates = 4;
      return tStates;
    }
    if (observer != nullptr) [[unlikely]]
      observer->onInstruction(*this);
  }
  const u8 opcode = fetchOpcode(onBus);
  executeMain(onBus, opcode, mode);
  return tStates;
}

template <class Bus>
int Z80::acceptNmi(Bus& onBus) {
  nmiPending = false;
  halted = false;
  iff1 = false;
  incrementR();
  accessTStates = 1;
  sp = static_cast<u16>(sp - 2);
  writeWord(onBus, sp, pc);
  pc = wz = 0x0066;
  tStates = 11;
  return tStates;
}

template <class Bus>
int Z80::acceptInterrupt(Bus& onBus) {
  halted = false;
  iff1 = iff2 = false;
  incrementR();
  pushWord(onBus, pc);
  if (im == 2) {
    pc = wz = readWord(onBus, static_cast<u16>(i << 8 | intBusByte));
    tStates = 19;
  } else {
    // IM 1 is RST 38h; IM 0 takes the acknowledge byte as an RST whatever
    // its other bits.
    pc = wz = im == 1 ? 0x0038 : (intBusByte & 0x38);
    tStates = 13;
  }
  return tStates;
}

template <class Bus, int Mode, std::size_t... Opcodes>
constexpr auto Z80::mainTable(std::index_sequence<Opcodes...>) {
  using Handler = void (*)(Z80&, Bus&);
  return std::array<Handler, 256>{&Z80::runMainOpcode<Bus, Mode, static_cast<int>(Opcodes)>...};
}

template <class Bus, int Mode, int Opcode>
void Z80::runMainOpcode(Z80& core, Bus& onBus) {
  core.mainOpcode<Bus, Mode, Opcode>(onBus);
}

template <class Bus>
inline void Z80::executeMain(Bus& onBus, u8 opcode, int mode) {
  static constexpr auto plain = mainTable<Bus, 0>(std::make_index_sequence<256>{});
  static constexpr auto withIx = mainTable<Bus, 1>(std::make_index_sequence<256>{});
  static constexpr auto withIy = mainTable<Bus, 2>(std::make_index_sequence<256>{});
  switch (mode) {
    case 0:
      plain[opcode](*this, onBus);
      break;
    case 1:
      withIx[opcode](*this, onBus);
      break;
    default:
      withIy[opcode](*this, onBus);
      break;
  }
}

// One unprefixed opcode (or the opcode after DD or FD, Mode 1 or 2). The
// prefixes themselves, CB and ED sit in this table too.
template <class Bus, int Mode, int Opcode>
inline void Z80::mainOpcode(Bus& onBus) {
  constexpr int x = Opcode >> 6, y = (Opcode >> 3) & 7, z = Opcode & 7, p = y >> 1, q = y & 1;
  // Cycles an (HL) operand adds when it is (IX+d): displacement and address.
  constexpr int indexed = Mode == 0 ? 0 : 8;

  if constexpr (x == 0) {
    if constexpr (z == 0) {
      if constexpr (y == 0) {  // NOP
        tStates += 4;
      } else if constexpr (y == 1) {  // EX AF,AF'
        std::swap(a, aAlt);
        std::swap(f, fAlt);
        tStates += 4;
      } else if constexpr (y == 2) {  // DJNZ d
        b = static_cast<u8>(b - 1);
        const auto displacement = static_cast<i8>(fetchByte(onBus));
        if (b != 0) {
          pc = wz = static_cast<u16>(pc + displacement);
          tStates += 13;
        } else {
          tStates += 8;
        }
      } else {  // JR d, JR cc,d
        const auto displacement = static_cast<i8>(fetchByte(onBus));
        bool taken = true;
        if constexpr (y >= 4) taken = condition(y - 4);
        if (taken) {
          pc = wz = static_cast<u16>(pc + displacement);
          tStates += 12;
        } else {
          tStates += 7;
        }
      }
    } else if constexpr (z == 1) {
      if constexpr (q == 0) {  // LD rr,nn
        setPair<Mode>(p, fetchWord(onBus));
        tStates += 10;
      } else {  // ADD HL,rr
        setIndexRegister<Mode>(add16(indexRegister<Mode>(), pair<Mode>(p)));
        tStates += 11;
      }
    } else if constexpr (z == 2) {
      if constexpr (q == 0 && p < 2) {  // LD (BC),A  LD (DE),A
        const u16 addr = p == 0 ? bc() : de();
        writeByte(onBus, addr, a);
        wz = static_cast<u16>(a << 8 | ((addr + 1) & 0xFF));
        tStates += 7;
      } else if constexpr (q == 0 && p == 2) {  // LD (nn),HL
        const u16 addr = fetchWord(onBus);
        writeWord(onBus, addr, indexRegister<Mode>());
        wz = static_cast<u16>(addr + 1);
        tStates += 16;
      } else if constexpr (q == 0) {  // LD (nn),A
        const u16 addr = fetchWord(onBus);
        writeByte(onBus, addr, a);
        wz = static_cast<u16>(a << 8 | ((addr + 1) & 0xFF));
        tStates += 13;
      } else if constexpr (p < 2) {  // LD A,(BC)  LD A,(DE)
        const u16 addr = p == 0 ? bc() : de();
        a = readByte(onBus, addr);
        wz = static_cast<u16>(addr + 1);
        tStates += 7;
      } else if constexpr (p == 2) {  // LD HL,(nn)
        const u16 addr = fetchWord(onBus);
        setIndexRegister<Mode>(readWord(onBus, addr));
        wz = static_cast<u16>(addr + 1);
        tStates += 16;
      } else {  // LD A,(nn)
        const u16 addr = fetchWord(onBus);
        a = readByte(onBus, addr);
        wz = static_cast<u16>(addr + 1);
        tStates += 13;
      }
    } else if constexpr (z == 3) {  // INC rr  DEC rr
      setPair<Mode>(p, static_cast<u16>(pair<Mode>(p) + (q == 0 ? 1 : -1)));
      tStates += 6;
    } else if constexpr (z == 4 || z == 5) {  // INC r  DEC r
      if constexpr (y == 6) {
        const u16 addr = Mode == 0 ? hl() : indexedAddress<Mode>(onBus);
        const u8 value = readByte(onBus, addr);
        accessTStates += 1;
        writeByte(onBus, addr, z == 4 ? increment(value) : decrement(value));
        tStates += 11 + indexed;
      } else {
        setReg8<Mode, y>(z == 4 ? increment(reg8<Mode, y>()) : decrement(reg8<Mode, y>()));
        tStates += 4;
      }
    } else if constexpr (z == 6) {  // LD r,n
      if constexpr (y == 6 && Mode == 0) {
        const u8 value = fetchByte(onBus);
        writeByte(onBus, hl(), value);
        tStates += 10;
      } else if constexpr (y == 6) {  // LD (IX+d),n: no 5 after d, 2 after n
        const auto displacement = static_cast<i8>(fetchByte(onBus));
        wz = static_cast<u16>(indexRegister<Mode>() + displacement);
        const u8 value = fetchByte(onBus);
        accessTStates += 2;
        writeByte(onBus, wz, value);
        tStates += 15;
      } else {
        setReg8<Mode, y>(fetchByte(onBus));
        tStates += 7;
      }
    } else {
      if constexpr (y == 0) {  // RLCA
        a = static_cast<u8>(a << 1 | a >> 7);
        f = static_cast<u8>((f & (flagS | flagZ | flagPV)) | (a & (flagY | flagX | flagC)));
      } else if constexpr (y == 1) {  // RRCA
        const u8 carry = a & 1;
        a = static_cast<u8>(a >> 1 | carry << 7);
        f = static_cast<u8>((f & (flagS | flagZ | flagPV)) | (a & (flagY | flagX)) | carry);
      } else if constexpr (y == 2) {  // RLA
        const u8 carry = a >> 7;
        a = static_cast<u8>(a << 1 | (f & flagC));
        f = static_cast<u8>((f & (flagS | flagZ | flagPV)) | (a & (flagY | flagX)) | carry);
      } else if constexpr (y == 3) {  // RRA
        const u8 carry = a & 1;
        a = static_cast<u8>(a >> 1 | (f & flagC) << 7);
        f = static_cast<u8>((f & (flagS | flagZ | flagPV)) | (a & (flagY | flagX)) | carry);
      } else if constexpr (y == 4) {
        daa();
      } else if constexpr (y == 5) {  // CPL
        a = static_cast<u8>(~a);
        f = static_cast<u8>((f & (flagS | flagZ | flagPV | flagC)) | flagH | flagN | (a & (flagY | flagX)));
      } else if constexpr (y == 6) {  // SCF
        f = static_cast<u8>((f & (flagS | flagZ | flagPV)) | flagC | (a & (flagY | flagX)));
      } else {  // CCF
        f = static_cast<u8>((f & (flagS | flagZ | flagPV)) | ((f & flagC) ? flagH : flagC) |
                            (a & (flagY | flagX)));
      }
      tStates += 4;
    }
  } else if constexpr (x == 1) {
    if constexpr (Opcode == 0x76) {  // HALT: PC stays past it
      halted = true;
      tStates += 4;
    } else if constexpr (y == 6) {  // LD (HL),r: with (IX+d), r is the real H or L
      const u16 addr = Mode == 0 ? hl() : indexedAddress<Mode>(onBus);
      writeByte(onBus, addr, reg8<0, z>());
      tStates += 7 + indexed;
    } else if constexpr (z == 6) {  // LD r,(HL)
      const u16 addr = Mode == 0 ? hl() : indexedAddress<Mode>(onBus);
      setReg8<0, y>(readByte(onBus, addr));
      tStates += 7 + indexed;
    } else {  // LD r,r'
      setReg8<Mode, y>(reg8<Mode, z>());
      tStates += 4;
    }
  } else if constexpr (x == 2) {  // ALU A,r
    if constexpr (z == 6) {
      const u16 addr = Mode == 0 ? hl() : indexedAddress<Mode>(onBus);
      alu(y, readByte(onBus, addr));
      tStates += 7 + indexed;
    } else {
      alu(y, reg8<Mode, z>());
      tStates += 4;
    }
  } else {
    if constexpr (z == 0) {  // RET cc
      accessTStates += 1;
      if (condition(y)) {
        pc = wz = popWord(onBus);
        tStates += 11;
      } else {
        tStates += 5;
      }
    } else if constexpr (z == 1 && q == 0) {  // POP rr
      const u16 value = popWord(onBus);
      if constexpr (p == 3)
        setAF(value);
      else
        setPair<Mode>(p, value);
      tStates += 10;
    } else if constexpr (z == 1) {
      if constexpr (p == 0) {  // RET
        pc = wz = popWord(onBus);
        tStates += 10;
      } else if constexpr (p == 1) {  // EXX
        std::swap(b, bAlt);
        std::swap(c, cAlt);
        std::swap(d, dAlt);
        std::swap(e, eAlt);
        std::swap(h, hAlt);
        std::swap(l, lAlt);
        tStates += 4;
      } else if constexpr (p == 2) {  // JP (HL)
        pc = indexRegister<Mode>();
        tStates += 4;
      } else {  // LD SP,HL
        sp = indexRegister<Mode>();
        tStates += 6;
      }
    } else if constexpr (z == 2) {  // JP cc,nn
      wz = fetchWord(onBus);
      if (condition(y)) pc = wz;
      tStates += 10;
    } else if constexpr (z == 3) {
      if constexpr (y == 0) {  // JP nn
        pc = wz = fetchWord(onBus);
        tStates += 10;
      } else if constexpr (y == 1) {  // CB prefix
        if constexpr (Mode == 0)
          executeCB(onBus);
        else
          executeIndexedCB(onBus, Mode);
      } else if constexpr (y == 2) {  // OUT (n),A
        const u8 port = fetchByte(onBus);
        onBus.out(static_cast<u16>(a << 8 | port), a);
        wz = static_cast<u16>(a << 8 | ((port + 1) & 0xFF));
        tStates += 11;
      } else if constexpr (y == 3) {  // IN A,(n)
        const auto port = static_cast<u16>(a << 8 | fetchByte(onBus));
        a = onBus.in(port);
        wz = static_cast<u16>(port + 1);
        tStates += 11;
      } else if constexpr (y == 4) {  // EX (SP),HL
        const u16 value = readWord(onBus, sp);
        const u16 old = indexRegister<Mode>();
        accessTStates += 1;
        writeByte(onBus, static_cast<u16>(sp + 1), static_cast<u8>(old >> 8));
        writeByte(onBus, sp, static_cast<u8>(old));
        setIndexRegister<Mode>(value);
        wz = value;
        tStates += 19;
      } else if constexpr (y == 5) {  // EX DE,HL: never IX or IY
        std::swap(d, h);
        std::swap(e, l);
        tStates += 4;
      } else if constexpr (y == 6) {  // DI
        iff1 = iff2 = false;
        tStates += 4;
      } else {  // EI
        iff1 = iff2 = true;
        eiDelay = true;
        tStates += 4;
      }
    } else if constexpr (z == 4) {  // CALL cc,nn
      wz = fetchWord(onBus);
      if (condition(y)) {
        pushWord(onBus, pc);
        pc = wz;
        tStates += 17;
      } else {
        tStates += 10;
      }
    } else if constexpr (z == 5 && q == 0) {  // PUSH rr
      pushWord(onBus, p == 3 ? af() : pair<Mode>(p));
      tStates += 11;
    } else if constexpr (z == 5) {
      if constexpr (p == 0) {  // CALL nn
        wz = fetchWord(onBus);
        pushWord(onBus, pc);
        pc = wz;
        tStates += 17;
      } else if constexpr (p == 1 || p == 3) {  // DD, FD: a step of its own
        prefix = p == 1 ? 1 : 2;
        tStates = 4;
      } else {  // ED: an index prefix before it is dropped
        executeED(onBus);
      }
    } else if constexpr (z == 6) {  // ALU A,n
      alu(y, fetchByte(onBus));
      tStates += 7;
    } else {  // RST
      pushWord(onBus, pc);
      pc = wz = static_cast<u16>(y * 8);
      tStates += 11;
    }
  }
}

// ---------------------------------------------------------------------------
// CB: rotates, shifts, BIT, RES, SET

template <class Bus, std::size_t... Opcodes>
constexpr auto Z80::cbTable(std::index_sequence<Opcodes...>) {
  using Handler = void (*)(Z80&, Bus&);
  return std::array<Handler, 256>{&Z80::runCbOpcode<Bus, static_cast<int>(Opcodes)>...};
}

template <class Bus, int Opcode>
void Z80::runCbOpcode(Z80& core, Bus& onBus) {
  core.cbOpcode<Bus, Opcode>(onBus);
}

template <class Bus>
inline void Z80::executeCB(Bus& onBus) {
  static constexpr auto table = cbTable<Bus>(std::make_index_sequence<256>{});
  table[fetchOpcode(onBus)](*this, onBus);
}

template <class Bus, int Opcode>
inline void Z80::cbOpcode(Bus& onBus) {
  constexpr int x = Opcode >> 6, y = (Opcode >> 3) & 7, z = Opcode & 7;
  const auto apply = [&](u8 value) -> u8 {
    if constexpr (x == 0) return rotateShift(y, value);
    if constexpr (x == 2) return static_cast<u8>(value & ~(1 << y));
    if constexpr (x == 3) return static_cast<u8>(value | (1 << y));
    return value;
  };
  if constexpr (z == 6) {
    const u16 addr = hl();
    const u8 value = readByte(onBus, addr);
    if constexpr (x == 1) {
      bitTest(y, value, static_cast<u8>(wz >> 8));
      tStates += 12;
    } else {
      accessTStates += 1;
      writeByte(onBus, addr, apply(value));
      tStates += 15;
    }
  } else {
    if constexpr (x == 1)
      bitTest(y, reg8<0, z>(), reg8<0, z>());
    else
      setReg8<0, z>(apply(reg8<0, z>()));
    tStates += 8;
  }
}

// DD CB d op, FD CB d op: the operation byte is read as data (R does not
// count it). Every operation but BIT writes memory and, for a register
// field other than 6, the same result into that (real) register.
template <class Bus>
void Z80::executeIndexedCB(Bus& onBus, int mode) {
  const auto displacement = static_cast<i8>(fetchByte(onBus));
  wz = static_cast<u16>((mode == 1 ? ix : iy) + displacement);
  const u8 operation = fetchByte(onBus);
  accessTStates += 2;
  const u8 value = readByte(onBus, wz);
  const int x = operation >> 6, y = (operation >> 3) & 7, z = operation & 7;
  if (x == 1) {
    bitTest(y, value, static_cast<u8>(wz >> 8));
    tStates += 16;
    return;
  }
  u8 result = 0;
  if (x == 0)
    result = rotateShift(y, value);
  else if (x == 2)
    result = static_cast<u8>(value & ~(1 << y));
  else
    result = static_cast<u8>(value | (1 << y));
  accessTStates += 1;
  writeByte(onBus, wz, result);
  setReg8(z, result);
  tStates += 19;
}

// ---------------------------------------------------------------------------
// ED

template <class Bus>
void Z80::executeED(Bus& onBus) {
  const u8 opcode = fetchOpcode(onBus);
  const int x = opcode >> 6, y = (opcode >> 3) & 7, z = opcode & 7, p = y >> 1, q = y & 1;
  if (x == 2 && z <= 3 && y >= 4) {
    executeBlock(onBus, y, z);
    return;
  }
  if (x != 1) {  // undefined: 8 T-states, nothing else
    tStates += 8;
    return;
  }
  switch (z) {
    case 0: {  // IN r,(C); ED 70 sets the flags only
      const u16 port = bc();
      const u8 value = onBus.in(port);
      wz = static_cast<u16>(port + 1);
      f = static_cast<u8>((f & flagC) | szpFlags[value]);
      setReg8(y, value);
      tStates += 12;
      break;
    }
    case 1: {  // OUT (C),r; ED 71 writes 0
      const u16 port = bc();
      onBus.out(port, y == 6 ? 0 : reg8(y));
      wz = static_cast<u16>(port + 1);
      tStates += 12;
      break;
    }
    case 2:  // SBC HL,rr  ADC HL,rr
      if (q == 0)
        sbcHL(pair<0>(p));
      else
        adcHL(pair<0>(p));
      tStates += 15;
      break;
    case 3: {  // LD (nn),rr  LD rr,(nn)
      const u16 addr = fetchWord(onBus);
      if (q == 0)
        writeWord(onBus, addr, pair<0>(p));
      else
        setPair<0>(p, readWord(onBus, addr));
      wz = static_cast<u16>(addr + 1);
      tStates += 20;
      break;
    }
    case 4:  // NEG
      a = subtract(0, a, 0);
      tStates += 8;
      break;
    case 5:  // RETN, RETI
      iff1 = iff2;
      pc = wz = popWord(onBus);
      tStates += 14;
      break;
    case 6: {  // IM 0, 0, 1, 2 by the low two bits of y
      static constexpr u8 modes[4] = {0, 0, 1, 2};
      im = modes[y & 3];
      tStates += 8;
      break;
    }
    default:
      switch (y) {
        case 0:  // LD I,A
          i = a;
          tStates += 9;
          break;
        case 1:  // LD R,A: all eight bits
          r = a;
          tStates += 9;
          break;
        case 2:  // LD A,I
        case 3:  // LD A,R
          a = y == 2 ? i : r;
          f = static_cast<u8>((f & flagC) | (a & (flagS | flagY | flagX)) | (a == 0 ? flagZ : 0) |
                              (iff2 ? flagPV : 0));
          tStates += 9;
          break;
        case 4:    // RRD
        case 5: {  // RLD
          const u16 addr = hl();
          const u8 value = readByte(onBus, addr);
          accessTStates += 4;
          u8 stored = 0;
          if (y == 4) {
            stored = static_cast<u8>(a << 4 | value >> 4);
            a = static_cast<u8>((a & 0xF0) | (value & 0x0F));
          } else {
            stored = static_cast<u8>(value << 4 | (a & 0x0F));
            a = static_cast<u8>((a & 0xF0) | value >> 4);
          }
          writeByte(onBus, addr, stored);
          f = static_cast<u8>((f & flagC) | szpFlags[a]);
          wz = static_cast<u16>(addr + 1);
          tStates += 18;
          break;
        }
        default:  // ED 77, ED 7F: undefined
          tStates += 8;
          break;
      }
      break;
  }
}

// LDI/LDD/LDIR/LDDR, CPI..., INI..., OUTI... (y 4 increments, 5 decrements,
// 6 and 7 repeat; z picks the family).
template <class Bus>
void Z80::executeBlock(Bus& onBus, int y, int z) {
  const int step = (y & 1) ? -1 : 1;
  const bool repeating = y >= 6;
  bool repeat = false;
  switch (z) {
    case 0: {
      const u8 value = readByte(onBus, hl());
      writeByte(onBus, de(), value);
      setHL(static_cast<u16>(hl() + step));
      setDE(static_cast<u16>(de() + step));
      setBC(static_cast<u16>(bc() - 1));
      const auto n = static_cast<u8>(value + a);
      f = static_cast<u8>((f & (flagS | flagZ | flagC)) | (n & flagX) | ((n << 4) & flagY) |
                          (bc() != 0 ? flagPV : 0));
      repeat = repeating && bc() != 0;
      break;
    }
    case 1: {
      const u8 value = readByte(onBus, hl());
      const auto result = static_cast<u8>(a - value);
      const u8 half = (a ^ value ^ result) & flagH;
      const auto n = static_cast<u8>(result - (half ? 1 : 0));
      setHL(static_cast<u16>(hl() + step));
      setBC(static_cast<u16>(bc() - 1));
      wz = static_cast<u16>(wz + step);
      f = static_cast<u8>((f & flagC) | flagN | (result & flagS) | (result == 0 ? flagZ : 0) | half |
                          (n & flagX) | ((n << 4) & flagY) | (bc() != 0 ? flagPV : 0));
      repeat = repeating && bc() != 0 && result != 0;
      break;
    }
    case 2: {
      const u8 value = onBus.in(bc());
      wz = static_cast<u16>(bc() + step);
      b = static_cast<u8>(b - 1);
      writeByte(onBus, hl(), value);
      setHL(static_cast<u16>(hl() + step));
      ioBlockFlags(value, value + ((c + step) & 0xFF));
      repeat = repeating && b != 0;
      break;
    }
    default: {
      const u8 value = readByte(onBus, hl());
      b = static_cast<u8>(b - 1);
      onBus.out(bc(), value);
      wz = static_cast<u16>(bc() + step);
      setHL(static_cast<u16>(hl() + step));
      ioBlockFlags(value, value + unsigned{l});
      repeat = repeating && b != 0;
      break;
    }
  }
  if (!repeat) {
    tStates += 16;
    return;
  }
  // Run the instruction again: PC back on it, Y and X from its address.
  pc = static_cast<u16>(pc - 2);
  wz = static_cast<u16>(pc + 1);
  f = static_cast<u8>((f & ~(flagY | flagX)) | ((pc >> 8) & (flagY | flagX)));
  if (z >= 2) ioBlockRepeatFlags();
  tStates += 21;
}
