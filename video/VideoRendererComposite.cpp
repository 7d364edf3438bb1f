// VideoRenderer: the composite stage. Which lines a television shows in
// colour, the colour-killer post-pass over the direct picture, and the
// composite filter and NTSC decoder over the dot stream.

#include <algorithm>

#include "video/ColourBurst.h"
#include "video/CompositeFilter.h"
#include "video/NtscDecoder.h"
#include "video/Phosphor.h"
#include "video/VideoRenderer.h"

namespace {

// Opaque black and white pixels written over columns that the colour killer forces to monochrome.
constexpr u32 black = 0xFF000000u;
constexpr u32 white = 0xFFFFFFFFu;

bool startsGraphics(const Memory::DisplayState& s, int line) { return !s.text && !(s.mixed && line >= 160); }

// Sets bit c for each column in [c0, c1), clipped to 0..39; for example, c0 = -2 and c1 = 3 give
// bits 0..2, which is 7.
u64 columnBits(int c0, int c1) {
  u64 bits = 0;
  for (int c = std::max(c0, 0); c < std::min(c1, 40); ++c) bits |= 1ULL << c;
  return bits;
}

}  // namespace

// Rebuilds lineModel for the frame from its start state and switch events: which columns of each
// line show graphics, the colour-killer decision, and the chroma gains. It returns with the reset
// model in mode 3, the monochrome modes, and frames that stay graphics with no switch changes.
void VideoRenderer::updateLineColourModel(const std::vector<DisplayEvent>& events) {
  LineColourModel& m = lineModel;
  m.reset();
  const bool palFrame = pal();
  // Read by renderMixedTextDots. Only NTSC frames in modes 4, 5 and 9 without sharpText draw
  // mixed-mode text into the dot stream; other frames mark it deferred.
  mixedTextDotsWanted = (!palFrame && (mode == 4 || mode == 5 || mode == 9) && !sharpText) ? 1 : 0;

  // The first frame with no events has no snapshot yet, so it takes the live state instead.
  DisplayState start = (!events.empty() || frameNumber != 0) ? snapshotFrameStartState() : liveState();
  applyRepeatOverrides(start);
  // Recorded before the mode check so applyColourKiller can read it in every mode.
  frameStartText_ = start.text != 0;
  if (mode == 3 || isMonochromeMode(mode)) return;

  std::vector<SwitchChange> changes;
  for (const DisplayEvent& event : events) {
    // Only switches 0 and 1 feed the burst records; other events are ignored here.
    if (event.switchId == 0 || event.switchId == 1)
      changes.push_back({event.cycle, event.switchId, event.value});
  }
  if (changes.empty() && !start.text) return;  // graphics all frame: full colour everywhere

  const int frameLines = palFrame ? palLinesPerFrame : ntscLinesPerFrame;
  const LineBurstRecords records =
      buildLineBurstRecords(start.text != 0, changes, frameLines, burstWindowVariant, start.mixed != 0);
  // Default decisions are kept when every line carries burst and the frame is not PAL with
  // changes.
  std::vector<LineColourDecision> decisions(lines);
  if (!records.allLinesBurst || (palFrame && !changes.empty())) {
    decisions = colourKillerLines(records, palFrame);
    // With no changes, each line is all graphics or all text from the start state. With changes,
    // the replay ORs in the column range of every band that shows graphics on that line.
    if (changes.empty()) {
      for (int line = 0; line < lines; ++line)
        m.graphicsColumns[line] = startsGraphics(start, line) ? allColumnsMask : 0;
    } else {
      std::vector<DisplayEvent> copy = events;
      replaySwitchChanges(
          start, copy, palFrame, 3,
          [&m](const DisplayState& state, int first, int end, int c0, int c1, u8) {
            for (int line = std::max(first, 0); line < std::min(end, lines); ++line) {
              if (startsGraphics(state, line)) m.graphicsColumns[line] |= columnBits(c0, c1);
            }
          },
          nullptr);
    }
  }

  for (int line = 0; line < lines; ++line) {
    LineColourDecision d = decisions[line];
    const bool hasGraphics = m.graphicsColumns[line] != 0;
    if (palFrame) {
      // PAL keeps the full state value, while NTSC below collapses it to 1 or 0.
      m.lineColourState[line] = d.state;
      if (!hasGraphics) d.gain = 0, d.averageSign = 0, d.sign = 0;
      const u64 columns = m.graphicsColumns[line];
      // Lines that are only partly graphics get their text columns marked for monochrome.
      if (columns != 0 && columns != allColumnsMask) m.monoColumns[line] = ~columns & allColumnsMask;
      m.textLineFlags[line] = records.lines[line].graphicsLine ? 0 : 1;
    } else {
      m.lineColourState[line] = d.state == 1 ? 1 : 0;
      m.textLineFlags[line] = 0;
    }
    m.chromaGainU[line] = d.gain;
    // V takes the averaged sign and the alternate V takes the per-line sign; for example, gain
    // 0.5, averageSign -1 and sign 1 give V = -0.5 and alternate = 0.5.
    m.chromaGainV[line] = d.averageSign * d.gain;
    m.lineSaturation[line] = d.gain;
    m.lineHueSign[line] = d.averageSign;
    m.chromaGainVAlternate[line] = static_cast<float>(d.sign) * d.gain;
    if (hasGraphics && m.lineColourState[line] != 0) m.noKilledGraphics = false;
    // Any gain other than 1, any mono column, or a PAL text line holding graphics makes the model
    // active. applyColourKiller reads this flag.
    if (m.chromaGainU[line] != 1.0f || m.chromaGainV[line] != 1.0f || m.chromaGainVAlternate[line] != 1.0f ||
        m.monoColumns[line] != 0 || (palFrame && !records.lines[line].graphicsLine && hasGraphics)) {
      m.lineModelActive = true;
    }
  }
}

