#pragma once
// The opcode grids of the NMOS 6502 and the 65C02: one row per opcode with
// its instruction, addressing mode and cycle count. This is the one source of
// truth for what each opcode is; the CPU builds its dispatch table from these
// rows and the disassembler, the trace and the profile read the same rows.
//
// Three sets exist: the NMOS 6502 (every undocumented opcode included), the
// full 65C02 (with the Rockwell/WDC bit instructions, WAI and STP), and the
// plain 65C02 of the enhanced //e, where the bit instructions ($x7, $xF),
// WAI ($CB) and STP ($DB) are one-byte, one-cycle no-operations.

#include <array>
#include <string_view>

#include "services/Types.h"

// The processor kind: 1 is the 65C02, every other value the NMOS 6502.
using CpuKind = int;
inline constexpr CpuKind cpuKindNmos6502 = 0;
inline constexpr CpuKind cpuKind65C02 = 1;

enum class OpcodeSet : u8 { nmos6502, full65C02, plain65C02 };

// The opcode set a CPU of this kind runs: the 65C02 loses its bit
// instructions, WAI and STP when either flag is set.
constexpr OpcodeSet opcodeSetFor(CpuKind kind, bool plain65C02, bool force65C02) {
  if (kind != cpuKind65C02) return OpcodeSet::nmos6502;
  return (plain65C02 || force65C02) ? OpcodeSet::plain65C02 : OpcodeSet::full65C02;
}

enum class AddrMode : u8 {
  imp,  // implied or accumulator
  imm,  // #nn
  zp,   // nn
  zpx,  // nn,X (wraps within page 0)
  zpy,  // nn,Y (wraps within page 0)
  abs,  // nnnn
  abx,  // nnnn,X
  aby,  // nnnn,Y
  izx,  // (nn,X)
  izy,  // (nn),Y
  izp,  // (nn), 65C02
  ind,  // (nnnn), JMP only
  iax,  // (nnnn,X), 65C02 JMP only
  rel,  // branch offset
  zpr,  // nn and a branch offset (BBR, BBS)
};

// Instruction lengths in bytes follow from the mode alone.
constexpr u8 modeLength(AddrMode mode) {
  switch (mode) {
    case AddrMode::imp:
      return 1;
    case AddrMode::abs:
    case AddrMode::abx:
    case AddrMode::aby:
    case AddrMode::ind:
    case AddrMode::iax:
    case AddrMode::zpr:
      return 3;
    default:
      return 2;
  }
}

inline constexpr std::array<std::string_view, 15> modeNames = {
    "imp", "imm", "zp", "zpx", "zpy", "abs", "abx", "aby", "izx", "izy", "izp", "ind", "iax", "rel", "zpr"};
constexpr std::string_view modeName(AddrMode mode) { return modeNames[static_cast<u8>(mode)]; }

// One enumerator per instruction; the names below are in the same order.
// clang-format off
enum class Op : u8 {
  // documented NMOS 6502
  ADC, AND, ASL, BCC, BCS, BEQ, BIT, BMI, BNE, BPL, BRK, BVC, BVS, CLC, CLD, CLI, CLV, CMP, CPX, CPY, DEC,
  DEX, DEY, EOR, INC, INX, INY, JMP, JSR, LDA, LDX, LDY, LSR, NOP, ORA, PHA, PHP, PLA, PLP, ROL, ROR, RTI,
  RTS, SBC, SEC, SED, SEI, STA, STX, STY, TAX, TAY, TSX, TXA, TXS, TYA,
  // 65C02 additions
  BRA, PHX, PHY, PLX, PLY, STZ, TRB, TSB, WAI, STP,
  RMB0, RMB1, RMB2, RMB3, RMB4, RMB5, RMB6, RMB7, SMB0, SMB1, SMB2, SMB3, SMB4, SMB5, SMB6, SMB7,
  BBR0, BBR1, BBR2, BBR3, BBR4, BBR5, BBR6, BBR7, BBS0, BBS1, BBS2, BBS3, BBS4, BBS5, BBS6, BBS7,
  // undocumented NMOS 6502
  SLO, RLA, SRE, RRA, SAX, LAX, DCP, ISC, ANC, ALR, ARR, ANE, LXA, SBX, SHA, SHX, SHY, TAS, LAS, JAM,
  count
};
// clang-format on

