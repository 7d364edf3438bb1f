#pragma once
// Where a guest access lands: main or auxiliary RAM, a language-card bank, a
// ROM bank, a slot card, I/O. The key of breakpoints, watchpoints, profile
// entries and symbol banks.

#include <compare>
#include <string>

#include "services/Types.h"

struct BankId {
  // kind values
  static constexpr u8 any = 0;      // wildcard of breakpoints and watchpoints
  static constexpr u8 main = 1;     // main RAM
  static constexpr u8 aux = 2;      // auxiliary RAM, index = bank
  static constexpr u8 lc = 3;       // main language-card RAM, sub = part
  static constexpr u8 auxLc = 4;    // auxiliary language-card RAM, index = bank, sub = part
  static constexpr u8 rom = 5;      // system ROM, index 0 main bank, 1 alternate bank
  static constexpr u8 slot = 6;     // a slot card's ROM, index = slot 1-7
  static constexpr u8 io = 7;       // I/O space
  static constexpr u8 flat = 8;     // a flat bus that bypasses paging
  static constexpr u8 ignored = 9;  // a write that reaches nothing

  u8 kind = any;
  u8 index = 0;  // aux bank (kinds 2, 4), ROM bank (5), slot (6); else 0
  u8 sub = 0;    // language-card part (kinds 3, 4): 1 $D000 bank 1, 2 $D000 bank 2, 0 $E000-$FFFF

  friend constexpr bool operator==(const BankId&, const BankId&) = default;
  // Ordered by kind, then index, then sub, all unsigned.
  friend constexpr auto operator<=>(const BankId&, const BankId&) = default;
};

// The text of a bank: "*", "main", "aux0", "lc2", "aux0lc1", "rom0", "slot6",
// "io", "flat", "ignored", or "?" for an unknown kind.
std::string bankName(const BankId& bank);
