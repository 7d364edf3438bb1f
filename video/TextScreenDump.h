#pragma once
// The guest's text screen as plain ASCII lines, read straight out of Memory:
// the 24 rows of a text screen or the 4 bottom rows of a mixed screen, 40 or
// 80 characters wide, inverse and flashing attributes removed. It shows the
// display switches and RAM as they are now; nothing is rendered or replayed.

#include <string>

#include "services/Types.h"

class Memory;

struct ScreenText {
  std::string text;  // each dumped row followed by "\n"
  int columns = 40;  // 40 or 80
  int firstRow = 0;  // 0 for a text screen, 20 for a mixed screen
  int rowCount = 0;  // 24, 4, or 0 when no text is shown
  int page = 1;      // the text page shown, 1 or 2
};

// Where a row's bytes come from and how they read.
struct ScreenTextSource {
  const u8* mainRam = nullptr;       // main 64 KiB bank
  const u8* auxRam = nullptr;        // auxiliary bank 0 (80-column even characters)
  u16 pageBase = 0x0400;             // $0400 for page 1, $0800 for page 2
  bool columns80 = false;            // //e with 80COL on
  bool alternateCharacters = false;  // //e with ALTCHAR on
};

// The text shown on the screen now.
[[nodiscard]] ScreenText screenText(const Memory& memory);

// One row (0-23) without its line end and without trailing spaces; rows above
// 23 give an empty string.
[[nodiscard]] std::string screenRowText(const ScreenTextSource& source, int row);

// A screen code as the ASCII character it shows. MouseText and characters
// with no ASCII form become '?'.
[[nodiscard]] char screenByteToAscii(u8 code, bool alternateCharacters);