inline constexpr std::array<std::string_view, static_cast<size_t>(Op::count)> opNames = {
    "ADC",  "AND",  "ASL",  "BCC",  "BCS",  "BEQ",  "BIT",  "BMI",  "BNE",  "BPL",  "BRK",  "BVC",
    "BVS",  "CLC",  "CLD",  "CLI",  "CLV",  "CMP",  "CPX",  "CPY",  "DEC",  "DEX",  "DEY",  "EOR",
    "INC",  "INX",  "INY",  "JMP",  "JSR",  "LDA",  "LDX",  "LDY",  "LSR",  "NOP",  "ORA",  "PHA",
    "PHP",  "PLA",  "PLP",  "ROL",  "ROR",  "RTI",  "RTS",  "SBC",  "SEC",  "SED",  "SEI",  "STA",
    "STX",  "STY",  "TAX",  "TAY",  "TSX",  "TXA",  "TXS",  "TYA",  "BRA",  "PHX",  "PHY",  "PLX",
    "PLY",  "STZ",  "TRB",  "TSB",  "WAI",  "STP",  "RMB0", "RMB1", "RMB2", "RMB3", "RMB4", "RMB5",
    "RMB6", "RMB7", "SMB0", "SMB1", "SMB2", "SMB3", "SMB4", "SMB5", "SMB6", "SMB7", "BBR0", "BBR1",
    "BBR2", "BBR3", "BBR4", "BBR5", "BBR6", "BBR7", "BBS0", "BBS1", "BBS2", "BBS3", "BBS4", "BBS5",
    "BBS6", "BBS7", "SLO",  "RLA",  "SRE",  "RRA",  "SAX",  "LAX",  "DCP",  "ISC",  "ANC",  "ALR",
    "ARR",  "ANE",  "LXA",  "SBX",  "SHA",  "SHX",  "SHY",  "TAS",  "LAS",  "JAM"};

constexpr std::string_view opName(Op op) { return opNames[static_cast<u8>(op)]; }
static_assert(opName(Op::TYA) == "TYA" && opName(Op::STP) == "STP" && opName(Op::BBS7) == "BBS7" &&
                  opName(Op::JAM) == "JAM",
              "the names follow the enumerators");

// Cycles beyond the base count: "+" one more when an indexed address crosses a
// page; "b" a branch, one more when taken and another when the target is in a
// page other than that of the next instruction.
enum class CycleExtra : u8 { none, pageCross, branch };

struct OpcodeRow {
  Op op = Op::NOP;
  AddrMode mode = AddrMode::imp;
  u8 cycles = 0;  // base cycle count
  CycleExtra extra = CycleExtra::none;

  constexpr u8 length() const { return modeLength(mode); }
};

