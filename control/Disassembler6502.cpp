#include "control/Disassembler6502.h"

namespace {

constexpr AddressingMode displayMode(const OpcodeRow& row) {
  if (row.op == Op::BRK) return AddressingMode::breakSignature;
  switch (row.mode) {
    case AddrMode::imp:
      // The CPU rows fold the accumulator into implied; only the 65C02's
      // INC A and DEC A are written with their "A".
      return (row.op == Op::INC || row.op == Op::DEC) ? AddressingMode::accumulator : AddressingMode::implied;
    case AddrMode::imm:
      return AddressingMode::immediate;
    case AddrMode::zp:
      return AddressingMode::zeroPage;
    case AddrMode::zpx:
      return AddressingMode::zeroPageX;
    case AddrMode::zpy:
      return AddressingMode::zeroPageY;
    case AddrMode::abs:
      return AddressingMode::absolute;
    case AddrMode::abx:
      return AddressingMode::absoluteX;
    case AddrMode::aby:
      return AddressingMode::absoluteY;
    case AddrMode::izx:
      return AddressingMode::indexedIndirect;
    case AddrMode::izy:
      return AddressingMode::indirectIndexed;
    case AddrMode::izp:
      return AddressingMode::zeroPageIndirect;
    case AddrMode::ind:
      return AddressingMode::indirect;
    case AddrMode::iax:
      return AddressingMode::absoluteIndexedIndirect;
    case AddrMode::rel:
      return AddressingMode::relative;
    case AddrMode::zpr:
      return AddressingMode::zeroPageRelative;
  }
  return AddressingMode::implied;
}

constexpr std::array<DisassemblyEntry, 256> entriesFor(OpcodeSet set) {
  std::array<DisassemblyEntry, 256> entries{};
  const auto& rows = opcodeRows(set);
  for (size_t opcode = 0; opcode < 256; ++opcode) {
    const OpcodeRow& row = rows[opcode];
    DisassemblyEntry& entry = entries[opcode];
    entry.mnemonic = isUndocumented(set, static_cast<u8>(opcode)) ? "???" : opName(row.op);
    entry.mode = displayMode(row);
  }
  if (set != OpcodeSet::nmos6502) {
    // The 65C02 reads an absolute address for these two NOPs; they are shown
    // as the absolute,X forms of the NMOS cells they replace.
    entries[0xDC].mode = AddressingMode::absoluteX;
    entries[0xFC].mode = AddressingMode::absoluteX;
  }
  return entries;
}

constexpr std::array<DisassemblyEntry, 256> nmosEntries = entriesFor(OpcodeSet::nmos6502);
constexpr std::array<DisassemblyEntry, 256> full65C02Entries = entriesFor(OpcodeSet::full65C02);
constexpr std::array<DisassemblyEntry, 256> plain65C02Entries = entriesFor(OpcodeSet::plain65C02);

// The length a mode implies must be the length the CPU runs: a mismatch would
// put every later trace line's bytes out of step with the program.
constexpr bool lengthsAgreeWithCpu(OpcodeSet set, const std::array<DisassemblyEntry, 256>& entries) {
  for (size_t opcode = 0; opcode < 256; ++opcode) {
    const OpcodeRow& row = opcodeRows(set)[opcode];
    const int cpuLength = row.op == Op::BRK ? 2 : row.length();
    if (instructionLength(entries[opcode].mode) != cpuLength) return false;
  }
  return true;
}
static_assert(lengthsAgreeWithCpu(OpcodeSet::nmos6502, nmosEntries));
static_assert(lengthsAgreeWithCpu(OpcodeSet::full65C02, full65C02Entries));
static_assert(lengthsAgreeWithCpu(OpcodeSet::plain65C02, plain65C02Entries));

constexpr char hexDigits[] = "0123456789ABCDEF";

void appendHexByte(std::string& out, u8 value) {
  out += hexDigits[value >> 4];
  out += hexDigits[value & 0x0F];
}

void appendHexWord(std::string& out, u16 value) {
  appendHexByte(out, static_cast<u8>(value >> 8));
  appendHexByte(out, static_cast<u8>(value));
}

}  // namespace

DisassemblyEntry disassemblyEntry(OpcodeSet set, u8 opcode) {
  switch (set) {
    case OpcodeSet::nmos6502:
      return nmosEntries[opcode];
    case OpcodeSet::full65C02:
      return full65C02Entries[opcode];
    default:
      return plain65C02Entries[opcode];
  }
}

std::string formatOperand6502(const std::array<u8, 3>& bytes, u16 pc, int& length, OpcodeSet set) {
  const DisassemblyEntry entry = disassemblyEntry(set, bytes[0]);
  const u8 b1 = bytes[1];
  const u16 word = static_cast<u16>(bytes[2] << 8 | b1);
  length = instructionLength(entry.mode);

  std::string text;
  text.reserve(16);
  text.append(entry.mnemonic);
  switch (entry.mode) {
    case AddressingMode::implied:
    case AddressingMode::breakSignature:
      break;
    case AddressingMode::accumulator:
      text += " A";
      break;
    case AddressingMode::immediate:
      text += " #$";
      appendHexByte(text, b1);
      break;
    case AddressingMode::zeroPage:
      text += " $";
      appendHexByte(text, b1);
      break;
    case AddressingMode::zeroPageX:
      text += " $";
      appendHexByte(text, b1);
      text += ",X";
      break;
    case AddressingMode::zeroPageY:
      text += " $";
      appendHexByte(text, b1);
      text += ",Y";
      break;
    case AddressingMode::absolute:
      text += " $";
      appendHexWord(text, word);
      break;
    case AddressingMode::absoluteX:
      text += " $";
      appendHexWord(text, word);
      text += ",X";
      break;
    case AddressingMode::absoluteY:
      text += " $";
      appendHexWord(text, word);
      text += ",Y";
      break;
    case AddressingMode::indirect:
      text += " ($";
      appendHexWord(text, word);
      text += ')';
      break;
    case AddressingMode::indexedIndirect:
      text += " ($";
      appendHexByte(text, b1);
      text += ",X)";
      break;
    case AddressingMode::indirectIndexed:
      text += " ($";
      appendHexByte(text, b1);
      text += "),Y";
      break;
    case AddressingMode::zeroPageIndirect:
      text += " ($";
      appendHexByte(text, b1);
      text += ')';
      break;
    case AddressingMode::absoluteIndexedIndirect:
      text += " ($";
      appendHexWord(text, word);
      text += ",X)";
      break;
    case AddressingMode::relative:
      text += " $";
      appendHexWord(text, static_cast<u16>(pc + 2 + static_cast<i8>(b1)));
      break;
    case AddressingMode::zeroPageRelative:
      text += " $";
      appendHexByte(text, b1);
      text += ",$";
      appendHexWord(text, static_cast<u16>(pc + 3 + static_cast<i8>(bytes[2])));
      break;
  }
  return text;
}

std::string formatOperand6502(std::span<const u8, 0x10000> addressSpace, u16 pc, int& length, OpcodeSet set) {
  const std::array<u8, 3> bytes = {addressSpace[pc], addressSpace[static_cast<u16>(pc + 1)],
                                   addressSpace[static_cast<u16>(pc + 2)]};
  return formatOperand6502(bytes, pc, length, set);
}
