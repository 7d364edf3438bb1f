#include "video/TextScreenDump.h"

#include <mutex>

#include "core/Memory.h"

namespace {

constexpr int textRows = 24;
constexpr int mixedFirstRow = 20;

// The screen always shows auxiliary bank 0. While a RAM card has another bank
// (or none) switched in, bank 0's bytes wait at the start of the bank store.
const u8* auxBankZero(const Memory& memory) {
  const bool otherBankSelected =
      memory.auxBankCount > 1 && (memory.auxBankIndex != 0 || memory.auxBankNone != 0);
  if (otherBankSelected && memory.auxBankStore.size() >= memory.auxRam.size())
    return memory.auxBankStore.data();
  return memory.auxRam.data();
}

}  // namespace

char screenByteToAscii(u8 code, bool alternateCharacters) {
  if (code >= 0x80) {
    if (code == 0xFF) return '?';
    if (code < 0xA0) return static_cast<char>((code & 0x1F) | 0x40);
    return static_cast<char>(code & 0x7F);
  }
  if (alternateCharacters && code >= 0x40) {
    // $40-$5F is MouseText; $60-$7E is lower case in the alternate set.
    if (code < 0x60 || code == 0x7F) return '?';
    return static_cast<char>(code);
  }
  // Inverse and flashing: $00-$1F and $40-$5F show @A-Z[\]^_, the others space to ?.
  const bool letters = code < 0x20 || (code >= 0x40 && code < 0x60);
  return static_cast<char>((code & 0x1F) | (letters ? 0x40 : 0x20));
}

std::string screenRowText(const ScreenTextSource& source, int row) {
  if (row < 0 || row >= textRows) return {};
  const u16 address = static_cast<u16>(source.pageBase + (row % 8) * 128 + (row / 8) * 40);
  std::string line;
  if (source.columns80) {
    // Even columns come from the auxiliary bank, odd ones from main RAM.
    line.resize(80);
    for (int i = 0; i < 80; ++i) {
      const u8* bank = (i % 2 == 0) ? source.auxRam : source.mainRam;
      line[i] = screenByteToAscii(bank[static_cast<u16>(address + i / 2)], source.alternateCharacters);
    }
  } else {
    line.resize(40);
    for (int i = 0; i < 40; ++i) {
      line[i] = screenByteToAscii(source.mainRam[static_cast<u16>(address + i)], source.alternateCharacters);
    }
  }
  const size_t end = line.find_last_not_of(' ');
  line.resize(end == std::string::npos ? 0 : end + 1);
  return line;
}

ScreenText screenText(const Memory& memory) {
  Memory::DisplayState state;
  {
    std::lock_guard<std::mutex> lock(memory.displayMutex);
    state = memory.displayState;
  }
  const bool iie = memory.iieMode != 0;

  ScreenText result;
  const bool page2 = state.page2 != 0 && state.store80 == 0;
  result.page = page2 ? 2 : 1;
  result.columns = (iie && state.col80 != 0) ? 80 : 40;

  ScreenTextSource source;
  source.mainRam = memory.mainRam.data();
  source.auxRam = auxBankZero(memory);
  source.pageBase = page2 ? 0x0800 : 0x0400;
  source.columns80 = result.columns == 80;
  source.alternateCharacters = iie && state.altChar != 0;

  if (state.text != 0) {
    result.firstRow = 0;
    result.rowCount = textRows;
  } else if (state.mixed != 0) {
    result.firstRow = mixedFirstRow;
    result.rowCount = textRows - mixedFirstRow;
  }
  for (int row = result.firstRow; row < result.firstRow + result.rowCount; ++row) {
    result.text += screenRowText(source, row);
    result.text += '\n';
  }
  return result;
}
