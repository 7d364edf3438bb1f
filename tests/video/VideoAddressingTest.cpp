#include "video/VideoAddressing.h"

#include <gtest/gtest.h>

#include <array>

namespace {

TEST(VideoAddressing, RowAndLineAddresses) {
  struct Case {
    int index;
    bool page2;
    u16 text;
    u16 hires;
  };
  const Case cases[] = {
      {0, false, 0x0400, 0x2000},   {1, false, 0x0480, 0x2400},  {8, false, 0x0428, 0x2080},
      {23, false, 0x07D0, 0x3D00},  {0, true, 0x0800, 0x4000},   {64, false, 0x0400, 0x2028},
      {191, false, 0x0400, 0x3FD0}, {191, true, 0x0400, 0x5FD0},
  };
  for (const Case& c : cases) {
    if (c.index < 24) {
      EXPECT_EQ(textRowAddress(c.index, c.page2), c.text) << c.index;
    }
    EXPECT_EQ(hiresLineAddress(c.index, c.page2), c.hires) << c.index;
  }
}

std::array<u16, 40> patternsOf(std::initializer_list<u8> bytes, u8 mask) {
  std::array<u8, 0x10000> ram{};
  int i = 0;
  for (u8 b : bytes) ram[0x2000 + i++] = b;
  std::array<u16, 40> out{};
  hiresDotPatterns(ram.data(), 0x2000, out.data(), mask);
  return out;
}

TEST(HiresDotPatterns, DelayBit) {
  // $81: its two lit dots move one dot right; the next byte's first dot
  // takes bit 13 of the delayed pattern, which is dark.
  auto p = patternsOf({0x81, 0x00}, 0xFF);
  EXPECT_EQ(p[0], 0b110);
  EXPECT_EQ(p[1], 0);
  // $40 lights dots 12-13; a delayed byte after it starts with that last dot.
  p = patternsOf({0x40, 0x80}, 0xFF);
  EXPECT_EQ(p[1], 0b1);
  // Without bit 7 in the mask (double hi-res) nothing is delayed.
  p = patternsOf({0x81, 0xC0}, 0x7F);
  EXPECT_EQ(p[0], 0b11);
  EXPECT_EQ(p[1], 0x3000);
}

TEST(HiresDotPatterns, ExpandedLineMatchesPatterns) {
  std::array<u8, 0x10000> ram{};
  for (int i = 0; i < 40; ++i) ram[0x2000 + i] = static_cast<u8>(i * 37);
  std::array<u16, 40> patterns{};
  std::array<u8, 560> dots{};
  hiresDotPatterns(ram.data(), 0x2000, patterns.data(), 0xFF);
  expandHiresLine(ram.data(), 0x2000, dots.data(), 0xFF);
  for (int x = 0; x < 560; ++x) EXPECT_EQ(dots[x], (patterns[x / 14] >> (x % 14)) & 1) << x;
}

TEST(LoResAsHires, NibbleBitsByColumn) {
  std::array<u8, 0x10000> ram{};
  ram[0x0400] = 0x53;  // row 0 column 0: low nibble $3, high nibble $5
  ram[0x0401] = 0x03;
  std::array<u8, 40> bytes{};
  loResAsHiresBytes(ram.data(), false, 0, bytes.data());
  EXPECT_EQ(bytes[0], 0x33);  // bit k = bit (k mod 4) of the nibble
  EXPECT_EQ(bytes[1], 0x4C);  // column 1 starts at bit 2 of the nibble
  loResAsHiresBytes(ram.data(), false, 4, bytes.data());
  EXPECT_EQ(bytes[0], 0x55);  // lines 4-7 use the high nibble
}

}  // namespace
