/*
 * Keeps one medium's background-save state between polls. A poll asks saveIsDue whether to save,
 * submit hands the job to the executor and notes which change generation it covers, and a later
 * poll's collectFinished takes the result. A success clears the failure state; a failure is logged
 * and noteFailure sets a growing back-off. All timing reads steadyClockNanos, which a test clock
 * can replace. describe and statusOf turn the state into words for display.
 */
#include "media/AutosaveTracker.h"

#include <atomic>
#include <chrono>
#include <exception>

#include "services/Logger.h"

namespace {

// Null means the real steady clock is used.
std::atomic<i64 (*)()> testClock{nullptr};  // set only by tests

}  // namespace

void qelp::detail::setAutosaveTestClock(i64 (*clock)()) { testClock = clock; }

i64 steadyClockNanos() {
  if (const auto clock = testClock.load()) return clock();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool AutosaveTracker::collectFinished(const char* category) {
  if (!inFlight || !inFlight->isReady()) return false;
  const qelp::MediaCommitResult result = inFlight->result();
  inFlight.reset();
  if (result.ok) {
    lastError.clear();
    retryAt = 0;
    failureCount = 0;
    if (!result.divertedPath.empty()) divertedPath = result.divertedPath;
    // Submitted at generation 3 while the medium reached 4 gives false, so the newer change still
    // waits for its own save.
    return dirtyGeneration == submittedGeneration;
  }
  // A failure with the same text as the last one is not logged again, so a save that keeps failing
  // the same way logs only once.
  if (result.error != lastError) logWarn(category, "Background save failed: " + result.error);
  noteFailure(result.error);
  return false;
}

bool AutosaveTracker::saveIsDue(bool eligible, bool force) {
  const i64 now = steadyClockNanos();
  if (!eligible) {
    seenGeneration = dirtyGeneration;
    // Held one second ahead, so a medium that becomes eligible again (saving
    // switched back on) waits its quiet second like a fresh change.
    debounceDeadline = now + debounceNanos;
    if (!inFlight) {
      lastError.clear();
      retryAt = 0;
      failureCount = 0;
    }
    return false;
  }
  // A new change restarts the quiet second, so a burst of writes leads to one save after the last
  // of them.
  if (dirtyGeneration != seenGeneration) {
    seenGeneration = dirtyGeneration;
    debounceDeadline = now + debounceNanos;
  }
  // Forcing skips the debounce and back-off, and it also skips the check for a job already in
  // flight.
  if (force) return true;
  return !inFlight && now >= debounceDeadline && now >= retryAt;
}

std::shared_ptr<qelp::MediaCommitOperation> AutosaveTracker::submit(qelp::MediaCommitExecutor& executor,
                                                                    qelp::MediaCommitJob job) {
  // Taken before submitting, so that collectFinished can tell whether changes arrived after the
  // job was built.
  submittedGeneration = dirtyGeneration;
  try {
    inFlight = executor.submit(std::move(job));
  } catch (const std::exception& e) {
    noteFailure(e.what());
  }
  return inFlight;
}

void AutosaveTracker::noteFailure(const std::string& error) {
  lastError = error;
  i64 delayMillis = firstRetryMillis;
  // Counts 0, 1, 2 and 3 give 5, 10, 20 and 40 seconds; count 4 doubles 40,000 to 80,000, which is
  // clamped to 60,000. The loop stops once the limit is reached, so a high count cannot overflow
  // the delay.
  for (i32 i = 0; i < failureCount && delayMillis < longestRetryMillis; ++i) delayMillis *= 2;
  if (delayMillis > longestRetryMillis) delayMillis = longestRetryMillis;
  ++failureCount;
  retryAt = steadyClockNanos() + delayMillis * 1'000'000;
}

void AutosaveTracker::describe(MediaStatus& out, bool mounted, bool dirty, bool saveAllowed) const {
  // The order of the checks sets precedence: unmounted, then error, then saving, then pending or
  // disabled, then saved.
  if (!mounted) {
    out.state = "unmounted";
  } else if (!lastError.empty()) {
    out.state = "error";
  } else if (inFlight) {
    out.state = "saving";
  } else if (dirty) {
    out.state = saveAllowed ? "pending" : "disabled";
  } else {
    out.state = "saved";
  }
  out.detail = lastError;
  // A diverted path replaces any state other than an error or unmounted.
  if (mounted && lastError.empty() && !divertedPath.empty()) {
    out.state = "diverted";
    out.detail =
        "the image file was changed, replaced or removed since it was mounted and was left as it is; this "
        "disk "
        "is being saved to " +
        divertedPath;
  }
}

MediaStatus AutosaveTracker::statusOf(bool mounted, bool dirty, const std::string& path, bool saveAllowed,
                                      bool sessionOnly) const {
  MediaStatus out;
  out.mounted = mounted;
  out.dirty = mounted && dirty;
  out.path = path;
  describe(out, mounted, dirty, saveAllowed);
  // This overrides every state describe chose, an error included.
  if (sessionOnly) out.state = "session";
  return out;
}
