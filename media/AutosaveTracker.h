#pragma once
// Per-medium state of background saving: the job in flight, the change
// generations that tell whether a save covered every change, the failure
// back-off and the guest copy that saves were diverted to.

#include <memory>
#include <string>

#include "media/AutosavedMedium.h"
#include "services/Types.h"

namespace qelp {
class MediaCommitOperation;
}

class AutosaveTracker {
 public:
  std::shared_ptr<qelp::MediaCommitOperation> inFlight;  // submitted save not yet collected
  u64 dirtyGeneration = 0;      // raised by the medium on every change of its contents
  u64 seenGeneration = 0;       // dirtyGeneration as the last poll saw it
  u64 submittedGeneration = 0;  // dirtyGeneration when the last job was submitted
  i32 failureCount = 0;         // failed saves since the last success
  i64 debounceDeadline = 0;     // steady-clock ns; no automatic save before this
  i64 retryAt = 0;              // steady-clock ns; no retry before this after a failure; 0 = none
  std::string lastError;        // text of the last failure; empty after a success
  std::string divertedPath;     // guest copy that saves go to; empty when none

  // Fills out.state and out.detail from the medium's flags and this tracker.
  void describe(MediaStatus& out, bool mounted, bool dirty, bool saveAllowed) const;

  // Back to a fresh tracker (unload or eject); a job in flight runs on but is never collected.
  void reset() { *this = AutosaveTracker{}; }
};
