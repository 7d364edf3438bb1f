// VideoRenderer: the dot pass. Video memory to the raw dot stream, 560
// dots a line at the 14.318 MHz dot clock, band by band.

#include <algorithm>

#include "video/CharacterGlyphs.h"
#include "video/VideoAddressing.h"
#include "video/VideoRenderer.h"

namespace {

// Byte values stored per dot in dotBuffer.
constexpr u8 lit = 0xFF;
constexpr u8 dark = 0x00;

// Page 2 selects the second text page only while store80 is off. For hires it is ignored only when
// store80 and hires are both set.
bool textPage2(const Memory::DisplayState& s) { return s.page2 && !s.store80; }
bool hiresPage2(const Memory::DisplayState& s) { return s.page2 && !(s.store80 && s.hires); }

}  // namespace

// Clears the dots and width flags, then renders band by band. With events, the switch replay sets
// dotState for each band and column range. Without events, the fixed bandBoundaries are rendered
// at full width, calling lineCallback at each band start. It always returns true.
bool VideoRenderer::generateDots(const std::vector<DisplayEvent>& events) {
  // Without events, this state is the one every band is rendered with.
  dotState = (!events.empty() || frameNumber != 0) ? snapshotFrameStartState() : liveState();
  applyRepeatOverrides(dotState);
  lastBandWide = 0;
  lineWideFlags.fill(0);
  std::fill(dotBuffer.begin(), dotBuffer.end(), dark);

  if (!events.empty()) {
    DisplayState start = snapshotFrameStartState();
    applyRepeatOverrides(start);
    std::vector<DisplayEvent> copy = events;
    replaySwitchChanges(
        start, copy, pal(), 3,
        [this](const DisplayState& state, int first, int end, int c0, int c1, u8) {
          dotState = state;
          renderDotBand(first, end, c0, c1);
        },
        lineCallback ? &lineCallback : nullptr);
  } else {
    int first = 0;
    for (u16 boundary : bandBoundaries) {
      if (lineCallback) lineCallback(first);
      renderDotBand(first, boundary, 0, 40);
      first = boundary;
    }
    if (lineCallback) lineCallback(first);
    renderDotBand(first, lines, 0, 40);
  }
  allLinesSameWidth = std::all_of(lineWideFlags.begin(), lineWideFlags.end(),
                                  [this](u8 flag) { return flag == lineWideFlags[0]; })
                          ? 1
                          : 0;
  return true;
}

void VideoRenderer::renderDotBand(int first, int end, int c0, int c1) {
  const int l0 = std::max(first, 0);
  const int l1 = std::min(end, lines);
  const DisplayState& s = dotState;
  // Records the width for each line of the band and as lastBandWide.
  auto markWidth = [&](bool wide) {
    lastBandWide = wide ? 1 : 0;
    for (int line = l0; line < l1; ++line) lineWideFlags[line] = wide ? 1 : 0;
  };
  if (s.text) {
    const bool wide = iie() && s.col80;
    markWidth(wide);
    // Text rows are 8 lines each; for example, first = 12 and end = 20 give rows 1 and 2. The row
    // renderers skip lines outside [first, end).
    const int r0 = std::max(first / 8, 0);
    const int r1 = std::min((end + 7) / 8, 24);
    if (r0 < r1) {
      if (wide) {
        renderText80Dots(r0, r1, c0, c1, first, end);
      } else {
        renderText40Dots(r0, r1, c0, c1, first, end);
      }
    }
    return;
  }
  // Graphics are wide only on iie with both col80 and doubleHires.
  const bool wide = iie() && s.col80 && s.doubleHires;
  markWidth(wide);
  const int graphicsEnd = std::min(s.mixed ? 160 : lines, end);
  if (s.hires) {
    if (wide) {
      renderDoubleHiResDots(l0, graphicsEnd, c0, c1);
    } else {
      renderHiResDots(l0, graphicsEnd, c0, c1);
    }
  } else if (l0 < graphicsEnd) {
    // Lo-res blocks are 4 lines each; for example, l0 = 10 and graphicsEnd = 160 give blocks 2 to
    // 39.
    const int b0 = l0 / 4;
    const int b1 = (graphicsEnd + 3) / 4;
    if (wide) {
      renderDoubleLoResDots(b0, b1, c0, c1, l0, graphicsEnd);
    } else if (loResAsHires(s)) {
      u8 bytes[screenColumns];
      u8 expanded[dotsPerLine];
      for (int line = l0; line < graphicsEnd; ++line) {
        loResAsHiresBytes(mainRam(), textPage2(s), line, bytes);
        expandHiresLine(bytes, 0, expanded, 0x7F);
        u8* row = dotBuffer.data() + static_cast<size_t>(line) * dotsPerLine;
        // Each column covers 14 dots.
        for (int x = 14 * c0; x < 14 * c1; ++x) row[x] = expanded[x] ? lit : dark;
      }
    } else {
      renderLoResDots(b0, b1, c0, c1, l0, graphicsEnd);
    }
  }
  if (s.mixed && end > 160) renderMixedTextDots(first, end, c0, c1);
}

