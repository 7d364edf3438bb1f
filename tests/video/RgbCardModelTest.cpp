#include "video/RgbCardModel.h"

#include <gtest/gtest.h>

#include <array>

#include "video/RgbCardLines.h"

namespace {

TEST(RgbCardModel, ModeAtFollowsTheRing) {
  RgbCardModel model;
  model.currentMode = 2;
  EXPECT_EQ(model.modeAt(5), 2);
  model.currentMode = 1;
  model.noteModeChange(1000, 3);
  EXPECT_EQ(model.currentMode, 3);
  EXPECT_EQ(model.modeAt(1000), 1);
  EXPECT_EQ(model.modeAt(1001), 3);
  model.noteModeChange(2000, 0);
  EXPECT_EQ(model.modeAt(1500), 3);
  EXPECT_EQ(model.modeAt(2001), 0);
  EXPECT_EQ(model.modeAt(10), 1);
}

TEST(RgbCardModel, LineModesByKind) {
  struct Case {
    u8 kind, control, mode, doubleHires;
  };
  const Case cases[] = {
      {3, 0, 3, 1},  // kind 3, latch 3: 140 columns
      {3, 0, 1, 2},    {3, 0, 2, 3},    {4, 0, 2, 1},    {0, 0, 1, 2},    {9, 0, 0, 1},
      {2, 0x00, 0, 0}, {2, 0x01, 0, 1}, {2, 0x02, 0, 4}, {2, 0x06, 0, 7}, {2, 0x0E, 0, 6},
  };
  for (const Case& c : cases) {
    RgbCardModel model;
    model.kind = c.kind;
    model.control = c.control;
    EXPECT_EQ(model.doubleHiresLineMode(c.mode), c.doubleHires) << int(c.kind) << " " << int(c.control);
  }
  RgbCardModel kind3;
  kind3.kind = 3;
  EXPECT_EQ(kind3.hiresLineMode(false), 2);
  EXPECT_EQ(kind3.textColourMode(false, false), 1);
  EXPECT_EQ(kind3.textColourMode(true, true), 0);
  kind3.textColourIndex = 9;
  EXPECT_EQ(kind3.textColourMode(true, true), 3);
}

TEST(RgbCardLines, DoubleHiresPictures) {
  RgbCardModel model;
  std::array<u8, 40> mainBytes{}, auxBytes{};
  mainBytes.fill(0x7F);
  std::array<u32, 560> out{};
  // 160 columns: 40 black pixels each side, then 3 pixels a nibble.
  rgbDoubleHiresLine(model, 3, mainBytes.data(), auxBytes.data(), out.data());
  EXPECT_EQ(out[39], 0xFF000000u);
  EXPECT_EQ(out[40], rgbPaletteA[0]);   // aux low nibble 0
  EXPECT_EQ(out[46], rgbPaletteA[15]);  // main low nibble $F
  EXPECT_EQ(out[49], rgbPaletteA[7]);   // main high nibble 7
  EXPECT_EQ(out[520], 0xFF000000u);
  // Monochrome: each dot white or black; aux dots first in each column.
  rgbDoubleHiresLine(model, 0, mainBytes.data(), auxBytes.data(), out.data());
  EXPECT_EQ(out[6], 0xFF000000u);
  EXPECT_EQ(out[7], 0xFFFFFFFFu);
  // Four colours: a pair with only its second dot lit.
  auxBytes.fill(0x2A);  // dots 1, 3, 5
  rgbFourColourLine(mainBytes.data(), auxBytes.data(), false, out.data());
  EXPECT_EQ(out[0], 0xFF2CE66Fu);
  EXPECT_EQ(out[1], 0xFF2CE66Fu);
}

TEST(RgbCardLines, HiresHolesAreColoured) {
  RgbCardModel model;
  std::array<u8, 40> bytes{};
  bytes[0] = 0x02;  // lone dot 1: lit between dark neighbours
  bytes[1] = 0x80;  // a high-bit byte with no dots: plain black
  std::array<u32, 560> out{};
  rgbHiresLine(model, 0, bytes.data(), out.data());
  EXPECT_EQ(out[2], rgbHiresDotColours[2]);  // dot 1 is the second of its pair
  EXPECT_EQ(out[0], 0xFF000000u);
  rgbHiresLine(model, 1, bytes.data(), out.data());
  EXPECT_EQ(out[2], 0xFFFFFFFFu);
}

}  // namespace
