#pragma once
// A media-commit executor that keeps the submitted save jobs until the test
// runs them.

#include <memory>
#include <utility>
#include <vector>

#include "media/MediaCommitExecutor.h"

namespace qelp::test {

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
  // Runs every held job, oldest first.
  void runAll() {
    while (runOne()) {
    }
  }

  std::vector<std::pair<MediaCommitJob, std::shared_ptr<Operation>>> jobs;
  int submitted = 0;
};

}  // namespace qelp::test
