// The per-medium autosave state: collecting results, the back-off after
// failures with one warning per distinct text, and the state words.

#include "media/AutosaveTracker.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "MediaTestFiles.h"
#include "services/Logger.h"

using qelp::MediaCommitResult;

namespace {

// An operation handle whose readiness and result the test sets by hand, so the tracker sees a save
// finish exactly when finish is called.
class ManualOperation final : public qelp::MediaCommitOperation {
 public:
  bool ready = false;
  MediaCommitResult outcome;
  bool isReady() const override { return ready; }
  MediaCommitResult result() const override { return outcome; }
};

// Keeps submitted jobs without running them; each gets a hand-driven handle.
class ManualExecutor final : public qelp::MediaCommitExecutor {
 public:
  std::vector<std::shared_ptr<ManualOperation>> operations;
  bool refuse = false;
  // Setting refuse makes submit throw, which stands for an executor that cannot start a job.
  std::shared_ptr<qelp::MediaCommitOperation> submit(qelp::MediaCommitJob) override {
    if (refuse) throw std::runtime_error("no thread for the save");
    operations.push_back(std::make_shared<ManualOperation>());
    return operations.back();
  }
  // Completes only the most recently submitted operation, so at least one submit must come first.
  void finish(MediaCommitResult outcome) {
    operations.back()->outcome = std::move(outcome);
    operations.back()->ready = true;
  }
};

// The job is never run, because the manual executor only stores handles.
qelp::MediaCommitJob noJob() {
  return [] { return MediaCommitResult{}; };
}

// Seconds from now to the tracker's retry time, rounded.
i64 retryWaitSeconds(const AutosaveTracker& tracker) {
  // retryAt and steadyClockNanos are in nanoseconds, and adding half a second before dividing
  // rounds to the nearest second. For example, 4.6 s left gives (4.6e9 + 0.5e9) / 1e9 = 5.
  return (tracker.retryAt - steadyClockNanos() + 500'000'000) / 1'000'000'000;
}

}  // namespace

TEST(AutosaveTracker, AChangeDuringTheSaveKeepsTheMediumDirtyAndRestartsTheDebounce) {
  ManualExecutor executor;
  AutosaveTracker tracker;
  tracker.dirtyGeneration = 1;
  // The first dirty poll only starts the debounce; the second argument, forced, makes the next
  // poll due at once.
  ASSERT_FALSE(tracker.saveIsDue(true, false)) << "the first poll only starts the second";
  ASSERT_TRUE(tracker.saveIsDue(true, true)) << "forced";
  tracker.submit(executor, noJob());
  EXPECT_EQ(tracker.submittedGeneration, 1u);

  // Bumping the generation while the job runs stands for an edit made during the save.
  ++tracker.dirtyGeneration;
  const i64 sawChange = steadyClockNanos();
  EXPECT_FALSE(tracker.saveIsDue(true, false)) << "a job is in flight";
  // The debounce restarts from when the change was seen, not from when the save started.
  EXPECT_GE(tracker.debounceDeadline, sawChange + AutosaveTracker::debounceNanos);

  executor.finish({true, {}, {}});
  // The save covered generation 1 while the medium is now at 2, so success still leaves it dirty
  // and collectFinished returns false.
  EXPECT_FALSE(tracker.collectFinished("Disk II")) << "the save did not cover the newer change";
  EXPECT_FALSE(tracker.inFlight);
  EXPECT_FALSE(tracker.saveIsDue(true, false)) << "the newer change waits for its own second";
}

TEST(AutosaveTracker, FailuresBackOffAndWarnOncePerText) {
  mediatest::LogCapture log;
  ManualExecutor executor;
  AutosaveTracker tracker;
  tracker.dirtyGeneration = 1;
  const char* texts[] = {"disk full", "disk full", "disk full", "disk full",
                         "disk full", "disk full", "gone"};
  // The wait doubles from 5 s on each failure and is capped at 60 s. A new error text does not
  // reset the count.
  const i64 waits[] = {5, 10, 20, 40, 60, 60, 60};
  for (size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(i);
    tracker.submit(executor, noJob());
    executor.finish({false, texts[i], {}});
    EXPECT_FALSE(tracker.collectFinished("Disk II"));
    EXPECT_EQ(tracker.failureCount, static_cast<i32>(i + 1));
    EXPECT_EQ(retryWaitSeconds(tracker), waits[i]);
    EXPECT_EQ(tracker.lastError, texts[i]);
  }
  // Six identical "disk full" failures give one warning, and the different text "gone" gives a
  // second one.
  EXPECT_EQ(log.count("Background save failed: disk full"), 1);
  EXPECT_EQ(log.count("Background save failed: gone"), 1);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0].level, static_cast<int>(LogLevel::WARN));
  EXPECT_EQ(log.lines[0].category, "Disk II");

  // A success clears the failure state at once.
  tracker.submit(executor, noJob());
  executor.finish({true, {}, {}});
  EXPECT_TRUE(tracker.collectFinished("Disk II"));
  EXPECT_EQ(tracker.failureCount, 0);
  EXPECT_EQ(tracker.retryAt, 0);
  MediaStatus status;
  // The arguments are mounted, dirty and saveAllowed, as in the StateWords cases.
  tracker.describe(status, true, false, true);
  EXPECT_EQ(status.state, "saved");
}

