/*
 * Checks the symbol-file parser and the address and label lookups of SymbolTable. parseSymbolFile
 * fills byName and byAddress; its callers then use nameAt, parseAddress and labelFor. A bank is
 * written as a prefix such as aux1: or slot6:, and parseBankQualifier and bankName turn this text
 * into a BankId and back. The tests also check refusals: the failing line's number, the limits on
 * file size and name count, and a table left as it was when a parse fails.
 */
#include "control/SymbolTable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The default BankId is the one bankName prints as "*", matching any bank.
constexpr BankId anyBank{};
constexpr BankId mainBank{BankId::main, 0, 0};
constexpr BankId aux1Bank{BankId::aux, 1, 0};

// Returns the table even after a failed parse, so the caller's own checks still run and show what
// went wrong.
SymbolTable parseOrFail(const std::string& text) {
  SymbolTable table;
  std::string error;
  EXPECT_TRUE(SymbolTable::parseSymbolFile(table, text, error)) << error << "\nin: " << text;
  EXPECT_EQ(error, "");
  return table;
}

std::string parseError(const std::string& text) {
  SymbolTable table;
  std::string error;
  EXPECT_FALSE(SymbolTable::parseSymbolFile(table, text, error)) << text;
  EXPECT_TRUE(table.byName.empty());
  return error;
}

}  // namespace

// Covers the name = address form, the EQU form (either letter case), ld65's "al ADDRESS NAME", the
// bare "ADDRESS NAME" form and bank prefixes. Comments after ; or #, tabs and a trailing CR are
// all accepted; zero-padded hex up to 8 digits is read as its value, and a name may be 255
// characters long.
TEST(SymbolFile, ReadsEachLineForm) {
  struct Case {
    std::string line;
    std::string name;
    SymbolAddress expected;
  };
  const std::vector<Case> cases = {
      {"start = $0800", "start", {0x0800, anyBank}},
      {"loop EQU aux1:0x2000", "loop", {0x2000, aux1Bank}},
      {"wait equ FCA8", "wait", {0xFCA8, anyBank}},
      {"al C000 KBD", "KBD", {0xC000, anyBank}},
      {"al 000855 ._main", "._main", {0x0855, anyBank}},  // ld65's label-file lines
      {"al = $0805", "al", {0x0805, anyBank}},  // a label named al, as the cc65 conversion writes it
      {"al EQU aux1:0805", "al", {0x0805, aux1Bank}},
      {"$FD1B KEYIN", "KEYIN", {0xFD1B, anyBank}},
      {"slot6:C65C BOOT ; comment", "BOOT", {0xC65C, BankId{BankId::slot, 6, 0}}},
      {"  aux0lc2:$D000\tbank2 # comment", "bank2", {0xD000, BankId{BankId::auxLc, 0, 2}}},
      {"main:0 zero\r", "zero", {0x0000, mainBank}},
      {"*:ffff top", "top", {0xFFFF, anyBank}},
      {"0000FFFF padded", "padded", {0xFFFF, anyBank}},
      {"0800 my_name.$@:x", "my_name.$@:x", {0x0800, anyBank}},
      {"0800 " + std::string(255, 'n'), std::string(255, 'n'), {0x0800, anyBank}},
  };
  for (const Case& c : cases) {
    const SymbolTable table = parseOrFail(c.line);
    ASSERT_EQ(table.byName.size(), 1u) << c.line;
    EXPECT_EQ(table.byName.begin()->first, c.name) << c.line;
    EXPECT_EQ(table.byName.begin()->second, c.expected) << c.line;
    const std::string* name = table.nameAt(c.expected);
    ASSERT_NE(name, nullptr) << c.line;
    EXPECT_EQ(*name, c.name);
  }
}

