// VideoRenderer: the direct colour path. Video memory straight to pixels,
// 40-column content into pixels280 and 80-column content into pixels560.

#include <algorithm>
#include <cstring>
#include <vector>

#include "video/CharacterGlyphs.h"
#include "video/ColourTables.h"
#include "video/Phosphor.h"
#include "video/RgbCardModel.h"
#include "video/VideoAddressing.h"
#include "video/VideoRenderer.h"

namespace {

constexpr u32 black = 0xFF000000u;
constexpr u32 white = 0xFFFFFFFFu;
// Text row 20 times 8 lines.
constexpr int mixedTop = 160;  // first line of the mixed-mode text window

// PAGE2 selects the second text page only while store80 is off.
bool textPage2(const Memory::DisplayState& s) { return s.page2 && !s.store80; }
// For hi-res, PAGE2 gives way only when store80 and hires are both on.
bool hiresPage2(const Memory::DisplayState& s) { return s.page2 && !(s.store80 && s.hires); }

// Scan lines to text rows of 8 lines; endRow rounds up, so end 165 gives row 21. firstMixedRow
// never starts above row 20.
int firstRow(int first) { return std::max(first / 8, 0); }
int endRow(int end) { return std::min((end + 7) / 8, 24); }
int firstMixedRow(int first) { return std::max(first / 8, 20); }

}  // namespace

// An empty band draws nothing, so overlays never touch lines outside the band.
void VideoRenderer::renderLines(const DisplayState& state, int first, int end) {
  if (first >= end) return;
  colourLines(state, first, end);
  applyOverlays(state, first, end, 0, -1);
}

void VideoRenderer::colourLines(const DisplayState& state, int first, int end) {
  const bool wide80 = iie() && state.col80;
  const int graphicsEnd = std::min(end, state.mixed ? mixedTop : lines);
  const int l0 = std::max(first, 0);
  const int last = std::min(end, lines);
  // This branch's picture is wide, so 40-column text drawn into pixels280 is doubled into
  // pixels560.
  auto mixedText40Widened = [&] {
    renderText40Colour(state, firstMixedRow(first), endRow(end), 0, 40, first, end);
    widenLines(std::max(first, mixedTop), last);
  };

  // 1. Monochrome graphics.
  if (isMonochromeMode(mode) && !state.text && !(wide80 && state.doubleHires)) {
    renderMonoGraphics(state, l0, graphicsEnd);
    if (state.mixed) {
      if (wide80) {
        renderText80Colour(state, firstMixedRow(first), endRow(end), first, end);
      } else {
        mixedText40Widened();
      }
    }
    // The picture is then taken from pixels560.
    setWide();
    return;
  }
  // 2. RGB card, hi-res.
  if (rgbActive() && state.hires && !state.text && !(wide80 && state.doubleHires)) {
    renderRgbHiresLines(state, l0, graphicsEnd);
    if (state.mixed && !rgbMixedText(state, first, end)) {
      const int from = std::max(first, mixedTop);
      if (wide80) {
        renderText80Colour(state, firstMixedRow(first), endRow(end), from, last);
      } else {
        renderText40Colour(state, firstMixedRow(first), endRow(end), 0, 40, from, last);
        widenLines(from, last);
      }
    }
    setWide();
    return;
  }
  // 3. RGB card, text coloured per character.
  if (rgbActive() && iie() && state.text && auxRamThisFrame != nullptr &&
      rgbCardModel->textColourMode(state.col80, !state.doubleHires) == 1) {
    // The last argument is true only for card kind 3.
    renderRgbText(state, firstRow(first), endRow(end), first, end, rgbCardModel->kind == 3);
    setWide();
    return;
  }
  // 4. 80-column text.
  if (wide80 && state.text) {
    renderText80Colour(state, firstRow(first), endRow(end), first, end);
    setWide();
    return;
  }
  // 5. Double hi-res and double lo-res.
  if (wide80 && state.doubleHires) {
    if (state.hires) {
      renderDoubleHiResColour(state, l0, graphicsEnd);
    } else {
      renderDoubleLoResColour(state, l0 / 4, (graphicsEnd + 3) / 4, l0, graphicsEnd);
    }
    if (state.mixed) renderText80Colour(state, firstMixedRow(first), endRow(end), first, end);
    setWide();
    return;
  }
  // 6. 40-column graphics under 80-column mixed text.
  if (wide80 && state.mixed) {
    const int top = std::min(end, mixedTop);
    if (state.hires) {
      renderHiResColour(state, l0, top, 0, 40);
    } else {
      renderLoResColour(state, l0 / 4, (top + 3) / 4, 0, 40, l0, top);
    }
    widenLines(l0, top);
    renderText80Colour(state, firstMixedRow(first), endRow(end), first, end);
    setWide();
    return;
  }
  // 7. 40-column content.
  if (rgbActive() && rgbLoResWithText(state, first, end)) return;
  setNarrow();
  if (state.text) {
    renderText40Colour(state, firstRow(first), endRow(end), 0, 40, first, end);
  } else {
    if (state.hires) {
      renderHiResColour(state, l0, last, 0, 40);
    } else {
      renderLoResColour(state, l0 / 4, (last + 3) / 4, 0, 40, l0, last);
    }
    if (state.mixed) renderText40Colour(state, firstMixedRow(first), endRow(end), 0, 40, first, end);
  }
  // A narrow band is doubled into pixels560 when other bands of the frame are wide or an RGB mode
  // was set for it, so all bands share one picture.
  if (mixedWidthFrame || (rgbActive() && bandRgbMode >= 0)) {
    widenLines(l0, last);
    setWide();
  }
}

