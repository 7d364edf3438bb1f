// VideoRenderer: frames cut into bands at their display-switch changes.

#include "video/VideoRenderer.h"

// Any band is drawn wide when an RGB card is active, when the frame mixes widths, or in monochrome
// graphics. Otherwise a band is narrow unless it is IIe 80-column with text, double hi-res or
// mixed set. For example, IIe 80-column, plain hi-res and not mixed is still narrow.
bool VideoRenderer::bandIsNarrow(const DisplayState& state) const {
  if (rgbActive() || mixedWidthFrame) return false;
  if (isMonochromeMode(mode) && !state.text) return false;
  const bool wide80 = iie() && state.col80;
  if (!wide80) return true;
  return !state.text && !state.doubleHires && !state.mixed;
}

void VideoRenderer::renderWithSwitchChanges(std::vector<DisplayEvent>& events) {
  setNarrow();
  frameKeyCurrent.valid = 0;
  // RGB-card mode at the first event's cycle, or 3 when there is no card model or there are no
  // events.
  const u8 startMode =
      rgbCardModel != nullptr && !events.empty() ? rgbCardModel->modeAt(events.front().cycle) : 3;
  DisplayState start = snapshotFrameStartState();
  applyRepeatOverrides(start);
  const LineCallback* callback = lineCallback ? &lineCallback : nullptr;

  // Pass 1: does the frame mix narrow and wide bands? Then every band is
  // drawn wide so that the whole picture fits one buffer.
  bool someNarrow = false, someWide = false;
  // replaySwitchChanges takes the events by non-const reference, so the probe pass gets a copy and
  // cannot affect what the drawing pass replays.
  std::vector<DisplayEvent> probeEvents = events;
  replaySwitchChanges(
      start, probeEvents, pal(), startMode,
      [&](const DisplayState& state, int, int, int, int, u8) {
        (bandIsNarrow(state) ? someNarrow : someWide) = true;
      },
      callback);
  // Read by bandIsNarrow and colourLines during pass 2, so every band takes the wide route when
  // any two bands differ.
  mixedWidthFrame = (someNarrow && someWide) ? 1 : 0;

  // Pass 2: draw.
  replaySwitchChanges(
      start, events, pal(), startMode,
      [&](const DisplayState& state, int first, int end, int c0, int c1, u8 rgbMode) {
        // Lets colourLines widen a 40-column band drawn under an RGB card mode; the reset keeps
        // later drawing from inheriting it.
        bandRgbMode = rgbMode;
        renderBandDirect(state, first, end, c0, c1);
        bandRgbMode = -1;
      },
      callback);
  // Cleared so renders after this frame are not forced wide.
  mixedWidthFrame = 0;
}

// Draws consecutive bands split at the ascending bandBoundaries, calling lineCallback with each
// band's first line first. For example, {64, 128} gives bands 0-64, 64-128 and 128-192.
void VideoRenderer::renderBoundaryBands(const DisplayState& state) {
  int first = 0;
  for (u16 boundary : bandBoundaries) {
    if (lineCallback) lineCallback(first);
    renderLines(state, first, boundary);
    first = boundary;
  }
  if (lineCallback) lineCallback(first);
  renderLines(state, first, lines);
}