// Each glyph bit is doubled into two dots, making 14 dots per column. Bit 0 is the leftmost dot.
void VideoRenderer::renderText40Dots(int r0, int r1, int c0, int c1, int first, int end) {
  for (int row = r0; row < r1; ++row) {
    const u16 address = textRowAddress(row, textPage2(dotState));
    for (int column = std::max(c0, 0); column < std::min(c1, 40); ++column) {
      const u64 glyph = glyphFor(mainRam()[address + column], dotState);
      for (int s = 0; s < 8; ++s) {
        const int line = row * 8 + s;
        if (line < first || line >= end || line >= lines) continue;
        const u8 bits = glyphRow(glyph, s);
        u8* dots = dotBuffer.data() + static_cast<size_t>(line) * dotsPerLine + column * dotsPerColumn;
        for (int k = 0; k < 7; ++k) dots[2 * k] = dots[2 * k + 1] = ((bits >> k) & 1) ? lit : dark;
      }
    }
  }
}

// Each column splits into two 7-dot halves: even halves come from auxOrMain and odd halves from
// mainRam. Half h starts at dot 7h.
void VideoRenderer::renderText80Dots(int r0, int r1, int c0, int c1, int first, int end) {
  for (int row = r0; row < r1; ++row) {
    const u16 address = textRowAddress(row, textPage2(dotState));
    for (int half = 2 * std::max(c0, 0); half < 2 * std::min(c1, 40); ++half) {
      const u8* ram = (half % 2 == 0) ? auxOrMain() : mainRam();
      const u64 glyph = glyphFor(ram[address + half / 2], dotState);
      for (int s = 0; s < 8; ++s) {
        const int line = row * 8 + s;
        if (line < first || line >= end || line >= lines) continue;
        const u8 bits = glyphRow(glyph, s);
        u8* dots = dotBuffer.data() + static_cast<size_t>(line) * dotsPerLine + 7 * half;
        for (int k = 0; k < 7; ++k) dots[k] = ((bits >> k) & 1) ? lit : dark;
      }
    }
  }
}

// Each text byte covers two 4-line blocks: the low nibble for the even block and the high nibble
// for the odd one. Dot x takes nibble bit x % 4, so the pattern repeats every 4 dots; nibble
// 0b0101 lights x % 4 = 0 and 2.
void VideoRenderer::renderLoResDots(int b0, int b1, int c0, int c1, int first, int end) {
  for (int block = b0; block < b1; ++block) {
    const u16 address = textRowAddress(block / 2, textPage2(dotState));
    for (int column = std::max(c0, 0); column < std::min(c1, 40); ++column) {
      const u8 value = mainRam()[address + column];
      const u8 nibble = (block % 2 == 0) ? (value & 0x0F) : (value >> 4);
      for (int line = std::max(4 * block, first); line < std::min({4 * block + 4, end, lines}); ++line) {
        u8* row = dotBuffer.data() + static_cast<size_t>(line) * dotsPerLine;
        for (int x = 14 * column; x < 14 * column + 14; ++x) row[x] = ((nibble >> (x % 4)) & 1) ? lit : dark;
      }
    }
  }
}

