// EmulationController: the policy around the rewind history. When to
// capture, the cycles where input changed (boundaries a timeline can show),
// the input state kept per snapshot, and the rule that an effect a rewind
// cannot undo (a write to real media, printed output) empties the history.

#include <algorithm>

#include "control/EmulationController.h"
#include "core/ActivityCounters.h"
#include "services/Logger.h"

void EmulationController::setRewindCapture(bool on) { rewindHistory.enabled = on; }

void EmulationController::captureRewindPoint() {
  if (rewindTarget.load() != -1) return;  // a past state is being looked at
  // Runs before every push, so an irreversible effect since the last capture empties the history
  // and the new snapshot becomes its first.
  noteIrreversibleEffect();
  trimRewindBoundaries();
  // exchange takes a pending truncation request exactly once; -1 means none.
  const i64 truncateTo = rewindTruncateTo.exchange(-1);
  if (truncateTo != -1) rewindHistory.truncate(static_cast<u64>(truncateTo));
  rewindHistory.push(cpu, memory, devices ? devices->cassetteStatusWord() : 0);
  recordInputState();
}

void EmulationController::noteIrreversibleEffect() {
  const u64 effects = irreversibleEffectCounter.load();
  // The counter is compared, not reset, so several effects between captures clear the history
  // once.
  if (effects == seenIrreversibleEffects) return;
  seenIrreversibleEffects = effects;
  if (rewindHistory.empty()) return;
  rewindHistory.clear();
  logInfo(
      "Rewind",
      "history cleared: an effect a rewind cannot undo (block-device / 3.5\" / WOZ media write, or printed "
      "output)");
}

void EmulationController::pushRewindBoundary(u64 cycle) {
  // Boundaries are kept only while a history is recording. A cycle at or before the last one is
  // dropped, so the list stays strictly increasing.
  if (rewindHistory.empty() || !rewindHistory.enabled) rewindBoundaries.clear();
  if (!rewindBoundaries.empty() && rewindBoundaries.back() >= cycle) return;
  rewindBoundaries.push_back(cycle);
}

void EmulationController::trimRewindBoundaries() {
  const u64 now = memory.cycleCounter;
  bool dropped = false;
  // Because the list is increasing, every boundary later than now sits at the back.
  while (!rewindBoundaries.empty() && rewindBoundaries.back() > now) {
    rewindBoundaries.pop_back();  // a rewind went back past them
    dropped = true;
  }
  const u64 activity = inputActivityCounter.load();
  const bool changed = activity != seenInputActivity;
  if (changed) seenInputActivity = activity;
  if (changed || dropped) pushRewindBoundary(now);
  // Drops boundaries at or before the oldest snapshot. For example, with the oldest at 5000,
  // {4000, 5000, 6200} becomes {6200}.
  if (!rewindHistory.empty()) {
    const u64 oldest = rewindHistory.snapshots.front().cycle;
    const auto firstKept = std::find_if(rewindBoundaries.begin(), rewindBoundaries.end(),
                                        [oldest](u64 cycle) { return cycle > oldest; });
    rewindBoundaries.erase(rewindBoundaries.begin(), firstKept);
  }
}

void EmulationController::noteInputActivity() {
  if (inputActivityCounter.load() == seenInputActivity) return;
  captureRewindPoint();
  const u64 activity = inputActivityCounter.load();
  // The capture returns early while a past state is shown. The boundary is still recorded, one
  // cycle ahead.
  if (activity != seenInputActivity) {  // the capture did not run
    seenInputActivity = activity;
    pushRewindBoundary(memory.cycleCounter + 1);
  }
}

void EmulationController::noteInputAfterStep(u64 counterBefore) {
  if (inputActivityCounter.load() == counterBefore) return;
  captureRewindPoint();
  seenInputActivity = inputActivityCounter.load();
  pushRewindBoundary(memory.cycleCounter);
}

// Stores per snapshot, keyed by the newest snapshot's cycle: the paddle bytes, one byte of button,
// apple and switch-line bits (bit 0 button 0 to bit 7 line B), switchLineMode with bit 7 for a
// connected joystick, then the keyboard state.
void EmulationController::recordInputState() {
  if (rewindHistory.empty()) {
    inputStateBySnapshot.clear();
    return;
  }
  const Memory::GameInput& game = memory.gameInput;
  std::vector<u8>& state = inputStateBySnapshot[rewindHistory.snapshots.back().cycle];
  state.clear();
  state.insert(state.end(), game.paddles.begin(), game.paddles.end());
  auto bit = [](u8 value, int position) { return static_cast<u8>(value != 0 ? 1u << position : 0u); };
  state.push_back(static_cast<u8>(bit(game.buttons[0], 0) | bit(game.buttons[1], 1) |
                                  bit(game.buttons[2], 2) | bit(game.openApple, 3) | bit(game.solidApple, 4) |
                                  bit(game.switchLineA, 5) | bit(game.switchLineAToPb2, 6) |
                                  bit(game.switchLineB, 7)));
  state.push_back(static_cast<u8>(game.switchLineMode | (game.joystickConnected != 0 ? 0x80 : 0)));
  memory.keyboard.writeState(state);
  const u64 oldest = rewindHistory.snapshots.front().cycle;
  const u64 newest = rewindHistory.snapshots.back().cycle;
  // Removes entries outside the snapshots' cycle range, so the map follows history truncation and
  // trimming.
  std::erase_if(inputStateBySnapshot,
                [&](const auto& entry) { return entry.first < oldest || entry.first > newest; });
}
