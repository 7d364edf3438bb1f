#pragma once
// The input journal makes a run reproducible. While recording, every host
// input that reaches the machine is applied at a slice boundary and written
// down with the cycle at which it took effect, and every 15 frames a hash of
// the machine state is written as a check. Playing back applies the same
// entries at the same cycles (each slice ends exactly where the next entry
// applies), swallows live input and verifies the checks, so a divergence is
// reported at the first check that differs.
//
//   front end thread                 machine thread (inside a slice)
//   submitInput -> onInput --------> pending --pump--> apply, append entry
//                  (coalesced)                         check every 15 frames
//
// The journal is on from beginInputRecording / beginInputPlayback until it
// ends: a recording ends when the caller ends it or when bytes arrive from a
// serial peer (a playback could not reproduce them); a playback ends at its
// end entry, after its last entry, or at the first divergence, which also
// pauses the machine. The entries stay in memory after the end.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "control/EmulationController.h"
#include "core/InputTap.h"

class EmulationController::InputJournalState final : public qelp::InputTap {
 public:
  static constexpr i32 off = 0;
  static constexpr i32 recording = 1;
  static constexpr i32 playback = 2;

  // Read without the mutex on the slice path; onInput re-reads it under the mutex.
  std::atomic<i32> mode{off};
  std::mutex mutex;                             // guards mode changes, pending and lastValue
  std::vector<InputEvent> pending;              // taken by onInput, applied at the next slice boundary
  std::map<std::pair<u8, i32>, i64> lastValue;  // last recorded value per state-like input
  std::vector<InputJournalEntry> entries;       // the journal, in cycle order (machine thread)
  u64 playIndex = 0;                            // playback: next entry
  u64 nextCheckCycle = 0;                       // recording: cycle from which the next check is due
  u64 outsideBytesSeen = 0;                     // recording: outsideBytesCounter at the start
  u64 inputsPlayed = 0;                         // playback: entries applied, speed changes not counted
  u64 checksPassed = 0;                         // playback: checks whose hash matched
  u64 lastPumpCycle = 0;                        // recording: cycle of the last slice boundary
  mutable std::mutex statusMutex;               // guards statusText
  std::string statusText;                       // "Recording ended: ..." or "Playback ended: ..."
  std::string endReason;                        // reason stored in the end entry

  // Recording: queues the event (true), or drops it when a state-like input
  // already has that value (true). Playback: swallows it (true). Off: false.
  bool onInput(const InputEvent& event) override;

  void setStatus(std::string text);
  std::string status() const;
};
