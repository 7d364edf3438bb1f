/*
 * Defines one instruction handler per opcode. execute looks up the opcode's row at compile time,
 * sorts the operation by how it uses an operand, and lets if constexpr keep only that
 * instruction's branch, so each instantiation holds just its own code. Instructions with a data
 * operand first work out the operand address and the in-flight cycle of the operand access, then
 * do a read, a store or a read-modify-write. The other groups (index-masked stores, branches, bit
 * branches, no-operations, halts, jumps, returns, stack and register instructions) make their own
 * accesses. Every branch ends by setting c.cycles to the instruction's total.
 */
#pragma once
// The instruction set of BasicM6502: one handler per opcode, generated from
// its opcode row (the arithmetic they share is in core/M6502Arithmetic.h).
// A handler works on a register set `c`: the CPU itself, or the run loop's
// register copy (core/M6502RunContext.h), which offer the same registers and
// bus calls. Included through core/M6502Execution.h where the template is
// instantiated.
//
// Every handler makes its bus accesses through read/write with the in-flight
// cycle each access falls on (fetch is a read of the instruction stream). The opcode fetch is at 0; the
// operand read or the store is on the instruction's last cycle; a read-modify-write reads on its third-last
// cycle and writes on its last; the NMOS dummy read of an indexed access is on the cycle before the operand
// access. Cards and soft switches see those cycles, so they are part of the behaviour, not decoration.

#include "core/M6502Core.h"

namespace m6502_detail {

// How an instruction uses its operand address.
enum class Access { none, read, store, readModifyWrite };

// clang-format off
constexpr Access accessOf(Op op) {
  // This sorting picks the branch of execute. An op missing from these lists reaches a later
  // branch and, if none handles it, stops the build at a static_assert.
  switch (op) {
    case Op::LDA: case Op::LDX: case Op::LDY: case Op::AND: case Op::ORA: case Op::EOR: case Op::ADC:
    case Op::SBC: case Op::CMP: case Op::CPX: case Op::CPY: case Op::BIT: case Op::LAX: case Op::LAS:
    case Op::ANC: case Op::ALR: case Op::ARR: case Op::ANE: case Op::LXA: case Op::SBX:
      return Access::read;
    case Op::STA: case Op::STX: case Op::STY: case Op::STZ: case Op::SAX:
      return Access::store;
    case Op::ASL: case Op::LSR: case Op::ROL: case Op::ROR: case Op::INC: case Op::DEC: case Op::TSB:
    case Op::TRB: case Op::SLO: case Op::RLA: case Op::SRE: case Op::RRA: case Op::DCP: case Op::ISC:
    case Op::RMB0: case Op::RMB1: case Op::RMB2: case Op::RMB3: case Op::RMB4: case Op::RMB5: case Op::RMB6:
    case Op::RMB7: case Op::SMB0: case Op::SMB1: case Op::SMB2: case Op::SMB3: case Op::SMB4: case Op::SMB5:
    case Op::SMB6: case Op::SMB7:
      return Access::readModifyWrite;
    default:
      return Access::none;
  }
}
// clang-format on

constexpr bool isShift(Op op) { return op == Op::ASL || op == Op::LSR || op == Op::ROL || op == Op::ROR; }

// BRA is listed so it goes through the branch path, where its condition is left true.
constexpr bool isBranch(Op op) {
  return op == Op::BPL || op == Op::BMI || op == Op::BVC || op == Op::BVS || op == Op::BCC || op == Op::BCS ||
         op == Op::BNE || op == Op::BEQ || op == Op::BRA;
}

// Inclusive on both ends, and it relies on the enum declaring each group's members in consecutive
// order.
constexpr bool inRange(Op op, Op first, Op last) { return op >= first && op <= last; }

// Bit number of RMBn, SMBn, BBRn and BBSn.
constexpr int bitOf(Op op) {
  // Example: SMB5 falls in the second range and gives 5. Any op outside the first three ranges is
  // taken as a BBSn, so call this only for these four groups.
  if (inRange(op, Op::RMB0, Op::RMB7)) return static_cast<int>(op) - static_cast<int>(Op::RMB0);
  if (inRange(op, Op::SMB0, Op::SMB7)) return static_cast<int>(op) - static_cast<int>(Op::SMB0);
  if (inRange(op, Op::BBR0, Op::BBR7)) return static_cast<int>(op) - static_cast<int>(Op::BBR0);
  return static_cast<int>(op) - static_cast<int>(Op::BBS0);
}

// Compares only the high bytes. Example: 0x12FF and 0x1304 differ in their high byte, so this
// returns true.
constexpr bool pageCrossed(u16 a, u16 b) { return ((a ^ b) & 0xFF00) != 0; }

// The NMOS indexed dummy read goes to the base's page with the sum's low byte.
constexpr u16 uncarried(u16 base, u16 sum) { return static_cast<u16>((base & 0xFF00) | (sum & 0x00FF)); }

}  // namespace m6502_detail

