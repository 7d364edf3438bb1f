#include "control/Disassembler6502.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace {

// ---- the reference: cc65's da65 on a binary holding every opcode ----
//
// Each opcode gets a 3-byte slot: the opcode, $C8, $E8. Both operand bytes
// are one-byte instructions on every processor (INY, INX), so whatever the
// opcode's length, the next slot starts on an instruction. A branch offset
// of $C8 (-56) and a BBR/BBS offset of $E8 (-24) both land on a slot start,
// so da65 never has to split an instruction to place a label.

constexpr u16 listingBase = 0x1000;
constexpr u8 operandLow = 0xC8;
constexpr u8 operandHigh = 0xE8;

u16 slotAddress(int opcode) { return static_cast<u16>(listingBase + 3 * opcode); }

struct ReferenceLine {
  std::string text;  // "LDA ($C8),Y": upper case, labels replaced by their "$" address
  int length = 0;    // bytes da65 consumed
};

using Listing = std::map<u16, ReferenceLine>;

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Reads one instruction line of a da65 listing with its comment column:
//   "L1018:  bbr0    $C8,L1018          ; 102D 0F C8 E8          ..."
// (the label is optional). Labels da65 made up ("L" and four hex digits)
// become the "$" addresses they stand for.
bool parseListingLine(const std::string& line, u16& address, ReferenceLine& entry) {
  const size_t semicolon = line.find(';');
  if (semicolon == std::string::npos || semicolon == 0) return false;
  const std::string comment = line.substr(semicolon + 1);
  if (comment.size() < 5 || comment[0] != ' ' || !isHex(comment[1]) || !isHex(comment[2]) ||
      !isHex(comment[3]) || !isHex(comment[4]))
    return false;
  address = static_cast<u16>(std::stoi(comment.substr(1, 4), nullptr, 16));
  int bytes = 0;
  for (size_t i = 5; i + 2 < comment.size() && comment[i] == ' ' && isHex(comment[i + 1]) &&
                     isHex(comment[i + 2]) && (i + 3 == comment.size() || comment[i + 3] == ' ');
       i += 3)
    ++bytes;
  if (bytes == 0) return false;

  std::istringstream code(line.substr(0, semicolon));
  std::vector<std::string> words;
  for (std::string word; code >> word;) words.push_back(upper(word));
  if (!words.empty() && words.front().ends_with(':')) words.erase(words.begin());
  if (words.empty()) return false;
  entry.text = words[0];
  if (words.size() > 1) {
    std::string operand = words[1];
    for (size_t i = 0; i + 4 < operand.size(); ++i) {
      const bool made = operand[i] == 'L' && (i == 0 || !isWordChar(operand[i - 1])) &&
                        isHex(operand[i + 1]) && isHex(operand[i + 2]) && isHex(operand[i + 3]) &&
                        isHex(operand[i + 4]) && (i + 5 == operand.size() || !isWordChar(operand[i + 5]));
      if (made) operand[i] = '$';
    }
    entry.text += " " + operand;
  }
  entry.length = bytes;
  return true;
}

Listing disassembleWithDa65(const std::string& cpu) {
  qelp::test::TempDir dir;
  {
    std::ofstream out(dir / "opcodes.bin", std::ios::binary);
    for (int opcode = 0; opcode < 256; ++opcode) {
      const char slot[3] = {static_cast<char>(opcode), static_cast<char>(operandLow),
                            static_cast<char>(operandHigh)};
      out.write(slot, 3);
    }
  }
  const qelp::test::ProgramResult result = qelp::test::runProgram(
      QELP_DA65, {"--cpu", cpu, "--comments", "4", "--start-addr", "0x1000", (dir / "opcodes.bin").string()});
  EXPECT_EQ(result.exitCode, 0) << result.err;

  Listing listing;
  std::istringstream in(result.out);
  std::string text;
  while (std::getline(in, text)) {
    u16 address = 0;
    ReferenceLine entry;
    if (parseListingLine(text, address, entry)) listing[address] = entry;
  }
  return listing;
}