// Draws text columns c0 to c1 (0-40) of lines first to end, and full-width bands go straight to
// renderLines. A narrow band writes only pixels 7*c0 to 7*c1 of pixels280, and overlays get the
// same pixel range.
void VideoRenderer::renderBandDirect(const DisplayState& state, int first, int end, int c0, int c1) {
  if (first >= end || c0 >= c1) return;
  if (c0 == 0 && c1 == 40) {
    renderLines(state, first, end);
    return;
  }
  const int l0 = std::max(first, 0);
  const int last = std::min(end, lines);
  if (bandIsNarrow(state)) {
    setNarrow();
    if (state.text) {
      renderText40Colour(state, firstRow(first), endRow(end), c0, c1, first, end);
    } else {
      if (state.hires) {
        renderHiResColour(state, l0, last, c0, c1);
      } else {
        renderLoResColour(state, l0 / 4, (last + 3) / 4, c0, c1, l0, last);
      }
      if (state.mixed) renderText40Colour(state, firstMixedRow(first), endRow(end), c0, c1, first, end);
    }
    applyOverlays(state, first, end, 7 * c0, 7 * c1);
    return;
  }
  // A wide band: draw whole lines, then put back what lies outside it.
  const size_t lineCount = static_cast<size_t>(std::max(last - l0, 0));
  std::vector<u32> savedPixels(lineCount * wideWidth);
  std::vector<u8> savedGlow(lineCount * wideWidth);
  for (size_t i = 0; i < lineCount; ++i) {
    const size_t offset = (static_cast<size_t>(l0) + i) * wideWidth;
    std::memcpy(&savedPixels[i * wideWidth], pixels560.data() + offset, wideWidth * sizeof(u32));
    std::memcpy(&savedGlow[i * wideWidth], persistenceBuffer.data() + offset, wideWidth);
  }
  renderLines(state, first, end);
  for (size_t i = 0; i < lineCount; ++i) {
    const size_t offset = (static_cast<size_t>(l0) + i) * wideWidth;
    for (int x = 0; x < wideWidth; ++x) {
      if (x >= 14 * c0 && x < 14 * c1) continue;
      pixels560[offset + static_cast<size_t>(x)] = savedPixels[i * wideWidth + static_cast<size_t>(x)];
      persistenceBuffer[offset + static_cast<size_t>(x)] = savedGlow[i * wideWidth + static_cast<size_t>(x)];
    }
  }
}

