/*
 * Draws one frame of the guest's display from Memory into one of three pixel buffers: card pixels,
 * 560-wide or 280-wide. render and renderNextFrame only set nextFrame_ before renderFrame, which
 * chooses between a card display and the machine's own picture. For the machine's picture, a
 * FrameWriteReplay rolls RAM back and replays writes as bands are drawn, then dots and composite
 * work are set up per mode. The composite filter itself waits until pixels() calls
 * finishComposite. A FrameKey of the switches and text pages lets an unchanged full-text frame
 * skip redrawing.
 */
#include "video/VideoRenderer.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "video/CharacterGlyphs.h"
#include "video/Phosphor.h"
#include "video/VideoAddressing.h"

namespace {

constexpr u16 textPagesStart = 0x0400;  // text pages 1 and 2
constexpr size_t textPagesBytes = 0x0800;
constexpr u16 hiresPagesStart = 0x2000;  // hi-res pages 1 and 2
constexpr size_t hiresPagesBytes = 0x4000;
// This is 0x9000 bytes. trackVideoMemory keeps main RAM's text and hi-res pages in the first half
// and aux RAM's in the second.
constexpr size_t videoMemBytes = 2 * (textPagesBytes + hiresPagesBytes);

using DisplayState = Memory::DisplayState;

// The bytes of a display state, in order, for byte-wise comparison.
constexpr u8 DisplayState::*stateBytes[] = {
    &DisplayState::text,    &DisplayState::mixed, &DisplayState::page2,   &DisplayState::hires,
    &DisplayState::col80,   &DisplayState::an3,   &DisplayState::altChar, &DisplayState::doubleHires,
    &DisplayState::store80, &DisplayState::an0,   &DisplayState::an2,
};

// The aux RAM the display shows: bank 0, which lives in the bank store
// while another auxiliary bank is paged in.
const u8* displayAuxRam(const Memory& memory, const u8* source) {
  // Only the aux RAM array itself is redirected; a null or any other source pointer is returned as
  // given.
  if (source == nullptr || source != memory.auxRam.data()) return source;
  const bool otherBank = memory.auxBankCount > 1 && (memory.auxBankIndex != 0 || memory.auxBankNone);
  if (otherBank && memory.auxBankStore.size() >= memory.auxRam.size()) return memory.auxBankStore.data();
  return source;
}

// out must hold 0x4800 bytes: the 0x0800 text bytes first, then the 0x4000 hi-res bytes.
void copyVideoPages(const u8* ram, u8* out) {
  std::memcpy(out, ram + textPagesStart, textPagesBytes);
  std::memcpy(out + textPagesBytes, ram + hiresPagesStart, hiresPagesBytes);
}

}  // namespace

// Rolls guest RAM back to the frame's start for the duration of a render
// and replays the frame's video-memory writes line by line as the bands are
// drawn, so that a picture the guest changed while the beam drew it shows
// what the beam saw. RAM is back to the present when this object goes away,
// on every path out of the render.
class VideoRenderer::FrameWriteReplay {
 public:
  FrameWriteReplay(VideoRenderer& renderer, Memory& memory, std::vector<DisplayEvent>& events)
      : renderer_(renderer), memory_(memory) {
    // Each early return leaves active_ false, so the destructor and close do nothing and RAM is
    // drawn as it is now.
    if (renderer.nextFrame_) return;  // the next frame shows the present RAM
    if (renderer.repeatRender) {
      DisplayState state = renderer.snapshotFrameStartState();
      // A repeat render whose video memory or switches changed since the first render shows the
      // present instead of rolling back.
      if (renderer.videoMemChanged || renderer.applyRepeatOverrides(state)) return;
    }
    const DisplayState shown = renderer.snapshotFrameStartState();
    const bool page2Shown = shown.page2 && !shown.store80;
    const u32 textBase = page2Shown ? 0x0800 : 0x0400;
    const u32 hiresBase = page2Shown ? 0x4000 : 0x2000;
    // Text and lo-res both read the shown text page. Hi-res reads the 0x2000-byte hi-res page,
    // plus the text page when mixed.
    const bool textOrLoRes = shown.text || !shown.hires;
    const std::function<bool(u16, u8)> visible = [=](u16 address, u8) {
      const bool inText = address >= textBase && address < textBase + 0x0400;
      if (textOrLoRes) return inText;
      return (address >= hiresBase && address < hiresBase + 0x2000) || (shown.mixed && inText);
    };
    // The visibility filter is passed only when the frame has no switch events; with events,
    // nullptr is passed instead.
    active_ = memory.buildFrameWriteLog(events.empty() ? &visible : nullptr);
    if (!active_) return;
    memory.replayFrameWritesToLine(0);
    Memory* target = &memory;
    renderer.lineCallback = [target](int line) { target->replayFrameWritesToLine(line); };
    if (!events.empty()) {
      for (u16 line : memory.frameWriteLines) {
        DisplayEvent marker;
        marker.cycle = memory.frameWriteLogFrameStart + 65u * line;
        marker.line = line;
        marker.switchId = writeLogMarkerId;
        marker.value = 0;
        marker.pc = -1;
        events.push_back(marker);
      }
    } else {
      // With no events, the write lines become the band boundaries that renderBoundaryBands splits
      // at.
      renderer.bandBoundaries = memory.frameWriteLines;
    }
  }