const ReferenceLine& slotLine(const Listing& listing, int opcode) {
  static const ReferenceLine missing{"(no line)", 0};
  const auto it = listing.find(slotAddress(opcode));
  return it == listing.end() ? missing : it->second;
}

// ---- where our disassembly deliberately reads differently from da65 ----

ReferenceLine ours(OpcodeSet set, int opcode) {
  ReferenceLine line;
  line.text = formatOperand6502({static_cast<u8>(opcode), operandLow, operandHigh}, slotAddress(opcode),
                                line.length, set);
  return line;
}

// Applied to every processor's reference line.
ReferenceLine withCommonDifferences(ReferenceLine expected) {
  // BRK's signature byte belongs to the instruction (the return address
  // skips it); da65 lists it as the next instruction.
  if (expected.text == "BRK") expected.length = 2;
  // Shifts and rotates of the accumulator are written without "A"; only the
  // 65C02's INC A and DEC A keep it.
  for (const char* shift : {"ASL A", "LSR A", "ROL A", "ROR A"}) {
    if (expected.text == shift) expected.text.resize(3);
  }
  return expected;
}

// The 65C02's opcodes left out of its instruction set, which da65 lists as
// data: they run as no-operations whose length depends on the column.
ReferenceLine reserved65C02Nop(int opcode) {
  const std::string word = "$E8C8";
  const std::string byte = "$C8";
  if ((opcode & 0x0F) == 0x02) return {"NOP #" + byte, 2};
  if (opcode == 0x44) return {"NOP " + byte, 2};
  if (opcode == 0x54 || opcode == 0xD4 || opcode == 0xF4) return {"NOP " + byte + ",X", 2};
  if (opcode == 0x5C) return {"NOP " + word, 3};
  // $DC and $FC read an absolute address but are shown in the absolute,X form
  // of the NMOS opcodes in those cells.
  if (opcode == 0xDC || opcode == 0xFC) return {"NOP " + word + ",X", 3};
  return {"NOP", 1};  // columns 3 and B
}

bool isBitInstructionWaiOrStp(int opcode) {
  return (opcode & 0x0F) == 0x07 || (opcode & 0x0F) == 0x0F || opcode == 0xCB || opcode == 0xDB;
}

void expectSameAsReference(OpcodeSet set, int opcode, const ReferenceLine& expected, const std::string& cpu) {
  const ReferenceLine actual = ours(set, opcode);
  EXPECT_EQ(actual.text, expected.text) << cpu << " opcode $" << std::hex << opcode;
  EXPECT_EQ(actual.length, expected.length) << cpu << " opcode $" << std::hex << opcode << " " << actual.text;
}

}  // namespace

// The NMOS 6502 against da65's 6502X (every opcode, undocumented ones named)
// and its 6502 (documented opcodes only): we print the 6502X operand and
// length, and "???" for each opcode plain 6502 leaves undefined.
TEST(Disassembler6502, NmosAgreesWithDa65) {
  const Listing all = disassembleWithDa65("6502X");
  const Listing documented = disassembleWithDa65("6502");
  ASSERT_FALSE(all.empty());
  ASSERT_FALSE(documented.empty());
  for (int opcode = 0; opcode < 256; ++opcode) {
    ReferenceLine expected = withCommonDifferences(slotLine(all, opcode));
    if (slotLine(documented, opcode).text.starts_with(".BYTE")) {
      const size_t space = expected.text.find(' ');
      expected.text = "???" + (space == std::string::npos ? "" : expected.text.substr(space));
    }
    expectSameAsReference(OpcodeSet::nmos6502, opcode, expected, "6502X");
  }
}

// The full 65C02 (Rockwell bit instructions, WAI and STP) against da65's
// 65C02; da65 leaves the reserved opcodes undefined, the processor runs them
// as no-operations.
TEST(Disassembler6502, Full65C02AgreesWithDa65) {
  const Listing listing = disassembleWithDa65("65C02");
  ASSERT_FALSE(listing.empty());
  for (int opcode = 0; opcode < 256; ++opcode) {
    ReferenceLine expected = withCommonDifferences(slotLine(listing, opcode));
    if (expected.text.starts_with(".BYTE")) expected = reserved65C02Nop(opcode);
    expectSameAsReference(OpcodeSet::full65C02, opcode, expected, "65C02");
  }
}

