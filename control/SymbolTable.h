#pragma once
// Names of guest addresses, each qualified by the memory bank it lives in.
// Read from symbol files (or from cc65 debug files turned into symbol-file
// text); they label the instruction trace and group the callgrind profile
// into functions.
//
// A symbol file holds one definition per line, in any of three forms, with
// ";" or "#" starting a comment:
//
//     start = $0800          name = address   (also "EQU" or "equ")
//     al C000 KBD            ld65/VICE label line
//     slot6:C65C BOOT        address name
//
// Addresses are always hexadecimal ("$0800", "0x0800" or "0800") and may
// carry a bank qualifier before a colon ("aux1:2000").

#include <compare>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/BankId.h"
#include "services/Types.h"

// A guest address and its bank; the bank {0,0,0} ("*") means any bank.
struct SymbolAddress {
  u16 address = 0;
  BankId bank;

  friend constexpr bool operator==(const SymbolAddress&, const SymbolAddress&) = default;
  // Ordered by address, then bank kind, index and sub.
  friend constexpr auto operator<=>(const SymbolAddress&, const SymbolAddress&) = default;
};

// Reads a bank qualifier, exactly as bankName prints it: "*", "main", "aux"
// N (0-127, no leading zeros), "aux" N "lc" M and "lc" M (M 0-2), "rom" 0-1,
// "slot" 1-7, "io", "flat", "ignored". Case matters. False for anything else.
[[nodiscard]] bool parseBankQualifier(std::string_view text, BankId& out);

class SymbolTable {
 public:
  static constexpr size_t maxFileBytes = 4 * 1024 * 1024;  // larger symbol files are refused
  static constexpr size_t maxNameLength = 255;             // characters in one name
  static constexpr size_t maxNames = 65536;                // names in one table
  static constexpr std::string_view nameCharacters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.$@:";

  using NameMap = std::map<std::string, SymbolAddress, std::less<>>;
  using AddressMap = std::map<SymbolAddress, std::string>;

  u64 ignoredLines = 0;  // "=" or "EQU" lines of the last parse whose value was no address (constants)
  NameMap byName;        // every name and its address
  AddressMap byAddress;  // the first name read for each address and bank

  SymbolTable() = default;

  // Parses a whole symbol file. On success the table's contents are replaced;
  // on the first bad line (or an oversized text) the table is left untouched
  // and error says why: "Symbol file exceeds 4 MiB" or "Invalid or conflicting
  // symbol at line N".
  [[nodiscard]] static bool parseSymbolFile(SymbolTable& table, std::string_view text, std::string& error);

  // Reads an address as a user types it: a known name, a hex number, or
  // either after a bank qualifier and a colon ("aux1:loop", "slot6:C65C").
  [[nodiscard]] bool parseAddress(std::string_view text, SymbolAddress& out) const;

  // The name defined at exactly this address and bank, or null.
  [[nodiscard]] const std::string* nameAt(const SymbolAddress& key) const;
  // The label of an instruction at address in bank: a name given for that
  // bank, else one given for any bank; null when neither exists.
  [[nodiscard]] const std::string* labelFor(u16 address, const BankId& bank) const;

  // True for 1-255 characters, all from nameCharacters.
  [[nodiscard]] static bool isValidName(std::string_view name);
};