  ~FrameWriteReplay() { close(); }
  FrameWriteReplay(const FrameWriteReplay&) = delete;
  FrameWriteReplay& operator=(const FrameWriteReplay&) = delete;

  // active_ makes a second call a no-op. Clearing the callback and boundaries keeps the next frame
  // from replaying into a finished log.
  void close() {
    if (!active_) return;
    active_ = false;
    memory_.endFrameWriteReplay();
    renderer_.lineCallback = nullptr;
    renderer_.bandBoundaries.clear();
  }

 private:
  VideoRenderer& renderer_;
  Memory& memory_;
  bool active_ = false;
};

bool VideoRenderer::FrameKey::sameAs(const FrameKey& other) const {
  // An invalid key never matches, even itself, so setting valid to 0 forces the next text frame to
  // be redrawn.
  return valid && other.valid && state == other.state && iieMode == other.iieMode &&
         flashPhase == other.flashPhase && sharpText == other.sharpText && mode == other.mode &&
         characterRom == other.characterRom && characterRomLength == other.characterRomLength &&
         rgbModel == other.rgbModel && rgbMode == other.rgbMode && rgbCacheKey == other.rgbCacheKey &&
         cardTextColours == other.cardTextColours && bytes == other.bytes;
}

void VideoRenderer::render(Memory& memory) {
  nextFrame_ = false;
  renderFrame(memory);
}

void VideoRenderer::renderNextFrame(Memory& memory) {
  nextFrame_ = true;
  renderFrame(memory);
  // The flag is reset so that later snapshot calls outside a render read the frame-start state
  // again.
  nextFrame_ = false;
}

bool VideoRenderer::beamInsideFrame(const Memory& memory) {
  // The beam meets the first byte column of line 0 at cycle 25 of a frame;
  // a run stopped before that (the last instruction of a frame's budget
  // ends a few cycles into the next) has drawn nothing of it.
  constexpr u64 firstColumnCycle = 25;
  const u64 length = memory.videoStandard.load() == 1 ? frameCyclesPal : frameCyclesNtsc;
  // Example: a run that stopped 10 cycles into a frame gives 10 < 25, so the beam is not yet
  // inside it.
  return memory.videoCycles(memory.cycleCounter) % length >= firstColumnCycle;
}

