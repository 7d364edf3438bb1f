#pragma once
// The state of an RGB monitor card as the renderer reads it: its kind, its
// mode latch (with a ring of recent latch changes so that a frame can be
// drawn with the mode in force on each line) and its colour registers.
//
// Kinds 2, 3 and 4 are three card designs with their own rules for which
// picture a video mode gives; any other kind behaves as the plain card.

#include <array>

#include "services/Types.h"

struct RgbCardModel {
  static constexpr size_t modeRingSize = 2048;

  struct ModeChange {
    u64 cycle = 0;      // video cycle of the latch write
    u8 modeBefore = 0;  // latch before the write
    u8 modeAfter = 0;   // latch after it
  };

  u8 kind = 0;              // card design: 2, 3 or 4, else the plain card
  u8 currentMode = 0;       // mode latch now (2 bits used)
  u8 textColourIndex = 15;  // kind 3: palette index of the text colour (15 = none)
  u8 invertHighBit = 0;     // non-zero: bit 7 reads inverted in the mixed double hi-res mode
  u8 control = 0;  // kind 2: bits 1-3 graphics mode, bit 0 variant, bit 4 text colours, bit 5 green text
  u8 lineFlags =
      0;  // kind 4 line mode 7: bit 0 no colour in one-dot holes, bit 1 each lit dot its own colour
  u8 extendedColours = 0;  // kind 4 line mode 7: take the colour registers instead of the fixed colours
  std::array<u8, 9> colourRegisters{15, 0, 0, 0, 0,
                                    0,  0, 0, 0};  // kind 4: text/extended register, set A x 4, set B x 4
  u8 extraBits = 0;                                // part of the cache key
  std::array<ModeChange, modeRingSize>
      modeRing{};        // latch changes, oldest first, newest just before modeHead
  size_t modeHead = 0;   // next ring slot to write
  size_t modeCount = 0;  // entries in the ring

  // Records a write of the mode latch at a video cycle.
  void noteModeChange(u64 cycle, u8 mode);

  // The mode latch in force at a video cycle.
  u8 modeAt(u64 cycle) const;
  // Picture of double hi-res for latch mode `mode`: 0 monochrome, 1 140
  // columns of 16 colours, 2 mixed colour and monochrome, 3 160 columns,
  // 4 and 5 four colours, 6 foreground/background, 7 black.
  u8 doubleHiresLineMode(u8 mode) const;
  // Picture of hi-res (0-7; 1 monochrome, 2 and 6 foreground/background,
  // 7 the line mode of kind 4, the rest coloured holes).
  u8 hiresLineMode(bool dhiresOff) const;
  // Text colouring: 0 none, 1 per character, 2 green, 3 a palette entry.
  u8 textColourMode(bool col80, bool dhiresOff) const;
  // Everything that changes the card's text picture, for the text-frame cache.
  u32 cacheKey() const;
};

inline constexpr std::array<u32, 16> rgbPaletteA = {
    0xFF000000, 0xFF4C12AC, 0xFF830700, 0xFFD11AAA, 0xFF2F8300, 0xFF7E979F, 0xFFB58A00, 0xFFFF9E9F,
    0xFF005F7A, 0xFF4772FF, 0xFF7F6878, 0xFFCF7AFF, 0xFF2CE66F, 0xFF7BF6FF, 0xFFB2EE6C, 0xFFFFFFFF};
inline constexpr std::array<u32, 16> rgbPaletteB = {
    0xFF000000, 0xFF4C0091, 0xFF7D0000, 0xFFCC0091, 0xFF339600, 0xFF829691, 0xFFB29600, 0xFFFF9691,
    0xFF00696E, 0xFF4C69FF, 0xFF7D696E, 0xFFCC69FF, 0xFF33FF6E, 0xFF82FFFF, 0xFFB2FF6E, 0xFFFFFFFF};

inline const std::array<u32, 16>& rgbPaletteFor(u8 kind) { return kind == 4 ? rgbPaletteB : rgbPaletteA; }

// Colours of hi-res holes: index = the 2-dot pair + 4 x bit 7 of the byte.
inline constexpr std::array<u32, 8> rgbHiresDotColours = {0xFF000000, 0xFFD11AAA, 0xFF2CE66F, 0xFFFFFFFF,
                                                          0xFF000000, 0xFFB58A00, 0xFF4772FF, 0xFFFFFFFF};