// ---------------------------------------------------------------------------
// The instruction handlers

template <class Bus>
template <OpcodeSet S, u8 Opcode, class Regs>
inline void BasicM6502<Bus>::execute(Regs& c) {
  using namespace m6502_detail;
  // Every value below is a compile-time constant, so each instantiation contains only the code for
  // this one opcode.
  constexpr OpcodeRow row = opcodeRow(S, Opcode);
  constexpr Op op = row.op;
  constexpr AddrMode mode = row.mode;
  constexpr bool nmos = S == OpcodeSet::nmos6502;
  constexpr Access access = accessOf(op);

  // The accumulator forms of the read-modify-write instructions have mode imp, so they skip this
  // block and are handled further down.
  if constexpr (access != Access::none && mode != AddrMode::imp) {
    // An instruction with a data operand. Addressing: leaves the operand address in ea and returns the
    // in-flight count n at which the operation starts.
    u16 ea = 0;
    int n = 0;
    if constexpr (mode == AddrMode::imm) {
      // For an immediate operand the address is PC itself. The value is read later as a fetch on
      // cycle 1.
      ea = c.PC++;
      n = 1;
    } else if constexpr (mode == AddrMode::zp) {
      ea = c.fetch(c.PC++, 1);
      n = 2;
    } else if constexpr (mode == AddrMode::zpx || mode == AddrMode::zpy) {
      const u8 index = mode == AddrMode::zpx ? c.X : c.Y;
      // The cast keeps the sum inside zero page: 0xF0 plus X = 0x20 gives 0x10, not 0x110.
      ea = static_cast<u8>(c.fetch(c.PC++, 1) + index);
      n = 3;
    } else if constexpr (mode == AddrMode::abs) {
      const u8 low = c.fetch(c.PC, 1);
      // The low byte is fetched on cycle 1 and the high byte on cycle 2, so the operand access
      // falls on cycle 3.
      ea = static_cast<u16>(low | (c.fetch(static_cast<u16>(c.PC + 1), 2) << 8));
      c.PC += 2;
      n = 3;
    } else if constexpr (mode == AddrMode::abx || mode == AddrMode::aby) {
      const u8 index = mode == AddrMode::abx ? c.X : c.Y;
      const u8 low = c.fetch(c.PC, 1);
      // Reads take the extra cycle only on a crossing. Example: base 0x12F0 with Y = 0x20 gives
      // 0x1310, which crosses. The NMOS then reads 0x1210 on cycle 3, the operand is read on cycle
      // 4, and the instruction takes 5 cycles.
      if constexpr (access == Access::read) {
        const u16 base = static_cast<u16>(low | (c.fetch(static_cast<u16>(c.PC + 1), 2) << 8));
        c.PC += 2;
        ea = static_cast<u16>(base + index);
        n = 3;
        if (pageCrossed(base, ea)) {
          if constexpr (nmos) c.read(uncarried(base, ea), 3);
          n = 4;
        }
      } else {
        const u16 base = static_cast<u16>(low | (c.fetch(static_cast<u16>(c.PC + 1), 1) << 8));
        c.PC += 2;
        ea = static_cast<u16>(base + index);
        if constexpr (!nmos && isShift(op)) {
          // The 65C02's shifts by X take the extra cycle only on a crossing.
          n = pageCrossed(base, ea) ? 4 : 3;
        } else {
          // Stores and read-modify-writes by index always take the extra cycle. The NMOS makes its
          // dummy read at the uncarried address. The 65C02 reads ea on cycle 3 only when no page
          // is crossed.
          if constexpr (nmos) {
            c.read(uncarried(base, ea), 3);
          } else {
            if (!pageCrossed(base, ea)) c.read(ea, 3);
          }
          n = 4;
        }
      }
    } else if constexpr (mode == AddrMode::izx) {
      // Both pointer bytes stay in zero page: a pointer of 0xFF takes its high byte from 0x00.
      const u8 pointer = static_cast<u8>(c.fetch(c.PC++, 1) + c.X);
      const u8 low = c.read(pointer, 1);
      ea = static_cast<u16>(low | (c.read(static_cast<u8>(pointer + 1), 1) << 8));
      n = 5;
    } else if constexpr (mode == AddrMode::izy) {
      const u8 pointer = c.fetch(c.PC++, 1);
      const u8 low = c.read(pointer, 1);
      const u16 base = static_cast<u16>(low | (c.read(static_cast<u8>(pointer + 1), 1) << 8));
      // The Y addition is a full 16-bit sum, so it may cross into the next page. A read pays a
      // cycle only on a crossing, while a store always uses 5.
      ea = static_cast<u16>(base + c.Y);
      if constexpr (access == Access::read) {
        n = 4;
        if (pageCrossed(base, ea)) {
          if constexpr (nmos) c.read(uncarried(base, ea), 4);
          n = 5;
        }
      } else {
        if constexpr (nmos) c.read(uncarried(base, ea), 4);
        n = 5;
      }
    } else if constexpr (mode == AddrMode::izp) {
      // Same as izx but without an index, so the operand falls on cycle 4.
      const u8 pointer = c.fetch(c.PC++, 1);
      const u8 low = c.read(pointer, 1);
      ea = static_cast<u16>(low | (c.read(static_cast<u8>(pointer + 1), 1) << 8));
      n = 4;
    } else {
      // This branch is reached only by a mode with no case above. The condition is then false, so
      // such a mode stops the build.
      static_assert(mode == AddrMode::imm, "no data operand in this addressing mode");
    }
    // Kept in the register set, so store writes it back to the CPU object along with the
    // registers.
    c.effectiveAddress = ea;

    if constexpr (access == Access::read) {
      u8 m = 0;
      if constexpr (mode == AddrMode::imm) {
        // An immediate operand is part of the instruction stream, so it goes through fetch and can
        // use the kept code page.
        m = c.fetch(ea, n);
      } else if constexpr (mode == AddrMode::abs && requires { c.readAbsoluteData(ea, n); }) {
        m = c.readAbsoluteData(ea, n);  // the run loop answers a keyboard poll in place
      } else {
        m = c.read(ea, n);
      }
      // n counts from the opcode fetch at 0, so the total is one more. Example: LDA absolute has n
      // = 3 and takes 4 cycles.
      c.cycles = n + 1;
      if constexpr (op == Op::LDA) {
        c.A = m;
        c.setNZ(m);
      } else if constexpr (op == Op::LDX) {
        c.X = m;
        c.setNZ(m);
      } else if constexpr (op == Op::LDY) {
        c.Y = m;
        c.setNZ(m);
      } else if constexpr (op == Op::AND) {
        c.A &= m;
        c.setNZ(c.A);
      } else if constexpr (op == Op::ORA) {
        c.A |= m;
        c.setNZ(c.A);
      } else if constexpr (op == Op::EOR) {
        c.A ^= m;
        c.setNZ(c.A);
      } else if constexpr (op == Op::ADC || op == Op::SBC) {
        // The 65C02 spends one more cycle on a decimal result.
        if constexpr (!nmos) {
          // Example: an immediate ADC has n = 1, so it takes 2 cycles, or 3 with D set.
          if (c.P & flagD) c.cycles = n + 2;
        }
        if constexpr (op == Op::ADC) {
          c.template adc<nmos>(m);
        } else {
          c.template sbc<nmos>(m);
        }
      } else if constexpr (op == Op::CMP) {
        c.compare(c.A, m);
      } else if constexpr (op == Op::CPX) {
        c.compare(c.X, m);
      } else if constexpr (op == Op::CPY) {
        c.compare(c.Y, m);
      } else if constexpr (op == Op::BIT) {
        // On the 65C02 the immediate BIT changes only Z. The other forms also copy bits 7 and 6 of
        // the operand into N and V.
        if constexpr (!nmos && mode == AddrMode::imm) {
          c.P = static_cast<u8>((c.P & ~flagZ) | ((c.A & m) ? 0 : flagZ));
        } else {
          c.P = static_cast<u8>((c.P & ~(flagN | flagV | flagZ)) | (m & (flagN | flagV)) |
                                ((c.A & m) ? 0 : flagZ));
        }
      } else if constexpr (op == Op::LAX) {
        c.A = c.X = m;
        c.setNZ(m);
      } else if constexpr (op == Op::LAS) {
        const u8 v = static_cast<u8>(m & c.SP);
        c.A = c.X = c.SP = v;
        c.setNZ(v);
      } else if constexpr (op == Op::ANC) {
        c.A &= m;
        c.setNZ(c.A);
        // Copies bit 7 of the new A into bit 0 of P as the carry.
        c.P = static_cast<u8>((c.P & ~flagC) | (c.A >> 7));
      } else if constexpr (op == Op::ALR) {
        const u8 t = static_cast<u8>(c.A & m);
        c.P = static_cast<u8>((c.P & ~flagC) | (t & 1));
        c.A = static_cast<u8>(t >> 1);
        c.setNZ(c.A);
      } else if constexpr (op == Op::ARR) {
        const u8 t = static_cast<u8>(c.A & m);
        // Rotates A & m right and moves the old carry into bit 7. Example: with C set and t =
        // 0x03, a is 0x81.
        u8 a = static_cast<u8>(((c.P & flagC) << 7) | (t >> 1));
        c.setNZ(a);
        u8 p = static_cast<u8>(c.P & ~(flagC | flagV));
        if (!(c.P & flagD)) {
          if (a & 0x40) p |= flagC;
          if (((a >> 6) ^ (a >> 5)) & 1) p |= flagV;
        } else {
          if ((t ^ a) & 0x40) p |= flagV;
          // Example: t = 0x05 gives 5 + 1 = 6, which is more than 5, so 6 is added to the low
          // nibble of a without carrying into the high nibble.
          if ((t & 0x0F) + (t & 0x01) > 5) a = static_cast<u8>((a & 0xF0) | ((a + 6) & 0x0F));
          if ((t & 0xF0) + (t & 0x10) > 0x50) {
            a = static_cast<u8>(a + 0x60);
            p |= flagC;
          }
        }
        c.A = a;
        c.P = p;
      } else if constexpr (op == Op::ANE) {
        c.A = static_cast<u8>((c.A | 0xEE) & c.X & m);
        c.setNZ(c.A);
      } else if constexpr (op == Op::LXA) {
        c.A = c.X = static_cast<u8>((c.A | 0xEE) & m);
        c.setNZ(c.A);
      } else if constexpr (op == Op::SBX) {
        const u8 t = static_cast<u8>(c.A & c.X);
        // The carry means no borrow. Example: t = 0x10 and m = 0x20 clear C and leave X = 0xF0.
        c.P = static_cast<u8>((c.P & ~flagC) | (t >= m ? flagC : 0));
        c.X = static_cast<u8>(t - m);
        c.setNZ(c.X);
      } else {
        static_assert(op == Op::LDA, "unhandled read instruction");
      }
    } else if constexpr (access == Access::store) {
      u8 value = 0;
      if constexpr (op == Op::STA) value = c.A;
      if constexpr (op == Op::STX) value = c.X;
      if constexpr (op == Op::STY) value = c.Y;
      if constexpr (op == Op::SAX) value = static_cast<u8>(c.A & c.X);
      // The store is on the last cycle, n, so the total is n + 1.
      c.write(ea, value, n);
      c.cycles = n + 1;
    } else {
      // Read-modify-write: the NMOS writes the unchanged value back on the
      // middle cycle, the 65C02 reads the address again.
      const u8 m = c.read(ea, n);
      // The read is on n, the middle access on n + 1 and the write on n + 2. Example: INC absolute
      // has n = 3, so it writes on cycle 5 and takes 6 cycles.
      if constexpr (nmos) {
        c.write(ea, m, n + 1);
      } else {
        c.read(ea, n + 1);
      }
      u8 result = 0;
      if constexpr (op == Op::ASL || op == Op::SLO) result = c.shiftLeft(m, false);
      if constexpr (op == Op::ROL || op == Op::RLA) result = c.shiftLeft(m, c.P & flagC);
      if constexpr (op == Op::LSR || op == Op::SRE) result = c.shiftRight(m, false);
      if constexpr (op == Op::ROR || op == Op::RRA) result = c.shiftRight(m, c.P & flagC);
      if constexpr (op == Op::INC || op == Op::ISC) result = static_cast<u8>(m + 1);
      if constexpr (op == Op::DEC || op == Op::DCP) result = static_cast<u8>(m - 1);
      // INC and DEC set flags from the result here. The combined ops set their flags below, from A
      // or through compare, adc or sbc.
      if constexpr (op == Op::INC || op == Op::DEC) c.setNZ(result);
      if constexpr (op == Op::TSB || op == Op::TRB) {
        // Z comes from A & m using the value before it is changed, and N and V stay as they are.
        c.P = static_cast<u8>((c.P & ~flagZ) | ((c.A & m) ? 0 : flagZ));
        result = op == Op::TSB ? static_cast<u8>(m | c.A) : static_cast<u8>(m & ~c.A);
      }
      // Example: RMB3 on 0xFF clears bit 3 and writes 0xF7.
      if constexpr (inRange(op, Op::RMB0, Op::RMB7)) result = static_cast<u8>(m & ~(1u << bitOf(op)));
      if constexpr (inRange(op, Op::SMB0, Op::SMB7)) result = static_cast<u8>(m | (1u << bitOf(op)));
      c.write(ea, result, n + 2);
      c.cycles = n + 3;
      if constexpr (op == Op::SLO) {
        c.A |= result;
        c.setNZ(c.A);
      } else if constexpr (op == Op::RLA) {
        c.A &= result;
        c.setNZ(c.A);
      } else if constexpr (op == Op::SRE) {
        c.A ^= result;
        c.setNZ(c.A);
      } else if constexpr (op == Op::RRA) {
        // RRA and ISC always use the NMOS form of adc and sbc, and they work on the value just
        // written.
        c.template adc<true>(result);
      } else if constexpr (op == Op::DCP) {
        c.compare(c.A, result);
      } else if constexpr (op == Op::ISC) {
        c.template sbc<true>(result);
      }
    }
  } else if constexpr (access == Access::readModifyWrite) {
    // Accumulator forms of the read-modify-write instructions.
    static_assert(mode == AddrMode::imp);
    // These take 2 cycles and touch no bus. Which flags change depends on shiftLeft and
    // shiftRight.
    if constexpr (op == Op::ASL) c.A = c.shiftLeft(c.A, false);
    if constexpr (op == Op::ROL) c.A = c.shiftLeft(c.A, c.P & flagC);
    if constexpr (op == Op::LSR) c.A = c.shiftRight(c.A, false);
    if constexpr (op == Op::ROR) c.A = c.shiftRight(c.A, c.P & flagC);
    if constexpr (op == Op::INC) {
      ++c.A;
      c.setNZ(c.A);
    }
    if constexpr (op == Op::DEC) {
      --c.A;
      c.setNZ(c.A);
    }
    c.cycles = 2;
  } else if constexpr (op == Op::SHA || op == Op::SHX || op == Op::SHY || op == Op::TAS) {
    // Store a register ANDed with the base's high byte plus one; a page
    // crossing puts that value into the address's high byte.
    u16 base = 0;
    u8 index = 0;
    // Absolute indexed puts the store on cycle 4 and izy on cycle 5. The dummy read at the
    // uncarried address always comes just before it.
    int n = 4;
    if constexpr (mode == AddrMode::izy) {
      const u8 pointer = c.fetch(c.PC++, 1);
      const u8 low = c.read(pointer, 1);
      base = static_cast<u16>(low | (c.read(static_cast<u8>(pointer + 1), 1) << 8));
      index = c.Y;
      n = 5;
    } else {
      const u8 low = c.fetch(c.PC, 1);
      base = static_cast<u16>(low | (c.fetch(static_cast<u16>(c.PC + 1), 1) << 8));
      c.PC += 2;
      index = mode == AddrMode::abx ? c.X : c.Y;
    }
    const u16 sum = static_cast<u16>(base + index);
    c.read(uncarried(base, sum), n - 1);
    const u8 highPlusOne = static_cast<u8>((base >> 8) + 1);
    u8 value = 0;
    if constexpr (op == Op::SHA) value = static_cast<u8>(c.A & c.X & highPlusOne);
    if constexpr (op == Op::SHX) value = static_cast<u8>(c.X & highPlusOne);
    if constexpr (op == Op::SHY) value = static_cast<u8>(c.Y & highPlusOne);
    if constexpr (op == Op::TAS) {
      c.SP = static_cast<u8>(c.A & c.X);
      value = static_cast<u8>(c.SP & highPlusOne);
    }
    // Example: base 0x12F0 with index 0x20 crosses into 0x1310. highPlusOne is 0x13, SHX with X =
    // 0x01 stores 0x01, and the target becomes 0x0110.
    const u16 target = pageCrossed(base, sum) ? static_cast<u16>((value << 8) | (sum & 0xFF)) : sum;
    c.effectiveAddress = target;
    c.write(target, value, n);
    c.cycles = n + 1;
  } else if constexpr (isBranch(op)) {
    // The offset is signed and counts from the byte after the operand. Example: next 0x10FE with
    // offset +5 gives 0x1103, which crosses a page, so a taken branch takes 4 cycles.
    const i8 offset = static_cast<i8>(c.fetch(c.PC, 1));
    const u16 next = static_cast<u16>(c.PC + 1);
    const u16 target = static_cast<u16>(next + offset);
    c.effectiveAddress = target;
    c.PC = next;
    // BRA keeps this default, so it always branches.
    bool taken = true;
    if constexpr (op == Op::BPL) taken = !(c.P & flagN);
    if constexpr (op == Op::BMI) taken = c.P & flagN;
    if constexpr (op == Op::BVC) taken = !(c.P & flagV);
    if constexpr (op == Op::BVS) taken = c.P & flagV;
    if constexpr (op == Op::BCC) taken = !(c.P & flagC);
    if constexpr (op == Op::BCS) taken = c.P & flagC;
    if constexpr (op == Op::BNE) taken = !(c.P & flagZ);
    if constexpr (op == Op::BEQ) taken = c.P & flagZ;
    if (taken) {
      c.cycles = pageCrossed(next, target) ? 4 : 3;
      c.PC = target;
    } else {
      c.cycles = 2;
    }
  } else if constexpr (inRange(op, Op::BBR0, Op::BBS7)) {
    // Test a zero-page bit and branch.
    const u8 zeroPage = c.fetch(c.PC, 1);
    // The zero-page byte is read on cycles 2 and 3, and the offset is fetched on cycle 4. The
    // instruction takes 5 cycles when not taken, 6 when taken, and 7 when taken across a page.
    const u8 m = c.read(zeroPage, 2);
    c.read(zeroPage, 3);
    const i8 offset = static_cast<i8>(c.fetch(static_cast<u16>(c.PC + 1), 4));
    const u16 next = static_cast<u16>(c.PC + 2);
    const u16 target = static_cast<u16>(next + offset);
    c.effectiveAddress = target;
    c.PC = next;
    const bool bitSet = (m >> bitOf(op)) & 1;
    const bool taken = inRange(op, Op::BBS0, Op::BBS7) ? bitSet : !bitSet;
    if (taken) {
      c.cycles = pageCrossed(next, target) ? 7 : 6;
      c.PC = target;
    } else {
      c.cycles = 5;
    }
  } else if constexpr (op == Op::NOP) {
    if constexpr (mode == AddrMode::imp) {
      c.cycles = row.cycles;  // 2, or 1 for the 65C02's one-byte no-operations
    } else if constexpr (mode == AddrMode::imm || mode == AddrMode::zp || mode == AddrMode::zpx) {
      ++c.PC;  // skips the operand without reading it
      c.cycles = row.cycles;
    } else if constexpr (mode == AddrMode::abs && row.cycles == 8) {
      c.PC += 2;  // the 65C02's $5C reads nothing
      c.cycles = 8;
    } else if constexpr (mode == AddrMode::abs) {
      // This absolute no-operation reads its address on cycle 3 and discards the value.
      const u8 low = c.fetch(c.PC, 1);
      const u16 addr = static_cast<u16>(low | (c.fetch(static_cast<u16>(c.PC + 1), 2) << 8));
      c.PC += 2;
      c.read(addr, 3);
      c.cycles = 4;
    } else {
      static_assert(mode == AddrMode::abx);
      const u8 low = c.fetch(c.PC, 1);
      const u16 base = static_cast<u16>(low | (c.fetch(static_cast<u16>(c.PC + 1), 2) << 8));
      c.PC += 2;
      const u16 addr = static_cast<u16>(base + c.X);
      // On a crossing both sets read the uncarried address and then the real one, taking 5 cycles.
      if (pageCrossed(base, addr)) {
        c.read(uncarried(base, addr), 3);
        c.read(addr, 4);
        c.cycles = 5;
      } else {
        c.read(addr, 3);
        c.cycles = 4;
      }
    }
  } else if constexpr (op == Op::JAM) {
    // Steps PC back onto the JAM opcode, so the halted CPU's PC points at it.
    c.PC = static_cast<u16>(c.PC - 1);
    c.halted = true;
    c.attendBeforeNextStep();
    c.cycles = 3;
    // noteHalt adds c.cycles to the clock, so it must come after cycles is set. The same holds for
    // WAI and STP.
    c.noteHalt();
  } else if constexpr (op == Op::WAI) {
    // WAI also sets waiting, while STP sets only halted.
    c.halted = c.waiting = true;
    c.attendBeforeNextStep();
    c.cycles = 3;
    c.noteHalt();
  } else if constexpr (op == Op::STP) {
    c.halted = true;
    c.attendBeforeNextStep();
    c.cycles = 3;
    c.noteHalt();
  } else if constexpr (op == Op::JMP) {
    const u8 low = c.fetch(c.PC, 1);
    // The indexed-indirect form fetches the high operand byte on cycle 1, and the others on cycle
    // 2.
    const u16 operand =
        static_cast<u16>(low | (c.fetch(static_cast<u16>(c.PC + 1), mode == AddrMode::iax ? 1 : 2) << 8));
    if constexpr (mode == AddrMode::abs) {
      c.PC = operand;
      c.cycles = 3;
    } else if constexpr (mode == AddrMode::ind) {
      // The NMOS fetches the high byte from the pointer's own page.
      constexpr int first = nmos ? 3 : 4;
      // Example: with operand 0x10FF, the NMOS takes the high byte from 0x1000 and the 65C02 from
      // 0x1100. The 65C02's reads start a cycle later, so it takes 6 cycles against 5.
      const u16 highAddr = nmos ? static_cast<u16>((operand & 0xFF00) | ((operand + 1) & 0x00FF))
                                : static_cast<u16>(operand + 1);
      const u8 targetLow = c.read(operand, first);
      c.PC = static_cast<u16>(targetLow | (c.read(highAddr, first + 1) << 8));
      c.cycles = first + 2;
    } else {
      static_assert(mode == AddrMode::iax);
      // The pointer is a full 16-bit sum and is not kept in zero page.
      const u16 pointer = static_cast<u16>(operand + c.X);
      const u8 targetLow = c.read(pointer, 1);
      c.PC = static_cast<u16>(targetLow | (c.read(static_cast<u16>(pointer + 1), 1) << 8));
      c.cycles = 6;
    }
    c.effectiveAddress = c.PC;
  } else if constexpr (op == Op::JSR) {
    const u8 low = c.fetch(c.PC, 1);
    ++c.PC;  // now on the instruction's last byte, which is what RTS expects
    // High byte first, so the low byte ends at the lower stack address. Example: a JSR at 0x2000
    // pushes 0x2002, and RTS adds 1 to return to 0x2003.
    c.push(static_cast<u8>(c.PC >> 8), 3);
    c.push(static_cast<u8>(c.PC), 4);
    c.PC = static_cast<u16>(low | (c.fetch(c.PC, 5) << 8));
    c.effectiveAddress = c.PC;
    c.cycles = 6;
  } else if constexpr (op == Op::RTS) {
    const u8 low = c.pull(3);
    const u8 high = c.pull(4);
    c.PC = static_cast<u16>(((high << 8) | low) + 1);
    c.cycles = 6;
  } else if constexpr (op == Op::RTI) {
    // The pulled status always has B and U forced on.
    c.P = static_cast<u8>(c.pull(3) | flagB | flagU);
    const u8 low = c.pull(4);
    const u8 high = c.pull(5);
    c.PC = static_cast<u16>((high << 8) | low);
    c.cycles = 6;
    c.signalInterruptReturned();  // a call-out: the next step starts with the checks
  } else if constexpr (op == Op::BRK) {
    // PC already points past the opcode, so this is the address of the BRK itself.
    const u16 brkPc = static_cast<u16>(c.PC - 1);
    if (c.brkTrace) [[unlikely]]
      c.traceBrk(brkPc);
    ++c.PC;  // the signature byte after BRK is skipped
    c.push(static_cast<u8>(c.PC >> 8), 2);
    c.push(static_cast<u8>(c.PC), 3);
    c.push(static_cast<u8>(c.P | flagB | flagU), 4);
    c.P |= flagI;
    // The 65C02 also clears D on entry, while the NMOS leaves it.
    if constexpr (!nmos) c.P &= static_cast<u8>(~flagD);
    // The call-out comes before the vector read, which then falls on cycles 5 and 6.
    c.signalInterruptEntered();
    c.PC = c.readVector(irqVector, 5);
    c.cycles = 7;
  } else if constexpr (op == Op::PHA || op == Op::PHP || op == Op::PHX || op == Op::PHY) {
    u8 value = c.A;
    if constexpr (op == Op::PHP) value = static_cast<u8>(c.P | flagB | flagU);
    if constexpr (op == Op::PHX) value = c.X;
    if constexpr (op == Op::PHY) value = c.Y;
    c.push(value, 2);
    c.cycles = 3;
  } else if constexpr (op == Op::PLA || op == Op::PLP) {
    const u8 value = c.pull(3);
    if constexpr (op == Op::PLA) {
      c.A = value;
      c.setNZ(value);
    } else {
      // As with RTI, B and U are forced on in the pulled status.
      c.P = static_cast<u8>(value | flagB | flagU);
      c.attendBeforeNextStep();  // I may be clear now
    }
    c.cycles = 4;
  } else if constexpr (op == Op::PLX || op == Op::PLY) {
    const u8 value = c.pull(2);
    if constexpr (op == Op::PLX) c.X = value;
    if constexpr (op == Op::PLY) c.Y = value;
    c.setNZ(value);
    c.cycles = 4;
  } else {
    // Register and flag instructions: two cycles, no bus access.
    static_assert(mode == AddrMode::imp, "unhandled instruction");
    if constexpr (op == Op::TAX) {
      c.X = c.A;
      c.setNZ(c.X);
    } else if constexpr (op == Op::TAY) {
      c.Y = c.A;
      c.setNZ(c.Y);
    } else if constexpr (op == Op::TXA) {
      c.A = c.X;
      c.setNZ(c.A);
    } else if constexpr (op == Op::TYA) {
      c.A = c.Y;
      c.setNZ(c.A);
    } else if constexpr (op == Op::TSX) {
      c.X = c.SP;
      c.setNZ(c.X);
    } else if constexpr (op == Op::TXS) {
      // TXS is the only transfer here that changes no flags.
      c.SP = c.X;
    } else if constexpr (op == Op::INX) {
      ++c.X;
      c.setNZ(c.X);
    } else if constexpr (op == Op::INY) {
      ++c.Y;
      c.setNZ(c.Y);
    } else if constexpr (op == Op::DEX) {
      --c.X;
      c.setNZ(c.X);
    } else if constexpr (op == Op::DEY) {
      --c.Y;
      c.setNZ(c.Y);
    } else if constexpr (op == Op::CLC) {
      c.P &= static_cast<u8>(~flagC);
    } else if constexpr (op == Op::SEC) {
      c.P |= flagC;
    } else if constexpr (op == Op::CLI) {
      c.P &= static_cast<u8>(~flagI);
      // SEI, unlike CLI, needs no check at the next step, since it can only mask interrupts.
      c.attendBeforeNextStep();
    } else if constexpr (op == Op::SEI) {
      c.P |= flagI;
    } else if constexpr (op == Op::CLV) {
      c.P &= static_cast<u8>(~flagV);
    } else if constexpr (op == Op::CLD) {
      c.P &= static_cast<u8>(~flagD);
    } else if constexpr (op == Op::SED) {
      c.P |= flagD;
    } else {
      static_assert(op == Op::TAX, "unhandled implied instruction");
    }
    // Every branch in this group reaches this line, so each of these instructions takes 2 cycles.
    c.cycles = 2;
  }
}
