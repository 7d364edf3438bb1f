#pragma once
// VideoRenderer: the machine's video state turned into a picture.
//
// One frame is 280 x 192 pixels for 40-column content, 560 x 192 for
// 80-column and double-width content (and for every frame that mixes
// widths or went through the composite stage), 0xAABBGGRR with alpha 0xFF,
// or the picture of a card that supplies its own screen.
//
// A render, in order:
//
//   frame number, flash phase, repeat-render check
//   take the frame's display events; the state at the end of the picture
//   card display?  --yes--> done
//   open the frame-write replay (guest RAM rolled back to the frame start)
//   line colour model (which lines a television shows in colour)
//   direct colour path, band by band  (modes 0-3, 6-8, text of 4/5)
//   dot pass + composite or NTSC stage (modes 4, 5, 9)
//   colour-killer post-pass
//   close the replay (guest RAM back to the present)
//
// Guest memory is only ever changed through Memory's write-log replay,
// which is undone before `render` returns.

#include <array>
#include <functional>
#include <vector>

#include "core/Memory.h"
#include "services/Types.h"
#include "video/AlignedBuffer.h"
#include "video/BandReplay.h"
#include "video/CardDisplay.h"
#include "video/LineColourModel.h"
#include "video/RgbCardModel.h"
#include "video/VideoTypes.h"

class VideoRenderer {
 public:
  using DisplayState = Memory::DisplayState;

  // ---- constants ----
  static constexpr int narrowWidth = 280;  // pixels of a 40-column picture
  static constexpr int wideWidth = 560;    // pixels of an 80-column picture
  static constexpr int lines = 192;        // visible scan lines
  static constexpr u64 frameCyclesNtsc = 17030;
  static constexpr u64 frameCyclesPal = 20280;
  static constexpr u64 flashCyclesNtsc = 255681;  // a quarter second of nominal clock (II, II+)
  static constexpr u64 flashCyclesPal = 253906;
  static constexpr double clockHzNtsc = 1022727.0;
  static constexpr double clockHzPal = 1015625.0;

  // ---- settings (the constructor's values; this system never changes them) ----
  i32 mode = 0;                          // RenderMode
  i32 ntscVariant = 1;                   // NTSC decode variant 0-2
  u8 sharpText = 1;                      // composite modes keep text frames on the direct path
  float compositeHue = 0.0f;             // composite filter hue rotation (half turns)
  float compositeSharpness = 0.5f;       // composite chroma window, 0.5 soft to 1.0 sharp
  u8 lineAveraging = 0;                  // composite filter averages chroma with the line above
  u8 burstWindowVariant = 0;             // where the colour burst is sampled (0-2)
  const u8* auxRamSource = nullptr;      // 64 KiB aux RAM (//e), or null: aux reads fall back to main RAM
  const u8* auxRamThisFrame = nullptr;   // the aux RAM of the current frame (always bank 0's contents)
  RgbCardModel* rgbCardModel = nullptr;  // not owned
  CardDisplay* cardDisplay1 = nullptr;   // not owned
  CardDisplay* cardDisplay2 = nullptr;   // not owned
  u8 cardDisplaySelect = 0;              // 0 automatic, 1 never use a card display, 2 always
  LineCallback lineCallback;             // before each band, with its first line (frame-write replay only)
  std::vector<u16> bandBoundaries;  // end lines splitting a frame without events (frame-write replay only)

  // ---- outputs ----
  AlignedBuffer<u32> pixels280{narrowWidth * lines, 0xFF000000u};
  AlignedBuffer<u32> pixels560{wideWidth * lines, 0xFF000000u};
  u8 wideOutput = 0;         // the picture is pixels560, else pixels280
  u8 cardDisplayActive = 0;  // the picture is cardPixels
  std::vector<u32> cardPixels;
  i32 cardWidth = 0;
  i32 cardHeight = 0;
  i32 cardStatus = 0;  // the card display's status word of this frame

  // ---- dot pass ----
  AlignedBuffer<u8> dotBuffer{wideWidth * lines, 0};  // 0x00 dark or 0xFF lit per 14.318 MHz dot
  std::array<u8, lines> lineWideFlags{};              // 1: the line's dots come from a double-width source
  u32 lastBandWide = 0;                               // width flag of the last band generated
  u8 allLinesSameWidth = 1;
  u8 mixedTextDeferred = 0;  // the dot pass left the mixed text window to the direct path
  u8 dotsValid = 0;
  u8 mixedTextDotsWanted = 0;  // the composite stage wants the text window as dots
  DisplayState dotState;       // state of the band the dot pass is drawing