TEST(AutosaveTracker, AnEmptyFirstFailureLogsNothingButStillBacksOff) {
  mediatest::LogCapture log;
  ManualExecutor executor;
  AutosaveTracker tracker;
  tracker.submit(executor, noJob());
  // An empty error text on the first failure is not logged, yet it counts and backs off like any
  // other failure.
  executor.finish({false, {}, {}});
  EXPECT_FALSE(tracker.collectFinished("Disk35"));
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(tracker.failureCount, 1);
  EXPECT_EQ(retryWaitSeconds(tracker), 5);
}

TEST(AutosaveTracker, AnExecutorThatThrowsCountsAsAQuietFailure) {
  mediatest::LogCapture log;
  ManualExecutor executor;
  executor.refuse = true;
  AutosaveTracker tracker;
  // submit returns false, and the exception's message becomes lastError without a log line.
  EXPECT_FALSE(tracker.submit(executor, noJob()));
  EXPECT_EQ(tracker.lastError, "no thread for the save");
  EXPECT_EQ(tracker.failureCount, 1);
  EXPECT_TRUE(log.lines.empty());
}

TEST(AutosaveTracker, AnIneligibleMediumWithNothingInFlightForgetsItsFailures) {
  ManualExecutor executor;
  AutosaveTracker tracker;
  tracker.noteFailure("locked");
  tracker.noteFailure("locked");
  tracker.dirtyGeneration = 3;
  tracker.submit(executor, noJob());
  // An ineligible poll with a job in flight keeps the failure state but still records the
  // generation it saw.
  EXPECT_FALSE(tracker.saveIsDue(false, false));
  EXPECT_EQ(tracker.failureCount, 2) << "kept while a job is in flight";
  EXPECT_EQ(tracker.seenGeneration, 3u);

  // After reset the stale job is never collected, so the ineligible poll below finds nothing in
  // flight and clears the count, the retry time and the error.
  tracker.reset();  // drops the job: it is never collected
  EXPECT_FALSE(tracker.collectFinished("Disk II"));
  tracker.noteFailure("locked");
  EXPECT_FALSE(tracker.saveIsDue(false, false));
  EXPECT_EQ(tracker.failureCount, 0);
  EXPECT_EQ(tracker.retryAt, 0);
  EXPECT_TRUE(tracker.lastError.empty());
  MediaStatus status;
  tracker.describe(status, true, true, false);
  EXPECT_EQ(status.state, "disabled");
}

TEST(AutosaveTracker, StateWords) {
  struct Case {
    const char* name;
    bool mounted, dirty, saveAllowed, inFlight;
    const char* error;
    const char* diverted;
    const char* state;
  };
  // Precedence as the cases show: unmounted hides everything, an error beats saving and diverted,
  // and saving beats pending.
  const Case cases[] = {
      {"unmounted keeps no error visible", false, true, true, false, "failed", "", "unmounted"},
      {"error first", true, true, true, true, "failed", "", "error"},
      {"saving", true, true, true, true, "", "", "saving"},
      {"pending", true, true, true, false, "", "", "pending"},
      {"disabled", true, true, false, false, "", "", "disabled"},
      {"saved", true, false, true, false, "", "", "saved"},
      {"diverted with an error reports the error", true, true, true, false, "failed", "/d/x.guest.dsk",
       "error"},
      {"diverted", true, false, true, false, "", "/d/x.guest.dsk", "diverted"},
  };
  ManualExecutor executor;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AutosaveTracker tracker;
    // A real submit is the way these cases put a job in flight.
    if (c.inFlight) tracker.submit(executor, noJob());
    tracker.lastError = c.error;
    tracker.divertedPath = c.diverted;
    MediaStatus status;
    tracker.describe(status, c.mounted, c.dirty, c.saveAllowed);
    EXPECT_EQ(status.state, c.state);
  }
  AutosaveTracker diverted;
  diverted.divertedPath = "/d/x.guest.dsk";
  MediaStatus status;
  diverted.describe(status, true, false, true);
  EXPECT_EQ(
      status.detail,
      "the image file was changed, replaced or removed since it was mounted and was left as it is; this disk "
      "is being saved to /d/x.guest.dsk");
}

TEST(AutosaveTracker, ADivertedSuccessIsRememberedForTheMount) {
  ManualExecutor executor;
  AutosaveTracker tracker;
  tracker.submit(executor, noJob());
  // A successful save that reports a path records it as divertedPath for the rest of the mount.
  executor.finish({true, {}, "/d/x.guest-20240131-235905.dsk"});
  EXPECT_TRUE(tracker.collectFinished("Disk II"));
  tracker.submit(executor, noJob());
  executor.finish({true, {}, {}});
  EXPECT_TRUE(tracker.collectFinished("Disk II"));
  EXPECT_EQ(tracker.divertedPath, "/d/x.guest-20240131-235905.dsk") << "an empty path leaves it as it was";
}
