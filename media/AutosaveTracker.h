#pragma once
// Per-medium state of background saving: the job in flight, the change
// generations that tell whether a save covered every change, the failure
// back-off and the guest copy that saves were diverted to.
//
// The medium's poll decides when to save and builds the job; the tracker
// submits it, collects its result on a later poll, logs failures, backs off
// after them and describes the state in words. It lives on the thread that
// runs the machine; only the operation handle is shared with the worker.

#include <memory>
#include <string>

#include "media/AutosavedMedium.h"
#include "media/MediaCommitExecutor.h"
#include "services/Types.h"

class AutosaveTracker {
 public:
  static constexpr i64 debounceNanos = 1'000'000'000;  // quiet time after the newest change
  static constexpr i64 firstRetryMillis = 5'000;       // wait after the first failure, doubling
  static constexpr i64 longestRetryMillis = 60'000;    // the back-off never waits longer

  std::shared_ptr<qelp::MediaCommitOperation> inFlight;  // submitted save not yet collected
  u64 dirtyGeneration = 0;      // raised by the medium on every change of its contents
  u64 seenGeneration = 0;       // dirtyGeneration as the last poll saw it
  u64 submittedGeneration = 0;  // dirtyGeneration when the last job was submitted
  i32 failureCount = 0;         // failed saves since the last success
  i64 debounceDeadline = 0;     // steady-clock ns; no automatic save before this
  i64 retryAt = 0;              // steady-clock ns; no retry before this after a failure; 0 = none
  std::string lastError;        // text of the last failure; empty after a success
  std::string divertedPath;     // guest copy that saves go to; empty when none

  // Collects a finished job, if any: true when it succeeded and the medium
  // did not change after the job was taken. A failure is logged under
  // `category` (once per distinct text) and starts the back-off.
  bool collectFinished(const char* category);

  // Steps 2 to 5 of every medium's poll: true when a save should start now.
  // An ineligible medium only follows its changes, keeps its debounce a
  // second ahead and, with nothing in flight, forgets its failures; an
  // eligible one restarts the debounce on a new change and is due once the
  // debounce and any back-off have passed with nothing in flight, or at once
  // when forced.
  bool saveIsDue(bool eligible, bool force);

  // Hands a job to the executor and keeps its handle; an executor that
  // throws counts as a failed save (not logged). Returns inFlight.
  std::shared_ptr<qelp::MediaCommitOperation> submit(qelp::MediaCommitExecutor& executor,
                                                     qelp::MediaCommitJob job);

  // Records a failure and sets the back-off: 5, 10, 20, 40, then 60 seconds.
  void noteFailure(const std::string& error);

  // Fills out.state and out.detail from the medium's flags and this tracker.
  void describe(MediaStatus& out, bool mounted, bool dirty, bool saveAllowed) const;

  // A medium's whole status: its flags and path, the words of describe, and
  // "session" for a medium that lives for this run only.
  MediaStatus statusOf(bool mounted, bool dirty, const std::string& path, bool saveAllowed,
                       bool sessionOnly) const;

  // Back to a fresh tracker (unload or eject); a job in flight runs on but is never collected.
  void reset() { *this = AutosaveTracker{}; }
};

// The steady clock in nanoseconds, as the trackers time their debounce and
// back-off (or the test clock, while one is set).
i64 steadyClockNanos();

namespace qelp::detail {
// Test seam: the trackers read `clock` instead of the steady clock until it
// is set back to null, so a test lets a quiet second pass without waiting.
void setAutosaveTestClock(i64 (*clock)());
}  // namespace qelp::detail
