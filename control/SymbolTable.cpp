/*
 * Parses bank qualifiers, hexadecimal addresses and whole symbol files into a SymbolTable's name
 * and address maps, and answers lookups. parseSymbolFile splits the text into lines, strips
 * comments and picks the name and address by word count and equate word. It reads each address
 * with an empty table, and fills a fresh table that replaces the caller's only once every line
 * passes. parseAddress tries a name, then hex, then either of those after a bank qualifier.
 * labelFor tries the exact bank before the any-bank entry.
 */
#include "control/SymbolTable.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/HexText.h"

namespace {

// Newline is absent because the text is split into lines on it first.
constexpr std::string_view whiteSpace = " \t\r\v\f";

bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// A hexadecimal address with an optional "$" or (given more than two
// characters) lower-case "0x" prefix; at least one digit, at most $FFFF.
bool parseHexAddress(std::string_view text, u16& out) {
  if (text.starts_with('$')) {
    text.remove_prefix(1);
  } else if (text.size() >= 3 && text.starts_with("0x")) {
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  u32 value = 0;
  for (char c : text) {
    const int digit = hexDigitValue(c);
    if (digit < 0) return false;
    value = value * 16 + static_cast<u32>(digit);
    // Example: "10000" reaches 0x10000 on its fifth digit and is refused.
    if (value > 0xFFFF) return false;  // also stops long digit strings from overflowing
  }
  out = static_cast<u16>(value);
  return true;
}

// A single decimal digit in [low, high].
bool parseDigit(std::string_view text, u8 low, u8 high, u8& out) {
  // Exactly one character, so "lc10" and "slot12" fail.
  if (text.size() != 1 || !isDecimalDigit(text[0])) return false;
  const u8 value = static_cast<u8>(text[0] - '0');
  if (value < low || value > high) return false;
  out = value;
  return true;
}

// The auxiliary bank number: 0-127 in decimal, no leading zeros.
bool parseAuxBank(std::string_view text, u8& out) {
  if (text.empty() || text.size() > 3) return false;
  // Refusing "07" gives each bank a single spelling, and three characters cap the value at 999
  // before the range check; "128" fails.
  if (text.size() > 1 && text[0] == '0') return false;
  u32 value = 0;
  for (char c : text) {
    if (!isDecimalDigit(c)) return false;
    value = value * 10 + static_cast<u32>(c - '0');
  }
  if (value > 127) return false;
  out = static_cast<u8>(value);
  return true;
}

// Only these three spellings count; "Equ" does not.
bool isEquateWord(std::string_view word) { return word == "=" || word == "EQU" || word == "equ"; }

}  // namespace

bool parseBankQualifier(std::string_view text, BankId& out) {
  struct Fixed {
    std::string_view text;
    u8 kind;
  };
  static constexpr std::array<Fixed, 5> fixedNames{{
      {"*", BankId::any},
      {"main", BankId::main},
      {"io", BankId::io},
      {"flat", BankId::flat},
      {"ignored", BankId::ignored},
  }};
  for (const Fixed& fixed : fixedNames) {
    if (text == fixed.text) {
      // Fixed kinds carry index and sub of zero.
      out = BankId{fixed.kind, 0, 0};
      return true;
    }
  }

  u8 number = 0;
  if (text.starts_with("aux")) {
    std::string_view rest = text.substr(3);
    // Example: "aux1lc2" leaves rest "1lc2", so bank 1 and part 2; "auxlc1" fails because the bank
    // text is empty.
    const size_t lcAt = rest.find("lc");
    u8 bank = 0;
    if (lcAt == std::string_view::npos) {
      if (!parseAuxBank(rest, bank)) return false;
      out = BankId{BankId::aux, bank, 0};
      return true;
    }
    if (!parseAuxBank(rest.substr(0, lcAt), bank) || !parseDigit(rest.substr(lcAt + 2), 0, 2, number)) {
      return false;
    }
    out = BankId{BankId::auxLc, bank, number};
    return true;
  }
  // Anything starting with "aux" has already returned, so only a bare "lc" form gets here.
  if (text.starts_with("lc") && parseDigit(text.substr(2), 0, 2, number)) {
    out = BankId{BankId::lc, 0, number};
    return true;
  }
  if (text.starts_with("rom") && parseDigit(text.substr(3), 0, 1, number)) {
    out = BankId{BankId::rom, number, 0};
    return true;
  }
  if (text.starts_with("slot") && parseDigit(text.substr(4), 1, 7, number)) {
    out = BankId{BankId::slot, number, 0};
    return true;
  }
  return false;
}

bool SymbolTable::isValidName(std::string_view name) {
  return !name.empty() && name.size() <= maxNameLength &&
         name.find_first_not_of(nameCharacters) == std::string_view::npos;
}

bool SymbolTable::parseAddress(std::string_view text, SymbolAddress& out) const {
  // The whole text is tried as a name first. A name containing ':' is therefore still found, and a
  // name such as "BEEF" shadows the hex number $BEEF.
  if (const auto named = byName.find(text); named != byName.end()) {
    out = named->second;
    return true;
  }
  u16 value = 0;
  if (parseHexAddress(text, value)) {
    // An unqualified number means any bank.
    out = SymbolAddress{value, BankId{}};
    return true;
  }

  BankId bank{};
  std::string_view rest = text;
  // Splits at the first colon; without one, rest is the whole text and bank stays any.
  if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
    if (!parseBankQualifier(text.substr(0, colon), bank)) return false;
    rest = text.substr(colon + 1);
  }
  if (const auto named = byName.find(rest); named != byName.end()) {
    // A qualified name keeps its own address but takes the typed bank in place of its defined one,
    // for example "aux1:loop".
    out = SymbolAddress{named->second.address, bank};
    return true;
  }
  if (parseHexAddress(rest, value)) {
    out = SymbolAddress{value, bank};
    return true;
  }
  return false;
}

