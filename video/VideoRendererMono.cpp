// VideoRenderer: the monochrome monitors and the RGB monitor card.

#include <algorithm>

#include "video/CharacterGlyphs.h"
#include "video/Phosphor.h"
#include "video/RgbCardLines.h"
#include "video/VideoAddressing.h"
#include "video/VideoRenderer.h"

namespace {

// First line of the mixed-mode text area.
constexpr int mixedTop = 160;

bool textPage2(const Memory::DisplayState& s) { return s.page2 && !s.store80; }
bool hiresPage2(const Memory::DisplayState& s) { return s.page2 && !(s.store80 && s.hires); }

}  // namespace

// Each dot charges or decays a persistence level kept across frames in persistenceBuffer. The keep
// factor depends on mode and framesElapsed. The level then tints the monochrome colour into the
// 560-wide picture.
void VideoRenderer::phosphorLine(int line, const u8* dots) {
  const float keep = phosphorKeep(mode, framesElapsed);
  const u32 colour = monochromeColour(mode);
  u8* glow = persistenceBuffer.data() + static_cast<size_t>(line) * wideWidth;
  u32* out = pixels560.data() + static_cast<size_t>(line) * wideWidth;
  for (int x = 0; x < wideWidth; ++x) {
    glow[x] = phosphorLevel(dots[x] != 0, glow[x], keep);
    out[x] = phosphorPixel(colour, glow[x]);
  }
}

// Builds 560 dots per line from hires, lo-res-as-hires or plain lo-res, then passes them through
// the phosphor.
void VideoRenderer::renderMonoGraphics(const DisplayState& state, int first, int end) {
  frameKeyCurrent.valid = 0;
  u8 dots[dotsPerLine];
  for (int line = std::max(first, 0); line < std::min(end, lines); ++line) {
    if (state.hires) {
      expandHiresLine(mainRam(), hiresLineAddress(line, hiresPage2(state)), dots,
                      state.doubleHires ? 0x7F : 0xFF);
    } else if (loResAsHires(state)) {
      u8 bytes[screenColumns];
      loResAsHiresBytes(mainRam(), textPage2(state), line, bytes);
      expandHiresLine(bytes, 0, dots, 0x7F);
    } else {
      const u16 address = textRowAddress(line / 8, textPage2(state));
      for (int x = 0; x < dotsPerLine; ++x) {
        const u8 value = mainRam()[address + x / dotsPerColumn];
        const u8 nibble = (line & 4) ? (value >> 4) : (value & 0x0F);
        dots[x] = (nibble >> (x % 4)) & 1;
      }
    }
    phosphorLine(line, dots);
  }
}

void VideoRenderer::renderRgbHiresLines(const DisplayState& state, int first, int end) {
  frameKeyCurrent.valid = 0;
  // Fore/back drawing is used only for line modes 2 and 6, and only when aux memory is present for
  // the frame.
  const u8 lineMode = rgbCardModel->hiresLineMode(!state.doubleHires);
  const bool foreBack = (lineMode == 2 || lineMode == 6) && auxRamThisFrame != nullptr;
  for (int line = std::max(first, 0); line < std::min(end, lines); ++line) {
    const u16 address = hiresLineAddress(line, hiresPage2(state));
    u32* out = pixels560.data() + static_cast<size_t>(line) * wideWidth;
    if (foreBack) {
      rgbForeBackLine(mainRam() + address, auxRamThisFrame + address, rgbCardModel->kind == 3, out);
    } else {
      rgbHiresLine(*rgbCardModel, lineMode, mainRam() + address, out);
    }
  }
}

void VideoRenderer::renderRgbDoubleHiresLines(const DisplayState& state, int first, int end) {
  // A non-negative bandRgbMode overrides the card's current mode.
  const u8 latch = bandRgbMode >= 0 ? static_cast<u8>(bandRgbMode) : rgbCardModel->currentMode;
  u8 lineMode = rgbCardModel->doubleHiresLineMode(latch);
  // Without aux memory, mode 6 falls back to mode 2.
  if (lineMode == 6 && auxRamThisFrame == nullptr) lineMode = 2;
  for (int line = std::max(first, 0); line < std::min(end, lines); ++line) {
    const u16 address = hiresLineAddress(line, hiresPage2(state));
    const u8* mainBytes = mainRam() + address;
    const u8* auxBytes = auxOrMain() + address;
    u32* out = pixels560.data() + static_cast<size_t>(line) * wideWidth;
    if (lineMode == 4 || lineMode == 5) {
      rgbFourColourLine(mainBytes, auxBytes, lineMode == 5, out);
    } else if (lineMode == 6) {
      rgbForeBackLine(mainBytes, auxBytes, rgbCardModel->kind == 3, out);
    } else {
      rgbDoubleHiresLine(*rgbCardModel, lineMode, mainBytes, auxBytes, out);
    }
  }
}

// The glyph comes from main memory and the colour byte from auxOrMain. Lit dots take the
// low-nibble colour unless swap is set; for example, byte 0x3A with a lit bit and no swap gives
// rgbPaletteA[0xA].
void VideoRenderer::renderRgbText(const DisplayState& state, int r0, int r1, int first, int end, bool swap) {
  frameKeyCurrent.valid = 0;
  for (int row = r0; row < r1; ++row) {
    const u16 address = textRowAddress(row, textPage2(state));
    for (int column = 0; column < 40; ++column) {
      const u64 glyph = glyphFor(mainRam()[address + column], state);
      const u8 colours = auxOrMain()[address + column];
      const u32 low = rgbPaletteA[colours & 0x0F];
      const u32 high = rgbPaletteA[colours >> 4];
      for (int s = 0; s < 8; ++s) {
        const int line = 8 * row + s;
        if (line < first || line >= end || line >= lines) continue;
        const u8 bits = glyphRow(glyph, s);
        u32* out = pixels560.data() + static_cast<size_t>(line) * wideWidth + 14 * column;
        for (int k = 0; k < 7; ++k) {
          const bool on = (bits >> k) & 1;
          out[2 * k] = out[2 * k + 1] = (on != swap) ? low : high;
        }
      }
    }
  }
}

// Returns false, drawing nothing, unless the card, iie, aux memory and text colour mode 1 are all
// present. Otherwise it draws text rows 20–23 within [first, end).
bool VideoRenderer::rgbMixedText(const DisplayState& state, int first, int end) {
  if (rgbCardModel == nullptr || !iie() || auxRamThisFrame == nullptr ||
      rgbCardModel->textColourMode(state.col80, !state.doubleHires) != 1) {
    return false;
  }
  renderRgbText(state, std::max(first / 8, 20), std::min((end + 7) / 8, 24), std::max(first, mixedTop),
                std::min(end, lines), rgbCardModel->kind == 3);
  return true;
}

bool VideoRenderer::rgbLoResWithText(const DisplayState& state, int first, int end) {
  const bool loResMixed = !state.text && !state.hires && state.mixed && !state.col80;
  if (!loResMixed || !iie() || auxRamThisFrame == nullptr ||
      rgbCardModel->textColourMode(false, !state.doubleHires) != 1) {
    return false;
  }
  const int l0 = std::max(first, 0);
  const int top = std::min(end, mixedTop);
  renderLoResColour(state, l0 / 4, (top + 3) / 4, 0, 40, l0, top);
  widenLines(l0, top);
  rgbMixedText(state, first, end);
  setWide();
  return true;
}