// In monochrome modes this draws nothing. The colour variant follows mode: 1 gives patternB, 2
// gives nibble, and any other gives patternA.
void VideoRenderer::renderHiResColour(const DisplayState& state, int first, int end, int c0, int c1) {
  if (isMonochromeMode(mode)) return;
  c0 = std::clamp(c0, 0, 40);
  c1 = std::clamp(c1, 0, 40);
  if (c0 >= c1) return;
  // Clears the text-frame cache key, so a frame drawn through this path never matches a cached
  // text frame.
  frameKeyCurrent.valid = 0;
  const HiresColourVariant variant = mode == 1   ? HiresColourVariant::patternB
                                     : mode == 2 ? HiresColourVariant::nibble
                                                 : HiresColourVariant::patternA;
  const u8 mask = state.doubleHires ? 0x7F : 0xFF;
  std::array<u16, 40> patterns{};
  for (int line = std::max(first, 0); line < std::min(end, lines); ++line) {
    // Bytes come from the lo-res conversion buffer while renderLoResAsHires has set it, and
    // otherwise from main RAM at the line's hi-res address.
    if (loResAsHiresSource != nullptr) {
      hiresDotPatterns((*loResAsHiresSource)[line].data(), 0, patterns.data(), mask);
    } else {
      hiresDotPatterns(mainRam(), hiresLineAddress(line, hiresPage2(state)), patterns.data(), mask);
    }
    // colourHiresLine runs again only when the line's dot patterns or variant differ from the
    // cached record. An unchanged line reuses its 280 cached pixels, and only columns c0 to c1 are
    // copied out.
    HiresLineRecord& record = hiresLineCache[line];
    if (!record.valid || record.modeKey != static_cast<u8>(variant) || record.patterns != patterns) {
      colourHiresLine(patterns.data(), variant, record.pixels.data());
      record.patterns = patterns;
      record.modeKey = static_cast<u8>(variant);
      record.valid = 1;
    }
    std::memcpy(pixels280.data() + static_cast<size_t>(line) * narrowWidth + 7 * c0,
                record.pixels.data() + 7 * c0, static_cast<size_t>(7 * (c1 - c0)) * sizeof(u32));
  }
}

// An RGB card takes the whole job. Otherwise each line pairs aux and main bytes at the same
// address. In monochrome, each column gives 14 dots, the aux byte's bits 0-6 then the main byte's,
// fed to phosphorLine; in colour, colourDoubleHiresLine writes straight into pixels560.
void VideoRenderer::renderDoubleHiResColour(const DisplayState& state, int first, int end) {
  frameKeyCurrent.valid = 0;
  if (rgbActive()) {
    renderRgbDoubleHiresLines(state, first, end);
    return;
  }
  const HiresColourVariant variant = mode == 1   ? HiresColourVariant::patternB
                                     : mode == 2 ? HiresColourVariant::nibble
                                                 : HiresColourVariant::patternA;
  for (int line = std::max(first, 0); line < std::min(end, lines); ++line) {
    const u16 address = hiresLineAddress(line, hiresPage2(state));
    const u8* mainBytes = mainRam() + address;
    const u8* auxBytes = auxOrMain() + address;
    if (isMonochromeMode(mode)) {
      u8 dots[dotsPerLine];
      for (int column = 0; column < 40; ++column) {
        for (int k = 0; k < 7; ++k) {
          dots[14 * column + k] = (auxBytes[column] >> k) & 1;
          dots[14 * column + 7 + k] = (mainBytes[column] >> k) & 1;
        }
      }
      phosphorLine(line, dots);
    } else {
      colourDoubleHiresLine(mainBytes, auxBytes, variant,
                            pixels560.data() + static_cast<size_t>(line) * wideWidth);
    }
  }
}