void VideoRenderer::renderFrame(Memory& memory) {
  memory_ = &memory;
  const bool palFrame = pal();

  // 1. The card display's status word.
  cardStatus = 0;
  // Monochrome modes leave cardStatus at 0. The second card is asked only when the first is
  // missing or reports 0.
  if (!isMonochromeMode(mode)) {
    if (cardDisplay1 != nullptr) cardStatus = cardDisplay1->status();
    if (cardStatus == 0 && cardDisplay2 != nullptr) cardStatus = cardDisplay2->status();
  }

  // 2-3. The display aux RAM of this frame.
  auxRamThisFrame = displayAuxRam(memory, auxRamSource);
  pendingCompositeLines = 0;

  // 4-5. Frame number and flash phase.
  const u64 videoNow = memory.videoCycles(memory.cycleCounter);
  const u64 frame = videoNow / (palFrame ? frameCyclesPal : frameCyclesNtsc);
  // The count is capped at 8 and is 0 when the frame number did not advance. Example: last 100 and
  // now 103 give 3; now 120 gives 8.
  framesElapsed = frame > lastFrameNumber ? static_cast<i32>(std::min<u64>(frame - lastFrameNumber, 8)) : 0;
  lastFrameNumber = frame;
  frameNumber = static_cast<i32>(static_cast<u32>(frame));
  if (iie()) {
    // On the //e the flash flips every 16 frames (bit 4 of the frame number); otherwise it follows
    // elapsed cycles.
    flashPhase = static_cast<u8>((frame >> 4) & 1);
  } else {
    flashPhase = static_cast<u8>((videoNow / (palFrame ? flashCyclesPal : flashCyclesNtsc)) & 1);
  }

  // 6. Repeat detection: a second render of the same frame keeps the
  // switches of its first render as the reference for what changed since.
  const u64 counter = memory.cycleCounter;
  const bool counterMoved = counter != lastCycle;
  // A render counts as a repeat if the cycle counter has not moved. It also counts if the previous
  // render was a repeat of the same 32-bit frame and the counter moved forward by at most 8
  // cycles. Example: 1000 to 1006 qualifies.
  const bool repeat = counter == lastCycle || (repeatRender && frameNumber == lastFrame32 &&
                                               counter >= lastCycle && counter - lastCycle <= 8);
  // The reference is refreshed on a fresh render, on the first render, or when forceFresh is set;
  // repeats keep the first render's switches.
  if (!repeat || !haveReference || forceFresh) referenceState = liveState();
  haveReference = 1;
  repeatRender = repeat ? 1 : 0;
  lastCycle = counter;
  lastFrame32 = frameNumber;

  // 7-8.
  compositeScheduled = false;
  // renderNextFrame does not call takeDisplayEvents, so queued events stay queued and the frame is
  // drawn with no switch changes.
  std::vector<DisplayEvent> events = nextFrame_ ? std::vector<DisplayEvent>{} : memory.takeDisplayEvents();
  frameHasEvents_ = !events.empty();
  trackVideoMemory(memory, counterMoved);

  // 9. The switches at the end of the picture.
  DisplayState state = liveState();
  // The end-of-picture switches are the frame-start switches with every event on a visible line
  // (line < lines) applied. Frame 0 with no events uses the live switches.
  if (!events.empty() || frameNumber != 0) {
    state = snapshotFrameStartState();
    for (const DisplayEvent& event : events) {
      if (event.line < lines) state.set(event.switchId, event.value);
    }
    applyRepeatOverrides(state);
  }

  // 10.
  if (!renderCardDisplay(state)) {
    // The replay lives only in this block, so RAM is back to the present before the frame keys are
    // moved below.
    FrameWriteReplay replay(*this, memory, events);  // 11-14
    updateLineColourModel(events);                   // 12

    // 13. Per mode.
    const bool text = state.text != 0;
    // Modes 5 and 9 take graphics, and mode 5 also takes non-sharp text, from the dot pass instead
    // of the direct drawing.
    const bool skipDirect = (mode == 5 || mode == 9) && (!text || (mode == 5 && !sharpText));
    const bool runDots = mode == 4 || mode == 5 || mode == 9;
    if (!skipDirect) {
      if (!events.empty()) {
        renderWithSwitchChanges(events);
      } else if (!bandBoundaries.empty() || !textFrameUnchanged(state)) {
        renderBoundaryBands(state);
      }
    }
    // The flag is cleared before the dot pass so that a value from an earlier frame is not read
    // below.
    mixedTextDeferred = 0;
    dotsValid = runDots ? (generateDots(events) ? 1 : 0) : 0;
    if (mode == 5 && dotsValid && (!text || !sharpText)) {
      if (!mixedTextDeferred) {
        // All lines are filtered, or only the 160 lines above the four-row text window when that
        // text was drawn separately. The filter run itself waits for finishComposite.
        pendingCompositeLines = lines;
      } else {
        renderMixedTextWindow(state, events);
        pendingCompositeLines = 160;
      }
      setWide();
      frameKeyCurrent.valid = 0;
    }
    if (mode == 4) {
      if (mixedTextDeferred && dotsValid) {
        renderMixedTextWindow(state, events);
        wideOutput = 1;
        pendingCompositeLines = 160;
        frameKeyCurrent.valid = 0;
        compositeScheduled = true;
      }
      // compositeScheduled keeps the mixed case above from being scheduled a second time.
      if (dotsValid && !allLinesSameWidth && !compositeScheduled && (!text || !sharpText)) {
        wideOutput = 1;
        pendingCompositeLines = lines;
        frameKeyCurrent.valid = 0;
        compositeScheduled = true;
      }
    }
    if (mode == 9 && dotsValid && !text) {
      // Only variants 1 and 2 pass through; any other value gives 0.
      const int variant = (ntscVariant == 1 || ntscVariant == 2) ? ntscVariant : 0;
      decodeNtscFrameInto(variant);
      setWide();
      frameKeyCurrent.valid = 0;
      if (mixedTextDeferred) renderMixedTextWindow(state, events);
    }
    applyColourKiller(events);
  }

  // 15.
  frameKeyCurrent = std::move(frameKeyNext);
  frameKeyNext = FrameKey{};
  memory_ = nullptr;
}

