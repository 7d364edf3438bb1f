// Debugger: the per-address profile, per-frame statistics and the history of
// executed instructions.
//
// Interrupt time: each interrupt entry remembers SP + 3, the SP at which its
// handler has returned. An instruction runs "in an interrupt" while any level
// is open; the RTI that closes a level still counts as interrupt time, since
// the depth is taken before it is lowered.

#include <algorithm>

#include "control/Debugger.h"
#include "core/M6502.h"
#include "core/Memory.h"

namespace qelp {

// Clears the profile, the open frame and both ring cursors, and forgets any open interrupt levels.
// The history buffer keeps its capacity; its old entries become unreachable because historyFill
// drops to zero.
void Debugger::resetProfile() {
  profile.clear();
  currentFrame = FrameStats{};
  currentFrameValid = false;
  interruptDepthNow = 0;
  frameRingIndex = 0;
  frameRingFill = 0;
  historyIndex = 0;
  historyFill = 0;
}

// Only addresses that were executed (visits > 0) are returned. Handler addresses credited solely
// by an interrupt entry are left out. The list is sorted by cycles, highest first, with ties
// broken by lower address and then lower bank, and is cut to limit entries; a limit of 0 gives an
// empty list.
std::vector<ProfileEntry> Debugger::profileEntries(u64 limit) const {
  std::vector<ProfileEntry> entries;
  for (const auto& [key, entry] : profile) {
    if (entry.visits > 0) entries.push_back(entry);
  }
  std::sort(entries.begin(), entries.end(), [](const ProfileEntry& a, const ProfileEntry& b) {
    if (a.cycles != b.cycles) return a.cycles > b.cycles;
    if (a.address != b.address) return a.address < b.address;
    return a.bank < b.bank;
  });
  if (entries.size() > limit) entries.resize(static_cast<size_t>(limit));
  return entries;
}

// Uses the cycle at which the instruction started: the counter minus its cycles, converted to
// video cycles and divided by the frame length. videoStandard 1 selects the PAL length. Without
// memory every instruction falls in frame 0.
u64 Debugger::frameOfInstruction(int cycles) const {
  if (!memory) return 0;
  const u64 frameLength = memory->videoStandard.load() == 1 ? frameCyclesPal : frameCyclesNtsc;
  return memory->videoCycles(memory->cycleCounter - static_cast<u64>(cycles)) / frameLength;
}

// Any change of frame number, forward or backward, files the open frame into the ring and starts
// an empty one. Frames in which nothing was recorded get no record.
void Debugger::beginFrame(u64 frame) {
  if (!currentFrameValid) {
    currentFrame = FrameStats{frame, 0, 0, 0};
    currentFrameValid = true;
  } else if (currentFrame.frame != frame) {
    frameRing[frameRingIndex] = currentFrame;
    frameRingIndex = (frameRingIndex + 1) % frameRingSize;
    // The fill count saturates at frameRingSize, so once the ring is full each new frame
    // overwrites the oldest.
    frameRingFill = std::min(frameRingFill + 1, frameRingSize);
    currentFrame = FrameStats{frame, 0, 0, 0};
  }
}

void Debugger::addFrameCycles(int cycles, bool inInterrupt, u64 frame) {
  // Zero or negative cycle counts are dropped before a frame is opened.
  if (cycles <= 0) return;
  beginFrame(frame);
  currentFrame.cycles += static_cast<u64>(cycles);
  if (inInterrupt) currentFrame.interruptCycles += static_cast<u64>(cycles);
}

std::vector<FrameStats> Debugger::finishedFrames() const {
  std::vector<FrameStats> frames;
  // This is the slot of the oldest finished frame. With size 4, index 1 and fill 2: (1 + 4 - 2) %
  // 4 = 3, so frames come out in the order 3, 0.
  const size_t first = (frameRingIndex + frameRingSize - frameRingFill) % frameRingSize;
  for (size_t i = 0; i < frameRingFill; ++i) frames.push_back(frameRing[(first + i) % frameRingSize]);
  return frames;
}

// Turning history off keeps the buffer and its contents. Capacity is clamped to at least 1 and
// only applied when turning on. An unchanged capacity keeps the recorded entries; a new capacity
// discards them.
void Debugger::setHistory(bool on, size_t capacity) {
  historyOn = on;
  if (!on) return;
  capacity = std::max<size_t>(capacity, 1);
  if (history.size() != capacity) {
    history.assign(capacity, HistoryEntry{});
    historyIndex = 0;
    historyFill = 0;
  }
}

std::vector<HistoryEntry> Debugger::historyEntries() const {
  std::vector<HistoryEntry> entries;
  if (history.empty()) return entries;
  const size_t first = (historyIndex + history.size() - historyFill) % history.size();
  for (size_t i = 0; i < historyFill; ++i) entries.push_back(history[(first + i) % history.size()]);
  return entries;
}

void Debugger::profileAfterInstruction(M6502& cpu, u16 pc, int cycles) {
  if (profiling) {
    // The depth is read before the levels are closed below, so the RTI that ends a handler is
    // still charged as interrupt time.
    addFrameCycles(cycles, interruptDepthNow > 0, frameOfInstruction(cycles));
    // The comparison uses a signed 8-bit difference so it survives SP wrapping. For a stored level
    // of 0x01, a handler running at SP 0xFB gives 0xFA, which is -6, so the level stays open. The
    // RTI returning SP to 0x01 gives 0, which closes the level.
    while (interruptDepthNow > 0 &&
           static_cast<i8>(
               static_cast<u8>(cpu.SP - interruptLevels[static_cast<size_t>(interruptDepthNow - 1)])) >= 0) {
      --interruptDepthNow;
    }
    ProfileEntry& entry = profile[BreakKey{pc, currentBank}];
    ++entry.visits;
    entry.cycles += static_cast<u64>(cycles);
    entry.address = pc;
    entry.bank = currentBank;
  }
  if (historyOn && !history.empty()) {
    // Records the executed pc alongside the registers after the instruction, so cpu.PC is the next
    // instruction's address.
    history[historyIndex] = HistoryEntry{pc, cpu.PC, cpu.A, cpu.X, cpu.Y, cpu.P, cpu.SP, cycles, currentBank};
    historyIndex = (historyIndex + 1) % history.size();
    historyFill = std::min(historyFill + 1, history.size());
  }
}

void Debugger::profileAfterInterrupt(M6502& cpu, int cycles) {
  // Interrupt-entry cycles are all counted as interrupt time, and the entry is counted as well.
  // Unlike addFrameCycles, no positive-cycle check is made.
  beginFrame(frameOfInstruction(cycles));
  currentFrame.cycles += static_cast<u64>(cycles);
  currentFrame.interruptCycles += static_cast<u64>(cycles);
  ++currentFrame.interruptEntries;
  // Levels deeper than interruptLevelLimit are not recorded, and the depth does not grow past the
  // limit.
  if (interruptDepthNow < interruptLevelLimit) {
    // Stores the SP the handler returns to, wrapped to 8 bits. For example, SP 0xFE at entry gives
    // 0x01.
    interruptLevels[static_cast<size_t>(interruptDepthNow++)] = static_cast<u8>(cpu.SP + 3);
  }
  // The entry's cycles belong to the handler; an address reached only this
  // way has no visits and stays out of the profile's entries.
  const BankId handlerBank = bankOf(cpu.PC);
  ProfileEntry& entry = profile[BreakKey{cpu.PC, handlerBank}];
  entry.cycles += static_cast<u64>(cycles);
  entry.address = cpu.PC;
  entry.bank = handlerBank;
}

}  // namespace qelp