// The left 7 dots of a column use the aux nibble and the right 7 use the main nibble. The main bit
// index restarts at 0 from dot 7 of the column.
void VideoRenderer::renderDoubleLoResDots(int b0, int b1, int c0, int c1, int first, int end) {
  for (int block = b0; block < b1; ++block) {
    const u16 address = textRowAddress(block / 2, textPage2(dotState));
    for (int column = std::max(c0, 0); column < std::min(c1, 40); ++column) {
      const u8 auxValue = auxOrMain()[address + column];
      const u8 mainValue = mainRam()[address + column];
      const u8 auxNibble = (block % 2 == 0) ? (auxValue & 0x0F) : (auxValue >> 4);
      const u8 mainNibble = (block % 2 == 0) ? (mainValue & 0x0F) : (mainValue >> 4);
      for (int line = std::max(4 * block, first); line < std::min({4 * block + 4, end, lines}); ++line) {
        u8* row = dotBuffer.data() + static_cast<size_t>(line) * dotsPerLine;
        for (int x = 14 * column; x < 14 * column + 7; ++x)
          row[x] = ((auxNibble >> (x % 4)) & 1) ? lit : dark;
        for (int x = 14 * column + 7; x < 14 * column + 14; ++x) {
          row[x] = ((mainNibble >> ((x - 7) % 4)) & 1) ? lit : dark;
        }
      }
    }
  }
}

void VideoRenderer::renderHiResDots(int first, int end, int c0, int c1) {
  // The mask passed to expandHiresLine is 0x7F when doubleHires is set and 0xFF otherwise.
  const u8 mask = dotState.doubleHires ? 0x7F : 0xFF;
  u8 expanded[dotsPerLine];
  for (int line = std::max(first, 0); line < std::min(end, lines); ++line) {
    expandHiresLine(mainRam(), hiresLineAddress(line, hiresPage2(dotState)), expanded, mask);
    u8* row = dotBuffer.data() + static_cast<size_t>(line) * dotsPerLine;
    for (int x = 14 * std::max(c0, 0); x < 14 * std::min(c1, 40); ++x) row[x] = expanded[x] ? lit : dark;
  }
}

// Each column is 7 bits of the aux byte followed by 7 bits of the main byte. Bit 7 of both bytes
// is never drawn.
void VideoRenderer::renderDoubleHiResDots(int first, int end, int c0, int c1) {
  for (int line = std::max(first, 0); line < std::min(end, lines); ++line) {
    const u16 address = hiresLineAddress(line, hiresPage2(dotState));
    u8* row = dotBuffer.data() + static_cast<size_t>(line) * dotsPerLine;
    for (int column = std::max(c0, 0); column < std::min(c1, 40); ++column) {
      const u8 auxByte = auxOrMain()[address + column];
      const u8 mainByte = mainRam()[address + column];
      for (int k = 0; k < 7; ++k) {
        row[14 * column + k] = ((auxByte >> k) & 1) ? lit : dark;
        row[14 * column + 7 + k] = ((mainByte >> k) & 1) ? lit : dark;
      }
    }
  }
}

void VideoRenderer::renderMixedTextDots(int first, int end, int c0, int c1) {
  // When mixed text is not wanted, the skip is flagged in mixedTextDeferred instead.
  if (!mixedTextDotsWanted) {
    mixedTextDeferred = 1;
    return;
  }
  const bool wide = iie() && dotState.col80;
  lastBandWide = wide ? 1 : 0;
  const int from = std::max(first, 160);
  for (int line = from; line < std::min(end, lines); ++line) lineWideFlags[line] = wide ? 1 : 0;
  const int r0 = std::max(from / 8, 20);
  const int r1 = std::min((end + 7) / 8, 24);
  if (wide) {
    renderText80Dots(r0, r1, c0, c1, from, end);
  } else {
    renderText40Dots(r0, r1, c0, c1, from, end);
  }
}

// Lo-res drawn through the hires expander: iie, graphics, not hires, doubleHires set and col80
// clear.
bool VideoRenderer::loResAsHires(const DisplayState& state) const {
  return iie() && !state.text && !state.hires && state.doubleHires && !state.col80;
}