void VideoRenderer::finishComposite() {
  // The filter runs at most once per frame. The key is invalidated because the filtered picture
  // replaces the directly drawn text.
  if (pendingCompositeLines <= 0) return;
  runCompositeFilter(pendingCompositeLines);
  pendingCompositeLines = 0;
  frameKeyCurrent.valid = 0;
}

const u32* VideoRenderer::pixels() {
  finishComposite();
  // The card picture comes first, then the 560-wide buffer when wide output was chosen, else the
  // 280-wide one.
  if (cardDisplayActive) return cardPixels.data();
  return wideOutput ? pixels560.data() : pixels280.data();
}

DisplayState VideoRenderer::snapshotFrameStartState() const {
  if (nextFrame_) return liveState();
  std::lock_guard<std::mutex> lock(memory_->displayMutex);
  // While a frame is in progress or events are accumulating, the current frame's start switches
  // apply; otherwise those of the last finished frame apply.
  if (memory_->frameInProgress() || memory_->accumulateEvents) return memory_->frameStartState;
  return memory_->finishedFrameStartState;
}

DisplayState VideoRenderer::liveState() const {
  std::lock_guard<std::mutex> lock(memory_->displayMutex);
  return memory_->displayState;
}

bool VideoRenderer::applyRepeatOverrides(DisplayState& state) const {
  if (!repeatRender || memory_->frameInProgress()) return false;
  const DisplayState live = liveState();
  bool changed = false;
  for (auto field : stateBytes) {
    // Each switch that moved since the first render of this frame takes its live value; switches
    // that did not move keep the frame's values.
    if (live.*field != referenceState.*field) {
      state.*field = live.*field;
      changed = true;
    }
  }
  return changed;
}

void VideoRenderer::trackVideoMemory(Memory& memory, bool counterMoved) {
  const u8* aux = auxRamThisFrame != nullptr ? auxRamThisFrame : memory.auxRam.data();
  if (repeatRender) {
    // On a repeat with the counter unchanged, memory is compared with the snapshot from the first
    // render. An empty snapshot counts as changed, and once changed it stays so until a fresh
    // render recopies.
    if (!counterMoved) {
      if (videoMemCopy.empty()) {
        videoMemChanged = 1;
      } else if (!videoMemChanged) {
        std::vector<u8> now(videoMemBytes);
        copyVideoPages(memory.mainRam.data(), now.data());
        copyVideoPages(aux, now.data() + videoMemBytes / 2);
        if (now != videoMemCopy) videoMemChanged = 1;
      }
      return;
    }
    // A repeat whose counter moved after the frame finished cannot trust the snapshot.
    if (!memory.frameInProgress()) {
      videoMemChanged = 1;
      return;
    }
  }
  if (memory.frameWriteLogActive) {
    videoMemCopy.resize(videoMemBytes);
    copyVideoPages(memory.mainRam.data(), videoMemCopy.data());
    copyVideoPages(aux, videoMemCopy.data() + videoMemBytes / 2);
    videoMemChanged = 0;
  } else {
    videoMemCopy.clear();
    videoMemChanged = 1;
  }
}