namespace opcode_grid {

// Each cell reads "MNEMONIC mode cycles[+|b]".
consteval OpcodeRow parseCell(std::string_view cell) {
  const size_t firstSpace = cell.find(' ');
  const size_t secondSpace = cell.find(' ', firstSpace + 1);
  if (firstSpace == std::string_view::npos || secondSpace == std::string_view::npos)
    throw "malformed opcode cell";
  const std::string_view mnemonic = cell.substr(0, firstSpace);
  const std::string_view mode = cell.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  std::string_view timing = cell.substr(secondSpace + 1);

  OpcodeRow row;
  size_t opIndex = 0;
  while (opIndex < opNames.size() && opNames[opIndex] != mnemonic) ++opIndex;
  if (opIndex == opNames.size()) throw "unknown mnemonic";
  row.op = static_cast<Op>(opIndex);
  size_t modeIndex = 0;
  while (modeIndex < modeNames.size() && modeNames[modeIndex] != mode) ++modeIndex;
  if (modeIndex == modeNames.size()) throw "unknown addressing mode";
  row.mode = static_cast<AddrMode>(modeIndex);
  if (timing.ends_with('+')) row.extra = CycleExtra::pageCross;
  if (timing.ends_with('b')) row.extra = CycleExtra::branch;
  if (row.extra != CycleExtra::none) timing.remove_suffix(1);
  if (timing.size() != 1 || timing[0] < '1' || timing[0] > '8') throw "bad cycle count";
  row.cycles = static_cast<u8>(timing[0] - '0');
  return row;
}

// clang-format off
inline constexpr std::string_view nmos6502Cells[256] = {
    /* 00 */ "BRK imp 7", "ORA izx 6", "JAM imp 3", "SLO izx 8", "NOP zp 3", "ORA zp 3", "ASL zp 5", "SLO zp 5",
    /* 08 */ "PHP imp 3", "ORA imm 2", "ASL imp 2", "ANC imm 2", "NOP abs 4", "ORA abs 4", "ASL abs 6", "SLO abs 6",
    /* 10 */ "BPL rel 2b", "ORA izy 5+", "JAM imp 3", "SLO izy 8", "NOP zpx 4", "ORA zpx 4", "ASL zpx 6", "SLO zpx 6",
    /* 18 */ "CLC imp 2", "ORA aby 4+", "NOP imp 2", "SLO aby 7", "NOP abx 4+", "ORA abx 4+", "ASL abx 7", "SLO abx 7",
    /* 20 */ "JSR abs 6", "AND izx 6", "JAM imp 3", "RLA izx 8", "BIT zp 3", "AND zp 3", "ROL zp 5", "RLA zp 5",
    /* 28 */ "PLP imp 4", "AND imm 2", "ROL imp 2", "ANC imm 2", "BIT abs 4", "AND abs 4", "ROL abs 6", "RLA abs 6",
    /* 30 */ "BMI rel 2b", "AND izy 5+", "JAM imp 3", "RLA izy 8", "NOP zpx 4", "AND zpx 4", "ROL zpx 6", "RLA zpx 6",
    /* 38 */ "SEC imp 2", "AND aby 4+", "NOP imp 2", "RLA aby 7", "NOP abx 4+", "AND abx 4+", "ROL abx 7", "RLA abx 7",
    /* 40 */ "RTI imp 6", "EOR izx 6", "JAM imp 3", "SRE izx 8", "NOP zp 3", "EOR zp 3", "LSR zp 5", "SRE zp 5",
    /* 48 */ "PHA imp 3", "EOR imm 2", "LSR imp 2", "ALR imm 2", "JMP abs 3", "EOR abs 4", "LSR abs 6", "SRE abs 6",
    /* 50 */ "BVC rel 2b", "EOR izy 5+", "JAM imp 3", "SRE izy 8", "NOP zpx 4", "EOR zpx 4", "LSR zpx 6", "SRE zpx 6",
    /* 58 */ "CLI imp 2", "EOR aby 4+", "NOP imp 2", "SRE aby 7", "NOP abx 4+", "EOR abx 4+", "LSR abx 7", "SRE abx 7",
    /* 60 */ "RTS imp 6", "ADC izx 6", "JAM imp 3", "RRA izx 8", "NOP zp 3", "ADC zp 3", "ROR zp 5", "RRA zp 5",
    /* 68 */ "PLA imp 4", "ADC imm 2", "ROR imp 2", "ARR imm 2", "JMP ind 5", "ADC abs 4", "ROR abs 6", "RRA abs 6",
    /* 70 */ "BVS rel 2b", "ADC izy 5+", "JAM imp 3", "RRA izy 8", "NOP zpx 4", "ADC zpx 4", "ROR zpx 6", "RRA zpx 6",
    /* 78 */ "SEI imp 2", "ADC aby 4+", "NOP imp 2", "RRA aby 7", "NOP abx 4+", "ADC abx 4+", "ROR abx 7", "RRA abx 7",
    /* 80 */ "NOP imm 2", "STA izx 6", "NOP imm 2", "SAX izx 6", "STY zp 3", "STA zp 3", "STX zp 3", "SAX zp 3",
    /* 88 */ "DEY imp 2", "NOP imm 2", "TXA imp 2", "ANE imm 2", "STY abs 4", "STA abs 4", "STX abs 4", "SAX abs 4",
    /* 90 */ "BCC rel 2b", "STA izy 6", "JAM imp 3", "SHA izy 6", "STY zpx 4", "STA zpx 4", "STX zpy 4", "SAX zpy 4",
    /* 98 */ "TYA imp 2", "STA aby 5", "TXS imp 2", "TAS aby 5", "SHY abx 5", "STA abx 5", "SHX aby 5", "SHA aby 5",
    /* A0 */ "LDY imm 2", "LDA izx 6", "LDX imm 2", "LAX izx 6", "LDY zp 3", "LDA zp 3", "LDX zp 3", "LAX zp 3",
    /* A8 */ "TAY imp 2", "LDA imm 2", "TAX imp 2", "LXA imm 2", "LDY abs 4", "LDA abs 4", "LDX abs 4", "LAX abs 4",
    /* B0 */ "BCS rel 2b", "LDA izy 5+", "JAM imp 3", "LAX izy 5+", "LDY zpx 4", "LDA zpx 4", "LDX zpy 4", "LAX zpy 4",
    /* B8 */ "CLV imp 2", "LDA aby 4+", "TSX imp 2", "LAS aby 4+", "LDY abx 4+", "LDA abx 4+", "LDX aby 4+", "LAX aby 4+",
    /* C0 */ "CPY imm 2", "CMP izx 6", "NOP imm 2", "DCP izx 8", "CPY zp 3", "CMP zp 3", "DEC zp 5", "DCP zp 5",
    /* C8 */ "INY imp 2", "CMP imm 2", "DEX imp 2", "SBX imm 2", "CPY abs 4", "CMP abs 4", "DEC abs 6", "DCP abs 6",
    /* D0 */ "BNE rel 2b", "CMP izy 5+", "JAM imp 3", "DCP izy 8", "NOP zpx 4", "CMP zpx 4", "DEC zpx 6", "DCP zpx 6",
    /* D8 */ "CLD imp 2", "CMP aby 4+", "NOP imp 2", "DCP aby 7", "NOP abx 4+", "CMP abx 4+", "DEC abx 7", "DCP abx 7",
    /* E0 */ "CPX imm 2", "SBC izx 6", "NOP imm 2", "ISC izx 8", "CPX zp 3", "SBC zp 3", "INC zp 5", "ISC zp 5",
    /* E8 */ "INX imp 2", "SBC imm 2", "NOP imp 2", "SBC imm 2", "CPX abs 4", "SBC abs 4", "INC abs 6", "ISC abs 6",
    /* F0 */ "BEQ rel 2b", "SBC izy 5+", "JAM imp 3", "ISC izy 8", "NOP zpx 4", "SBC zpx 4", "INC zpx 6", "ISC zpx 6",
    /* F8 */ "SED imp 2", "SBC aby 4+", "NOP imp 2", "ISC aby 7", "NOP abx 4+", "SBC abx 4+", "INC abx 7", "ISC abx 7",
};

inline constexpr std::string_view full65C02Cells[256] = {
    /* 00 */ "BRK imp 7", "ORA izx 6", "NOP imm 2", "NOP imp 1", "TSB zp 5", "ORA zp 3", "ASL zp 5", "RMB0 zp 5",
    /* 08 */ "PHP imp 3", "ORA imm 2", "ASL imp 2", "NOP imp 1", "TSB abs 6", "ORA abs 4", "ASL abs 6", "BBR0 zpr 5b",
    /* 10 */ "BPL rel 2b", "ORA izy 5+", "ORA izp 5", "NOP imp 1", "TRB zp 5", "ORA zpx 4", "ASL zpx 6", "RMB1 zp 5",
    /* 18 */ "CLC imp 2", "ORA aby 4+", "INC imp 2", "NOP imp 1", "TRB abs 6", "ORA abx 4+", "ASL abx 6+", "BBR1 zpr 5b",
    /* 20 */ "JSR abs 6", "AND izx 6", "NOP imm 2", "NOP imp 1", "BIT zp 3", "AND zp 3", "ROL zp 5", "RMB2 zp 5",
    /* 28 */ "PLP imp 4", "AND imm 2", "ROL imp 2", "NOP imp 1", "BIT abs 4", "AND abs 4", "ROL abs 6", "BBR2 zpr 5b",
    /* 30 */ "BMI rel 2b", "AND izy 5+", "AND izp 5", "NOP imp 1", "BIT zpx 4", "AND zpx 4", "ROL zpx 6", "RMB3 zp 5",
    /* 38 */ "SEC imp 2", "AND aby 4+", "DEC imp 2", "NOP imp 1", "BIT abx 4+", "AND abx 4+", "ROL abx 6+", "BBR3 zpr 5b",
    /* 40 */ "RTI imp 6", "EOR izx 6", "NOP imm 2", "NOP imp 1", "NOP zp 3", "EOR zp 3", "LSR zp 5", "RMB4 zp 5",
    /* 48 */ "PHA imp 3", "EOR imm 2", "LSR imp 2", "NOP imp 1", "JMP abs 3", "EOR abs 4", "LSR abs 6", "BBR4 zpr 5b",
    /* 50 */ "BVC rel 2b", "EOR izy 5+", "EOR izp 5", "NOP imp 1", "NOP zpx 4", "EOR zpx 4", "LSR zpx 6", "RMB5 zp 5",
    /* 58 */ "CLI imp 2", "EOR aby 4+", "PHY imp 3", "NOP imp 1", "NOP abs 8", "EOR abx 4+", "LSR abx 6+", "BBR5 zpr 5b",
    /* 60 */ "RTS imp 6", "ADC izx 6", "NOP imm 2", "NOP imp 1", "STZ zp 3", "ADC zp 3", "ROR zp 5", "RMB6 zp 5",
    /* 68 */ "PLA imp 4", "ADC imm 2", "ROR imp 2", "NOP imp 1", "JMP ind 6", "ADC abs 4", "ROR abs 6", "BBR6 zpr 5b",
    /* 70 */ "BVS rel 2b", "ADC izy 5+", "ADC izp 5", "NOP imp 1", "STZ zpx 4", "ADC zpx 4", "ROR zpx 6", "RMB7 zp 5",
    /* 78 */ "SEI imp 2", "ADC aby 4+", "PLY imp 4", "NOP imp 1", "JMP iax 6", "ADC abx 4+", "ROR abx 6+", "BBR7 zpr 5b",
    /* 80 */ "BRA rel 2b", "STA izx 6", "NOP imm 2", "NOP imp 1", "STY zp 3", "STA zp 3", "STX zp 3", "SMB0 zp 5",
    /* 88 */ "DEY imp 2", "BIT imm 2", "TXA imp 2", "NOP imp 1", "STY abs 4", "STA abs 4", "STX abs 4", "BBS0 zpr 5b",
    /* 90 */ "BCC rel 2b", "STA izy 6", "STA izp 5", "NOP imp 1", "STY zpx 4", "STA zpx 4", "STX zpy 4", "SMB1 zp 5",
    /* 98 */ "TYA imp 2", "STA aby 5", "TXS imp 2", "NOP imp 1", "STZ abs 4", "STA abx 5", "STZ abx 5", "BBS1 zpr 5b",
    /* A0 */ "LDY imm 2", "LDA izx 6", "LDX imm 2", "NOP imp 1", "LDY zp 3", "LDA zp 3", "LDX zp 3", "SMB2 zp 5",
    /* A8 */ "TAY imp 2", "LDA imm 2", "TAX imp 2", "NOP imp 1", "LDY abs 4", "LDA abs 4", "LDX abs 4", "BBS2 zpr 5b",
    /* B0 */ "BCS rel 2b", "LDA izy 5+", "LDA izp 5", "NOP imp 1", "LDY zpx 4", "LDA zpx 4", "LDX zpy 4", "SMB3 zp 5",
    /* B8 */ "CLV imp 2", "LDA aby 4+", "TSX imp 2", "NOP imp 1", "LDY abx 4+", "LDA abx 4+", "LDX aby 4+", "BBS3 zpr 5b",
    /* C0 */ "CPY imm 2", "CMP izx 6", "NOP imm 2", "NOP imp 1", "CPY zp 3", "CMP zp 3", "DEC zp 5", "SMB4 zp 5",
    /* C8 */ "INY imp 2", "CMP imm 2", "DEX imp 2", "WAI imp 3", "CPY abs 4", "CMP abs 4", "DEC abs 6", "BBS4 zpr 5b",
    /* D0 */ "BNE rel 2b", "CMP izy 5+", "CMP izp 5", "NOP imp 1", "NOP zpx 4", "CMP zpx 4", "DEC zpx 6", "SMB5 zp 5",
    /* D8 */ "CLD imp 2", "CMP aby 4+", "PHX imp 3", "STP imp 3", "NOP abs 4", "CMP abx 4+", "DEC abx 7", "BBS5 zpr 5b",
    /* E0 */ "CPX imm 2", "SBC izx 6", "NOP imm 2", "NOP imp 1", "CPX zp 3", "SBC zp 3", "INC zp 5", "SMB6 zp 5",
    /* E8 */ "INX imp 2", "SBC imm 2", "NOP imp 2", "NOP imp 1", "CPX abs 4", "SBC abs 4", "INC abs 6", "BBS6 zpr 5b",
    /* F0 */ "BEQ rel 2b", "SBC izy 5+", "SBC izp 5", "NOP imp 1", "NOP zpx 4", "SBC zpx 4", "INC zpx 6", "SMB7 zp 5",
    /* F8 */ "SED imp 2", "SBC aby 4+", "PLX imp 4", "NOP imp 1", "NOP abs 4", "SBC abx 4+", "INC abx 7", "BBS7 zpr 5b",
};
// clang-format on

consteval std::array<OpcodeRow, 256> parseGrid(const std::string_view (&cells)[256]) {
  std::array<OpcodeRow, 256> rows{};
  for (size_t i = 0; i < 256; ++i) rows[i] = parseCell(cells[i]);
  return rows;
}

// The enhanced //e's 65C02: the bit instructions, WAI and STP read as
// one-byte, one-cycle no-operations.
consteval std::array<OpcodeRow, 256> plainFrom(std::array<OpcodeRow, 256> rows) {
  for (size_t i = 0; i < 256; ++i) {
    if ((i & 0x0F) == 0x07 || (i & 0x0F) == 0x0F || i == 0xCB || i == 0xDB) rows[i] = parseCell("NOP imp 1");
  }
  return rows;
}

}  // namespace opcode_grid