TEST(SymbolFile, RefusesBadLinesWithTheirNumber) {
  struct Case {
    std::string text;
    int badLine;
  };
  const std::vector<Case> cases = {
      {"100000 COUNT", 1},        // above $FFFF in the two-word form
      {"1+2 x", 1},               // an expression in the two-word form
      {"one two three four", 1},  // four words
      {"lonely", 1},              // one word
      {"0800 = ", 1},             // "=" taken as the name
      {"0800 bad-name", 1},       // character outside the name set
      {"0800 " + std::string(256, 'n'), 1},
      {"0X0800 upper", 1},  // only a lower-case 0x prefix
      {"0x lonely", 1},     // prefix without digits
      {"$ lonely", 1},
      {"$$0800 twice", 1},
      {"aux:0800 a", 1},
      {"aux01:0800 a", 1},
      {"aux128:0800 a", 1},
      {"lc3:0800 a", 1},
      {"rom2:0800 a", 1},
      {"slot0:0800 a", 1},
      {"slot8:0800 a", 1},
      {"MAIN:0800 a", 1},
      {"main:0800:1 a", 1},
      {"al start", 1},  // two words: "al" is the address
      {"\n   \n; only a comment\n# another\n\r\n0800 ok\nfine = 0801\n0802 x y z", 8},
      {"a = 0800\nb = 0801\na = 0802", 3},  // redefined elsewhere
      {"a = 0800\na = main:0800", 2},       // the same address in another bank
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseError(c.text), "Invalid or conflicting symbol at line " + std::to_string(c.badLine))
        << "in: " << c.text;
  }
}

// In the = and EQU forms, a value that is no address is counted in ignoredLines and skipped,
// whereas the two-word form refuses the same kind of value.
TEST(SymbolFile, SkipsConstantsThatAreNoAddress) {
  const SymbolTable table = parseOrFail("COUNT = 100000\nx = 1+2\nname EQU other\nk equ $\nreal = 0300\n");
  EXPECT_EQ(table.ignoredLines, 4u);
  ASSERT_EQ(table.byName.size(), 1u);
  EXPECT_EQ(table.byName.count("real"), 1u);
}

// A repeated identical definition is accepted; nameAt keeps the first name given for an address,
// and byAddress is keyed by address together with bank, so 0x2000 in main and 0x2000 in aux1 make
// two entries.
TEST(SymbolFile, RepeatedNamesAndSharedAddresses) {
  const SymbolTable table = parseOrFail(
      "first = 0800\n"
      "second = 0800\n"  // a second name for one address
      "first = $0800\n"  // the same definition again
      "inmain = main:2000\n"
      "inaux = aux1:2000\n");
  EXPECT_EQ(table.byName.size(), 4u);
  EXPECT_EQ(table.byName.at("second"), (SymbolAddress{0x0800, anyBank}));
  EXPECT_EQ(*table.nameAt({0x0800, anyBank}), "first");
  EXPECT_EQ(*table.nameAt({0x2000, mainBank}), "inmain");
  EXPECT_EQ(*table.nameAt({0x2000, aux1Bank}), "inaux");
  EXPECT_EQ(table.byAddress.size(), 3u);
}