bool VideoRenderer::textFrameUnchanged(const DisplayState& state) {
  // Only full text screens are cached; mixed and graphics screens are drawn again each frame.
  if (!state.text || state.mixed) return false;
  FrameKey key;
  key.valid = 1;
  key.state = state;
  key.iieMode = iie() ? 1 : 0;
  key.flashPhase = flashPhase;
  key.sharpText = sharpText;
  key.mode = mode;
  key.rgbModel = rgbCardModel;
  key.rgbMode = rgbCardModel != nullptr ? rgbCardModel->currentMode : -1;
  key.rgbCacheKey = rgbCardModel != nullptr ? rgbCardModel->cacheKey() : 0;
  u32 foreground = 0, background = 0;
  for (CardDisplay* card : {cardDisplay1, cardDisplay2}) {
    if (card != nullptr && card->textColours(foreground, background)) {
      // The first card reporting text colours wins, with foreground in the high 32 bits and
      // background in the low.
      key.cardTextColours = static_cast<u64>(foreground) << 32 | background;
      break;
    }
  }
  // The key covers both text pages, 0x0800 bytes of main RAM then 0x0800 bytes of aux RAM (or
  // main), so any text write forces a redraw.
  key.bytes.resize(2 * textPagesBytes);
  std::memcpy(key.bytes.data(), mainRam() + textPagesStart, textPagesBytes);
  std::memcpy(key.bytes.data() + textPagesBytes, auxOrMain() + textPagesStart, textPagesBytes);
  const bool unchanged = key.sameAs(frameKeyCurrent);
  frameKeyNext = std::move(key);
  return unchanged;
}

CardDisplay* VideoRenderer::selectCardDisplay(const DisplayState& state) const {
  // The second card is chosen only when both exist, the first declines and the second wants the
  // display.
  if (cardDisplay1 != nullptr && cardDisplay2 != nullptr &&
      !cardDisplay1->wantsDisplay(state.text, state.an0) &&
      cardDisplay2->wantsDisplay(state.text, state.an0)) {
    return cardDisplay2;
  }
  return cardDisplay1;
}

bool VideoRenderer::renderCardDisplay(const DisplayState& state) {
  CardDisplay* candidate = selectCardDisplay(state);
  bool take = false;
  // cardDisplaySelect 1 keeps cards off, and 2 takes the chosen card whatever it wants. A card
  // with zero width or height is never taken.
  if (cardDisplay1 != nullptr && cardDisplaySelect != 1) {
    take = cardDisplaySelect == 2 || candidate->wantsDisplay(state.text, state.an0);
    take = take && candidate->width() > 0 && candidate->height() > 0;
  }
  if (!take) {
    // Leaving the card display invalidates the key so that the next text frame is drawn over the
    // card pixels.
    if (cardDisplayActive) {
      cardDisplayActive = 0;
      frameKeyCurrent.valid = 0;
    }
    return false;
  }
  cardWidth = candidate->width();
  cardHeight = candidate->height();
  cardPixels.assign(static_cast<size_t>(cardWidth) * static_cast<size_t>(cardHeight), 0);
  const bool palFrame = pal();
  candidate->render(cardPixels.data(), textForeground(), 0xFF000000u,
                    memory_->videoCycles(memory_->cycleCounter), palFrame ? clockHzPal : clockHzNtsc);
  cardDisplayActive = 1;
  frameKeyCurrent.valid = 0;
  // Dot, composite and mixed-text state are cleared so that pixels() returns the card buffer
  // without running the filter.
  dotsValid = 0;
  compositeScheduled = false;
  mixedTextDeferred = 0;
  pendingCompositeLines = 0;
  return true;
}

u64 VideoRenderer::glyphFor(u8 code, const DisplayState& state) const {
  // The machine has no character ROM loaded in this system; the built-in
  // font draws every cell.
  return glyphDots(code, nullptr, 0, false, state.altChar != 0, flashPhase);
}

u32 VideoRenderer::textForeground() const {
  // Green and amber monitors draw card text in their own colour; every other mode uses white.
  if (mode == static_cast<i32>(RenderMode::monoGreen) || mode == static_cast<i32>(RenderMode::monoAmber)) {
    return monochromeColour(mode);
  }
  return 0xFFFFFFFFu;
}
