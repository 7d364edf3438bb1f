// Memory: the video timeline, the floating bus and the display events.
//
// A frame on the video timeline (NTSC; PAL has 312 lines and the same 65
// cycles per line):
//
//   video cycle 0 ............ 12,479 | 12,480 ............ 17,029
//   lines 0-191, the picture          | lines 192-261, vertical blanking
//   ^ frame event: swap event lists   | ^ frame event: IIc VBL interrupt
//
// The video clock keeps nominal time when the CPU runs at another speed:
// video = videoAnchor + (machine - cpuAnchor) * videoRatio.

#include <cmath>

#include "core/Memory.h"

namespace {

// Maps the switch ids 0-9 used by the event log to DisplayState fields; an unknown id reads 0.
// mergedInProgressEvents compares states through it.
u8 displayByte(const Memory::DisplayState& state, u8 switchId) {
  switch (switchId) {
    case 0:
      return state.text;
    case 1:
      return state.mixed;
    case 2:
      return state.page2;
    case 3:
      return state.hires;
    case 4:
      return state.col80;
    case 5:
      return state.doubleHires;
    case 6:
      return state.an3;
    case 7:
      return state.store80;
    case 8:
      return state.altChar;
    case 9:
      return state.an2;
    default:
      return 0;
  }
}

}  // namespace

// Example: with cpuAnchor 1000, videoAnchor 5000 and a ratio of 0.5, machine cycle 1200 gives d =
// 200 * 0.5 = 100, so the video cycle is 5100.
u64 Memory::videoCycles(u64 machineCycle) const {
  u64 d = machineCycle - cpuAnchor;
  if (videoRatio != 1.0) d = static_cast<u64>(static_cast<double>(d) * videoRatio);
  return videoAnchor + d;
}

void Memory::setVideoRatio(double ratio) {
  // The `!(ratio > 0)` test also rejects NaN.
  if (!(ratio > 0) || ratio == videoRatio) return;
  // Re-anchors at the current cycle so video time stays continuous across the change. The pending
  // frame event is then requested again, because its machine cycle depends on the ratio.
  videoAnchor = videoCycles(cycleCounter);
  videoRatio = ratio;
  cpuAnchor = cycleCounter;
  requestFrameEvent();
}

namespace {

// The machine cycle at which the video timeline reaches `target`.
u64 machineCycleAt(u64 target, u64 cpuAnchor, u64 videoAnchor, double ratio) {
  const u64 d = target > videoAnchor ? target - videoAnchor : 0;
  if (ratio == 1.0) return cpuAnchor + d;
  return cpuAnchor + static_cast<u64>(std::ceil(static_cast<double>(d) / ratio));
}

}  // namespace

void Memory::onFrameEvent() {
  const u64 v = videoCycles(cycleCounter);
  const u64 length = videoStandard.load(std::memory_order_relaxed) == 1 ? frameCyclesPal : frameCyclesNtsc;
  // Realigns the frame when the video standard changes or the clock has gone backwards. Example
  // (NTSC, 17,030 cycles): v = 40,000 gives frameStart 34,060.
  if (frameLength != length || v < frameStart) {
    frameLength = length;
    frameStart = v / length * length;
  }
  if (v - frameStart >= length) {
    if (v - frameStart < 2 * length) {
      frameStart += length;
    } else {
      frameStart = v / length * length;  // the clock jumped
    }
  }
  const bool visible = v - frameStart < visibleCycles;
  // Raises the VBL interrupt only on the transition from the picture into blanking. The CPU's IRQ
  // line is asserted only on the IIc with a CPU attached.
  if (inVisiblePart && !visible && iieMode && vblIrqEnabled) {
    vblIrqPending = 1;
    if (profile && cpu) cpuSetIrqSource(8, true);
  }
  inVisiblePart = visible ? 1 : 0;

  // When a new frame begins, events timed before frameStart move to finishedEvents and later ones
  // stay. The state snapshots are swapped under displayMutex.
  if (!accumulateEvents && eventFrameStart != frameStart) {
    rollFrameWriteLog(eventFrameStart, !runningEvents.empty());
    eventFrameStart = frameStart;
    std::lock_guard<std::mutex> lock(displayMutex);
    finishedFrameStartState = frameStartState;
    auto split = runningEvents.begin();
    while (split != runningEvents.end() && split->cycle < frameStart) ++split;
    finishedEvents.assign(runningEvents.begin(), split);
    runningEvents.erase(runningEvents.begin(), split);
    frameStartState = displayState;
  }

  // The next event falls at the end of the picture or at the next frame start, so each frame gets
  // two events.
  const u64 target = visible ? frameStart + visibleCycles : frameStart + length;
  nextFrameEventCycle = machineCycleAt(target, cpuAnchor, videoAnchor, videoRatio);
}

