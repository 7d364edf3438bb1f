#pragma once
// The 6502 / 65C02 disassembler of the instruction trace and the debugger.
//
// Its tables are not kept here: each opcode's instruction and addressing mode
// come from the CPU's own opcode rows (core/OpcodeTable.h), so what the trace
// prints is what the CPU runs. Only the way an instruction is shown is this
// file's own choice:
//   - on the NMOS 6502 every undocumented opcode reads "???", with the operand
//     of its mode so that its length shows;
//   - BRK is two bytes long: the signature byte after it counts but is not
//     shown;
//   - the accumulator form is written out ("INC A") only for the 65C02's
//     INC A and DEC A; the shifts and rotates of A read as bare mnemonics;
//   - the 65C02's three-byte NOPs $DC and $FC are shown with an absolute,X
//     operand, as the NMOS opcodes in those cells are.

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "core/OpcodeTable.h"
#include "services/Types.h"

// How an operand is written; the value is the mode's number in the trace's
// documentation.
enum class AddressingMode : u8 {
  implied = 0,                   // "LDA"
  immediate = 1,                 // "LDA #$12"
  zeroPage = 2,                  // "LDA $12"
  zeroPageX = 3,                 // "LDA $12,X"
  zeroPageY = 4,                 // "LDX $12,Y"
  absolute = 5,                  // "LDA $1234"
  absoluteX = 6,                 // "LDA $1234,X"
  absoluteY = 7,                 // "LDA $1234,Y"
  indirect = 8,                  // "JMP ($1234)"
  indexedIndirect = 9,           // "LDA ($12,X)"
  indirectIndexed = 10,          // "LDA ($12),Y"
  relative = 11,                 // "BNE $1234", the branch target
  accumulator = 12,              // "INC A"
  zeroPageIndirect = 13,         // "LDA ($12)" (65C02)
  absoluteIndexedIndirect = 14,  // "JMP ($1234,X)" (65C02)
  zeroPageRelative = 15,         // "BBR0 $12,$1234": the zero-page byte and the branch target
  breakSignature = 16,           // "BRK": two bytes, the signature byte not shown
};

// Instruction length in bytes for each mode.
constexpr int instructionLength(AddressingMode mode) {
  switch (mode) {
    case AddressingMode::implied:
    case AddressingMode::accumulator:
      return 1;
    case AddressingMode::absolute:
    case AddressingMode::absoluteX:
    case AddressingMode::absoluteY:
    case AddressingMode::indirect:
    case AddressingMode::absoluteIndexedIndirect:
    case AddressingMode::zeroPageRelative:
      return 3;
    default:
      return 2;
  }
}

struct DisassemblyEntry {
  std::string_view mnemonic;  // upper case, "???" for an undocumented NMOS opcode
  AddressingMode mode = AddressingMode::implied;

  friend constexpr bool operator==(const DisassemblyEntry&, const DisassemblyEntry&) = default;
};

// How the disassembler shows an opcode of the given set.
[[nodiscard]] DisassemblyEntry disassemblyEntry(OpcodeSet set, u8 opcode);

// The full 65C02 set (bit instructions, WAI and STP included).
[[nodiscard]] inline DisassemblyEntry mnemonic6502(u8 opcode) {
  return disassemblyEntry(OpcodeSet::full65C02, opcode);
}

// The instruction whose bytes are bytes[0] (the opcode), bytes[1] and
// bytes[2], at pc, as text ("LDA ($12),Y"); length is set to its length in
// bytes (1-3). Branch targets wrap modulo 65536.
[[nodiscard]] std::string formatOperand6502(const std::array<u8, 3>& bytes, u16 pc, int& length,
                                            OpcodeSet set);

// The longest instruction text ("BBR0 $12,$1234" is 14 characters).
inline constexpr size_t instructionTextMax = 16;

// formatOperand6502 into a buffer of instructionTextMax characters, for the
// trace's per-instruction path: returns the end of the text.
char* writeInstruction6502(char* out, const std::array<u8, 3>& bytes, u16 pc, int& length, OpcodeSet set);

// The same for the instruction at pc in a whole 64 KiB address space; the
// operand bytes are read at pc + 1 and pc + 2, wrapping at $FFFF.
[[nodiscard]] std::string formatOperand6502(std::span<const u8, 0x10000> addressSpace, u16 pc, int& length,
                                            OpcodeSet set);