  // ---- monochrome ----
  AlignedBuffer<u8> persistenceBuffer{wideWidth * lines, 0};  // phosphor level per dot, 0-255

  // ---- composite stage ----
  LineColourModel lineModel;
  bool compositeScheduled = false;  // the composite filter runs for this frame
  i32 pendingCompositeLines = 0;    // lines the composite filter still has to convert

  // ---- frame bookkeeping ----
  // Text-frame cache key: everything a full text screen's picture depends on.
  struct FrameKey {
    u8 valid = 0;
    DisplayState state;
    u8 iieMode = 0;
    u8 flashPhase = 0;
    u8 sharpText = 0;
    i32 mode = 0;
    const u8* characterRom = nullptr;
    size_t characterRomLength = 0;
    const RgbCardModel* rgbModel = nullptr;
    i32 rgbMode = -1;
    u32 rgbCacheKey = 0;
    u64 cardTextColours = 0;  // foreground << 32 | background, 0 without
    std::vector<u8> bytes;    // main and display aux $0400-$0BFF, then the character ROM
    bool sameAs(const FrameKey& other) const;
  };

  i32 frameNumber = 0;      // low 32 bits of the current frame number
  u64 lastFrameNumber = 0;  // frame number of the previous render
  i32 framesElapsed = 0;    // frames since the previous render, 0-8
  u8 flashPhase = 0;        // 0: flashing characters show inverse
  u64 lastCycle = 0;        // machine cycle of the previous render
  i32 lastFrame32 = 0;      // frame number of the previous render
  u8 haveReference = 0;
  u8 repeatRender = 0;  // this render repeats the previous one's frame
  u8 forceFresh = 0;    // never set in this system
  DisplayState referenceState = [] {
    DisplayState s;
    s.text = 1;
    return s;
  }();                           // live switches at the first render of the current frame
  std::vector<u8> videoMemCopy;  // text and hi-res pages of main and aux RAM, when tracked
  u8 videoMemChanged = 1;
  FrameKey frameKeyCurrent;
  FrameKey frameKeyNext;
  i32 bandRgbMode = -1;    // RGB-card mode of the band being drawn
  u8 mixedWidthFrame = 0;  // the frame holds narrow and wide bands

  // Hi-res colour line cache.
  struct HiresLineRecord {
    std::array<u16, 40> patterns{};
    u8 modeKey = 0;
    u8 valid = 0;
    std::array<u32, narrowWidth> pixels{};
  };
  std::array<HiresLineRecord, lines> hiresLineCache{};
  std::array<std::array<u8, 40>, lines> loResAsHiresBuffer{};
  const std::array<std::array<u8, 40>, lines>* loResAsHiresSource = nullptr;

  // ---- construction ----
  VideoRenderer() = default;
  VideoRenderer(const VideoRenderer&) = delete;
  VideoRenderer& operator=(const VideoRenderer&) = delete;

  // ---- the frame ----
  void render(Memory& memory);
  // The picture of the next frame, for a machine that stops where it is:
  // every line from the present memory and switches, with no switch change
  // or store of the frame being drawn replayed, as the beam would draw them
  // once nothing changes any more.
  void renderNextFrame(Memory& memory);
  // Whether the beam had drawn part of the running frame at the present
  // cycle: then that frame holds stores and switch changes that the
  // finished frame `render` draws never showed.
  static bool beamInsideFrame(const Memory& memory);
  void finishComposite();
  const u32* pixels();
  int outputWidth() const { return cardDisplayActive ? cardWidth : (wideOutput ? wideWidth : narrowWidth); }
  int outputHeight() const { return cardDisplayActive ? cardHeight : lines; }

 private:
  class FrameWriteReplay;

  // The steps below run inside `render`, with the machine in `memory_`.

  // ---- frame state (VideoRenderer.cpp) ----
  DisplayState snapshotFrameStartState() const;
  DisplayState liveState() const;
  bool applyRepeatOverrides(DisplayState& state) const;
  void trackVideoMemory(Memory& memory, bool counterMoved);
  bool textFrameUnchanged(const DisplayState& state);
  bool renderCardDisplay(const DisplayState& state);
  CardDisplay* selectCardDisplay(const DisplayState& state) const;