inline constexpr std::array<OpcodeRow, 256> nmos6502Rows = opcode_grid::parseGrid(opcode_grid::nmos6502Cells);
inline constexpr std::array<OpcodeRow, 256> full65C02Rows =
    opcode_grid::parseGrid(opcode_grid::full65C02Cells);
inline constexpr std::array<OpcodeRow, 256> plain65C02Rows = opcode_grid::plainFrom(full65C02Rows);

constexpr const std::array<OpcodeRow, 256>& opcodeRows(OpcodeSet set) {
  switch (set) {
    case OpcodeSet::nmos6502:
      return nmos6502Rows;
    case OpcodeSet::full65C02:
      return full65C02Rows;
    default:
      return plain65C02Rows;
  }
}

constexpr const OpcodeRow& opcodeRow(OpcodeSet set, u8 opcode) { return opcodeRows(set)[opcode]; }

// True for rows that do nothing (every no-operation, whatever its length) or
// jam the processor.
constexpr bool isNoOperationOrJam(const OpcodeRow& row) { return row.op == Op::NOP || row.op == Op::JAM; }

// True for the NMOS opcodes outside the documented instruction set: the
// undocumented instructions, every no-operation except $EA, the jams and the
// second SBC immediate ($EB). The 65C02 sets document every opcode.
constexpr bool isUndocumented(OpcodeSet set, u8 opcode) {
  if (set != OpcodeSet::nmos6502) return false;
  const Op op = nmos6502Rows[opcode].op;
  if (op == Op::NOP) return opcode != 0xEA;
  return op >= Op::SLO || opcode == 0xEB;
}