void VideoRenderer::renderLoResColour(const DisplayState& state, int b0, int b1, int c0, int c1, int first,
                                      int end) {
  c0 = std::clamp(c0, 0, 40);
  c1 = std::clamp(c1, 0, 40);
  if (c0 >= c1) return;
  frameKeyCurrent.valid = 0;
  // With an RGB card active, lo-res is never drawn through the hi-res conversion.
  if (loResAsHires(state) && !rgbActive()) {
    renderLoResAsHires(state, b0, b1, c0, c1, first, end);
    return;
  }
  const std::array<u32, 16>& palette = rgbActive() ? rgbPaletteFor(rgbCardModel->kind) : palette16;
  for (int block = b0; block < b1; ++block) {
    const u16 address = textRowAddress(block / 2, textPage2(state));
    for (int column = c0; column < c1; ++column) {
      const u8 value = mainRam()[address + column];
      const u32 colour = palette[(block % 2 == 0) ? (value & 0x0F) : (value >> 4)];
      for (int line = std::max(4 * block, first); line < std::min({4 * block + 4, end, lines}); ++line) {
        std::fill_n(pixels280.data() + static_cast<size_t>(line) * narrowWidth + 7 * column, 7, colour);
      }
    }
  }
}

// Each column is an aux half followed by a main half of 7 pixels each; aux nibbles go through
// doubleLoResAuxColour before the palette. The dot row takes bit x mod 4 of the nibble, so the
// pattern repeats every 4 dots along the line.
void VideoRenderer::renderDoubleLoResColour(const DisplayState& state, int b0, int b1, int first, int end) {
  frameKeyCurrent.valid = 0;
  const std::array<u32, 16>& palette = rgbActive() ? rgbPaletteFor(rgbCardModel->kind) : palette16;
  const bool mono = isMonochromeMode(mode);
  for (int block = b0; block < b1; ++block) {
    const u16 address = textRowAddress(block / 2, textPage2(state));
    u8 dots[dotsPerLine];
    for (int column = 0; column < 40; ++column) {
      const u8 mainValue = mainRam()[address + column];
      const u8 auxValue = auxOrMain()[address + column];
      const u8 m = (block % 2 == 0) ? (mainValue & 0x0F) : (mainValue >> 4);
      const u8 a = (block % 2 == 0) ? (auxValue & 0x0F) : (auxValue >> 4);
      for (int k = 0; k < 7; ++k) {
        const int x = 14 * column + k;
        dots[x] = (a >> (x % 4)) & 1;
        dots[x + 7] = (m >> (x % 4)) & 1;  // (x + 7 - 7) mod 4
      }
      if (mono) continue;
      const u32 auxColour = palette[doubleLoResAuxColour(a)];
      const u32 mainColour = palette[m];
      for (int line = std::max(4 * block, first); line < std::min({4 * block + 4, end, lines}); ++line) {
        u32* row = pixels560.data() + static_cast<size_t>(line) * wideWidth + 14 * column;
        std::fill_n(row, 7, auxColour);
        std::fill_n(row + 7, 7, mainColour);
      }
    }
    // In monochrome, the block's one dot row is given to each of its 4 lines through phosphorLine.
    if (!mono) continue;
    for (int line = std::max(4 * block, first); line < std::min({4 * block + 4, end, lines}); ++line) {
      phosphorLine(line, dots);
    }
  }
}

// Columns are clamped to 0-40, and each row's 8 scan lines are clipped to first to end. A row that
// a band cuts through therefore draws only its lines inside the band. Glyph bit k lights pixel k
// in the foreground colour, else black.
void VideoRenderer::renderText40Colour(const DisplayState& state, int r0, int r1, int c0, int c1, int first,
                                       int end) {
  c0 = std::clamp(c0, 0, 40);
  c1 = std::clamp(c1, 0, 40);
  frameKeyCurrent.valid = 0;
  const u32 foreground = textForeground();
  for (int row = r0; row < r1; ++row) {
    const u16 address = textRowAddress(row, textPage2(state));
    for (int column = c0; column < c1; ++column) {
      const u64 glyph = glyphFor(mainRam()[address + column], state);
      for (int s = 0; s < 8; ++s) {
        const int line = 8 * row + s;
        if (line < first || line >= end || line >= lines) continue;
        const u8 bits = glyphRow(glyph, s);
        u32* out = pixels280.data() + static_cast<size_t>(line) * narrowWidth + 7 * column;
        for (int k = 0; k < 7; ++k) out[k] = ((bits >> k) & 1) ? foreground : black;
      }
    }
  }
}

