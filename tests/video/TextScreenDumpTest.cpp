/*
 * Tests how the text screen in emulated memory becomes plain text. `screenByteToAscii` maps one
 * screen byte to a character, and `screenText` reads a page into newline-ended rows with trailing
 * spaces cut. The fixture fills both text pages of main and aux RAM with $A0 and turns TEXT on.
 * Each test then writes bytes at row and column positions and sets display switches before calling
 * `screenText`. The checks cover which rows come back, which page is read, and 40 or 80 columns.
 */
#include "video/TextScreenDump.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/Memory.h"

namespace {

TEST(ScreenByteToAscii, NormalInverseFlashingAndAlternateSets) {
  struct Case {
    u8 code;
    bool alt;
    char expected;
  };
  // Without the alternate set, $40-$7F flash and read like $00-$3F, so $61 gives '!'. With it,
  // $60-$7E are lower case and $40-$5F give '?', as $7F and $FF also do.
  const Case cases[] = {
      {0xC1, false, 'A'}, {0xA0, false, ' '}, {0xFE, false, '~'}, {0xFF, false, '?'}, {0x80, false, '@'},
      {0x9F, false, '_'}, {0x01, false, 'A'}, {0x21, false, '!'}, {0x41, false, 'A'}, {0x61, false, '!'},
      {0x7F, false, '?'}, {0x41, true, '?'},  {0x5F, true, '?'},  {0x61, true, 'a'},  {0x7E, true, '~'},
      {0x7F, true, '?'},  {0x01, true, 'A'},  {0x3F, true, '?'},  {0xE1, true, 'a'},  {0x2E, true, '.'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(screenByteToAscii(c.code, c.alt), c.expected) << std::hex << int(c.code) << " alt " << c.alt;
  }
}

class TextScreenDumpTest : public ::testing::Test {
 protected:
  std::unique_ptr<Memory> memory = std::make_unique<Memory>();

  void SetUp() override {
    for (auto* ram : {&memory->mainRam, &memory->auxRam}) {
      // $A0 is a normal space, so every row starts out empty once its trailing spaces are cut.
      std::fill(ram->begin() + 0x0400, ram->begin() + 0x0C00, 0xA0);
    }
    memory->displayState.text = 1;
  }

  // Writes bytes at a row and column of text page 1 (or 2) in a bank.
  void put(std::array<u8, 0x10000>& ram, int row, int column, std::initializer_list<u8> bytes, int page = 1) {
    // Example: row 9, column 3 is at $0400 + (1 * 128) + (1 * 40) + 3 = $04AB.
    size_t at = (page == 2 ? 0x0800 : 0x0400) + (row % 8) * 128 + (row / 8) * 40 + column;
    for (u8 b : bytes) ram[at++] = b;
  }
  std::string row(const ScreenText& screen, int index) {
    size_t start = 0;
    // Each row ends in '\n', so skipping `index` newlines lands on the row's first character.
    for (int i = 0; i < index; ++i) start = screen.text.find('\n', start) + 1;
    return screen.text.substr(start, screen.text.find('\n', start) - start);
  }
};

TEST_F(TextScreenDumpTest, ClearedScreenIsTwentyFourEmptyLines) {
  const ScreenText screen = screenText(*memory);
  EXPECT_EQ(screen.text, std::string(24, '\n'));
  EXPECT_EQ(screen.columns, 40);
  EXPECT_EQ(screen.firstRow, 0);
  EXPECT_EQ(screen.rowCount, 24);
  EXPECT_EQ(screen.page, 1);
}

TEST_F(TextScreenDumpTest, RowsFollowTheInterleavedLayoutAndLoseTrailingSpaces) {
  put(memory->mainRam, 0, 0, {0x08, 0x05, 0x0C, 0x0C, 0x0F});  // inverse HELLO
  put(memory->mainRam, 9, 3, {0xC1, 0xA0, 0xC2});
  put(memory->mainRam, 23, 39, {0xDA});
  const ScreenText screen = screenText(*memory);
  EXPECT_EQ(row(screen, 0), "HELLO");
  // Leading spaces and spaces between characters stay; only the trailing ones go.
  EXPECT_EQ(row(screen, 9), "   A B");
  EXPECT_EQ(row(screen, 23), std::string(39, ' ') + "Z");
  EXPECT_EQ(row(screen, 1), "");
}

TEST_F(TextScreenDumpTest, GraphicsScreensShowOnlyTheMixedWindow) {
  put(memory->mainRam, 19, 0, {0xC1});
  put(memory->mainRam, 20, 0, {0xC2});
  memory->displayState.text = 0;
  memory->displayState.hires = 1;
  // Graphics without MIXED shows no text rows. The mixed window starts at row 20, so row 19's 'A'
  // never appears.
  EXPECT_EQ(screenText(*memory).text, "");
  EXPECT_EQ(screenText(*memory).rowCount, 0);

  memory->displayState.mixed = 1;
  const ScreenText mixed = screenText(*memory);
  EXPECT_EQ(mixed.text, "B\n\n\n\n");
  EXPECT_EQ(mixed.firstRow, 20);
  EXPECT_EQ(mixed.rowCount, 4);
}

TEST_F(TextScreenDumpTest, PageTwoUnless80Store) {
  put(memory->mainRam, 0, 0, {0xB1});
  put(memory->mainRam, 0, 0, {0xB2}, 2);
  memory->setIIeMode(true);
  memory->displayState.page2 = 1;
  EXPECT_EQ(row(screenText(*memory), 0), "2");
  EXPECT_EQ(screenText(*memory).page, 2);
  // 80STORE keeps the display on page 1 whatever PAGE2 says.
  memory->displayState.store80 = 1;
  EXPECT_EQ(row(screenText(*memory), 0), "1");
  EXPECT_EQ(screenText(*memory).page, 1);
}

TEST_F(TextScreenDumpTest, EightyColumnsInterleaveAuxAndMainFromAuxBankZero) {
  memory->setIIeMode(true);
  memory->displayState.col80 = 1;
  // In each column pair the aux byte comes first: aux A, C and main B, D give "ABCD".
  put(memory->auxRam, 0, 0, {0xC1, 0xC3});
  put(memory->mainRam, 0, 0, {0xC2, 0xC4});
  ScreenText screen = screenText(*memory);
  EXPECT_EQ(screen.columns, 80);
  EXPECT_EQ(row(screen, 0), "ABCD");

  // Another auxiliary bank switched in: the screen still shows bank 0, kept
  // at the start of the bank store.
  memory->auxBankCount = 2;
  // The screen reads bank 0 at the start of `auxBankStore`. The $DA there replaces the aux 'A'
  // with 'Z', and the $A0 fill blanks the aux 'C'.
  memory->auxBankStore.assign(2 * Memory::auxBankBytes, 0xA0);
  memory->auxBankStore[0x0400] = 0xDA;
  memory->auxBankIndex = 1;
  EXPECT_EQ(row(screenText(*memory), 0), "ZB D");
}

TEST_F(TextScreenDumpTest, AlternateCharactersOnlyOnTheIIe) {
  put(memory->mainRam, 0, 0, {0x61, 0x41});
  memory->displayState.altChar = 1;
  memory->displayState.col80 = 1;
  const ScreenText plus = screenText(*memory);  // II+: both switches ignored
  EXPECT_EQ(plus.columns, 40);
  EXPECT_EQ(row(plus, 0), "!A");

  // ALTCHAR must be set again after the mode switch for the alternate set to apply.
  memory->setIIeMode(true);  // clears 80COL and ALTCHAR
  memory->displayState.altChar = 1;
  EXPECT_EQ(row(screenText(*memory), 0), "a?");
}

}  // namespace