  // ---- bands (VideoRendererBands.cpp) ----
  void renderWithSwitchChanges(std::vector<DisplayEvent>& events);
  void renderBoundaryBands(const DisplayState& state);
  bool bandIsNarrow(const DisplayState& state) const;

  // ---- dot pass (VideoRendererDots.cpp) ----
  bool generateDots(const std::vector<DisplayEvent>& events);
  void renderDotBand(int first, int end, int c0, int c1);
  void renderText40Dots(int r0, int r1, int c0, int c1, int first, int end);
  void renderText80Dots(int r0, int r1, int c0, int c1, int first, int end);
  void renderLoResDots(int b0, int b1, int c0, int c1, int first, int end);
  void renderDoubleLoResDots(int b0, int b1, int c0, int c1, int first, int end);
  void renderHiResDots(int first, int end, int c0, int c1);
  void renderDoubleHiResDots(int first, int end, int c0, int c1);
  void renderMixedTextDots(int first, int end, int c0, int c1);
  bool loResAsHires(const DisplayState& state) const;

  // ---- direct colour path (VideoRendererColour.cpp) ----
  void renderLines(const DisplayState& state, int first, int end);
  void colourLines(const DisplayState& state, int first, int end);
  void renderBandDirect(const DisplayState& state, int first, int end, int c0, int c1);
  void renderHiResColour(const DisplayState& state, int first, int end, int c0, int c1);
  void renderDoubleHiResColour(const DisplayState& state, int first, int end);
  void renderLoResColour(const DisplayState& state, int b0, int b1, int c0, int c1, int first, int end);
  void renderDoubleLoResColour(const DisplayState& state, int b0, int b1, int first, int end);
  void renderText40Colour(const DisplayState& state, int r0, int r1, int c0, int c1, int first, int end);
  void renderText80Colour(const DisplayState& state, int r0, int r1, int first, int end);
  void widenLines(int first, int end);
  void renderLoResAsHires(const DisplayState& state, int b0, int b1, int c0, int c1, int first, int end);
  void renderMixedTextWindow(const DisplayState& state, std::vector<DisplayEvent>& events);
  bool renderMixedTextBands(const DisplayState& state);
  void applyOverlays(const DisplayState& state, int first, int end, int x0, int x1);
  void recolourText(const DisplayState& state, int first, int end, u32 foreground, u32 background, int x0,
                    int x1, const Memory* memory);

  // ---- monochrome and RGB card (VideoRendererMono.cpp) ----
  void renderMonoGraphics(const DisplayState& state, int first, int end);
  void phosphorLine(int line, const u8* dots);
  void renderRgbHiresLines(const DisplayState& state, int first, int end);
  void renderRgbDoubleHiresLines(const DisplayState& state, int first, int end);
  void renderRgbText(const DisplayState& state, int r0, int r1, int first, int end, bool swap);
  bool rgbMixedText(const DisplayState& state, int first, int end);
  bool rgbLoResWithText(const DisplayState& state, int first, int end);

  // ---- composite stage (VideoRendererComposite.cpp) ----
  void updateLineColourModel(const std::vector<DisplayEvent>& events);
  void applyColourKiller(const std::vector<DisplayEvent>& events);
  void runCompositeFilter(int lineCount);
  void decodeNtscFrameInto(int variant);

  // ---- helpers over the frame's memory ----
  bool iie() const { return memory_->iieMode != 0; }
  bool pal() const { return memory_->videoStandard.load() == 1; }
  const u8* mainRam() const { return memory_->mainRam.data(); }
  // The display aux RAM, or main RAM standing in for it.
  const u8* auxOrMain() const { return auxRamThisFrame != nullptr ? auxRamThisFrame : mainRam(); }
  bool rgbActive() const { return mode == static_cast<i32>(RenderMode::rgbCard) && rgbCardModel != nullptr; }
  void setNarrow() { wideOutput = 0, cardDisplayActive = 0; }
  void setWide() { wideOutput = 1, cardDisplayActive = 0; }
  u64 glyphFor(u8 code, const DisplayState& state) const;
  u32 textForeground() const;

  void renderFrame(Memory& memory);

  Memory* memory_ = nullptr;     // the machine being rendered, during `render` only (not owned)
  bool nextFrame_ = false;       // drawing the next frame from the present state (renderNextFrame)
  bool frameHasEvents_ = false;  // the frame being rendered has display events
  bool frameStartText_ = false;  // TEXT at the start of the frame (colour model)
};