// Even half-columns read aux RAM, or main RAM without it, and odd half-columns read main RAM, both
// at byte half/2 of the row. Each half-column gives 7 pixels of pixels560.
void VideoRenderer::renderText80Colour(const DisplayState& state, int r0, int r1, int first, int end) {
  frameKeyCurrent.valid = 0;
  const u32 foreground = textForeground();
  for (int row = r0; row < r1; ++row) {
    const u16 address = textRowAddress(row, textPage2(state));
    for (int half = 0; half < 80; ++half) {
      const u8* ram = (half % 2 == 0) ? auxOrMain() : mainRam();
      const u64 glyph = glyphFor(ram[address + half / 2], state);
      for (int s = 0; s < 8; ++s) {
        const int line = 8 * row + s;
        if (line < first || line >= end || line >= lines) continue;
        const u8 bits = glyphRow(glyph, s);
        u32* out = pixels560.data() + static_cast<size_t>(line) * wideWidth + 7 * half;
        for (int k = 0; k < 7; ++k) out[k] = ((bits >> k) & 1) ? foreground : black;
      }
    }
  }
}

// Each narrow pixel x becomes wide pixels 2x and 2x+1.
void VideoRenderer::widenLines(int first, int end) {
  frameKeyCurrent.valid = 0;
  for (int line = std::max(first, 0); line < std::min(end, lines); ++line) {
    const u32* in = pixels280.data() + static_cast<size_t>(line) * narrowWidth;
    u32* out = pixels560.data() + static_cast<size_t>(line) * wideWidth;
    for (int x = 0; x < narrowWidth; ++x) out[2 * x] = out[2 * x + 1] = in[x];
  }
}

// Converts the lines where blocks b0 to b1 meet first to end into hi-res-style bytes.
// renderHiResColour reads them through loResAsHiresSource, which is cleared afterwards so later
// hi-res draws read RAM again.
void VideoRenderer::renderLoResAsHires(const DisplayState& state, int b0, int b1, int c0, int c1, int first,
                                       int end) {
  const int from = std::max(4 * b0, first);
  const int to = std::min({end, lines, 4 * b1});
  for (int line = std::max(from, 0); line < to; ++line) {
    loResAsHiresBytes(mainRam(), textPage2(state), line, loResAsHiresBuffer[line].data());
  }
  loResAsHiresSource = &loResAsHiresBuffer;
  renderHiResColour(state, from, to, c0, c1);
  loResAsHiresSource = nullptr;
}

void VideoRenderer::renderMixedTextWindow(const DisplayState& state, std::vector<DisplayEvent>& events) {
  const bool windowEvents = std::any_of(events.begin(), events.end(), [](const DisplayEvent& event) {
    return event.line >= mixedTop && event.line < lines;
  });
  if (windowEvents) {
    DisplayState start = snapshotFrameStartState();
    applyRepeatOverrides(start);
    mixedWidthFrame = 1;
    replaySwitchChanges(
        start, events, pal(), 3,
        [this](const DisplayState& band, int first, int end, int c0, int c1, u8) {
          if (end <= mixedTop) return;
          renderBandDirect(band, std::max(first, mixedTop), end, c0, c1);
        },
        lineCallback ? &lineCallback : nullptr);
    mixedWidthFrame = 0;
    setWide();
    return;
  }
  // A full text screen or a non-mixed screen has no separate window to draw.
  if (!state.mixed || state.text) return;
  if (renderMixedTextBands(state)) return;
  if (!(iie() && state.col80)) {
    renderText40Colour(state, 20, 24, 0, 40, 0, lines);
    widenLines(mixedTop, lines);
  } else {
    renderText80Colour(state, 20, 24, 0, lines);
  }
  setWide();
  applyOverlays(state, mixedTop, lines, 0, -1);
}

