#pragma once
// What the save tests share: a clock that moves only by hand, and an
// executor that keeps the submitted save jobs until the test runs them.

#include <atomic>
#include <memory>
#include <vector>

#include "media/AutosaveTracker.h"
#include "media/MediaCommitExecutor.h"

namespace qelp::test {

// The trackers' clock, standing still until moved, while the object lives.
class HandClock {
 public:
  HandClock() {
    qelp::detail::setAutosaveTestClock([] { return now.load(); });
  }
  ~HandClock() { qelp::detail::setAutosaveTestClock(nullptr); }
  HandClock(const HandClock&) = delete;
  HandClock& operator=(const HandClock&) = delete;
  void advanceMillis(i64 ms) { now += ms * 1'000'000; }

 private:
  static inline std::atomic<i64> now{5'000'000'000'000};
};

class HeldJobs final : public MediaCommitExecutor {
 public:
  struct Operation final : MediaCommitOperation {
    bool ready = false;
    MediaCommitResult outcome;
    bool isReady() const override { return ready; }
    MediaCommitResult result() const override { return outcome; }
  };

  std::shared_ptr<MediaCommitOperation> submit(MediaCommitJob job) override {
    jobs.push_back({std::move(job), std::make_shared<Operation>()});
    ++submitted;
    return jobs.back().second;
  }
  // Runs the oldest held job; false when none is held.
  bool runOne() {
    if (jobs.empty()) return false;
    auto [job, operation] = std::move(jobs.front());
    jobs.erase(jobs.begin());
    operation->outcome = job();
    operation->ready = true;
    return true;
  }

  std::vector<std::pair<MediaCommitJob, std::shared_ptr<Operation>>> jobs;
  int submitted = 0;
};

}  // namespace qelp::test
