#pragma once
// How the Microsoft SoftCard's Z80 sees the Apple's memory: its address's top
// four bits pick a 4 KiB Apple page, the low twelve bits pass unchanged. CP/M's
// page zero thus lands at Apple $1000 and the Apple's I/O page at Z80 $E000:
//
//   Z80 $0000-$0FFF -> Apple $1000-$1FFF
//       $1000-$AFFF ->       $2000-$BFFF (each page one higher)
//       $B000-$BFFF ->       $D000-$DFFF
//       $C000-$CFFF ->       $E000-$EFFF
//       $D000-$DFFF ->       $F000-$FFFF
//       $E000-$EFFF ->       $C000-$CFFF
//       $F000-$FFFF ->       $0000-$0FFF
//
// The ALS CP/M Card uses the same map on its address XOR $8000.

#include <array>

#include "services/Types.h"

inline constexpr std::array<u8, 16> softCardPageMap = {0x1, 0x2, 0x3, 0x4, 0x5, 0x6, 0x7, 0x8,
                                                       0x9, 0xA, 0xB, 0xD, 0xE, 0xF, 0xC, 0x0};

constexpr u16 softCardAddress(u16 z80Address) {
  return static_cast<u16>(softCardPageMap[z80Address >> 12] << 12 | (z80Address & 0x0FFF));
}