// A parse that fails keeps the earlier names and ignoredLines; one that succeeds replaces the
// whole contents, so the name old is gone and ignoredLines goes back to 0.
TEST(SymbolFile, FailedParseLeavesTheTableAsItWas) {
  SymbolTable table;
  std::string error;
  ASSERT_TRUE(SymbolTable::parseSymbolFile(table, "old = 0300\nconst = 123456\n", error));
  ASSERT_EQ(table.ignoredLines, 1u);

  EXPECT_FALSE(SymbolTable::parseSymbolFile(table, "new = 0400\nbroken\n", error));
  EXPECT_EQ(error, "Invalid or conflicting symbol at line 2");
  EXPECT_EQ(table.byName.size(), 1u);
  EXPECT_EQ(table.byName.count("old"), 1u);
  EXPECT_EQ(table.ignoredLines, 1u);

  ASSERT_TRUE(SymbolTable::parseSymbolFile(table, "new = 0400\n", error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(table.byName.count("old"), 0u);
  EXPECT_EQ(table.byName.count("new"), 1u);
  EXPECT_EQ(table.ignoredLines, 0u);
}

// The spaces after the newline form a blank last line, so exactly maxFileBytes is accepted and one
// more byte is refused before any line is read.
TEST(SymbolFile, SizeLimitIsFourMebibytes) {
  std::string text = "start = 0800\n";
  text.resize(SymbolTable::maxFileBytes, ' ');
  const SymbolTable table = parseOrFail(text);
  EXPECT_EQ(table.byName.count("start"), 1u);

  text.push_back(' ');
  SymbolTable untouched;
  std::string error;
  EXPECT_FALSE(SymbolTable::parseSymbolFile(untouched, text, error));
  EXPECT_EQ(error, "Symbol file exceeds 4 MiB");
}

TEST(SymbolFile, HoldsAtMost65536Names) {
  std::string text;
  for (u32 i = 0; i < SymbolTable::maxNames; ++i) text += "n" + std::to_string(i) + " = 0800\n";
  const SymbolTable full = parseOrFail(text);
  EXPECT_EQ(full.byName.size(), SymbolTable::maxNames);
  EXPECT_EQ(parseError(text + "extra = 0801\n"), "Invalid or conflicting symbol at line 65537");
}

TEST(BankQualifier, ReadsWhatBankNamePrints) {
  const std::vector<std::pair<std::string, BankId>> valid = {
      {"*", anyBank},
      {"main", mainBank},
      {"aux0", {BankId::aux, 0, 0}},
      {"aux127", {BankId::aux, 127, 0}},
      {"aux3lc2", {BankId::auxLc, 3, 2}},
      {"aux0lc0", {BankId::auxLc, 0, 0}},
      {"lc0", {BankId::lc, 0, 0}},
      {"lc2", {BankId::lc, 0, 2}},
      {"rom0", {BankId::rom, 0, 0}},
      {"rom1", {BankId::rom, 1, 0}},
      {"slot1", {BankId::slot, 1, 0}},
      {"slot7", {BankId::slot, 7, 0}},
      {"io", {BankId::io, 0, 0}},
      {"flat", {BankId::flat, 0, 0}},
      {"ignored", {BankId::ignored, 0, 0}},
  };
  for (const auto& [text, expected] : valid) {
    // Filled with 9s so that a successful parse must set all three fields.
    BankId bank{9, 9, 9};
    ASSERT_TRUE(parseBankQualifier(text, bank)) << text;
    EXPECT_EQ(bank, expected) << text;
    EXPECT_EQ(bankName(bank), text);
  }

  // Refused: numbers out of range (aux 0 to 127, lc 0 to 2, rom 0 to 1, slot 1 to 7), leading
  // zeros, any capital letters, surrounding spaces and missing numbers.
  for (const char* text : {"",         "aux",    "aux01", "aux128", "aux-1", "auxlc1", "aux1lc", "aux1lc3",
                           "aux1lc10", "lc",     "lc3",   "lc01",   "rom",   "rom2",   "slot",   "slot0",
                           "slot8",    "slot10", "MAIN",  "Main",   "main ", " io",    "flatx",  "**"}) {
    BankId bank;
    EXPECT_FALSE(parseBankQualifier(text, bank)) << text;
  }
}

// parseAddress looks up a name before reading the text as hex, so DEAD gives 0x0300 and not
// 0xDEAD; a bank prefix replaces the bank stored with the name.
TEST(SymbolTable, ParsesAddressesByNameOrNumber) {
  const SymbolTable table = parseOrFail("loop = main:0812\nDEAD = 0300\n");
  struct Case {
    const char* text;
    bool ok;
    SymbolAddress expected;
  };
  const std::vector<Case> cases = {
      {"loop", true, {0x0812, mainBank}},
      {"aux1:loop", true, {0x0812, aux1Bank}},  // the qualifier overrides the name's bank
      {"DEAD", true, {0x0300, anyBank}},        // a name wins over the hex number it spells
      {"0800", true, {0x0800, anyBank}},
      {"$c65c", true, {0xC65C, anyBank}},
      {"0x1", true, {0x0001, anyBank}},
      {"slot6:$C65C", true, {0xC65C, BankId{BankId::slot, 6, 0}}},
      {"lc1:0xD000", true, {0xD000, BankId{BankId::lc, 0, 1}}},
      {"10000", false, {}},
      {"0x", false, {}},
      {"aux1:0x", false, {}},
      {"0X10", false, {}},
      {"nosuch", false, {}},
      {"bogus:0800", false, {}},
      {"main:", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SymbolAddress out;
    EXPECT_EQ(table.parseAddress(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.expected) << c.text;
    }
  }
}

// labelFor prefers a name bound to the instruction's own bank, then falls back to one bound to any
// bank; a name for another bank, or an address next to a named one, gives nullptr.
TEST(SymbolTable, LabelPrefersTheInstructionsOwnBank) {
  const SymbolTable table = parseOrFail("anywhere = 0800\nonlyaux = aux1:0800\nmainonly = main:0900\n");
  EXPECT_EQ(*table.labelFor(0x0800, aux1Bank), "onlyaux");
  EXPECT_EQ(*table.labelFor(0x0800, mainBank), "anywhere");
  EXPECT_EQ(*table.labelFor(0x0900, mainBank), "mainonly");
  EXPECT_EQ(table.labelFor(0x0900, aux1Bank), nullptr);
  EXPECT_EQ(table.labelFor(0x0801, mainBank), nullptr);
}
