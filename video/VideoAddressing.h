#pragma once
// Where the video scanner finds each line's bytes, and the bit-level rules
// that turn hi-res bytes into dots at the 560-dot (14.318 MHz) clock.
//
// A hi-res byte holds 7 dots, bit 0 leftmost, each two 560-dots wide; bit 7
// delays the byte's dots by one 560-dot (half a hi-res pixel), which is
// what shifts its colours from violet/green to blue/orange.

#include "services/Types.h"

constexpr int screenColumns = 40;  // byte columns of a line
constexpr int visibleLines = 192;  // scan lines of the picture
constexpr int dotsPerLine = 560;   // dots of a line at the 14.318 MHz dot clock
constexpr int dotsPerColumn = 14;  // 560-dots of one byte column

// First byte of text row 0-23; page 2 is $0800, page 1 $0400.
inline u16 textRowAddress(int row, bool page2Shown) {
  const int base = page2Shown ? 0x0800 : 0x0400;
  return static_cast<u16>(base + (row % 8) * 128 + (row / 8) * 40);
}

// First byte of hi-res line 0-191; page 2 is $4000, page 1 $2000.
inline u16 hiresLineAddress(int line, bool page2Shown) {
  const int base = page2Shown ? 0x4000 : 0x2000;
  return static_cast<u16>(base + (line % 8) * 1024 + ((line / 8) % 8) * 128 + (line / 64) * 40);
}

// Forty 14-dot patterns of the 40 bytes at `ram + address`. With bit 7 in
// `mask`, a byte with bit 7 set is delayed by one dot: its first dot repeats
// the previous byte's last dot and its last dot is dropped.
void hiresDotPatterns(const u8* ram, u16 address, u16* out, u8 mask);

// The same line as 560 bytes, 1 for a lit dot and 0 for a dark one.
void expandHiresLine(const u8* ram, u16 address, u8* out, u8 mask);

// Lo-res shown as hi-res (//e, TEXT and HIRES off, DHIRES on, 80COL off):
// 40 bytes to expand like hi-res (mask $7F), bit k of column j being bit
// (2j + k) mod 4 of the line's lo-res nibble. `ram` holds the text page.
void loResAsHiresBytes(const u8* ram, bool page2Shown, int line, u8* out);