// Returns the first machine cycle of the next vertical blanking, or of the next frame's blanking
// if blanking has already begun. The result is always later than machineCycle.
u64 Memory::nextVblStartCycle(u64 machineCycle) const {
  const u64 v = videoCycles(machineCycle);
  const u64 length = videoStandard.load(std::memory_order_relaxed) == 1 ? frameCyclesPal : frameCyclesNtsc;
  const u64 f = v / length * length;
  const u64 target = v < f + visibleCycles ? f + visibleCycles : f + length + visibleCycles;
  const u64 result = machineCycleAt(target, cpuAnchor, videoAnchor, videoRatio);
  return result > machineCycle ? result : machineCycle + 1;
}

// True when the next video cycle is already past the picture but onFrameEvent has not yet cleared
// inVisiblePart.
bool Memory::vblInterruptDue() const {
  if (!vblIrqEnabled || !inVisiblePart || frameLength == 0) return false;
  const u64 w = currentVideoCycle() + 1;
  return w >= frameStart + visibleCycles && w - frameStart < frameLength;
}

u8 Memory::floatingBus() const { return floatingBusAt(videoCycles(currentCycle())); }

// Reconstructs the address the video scanner fetches at this cycle and returns the main RAM byte
// found there.
u8 Memory::floatingBusAt(u64 videoCycle) const {
  u8 text, mixed, page2, hires;
  {
    std::lock_guard<std::mutex> lock(displayMutex);
    text = displayState.text;
    mixed = displayState.mixed;
    page2 = displayState.page2;
    hires = displayState.hires;
  }
  const bool graphics = hires && !text;
  const bool secondPage = page2 && !(iieSwitches & sw80Store);
  const bool pal = videoStandard.load(std::memory_order_relaxed) == 1;
  const u64 length = pal ? frameCyclesPal : frameCyclesNtsc;

  const u64 h = videoCycle % length;
  u32 vertical = static_cast<u32>(h / cyclesPerLine);
  if (vertical >= 256) vertical -= pal ? 56 : 6;
  const u32 position = static_cast<u32>(h % cyclesPerLine);
  const u32 horizontal = position > 0 ? position - 1 : 0;  // the first two positions fetch one column

  auto bit = [](u32 value, int n) { return (value >> n) & 1; };
  const u32 v76 =
      (bit(vertical, 7) << 3) | (bit(vertical, 6) << 2) | (bit(vertical, 7) << 1) | bit(vertical, 6);
  // Example: at vertical 0 and horizontal 0, sum = 13 and low = 13 << 3 = $68.
  const u32 sum = (v76 + ((horizontal >> 3) & 7) + 13) & 15;
  const u32 low = (((vertical >> 3) & 7) << 7) | (sum << 3) | (horizontal & 7);

  u32 address;
  // True on lines whose bits 7 and 5 are both set, such as 160-191.
  const bool mixedTextRow = mixed && bit(vertical, 7) && bit(vertical, 5);
  if (!graphics || mixedTextRow) {
    // A II/II+ fetches from $1400/$1800 instead of $0400/$0800 when the position is below 25.
    const u32 base =
        iieMode || position >= 25 ? (secondPage ? 0x0800 : 0x0400) : (secondPage ? 0x1800 : 0x1400);
    address = base | low;
  } else {
    address = (secondPage ? 0x4000u : 0x2000u) | ((vertical & 7) << 10) | low;
  }
  return mainRam[address & 0xFFFF];
}

void Memory::recordDisplayEvent(u8 switchId, u8 value) {
  if (!recordDisplayEvents) return;
  const u64 v = videoCycles(currentCycle());
  const u64 lines = videoStandard.load(std::memory_order_relaxed) == 1 ? linesPal : linesNtsc;
  u64 line = (v / cyclesPerLine) % lines;
  if (line > 192) line = 192;
  runningEvents.push_back({v, static_cast<u16>(line), switchId, value, currentInstructionPc()});
}