const std::string* SymbolTable::nameAt(const SymbolAddress& key) const {
  const auto found = byAddress.find(key);
  // The pointer points into byAddress and lasts only until the table is changed or replaced.
  return found == byAddress.end() ? nullptr : &found->second;
}

const std::string* SymbolTable::labelFor(u16 address, const BankId& bank) const {
  if (const std::string* name = nameAt(SymbolAddress{address, bank})) return name;
  return nameAt(SymbolAddress{address, BankId{}});
}

bool SymbolTable::parseSymbolFile(SymbolTable& table, std::string_view text, std::string& error) {
  error.clear();
  // Checked before any line is read, so an oversized text leaves the table as it was.
  if (text.size() > maxFileBytes) {
    error = "Symbol file exceeds 4 MiB";
    return false;
  }

  // Values are read without names, so one definition cannot refer to another.
  const SymbolTable noNames;
  SymbolTable fresh;
  u64 lineNumber = 0;
  size_t lineStart = 0;
  // The <= reads a final line that has no trailing newline; text that ends in '\n' yields an empty
  // last line, which is skipped.
  while (lineStart <= text.size()) {
    const size_t lineEnd = std::min(text.find('\n', lineStart), text.size());
    std::string_view line = text.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 1;
    ++lineNumber;

    // With no comment character, npos keeps the whole line.
    line = line.substr(0, line.find_first_of(";#"));

    // Up to four words: any line with more than three is bad anyway.
    std::array<std::string_view, 4> words;
    size_t wordCount = 0;
    // Word gathering stops at four, so any longer line looks like four words, matches no form, and
    // fails with an empty name.
    for (size_t pos = line.find_first_not_of(whiteSpace); pos != std::string_view::npos && wordCount < 4;
         pos = line.find_first_not_of(whiteSpace, pos)) {
      const size_t end = std::min(line.find_first_of(whiteSpace, pos), line.size());
      words[wordCount++] = line.substr(pos, end - pos);
      pos = end;
    }
    if (wordCount == 0) continue;

    std::string_view name;
    std::string_view addressText;
    // "al = $0805" defines a label named al: "=" can never be the address
    // of the "al <address> <name>" form.
    if (wordCount == 3 && words[0] == "al" && !isEquateWord(words[1])) {
      addressText = words[1];
      name = words[2];
    } else if (wordCount == 3 && isEquateWord(words[1])) {
      name = words[0];
      addressText = words[2];
    } else if (wordCount == 2) {
      addressText = words[0];
      name = words[1];
    }

    SymbolAddress address;
    const bool addressValid = noNames.parseAddress(addressText, address);
    // An equate whose value is not an address is counted and skipped, not reported as an error.
    if (wordCount >= 2 && isEquateWord(words[1]) && !name.empty() && !addressValid) {
      ++fresh.ignoredLines;  // a constant such as "COUNT = 100000" or "x = 1+2"
      continue;
    }

    const auto existing = fresh.byName.find(name);
    // Defining the same name again at the same address is allowed; a different address is an
    // error.
    const bool conflicting = existing != fresh.byName.end() && existing->second != address;
    if (!isValidName(name) || !addressValid || conflicting || fresh.byName.size() >= maxNames) {
      error = "Invalid or conflicting symbol at line " + std::to_string(lineNumber);
      return false;
    }
    if (existing == fresh.byName.end()) fresh.byName.emplace(std::string(name), address);
    fresh.byAddress.emplace(address, std::string(name));  // keeps the first name of an address
  }

  table = std::move(fresh);
  return true;
}