// Post-pass over the picture that uses the lineModel built by updateLineColourModel, so that must
// run first. In mode 4 with an active model it schedules the composite filter for all lines and
// stops. Otherwise it paints mono columns white or black from the dots and rescales saturation in
// the other coloured columns.
void VideoRenderer::applyColourKiller(const std::vector<DisplayEvent>& events) {
  const LineColourModel& m = lineModel;
  const bool palFrame = pal();
  // compositeScheduled keeps this from being scheduled twice. Frames that start in text with
  // sharpText are left out.
  if (mode == 4 && m.lineModelActive && dotsValid && !compositeScheduled &&
      (!frameStartText_ || !sharpText)) {
    setWide();
    pendingCompositeLines = lines;
    frameKeyCurrent.valid = 0;
    compositeScheduled = true;
  }
  if (mode == 3 || isMonochromeMode(mode)) return;
  // Pending composite lines carry the colour, so the pixel pass is skipped.
  if ((mode == 4 || mode == 5) && pendingCompositeLines > 0) return;
  // Only mode 9 PAL frames that start in graphics with valid dots apply monoColumns.
  const bool palMono = mode == 9 && palFrame && dotsValid && !frameStartText_;
  if (m.noKilledGraphics) {
    const bool anyMono =
        palMono && std::any_of(m.monoColumns.begin(), m.monoColumns.end(), [](u64 c) { return c; });
    if (!anyMono) return;
  }
  if (cardDisplayActive) return;

  std::array<u64, lines> monoMask{}, satMask{};
  bool anyMonoMask = false, anySatMask = false;
  for (int line = 0; line < lines; ++line) {
    const u64 cols = m.lineColourState[line] != 0 ? m.graphicsColumns[line] : 0;
    const bool colourGone = !palFrame || m.textLineFlags[line];
    // A killed line (state 1, and either NTSC or a PAL text line) sends its graphics columns to
    // monoMask. Other coloured columns go to satMask.
    const bool killed = m.lineColourState[line] == 1 && colourGone;
    monoMask[line] = (palMono ? m.monoColumns[line] : 0) | (killed ? cols : 0);
    satMask[line] = killed ? 0 : cols;
    anyMonoMask = anyMonoMask || monoMask[line] != 0;
    anySatMask = anySatMask || satMask[line] != 0;
  }
  if (anyMonoMask) {
    // Dots are made on demand. mixedTextDeferred is saved and restored because generateDots can
    // set it.
    if (!dotsValid) {
      const u8 deferred = mixedTextDeferred;
      dotsValid = generateDots(events) ? 1 : 0;
      mixedTextDeferred = deferred;
    }
    // Mono columns are drawn dot for dot, so the picture is widened to 560 first.
    if (!wideOutput) {
      widenLines(0, lines);
      setWide();
      frameKeyCurrent.valid = 0;
    }
  } else if (!anySatMask) {
    return;
  }

  const int width = wideOutput ? wideWidth : narrowWidth;
  // With 560 or 280 pixels per line this is 14 or 7 pixels per column.
  const int columnWidth = width / 40;
  u32* buffer = wideOutput ? pixels560.data() : pixels280.data();
  for (int line = 0; line < lines; ++line) {
    if (monoMask[line] == 0 && satMask[line] == 0) continue;
    u32* out = buffer + static_cast<size_t>(line) * static_cast<size_t>(width);
    // Dot rows always have a stride of wideWidth, whatever the output width.
    const u8* dots = dotBuffer.data() + static_cast<size_t>(line) * wideWidth;
    for (int column = 0; column < 40; ++column) {
      const bool mono = (monoMask[line] >> column) & 1;
      const bool sat = (satMask[line] >> column) & 1;
      if (!mono && !sat) continue;
      for (int x = column * columnWidth; x < (column + 1) * columnWidth; ++x) {
        // A column in both masks is drawn as mono.
        if (mono) {
          // Pixel x of a 560 picture sits over dot x; of a 280 picture over dot 2x.
          const int dot = width == wideWidth ? x : 2 * x;
          out[x] = dots[dot] ? white : black;
        } else {
          out[x] = rescaleSaturation(out[x], m.lineSaturation[line], m.lineHueSign[line]);
        }
      }
    }
  }
  frameKeyCurrent.valid = 0;
}

// Packs the hue, sharpness and line-averaging settings, then filters the dot stream into the
// 560-wide buffer using each line's width flag and the line colour model.
void VideoRenderer::runCompositeFilter(int lineCount) {
  CompositeSettings settings;
  settings.hue = compositeHue;
  settings.sharpness = compositeSharpness;
  settings.lineAveraging = lineAveraging != 0;
  ::runCompositeFilter(dotBuffer.data(), lineWideFlags.data(), lineModel, settings, lineCount,
                       pixels560.data());
}

// Decodes all lines of the dot stream into the 560-wide buffer. The width of the last band
// rendered is passed as an int.
void VideoRenderer::decodeNtscFrameInto(int variant) {
  decodeNtscFrame(dotBuffer.data(), pixels560.data(), wideWidth, lines, variant,
                  static_cast<int>(lastBandWide), lineWideFlags.data());
}