// Returns -1 when there is no CPU or a card's CPU owns the bus. Otherwise it estimates where the
// accessing instruction began from the bytes before PC; if the byte before PC is not $BF or $C0,
// it assumes a two-byte instruction.
int Memory::currentInstructionPc() const {
  if (!cpu) return -1;
  for (const auto& card : slotBus.cards) {
    if (card && card->cardCpuOwnsBus()) return -1;
  }
  const u16 p = cpuPc();
  const u8 last = peek(static_cast<u16>(p - 1));
  if (last != 0xBF && last != 0xC0) return static_cast<u16>(p - 2);
  // The instruction likely used an absolute address in $BFxx-$C0xx: decide
  // between a three-byte and a two-byte instruction from the opcode modes.
  const u8 three = peek(static_cast<u16>(p - 3)) & 0x1F;
  const u8 two = peek(static_cast<u16>(p - 2)) & 0x1F;
  // Example: for STA $C054 (8D 54 C0), the byte at p - 1 is $C0 and $8D & $1F is $0D, which counts
  // as an absolute mode, so the result is p - 3.
  const bool absoluteMode =
      (three >= 0x0C && three <= 0x0F) || three == 0x19 || (three >= 0x1B && three <= 0x1F);
  const bool indirectMode = two == 0x01 || two == 0x11 || two == 0x12;
  return (absoluteMode || !indirectMode) ? static_cast<u16>(p - 3) : static_cast<u16>(p - 2);
}

// Returns -1 before frameStart or outside the 192 picture lines.
int Memory::beamLine() const {
  const u64 v = currentVideoCycle();
  if (v < frameStart || v - frameStart >= visibleCycles) return -1;
  return static_cast<int>((v - frameStart) / cyclesPerLine);
}

// True only when the write log's frame immediately precedes the event frame and the beam is inside
// the current frame.
bool Memory::frameInProgress() const {
  if (!frameInProgressEnabled || accumulateEvents) return false;
  const u64 v = currentVideoCycle();
  return eventFrameStart == frameWriteLogFrameStart + frameLength && v >= frameStart &&
         v - frameStart < frameLength;
}

// The running frame above the beam and the finished frame below it.
std::vector<DisplayEvent> Memory::mergedInProgressEvents() const {
  std::vector<DisplayEvent> merged;
  DisplayState running = frameStartState;
  for (const DisplayEvent& event : runningEvents) {
    if (event.line > 191) continue;
    merged.push_back(event);
    running.set(event.switchId, event.value);
  }
  const int b = beamLine();
  if (b < 0) return merged;
  const u64 v = currentVideoCycle();
  const u64 position = v - frameStart;
  const u64 finishedStart = frameStart - frameLength;
  DisplayState finished = finishedFrameStartState;
  size_t next = 0;
  // Replays the finished frame's events that lie above the beam's position, measured from that
  // frame's own start.
  while (next < finishedEvents.size() && finishedEvents[next].cycle - finishedStart < position) {
    finished.set(finishedEvents[next].switchId, finishedEvents[next].value);
    ++next;
  }
  for (u8 id = 0; id <= 9; ++id) {
    const u8 want = displayByte(finished, id);
    if (displayByte(running, id) != want) merged.push_back({v, static_cast<u16>(b), id, want, -1});
  }
  for (; next < finishedEvents.size(); ++next) {
    DisplayEvent event = finishedEvents[next];
    if (event.line > 191) continue;
    event.cycle += frameLength;
    merged.push_back(event);
  }
  return merged;
}

std::vector<DisplayEvent> Memory::takeDisplayEvents() {
  std::lock_guard<std::mutex> lock(displayMutex);
  // In accumulate mode, the caller takes every event and recording stops. The clear() leaves the
  // moved-from vector definitely empty.
  if (accumulateEvents) {
    recordDisplayEvents = 0;
    std::vector<DisplayEvent> events = std::move(runningEvents);
    runningEvents.clear();
    return events;
  }
  if (frameInProgress()) return mergedInProgressEvents();
  return finishedEvents;
}
