/*
 * Builds, at compile time, one 256-entry table per opcode set, each mapping an opcode to a
 * mnemonic and a display addressing mode derived from the CPU's own opcode rows. static_assert
 * then checks that every mode's implied length equals the length the CPU executes.
 * writeInstruction6502 looks up the first byte, writes the mnemonic and operand text into a
 * caller's buffer, and reports the instruction length. The formatOperand6502 overloads wrap that
 * output in a std::string. One takes three bytes directly; the other reads them from a 64K address
 * space.
 */
#include "control/Disassembler6502.h"

namespace {

// BRK is always shown with its signature form, whatever its row's mode. A mode outside the listed
// cases falls back to implied.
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
  // This override applies to both 65C02 sets and replaces whatever mode the rows gave these two
  // cells.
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
    // BRK is checked as 2 bytes whatever its row says, matching the breakSignature display mode.
    const int cpuLength = row.op == Op::BRK ? 2 : row.length();
    if (instructionLength(entries[opcode].mode) != cpuLength) return false;
  }
  return true;
}
static_assert(lengthsAgreeWithCpu(OpcodeSet::nmos6502, nmosEntries));
static_assert(lengthsAgreeWithCpu(OpcodeSet::full65C02, full65C02Entries));
static_assert(lengthsAgreeWithCpu(OpcodeSet::plain65C02, plain65C02Entries));

constexpr char hexDigits[] = "0123456789ABCDEF";

// Writes text into a caller's buffer of writeInstruction6502's size.
struct TextWriter {
  // The pointer advances past every character written. Nothing checks the end of the buffer and no
  // terminating NUL is written.
  char* out;

  void put(char c) { *out++ = c; }
  void put(std::string_view text) {
    for (char c : text) *out++ = c;
  }
  // The high nibble is written first, so 0x3A becomes "3A".
  void hexByte(u8 value) {
    out[0] = hexDigits[value >> 4];
    out[1] = hexDigits[value & 0x0F];
    out += 2;
  }
  // The high byte is written first, so 0x1234 becomes "1234".
  void hexWord(u16 value) {
    hexByte(static_cast<u8>(value >> 8));
    hexByte(static_cast<u8>(value));
  }
};

}  // namespace

// Every set other than nmos6502 and full65C02 uses the plain 65C02 table.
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

// All three bytes are read whatever the mode. length receives the mode's length and the returned
// pointer marks the end of the unterminated text.
char* writeInstruction6502(char* out, const std::array<u8, 3>& bytes, u16 pc, int& length, OpcodeSet set) {
  const DisassemblyEntry entry = disassemblyEntry(set, bytes[0]);
  const u8 b1 = bytes[1];
  // Operands are little-endian: bytes[1] = 0x34 and bytes[2] = 0x12 give 0x1234.
  const u16 word = static_cast<u16>(bytes[2] << 8 | b1);
  length = instructionLength(entry.mode);

  TextWriter w{out};
  w.put(entry.mnemonic);
  switch (entry.mode) {
    case AddressingMode::implied:
    case AddressingMode::breakSignature:
      break;
    case AddressingMode::accumulator:
      w.put(" A");
      break;
    case AddressingMode::immediate:
      w.put(" #$");
      w.hexByte(b1);
      break;
    case AddressingMode::zeroPage:
      w.put(" $");
      w.hexByte(b1);
      break;
    case AddressingMode::zeroPageX:
      w.put(" $");
      w.hexByte(b1);
      w.put(",X");
      break;
    case AddressingMode::zeroPageY:
      w.put(" $");
      w.hexByte(b1);
      w.put(",Y");
      break;
    case AddressingMode::absolute:
      w.put(" $");
      w.hexWord(word);
      break;
    case AddressingMode::absoluteX:
      w.put(" $");
      w.hexWord(word);
      w.put(",X");
      break;
    case AddressingMode::absoluteY:
      w.put(" $");
      w.hexWord(word);
      w.put(",Y");
      break;
    case AddressingMode::indirect:
      w.put(" ($");
      w.hexWord(word);
      w.put(')');
      break;
    case AddressingMode::indexedIndirect:
      w.put(" ($");
      w.hexByte(b1);
      w.put(",X)");
      break;
    case AddressingMode::indirectIndexed:
      w.put(" ($");
      w.hexByte(b1);
      w.put("),Y");
      break;
    case AddressingMode::zeroPageIndirect:
      w.put(" ($");
      w.hexByte(b1);
      w.put(')');
      break;
    case AddressingMode::absoluteIndexedIndirect:
      w.put(" ($");
      w.hexWord(word);
      w.put(",X)");
      break;
    case AddressingMode::relative:
      w.put(" $");
      // The target is pc + 2 plus the signed offset, wrapped to 16 bits. For example, pc $1000
      // with offset 0xFE gives $1000, a branch to itself.
      w.hexWord(static_cast<u16>(pc + 2 + static_cast<i8>(b1)));
      break;
    case AddressingMode::zeroPageRelative:
      w.put(" $");
      w.hexByte(b1);
      w.put(",$");
      // The third byte is the signed branch offset, taken from pc + 3. For example, pc $2000 with
      // offset 0x05 gives $2008, after the zero-page byte.
      w.hexWord(static_cast<u16>(pc + 3 + static_cast<i8>(bytes[2])));
      break;
  }
  return w.out;
}

std::string formatOperand6502(const std::array<u8, 3>& bytes, u16 pc, int& length, OpcodeSet set) {
  // The buffer has the capacity writeInstruction6502 expects; the text length comes from the
  // returned end pointer.
  char text[instructionTextMax];
  const char* end = writeInstruction6502(text, bytes, pc, length, set);
  return std::string(text, static_cast<size_t>(end - text));
}

std::string formatOperand6502(std::span<const u8, 0x10000> addressSpace, u16 pc, int& length, OpcodeSet set) {
  // The u16 casts wrap the reads, so pc $FFFF reads $FFFF, $0000 and $0001.
  const std::array<u8, 3> bytes = {addressSpace[pc], addressSpace[static_cast<u16>(pc + 1)],
                                   addressSpace[static_cast<u16>(pc + 2)]};
  return formatOperand6502(bytes, pc, length, set);
}
