#include "control/CallgrindProfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace {

constexpr BankId anyBank{};
constexpr BankId mainBank{BankId::main, 0, 0};
constexpr BankId aux1Bank{BankId::aux, 1, 0};

SymbolTable symbolsFrom(const std::string& text) {
  SymbolTable table;
  std::string error;
  EXPECT_TRUE(SymbolTable::parseSymbolFile(table, text, error)) << error;
  return table;
}

// Symbols in main RAM, in any bank and in aux bank 1, placed so that each
// search rule decides some case below.
const SymbolTable routineSymbols = symbolsFrom(
    "main:0800 start\n"
    "0810 loop\n"  // any bank
    "main:BFF0 tail\n"
    "2000 base\n"
    "aux1:2000 auxbase\n");

}  // namespace

TEST(CallgrindProfile, RoutineNameSearchRules) {
  struct Case {
    u16 address;
    BankId bank;
    const char* name;
  };
  const std::vector<Case> cases = {
      {0x0800, mainBank, "start"},
      {0x0803, mainBank, "start"},
      {0x0812, mainBank, "loop"},  // a nearer any-bank symbol beats the bank's own
      {0x0812, aux1Bank, "loop"},
      {0x0803, aux1Bank, "page $08"},  // main's symbol does not name aux memory
      {0x07FF, mainBank, "page $07"},  // below the first symbol
      {0xBFFF, mainBank, "tail"},
      {0xC000, mainBank, "page $C0"},  // symbols do not reach across $C000
      {0x2FFF, mainBank, "base"},      // 4095 bytes past it
      {0x3000, mainBank, "page $30"},  // 4096 bytes past it
      {0x2000, aux1Bank, "auxbase"},   // equal addresses: the bank's own symbol wins
      {0x2001, aux1Bank, "auxbase"},
      {0x2005, mainBank, "base"},
      {0xFFFF, BankId{BankId::rom, 0, 0}, "page $FF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(routineName(&routineSymbols, c.address, c.bank), c.name)
        << std::hex << c.address << " in " << bankName(c.bank);
  }
  EXPECT_EQ(routineName(nullptr, 0x0803, mainBank), "page $08");
}

TEST(CallgrindProfile, FormatsBanksFunctionsAndCosts) {
  const std::vector<ProfileEntry> entries = {
      {0x0812, 1, 5, mainBank},
      {0x0803, 4, 10, mainBank},
      {0x0800, 3, 6, mainBank},
      {0x0803, 2, 7, aux1Bank},   // the same address in another bank
      {0x0900, 0, 99, mainBank},  // an interrupt target never executed
      {0xC65C, 1, 4000000000000, BankId{BankId::slot, 6, 0}},
  };
  EXPECT_EQ(formatCallgrindProfile(entries, &routineSymbols, "qelp_headless"),
            "# callgrind format\n"
            "version: 1\n"
            "creator: QELP\n"
            "cmd: qelp_headless\n"
            "positions: instr\n"
            "events: Cycles Visits\n"
            "summary: 4000000000028 11\n"
            "\n"
            "ob=aux1\n"
            "fl=aux1\n"
            "fn=page $08\n"
            "0x0803 7 2\n"
            "\n"
            "ob=main\n"
            "fl=main\n"
            "fn=loop\n"
            "0x0812 5 1\n"
            "fn=start\n"
            "0x0800 6 3\n"
            "0x0803 10 4\n"
            "\n"
            "ob=slot6\n"
            "fl=slot6\n"
            "fn=page $C6\n"
            "0xC65C 4000000000000 1\n"
            "\n"
            "totals: 4000000000028 11\n");
}

TEST(CallgrindProfile, EmptyProfileKeepsHeaderAndTotals) {
  EXPECT_EQ(formatCallgrindProfile({}, nullptr, ""),
            "# callgrind format\n"
            "version: 1\n"
            "creator: QELP\n"
            "cmd: Apple II\n"
            "positions: instr\n"
            "events: Cycles Visits\n"
            "summary: 0 0\n"
            "\n"
            "totals: 0 0\n");
}

// valgrind's own reader must accept the file and list the guest's functions
// with their costs.
TEST(CallgrindProfile, CallgrindAnnotateReadsTheOutput) {
  const std::filesystem::path annotate = QELP_CALLGRIND_ANNOTATE;
  if (!std::filesystem::exists(annotate)) GTEST_SKIP() << "callgrind_annotate not installed";

  const SymbolTable symbols = symbolsFrom("main:0800 start\nmain:0810 loop\nFD1B KEYIN\n");
  const std::vector<ProfileEntry> entries = {
      {0x0800, 1, 2, mainBank},    {0x0803, 100, 400, mainBank},
      {0x0812, 50, 150, mainBank}, {0xFD1B, 7, 21, BankId{BankId::rom, 0, 0}},
      {0x0300, 3, 9, anyBank},
  };
  qelp::test::TempDir dir;
  const std::filesystem::path profile = dir / "callgrind.out.qelp";
  {
    std::ofstream out(profile, std::ios::binary);
    out << formatCallgrindProfile(entries, &symbols, "qelp_headless");
  }

  const qelp::test::ProgramResult result = qelp::test::runProgram(annotate, {profile.string()});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // Each function's line starts with its cycle count: "402 (69.07%) 101 (62.73%)  main:start [main]".
  const std::vector<std::pair<std::string, std::string>> functionCycles = {
      {"main:start", "402 "}, {"main:loop", "150 "}, {"rom0:KEYIN", "21 "}, {"*:page $03", "9 "}};
  for (const auto& [function, cycles] : functionCycles) {
    const size_t at = result.out.find(function);
    ASSERT_NE(at, std::string::npos) << function << " missing from\n" << result.out;
    const size_t lineStart = result.out.rfind('\n', at) + 1;
    const std::string line = result.out.substr(lineStart, at - lineStart);
    EXPECT_EQ(line.substr(line.find_first_not_of(' '), cycles.size()), cycles) << line;
  }
  EXPECT_NE(result.out.find("582 (100.0%) 161 (100.0%)  PROGRAM TOTALS"), std::string::npos) << result.out;
}