// The enhanced //e's 65C02, without the bit instructions, WAI and STP,
// against da65's 65SC02, which lacks the same opcodes: there they are data,
// here one-byte no-operations.
TEST(Disassembler6502, Plain65C02AgreesWithDa65Sc02) {
  const Listing listing = disassembleWithDa65("65SC02");
  ASSERT_FALSE(listing.empty());
  for (int opcode = 0; opcode < 256; ++opcode) {
    ReferenceLine expected = withCommonDifferences(slotLine(listing, opcode));
    if (expected.text.starts_with(".BYTE")) {
      expected = isBitInstructionWaiOrStp(opcode) ? ReferenceLine{"NOP", 1} : reserved65C02Nop(opcode);
    }
    expectSameAsReference(OpcodeSet::plain65C02, opcode, expected, "65SC02");
  }
}

TEST(Disassembler6502, EdgeCases) {
  struct Case {
    OpcodeSet set;
    std::array<u8, 3> bytes;
    u16 pc;
    std::string text;
    int length;
  };
  const std::vector<Case> cases = {
      {OpcodeSet::nmos6502, {0x00, 0x42, 0x00}, 0x0800, "BRK", 2},
      {OpcodeSet::full65C02, {0x00, 0x42, 0x00}, 0x0800, "BRK", 2},
      {OpcodeSet::nmos6502, {0xFF, 0x34, 0x12}, 0x0800, "??? $1234,X", 3},
      {OpcodeSet::plain65C02, {0x07, 0x12, 0x00}, 0x0800, "NOP", 1},
      {OpcodeSet::plain65C02, {0xCB, 0x12, 0x00}, 0x0800, "NOP", 1},
      {OpcodeSet::full65C02, {0x07, 0x12, 0x00}, 0x0800, "RMB0 $12", 2},
      {OpcodeSet::full65C02, {0xCB, 0x12, 0x00}, 0x0800, "WAI", 1},
      // Branch targets wrap around the top of memory, both ways: from $FFFE
      // the next instruction is at $0000, so +$7F reaches $007F.
      {OpcodeSet::nmos6502, {0xD0, 0x7F, 0x00}, 0xFFFE, "BNE $007F", 2},
      {OpcodeSet::nmos6502, {0x10, 0x80, 0x00}, 0x0010, "BPL $FF92", 2},
      {OpcodeSet::full65C02, {0x8F, 0x12, 0x10}, 0xFFFF, "BBS0 $12,$0012", 3},
      {OpcodeSet::full65C02, {0x0F, 0xFE, 0x80}, 0x0020, "BBR0 $FE,$FFA3", 3},
      {OpcodeSet::full65C02, {0x1A, 0x00, 0x00}, 0x0800, "INC A", 1},
      {OpcodeSet::full65C02, {0x7C, 0x00, 0xC6}, 0x0800, "JMP ($C600,X)", 3},
      {OpcodeSet::nmos6502, {0x6C, 0xFF, 0x10}, 0x0800, "JMP ($10FF)", 3},
  };
  for (const Case& c : cases) {
    int length = 0;
    EXPECT_EQ(formatOperand6502(c.bytes, c.pc, length, c.set), c.text);
    EXPECT_EQ(length, c.length) << c.text;
  }
  EXPECT_EQ(mnemonic6502(0x0F), (DisassemblyEntry{"BBR0", AddressingMode::zeroPageRelative}));
}

// In a whole address space the operand bytes of an instruction at $FFFF come
// from $0000 and $0001.
TEST(Disassembler6502, AddressSpaceOperandsWrapAtTheTop) {
  std::vector<u8> memory(0x10000, 0xEA);
  memory[0xFFFF] = 0xAD;  // LDA abs
  memory[0x0000] = 0x34;
  memory[0x0001] = 0x12;
  int length = 0;
  EXPECT_EQ(formatOperand6502(std::span<const u8, 0x10000>(memory.data(), 0x10000), 0xFFFF, length,
                              OpcodeSet::nmos6502),
            "LDA $1234");
  EXPECT_EQ(length, 3);
}