bool VideoRenderer::renderMixedTextBands(const DisplayState& state) {
  const bool split = std::any_of(bandBoundaries.begin(), bandBoundaries.end(),
                                 [](u16 boundary) { return boundary > mixedTop && boundary < lines; });
  if (!split) {
    if (lineCallback) lineCallback(mixedTop);
    return false;
  }
  mixedWidthFrame = 1;
  int from = mixedTop;
  for (u16 boundary : bandBoundaries) {
    if (boundary <= mixedTop || boundary >= lines || from >= boundary) continue;
    if (lineCallback) lineCallback(from);
    renderBandDirect(state, from, boundary, 0, 40);
    from = boundary;
  }
  if (from < lines) {
    if (lineCallback) lineCallback(from);
    renderBandDirect(state, from, lines, 0, 40);
  }
  mixedWidthFrame = 0;
  setWide();
  return true;
}

// Under an RGB card, text mode 2 recolours text green and mode 3 uses a palette entry; kind 3
// passes memory so the recolour depends on character codes. Card-display text colours are skipped
// without cardDisplay1, with select 2, or in monochrome. They are also skipped in automatic mode
// when the selected card wants the display. Otherwise the first card reporting colours wins.
void VideoRenderer::applyOverlays(const DisplayState& state, int first, int end, int x0, int x1) {
  if (rgbActive()) {
    const u8 textMode = rgbCardModel->textColourMode(state.col80, !state.doubleHires);
    if (textMode == 2) recolourText(state, first, end, 0xFF33FF33u, 0, x0, x1, nullptr);
    if (textMode == 3) {
      const u8 index =
          rgbCardModel->kind == 3 ? rgbCardModel->textColourIndex : rgbCardModel->colourRegisters[0];
      recolourText(state, first, end, rgbPaletteFor(rgbCardModel->kind)[index & 0x0F], 0, x0, x1,
                   rgbCardModel->kind == 3 ? memory_ : nullptr);
    }
  }
  if (cardDisplay1 == nullptr || cardDisplaySelect == 2 || isMonochromeMode(mode)) return;
  if (cardDisplaySelect != 1 && selectCardDisplay(state)->wantsDisplay(state.text, state.an0)) return;
  u32 foreground = 0, background = 0;
  for (CardDisplay* card : {cardDisplay1, cardDisplay2}) {
    if (card != nullptr && card->textColours(foreground, background)) {
      recolourText(state, first, end, foreground, background, x0, x1, nullptr);
      return;
    }
  }
}

void VideoRenderer::recolourText(const DisplayState& state, int first, int end, u32 foreground,
                                 u32 background, int x0, int x1, const Memory* memory) {
  int l0 = 0, l1 = 0;
  if (state.text) {
    l0 = std::max(first, 0);
    l1 = std::min(end, lines);
  } else if (state.mixed) {
    l0 = std::max(first, mixedTop);
    l1 = std::min(end, lines);
  } else {
    return;
  }
  const int width = wideOutput ? wideWidth : narrowWidth;
  u32* buffer = wideOutput ? pixels560.data() : pixels280.data();
  if (x1 < 0 || x1 >= width) x1 = width;
  const bool col80 = state.col80 != 0;
  for (int line = l0; line < l1; ++line) {
    const u16 row = textRowAddress(line / 8, textPage2(state));
    u32* out = buffer + static_cast<size_t>(line) * static_cast<size_t>(width);
    for (int x = std::max(x0, 0); x < x1; ++x) {
      if (memory != nullptr) {
        u8 code = 0;
        if (col80) {
          // Maps a pixel to its character. At width 560 each 80-column half is 7 pixels wide and
          // each 40-column character 14 pixels, so pixel 100 is half 14 or character 7.
          const int half = x / (width / 80);
          if (half % 2 == 0 && auxRamThisFrame == nullptr) {
            code = 0x80;  // no aux RAM: even half columns always recolour
          } else {
            code = (half % 2 == 0 ? auxRamThisFrame : memory->mainRam.data())[row + half / 2];
          }
        } else {
          code = memory->mainRam[row + x / (width / 40)];
        }
        // With memory given, characters with codes below 0x80 keep their colours.
        if (code < 0x80) continue;
      }
      if (out[x] == white) {
        out[x] = foreground;
      } else if (out[x] == black && background != 0) {
        out[x] = background;
      }
    }
  }
}
