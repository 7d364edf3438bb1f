/*
 * Records the card's mode-latch writes and turns its kind, control byte and latch into picture
 * choices for the line renderers. noteModeChange pushes each write into a fixed ring, and modeAt
 * walks that ring backwards to find the latch in force at a cycle. cacheKey packs the
 * text-affecting fields into one word.
 */
#include "video/RgbCardModel.h"

// Once modeCount reaches modeRingSize (2048), each new write replaces the oldest entry, so modeAt
// can see back only that far.
void RgbCardModel::noteModeChange(u64 cycle, u8 mode) {
  modeRing[modeHead] = ModeChange{cycle, currentMode, mode};
  modeHead = (modeHead + 1) % modeRingSize;
  if (modeCount < modeRingSize) ++modeCount;
  currentMode = mode;
}

u8 RgbCardModel::modeAt(u64 cycle) const {
  if (modeCount == 0) return currentMode;
  for (size_t i = 0; i < modeCount; ++i) {
    const ModeChange& change = modeRing[(modeHead + modeRingSize - 1 - i) % modeRingSize];
    // The walk goes from newest to oldest, and a write at exactly the asked cycle counts as not
    // yet in force. Example: with writes at 100 (0 to 1) and 200 (1 to 2), cycle 150 skips 200 and
    // returns 1, while cycle 50 reaches the oldest entry and returns its modeBefore, 0.
    if (change.cycle < cycle) return change.modeAfter & 3;
    if (i == modeCount - 1) return change.modeBefore & 3;
  }
  return currentMode;
}

u8 RgbCardModel::doubleHiresLineMode(u8 mode) const {
  switch (kind) {
    case 2:
      switch (control & 0x0E) {
        case 0x00:
          return (mode == 0 && (control & 1) == 0) ? 0 : 1;
        case 0x02:
          return 4;
        case 0x04:
          return 5;
        case 0x06:
          return 7;
        case 0x0A:
          return 1;
        case 0x0E:
          return 6;
        default:  // $08 and $0C
          return 0;
      }
    case 3: {
      static constexpr u8 byMode[4] = {0, 2, 3, 1};
      return byMode[mode & 3];
    }
    case 4:
      return mode == 0 ? 0 : 1;
    case 0:
    case 1:
      return mode == 0 ? 0 : (mode == 1 ? 2 : 1);
    default:
      return 1;
  }
}

u8 RgbCardModel::hiresLineMode(bool dhiresOff) const {
  switch (kind) {
    case 2:
      if (!dhiresOff && (control & 0x0E) == 0x0E) return 6;
      // This is tested before bit 2, which $0C also has and which would give 4. With double hi-res
      // off, $0E falls through to the bit-2 test and also gives 4.
      if ((control & 0x0E) == 0x0C) return 1;
      if (control & 0x04) return 4;
      if (control & 0x02) return 3;
      if (control & 0x08) return 5;
      return 0;
    case 3:
      return dhiresOff ? 0 : 2;
    case 4:
      return 7;
    case 0:
    case 1:
      return dhiresOff ? 0 : 1;
    default:
      return 0;
  }
}

u8 RgbCardModel::textColourMode(bool col80, bool dhiresOff) const {
  switch (kind) {
    case 2:
      if ((control & 0x10) && !col80) return 1;
      return (control & 0x20) ? 2 : 0;
    case 3:
      if (!col80 && !dhiresOff) return 1;
      return textColourIndex == 15 ? 0 : 3;
    case 4:
      return colourRegisters[0] == 15 ? 0 : 3;
    default:
      return 0;
  }
}

u32 RgbCardModel::cacheKey() const {
  u32 c = 0;
  if (textColourIndex == 12) c = 1;
  if (textColourIndex == 9) c = 2;
  if (textColourIndex == 6) c = 3;
  const u32 controlBits = static_cast<u32>(control) | (static_cast<u32>(extraBits) << 9);
  // kind sits in the low bits, the latch from bit 4, c at bits 6-7, control from bit 8,
  // invertHighBit at bit 16 and extraBits from bit 17. Example: kind 3, latch 1, index 9 (c = 2)
  // and control 0 give 0x93.
  const u32 modeBits = (((c | (controlBits << 2)) << 2) | currentMode) << 4;
  return modeBits | (static_cast<u32>(invertHighBit != 0) << 16) | kind;
}
