// The process-wide media-commit worker: one thread, jobs in submission
// order, results through shared handles, and a drain that never hangs, even
// when the worker's own thread dies.

#include "media/MediaCommitExecutor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "MediaTestFiles.h"
#include "services/Logger.h"
#include "support/Watchdog.h"

using qelp::MediaCommitResult;

namespace {

// A job that says when it started and waits until released, to hold the worker busy.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::shared_ptr<std::promise<void>> started = std::make_shared<std::promise<void>>();
  std::future<void> startedSignal = started->get_future();
  qelp::MediaCommitJob job(MediaCommitResult result = {true, {}, {}}) {
    return [f = opened, s = started, result] {
      s->set_value();
      // A test that failed before opening the gate does not hold the worker for ever.
      (void)f.wait_for(qelp::test::waitCap);
      return result;
    };
  }
};

// Drains with a cap: a drain that waited for ever ends the test program
// with a line that says so.
void drainCommits() {
  qelp::test::Watchdog watchdog("the media commits to drain");
  qelp::drainMediaCommits();
}

}  // namespace

TEST(MediaCommitExecutor, DrainWithNothingSubmittedReturnsAndTheWorkerStillTakesJobs) {
  // Nothing to wait for: both return.
  drainCommits();
  drainCommits();
  auto after = qelp::mediaCommitExecutor().submit([] { return MediaCommitResult{true, {}, "after"}; });
  drainCommits();
  ASSERT_TRUE(after->isReady());
  EXPECT_EQ(after->result().divertedPath, "after");
}

TEST(MediaCommitExecutor, JobsRunInOrderOneAtATimeOnOneThread) {
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  auto job = [&](int n) {
    return [&, n] {
      if (running.fetch_add(1) != 0) overlapped = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      {
        std::lock_guard lock(mutex);
        order.push_back(n);
        threads.push_back(std::this_thread::get_id());
      }
      running.fetch_sub(1);
      return MediaCommitResult{true, {}, "job " + std::to_string(n)};
    };
  };
  auto& executor = qelp::mediaCommitExecutor();
  auto first = executor.submit(job(1));
  auto second = executor.submit(job(2));
  auto third = executor.submit(job(3));
  drainCommits();

  EXPECT_TRUE(first->isReady() && second->isReady() && third->isReady()) << "drained means delivered";
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads[0], threads[2]);
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_EQ(third->result().divertedPath, "job 3");
}

TEST(MediaCommitExecutor, FailingJobsBecomeResultsAndTheWorkerGoesOn) {
  auto& executor = qelp::mediaCommitExecutor();
  auto standard = executor.submit([]() -> MediaCommitResult { throw std::runtime_error("disk full"); });
  auto other = executor.submit([]() -> MediaCommitResult { throw 42; });
  auto empty = executor.submit(qelp::MediaCommitJob{});
  auto fine = executor.submit([] { return MediaCommitResult{true, {}, {}}; });
  drainCommits();

  struct Expected {
    std::shared_ptr<qelp::MediaCommitOperation> operation;
    std::string error;
  };
  const Expected cases[] = {{standard, "disk full"},
                            {other, "unexpected media write-back failure"},
                            {empty, std::bad_function_call().what()}};
  for (const Expected& c : cases) {
    const MediaCommitResult result = c.operation->result();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, c.error);
    EXPECT_TRUE(result.divertedPath.empty());
  }
  EXPECT_TRUE(fine->result().ok);
}

TEST(MediaCommitExecutor, HandlesReportReadinessAndShareOneResult) {
  Gate gate;
  auto& executor = qelp::mediaCommitExecutor();
  auto operation = executor.submit(gate.job({false, "read-only", "copy"}));
  const auto copy = operation;
  EXPECT_FALSE(operation->isReady());
  EXPECT_FALSE(copy->isReady());

  // result() waits for the job to finish.
  auto waiting = std::async(std::launch::async, [copy] { return copy->result(); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  gate.open.set_value();
  const MediaCommitResult awaited = [&] {
    qelp::test::Watchdog watchdog("the result of a released job");
    return waiting.get();
  }();
  EXPECT_EQ(awaited.error, "read-only");

  EXPECT_TRUE(operation->isReady());
  EXPECT_TRUE(copy->isReady());
  EXPECT_EQ(operation->result().divertedPath, "copy");
  EXPECT_EQ(operation->result().divertedPath, "copy") << "the result can be read again";
}

// Should the worker's own loop fail, the jobs it would have run fail with a
// result, the drain returns, and the next submit gets a new thread.
TEST(MediaCommitExecutor, ADeadWorkerFailsItsQueueInsteadOfHangingTheDrain) {
  mediatest::LogCapture log;
  Gate gate;
  auto& executor = qelp::mediaCommitExecutor();
  auto running = executor.submit(gate.job());
  ASSERT_EQ(gate.startedSignal.wait_for(qelp::test::waitCap), std::future_status::ready)
      << "the job did not start within a minute";
  std::atomic<int> hookCalls{0};
  qelp::detail::setMediaWorkerLoopHook([&] {
    if (hookCalls.fetch_add(1) == 0) throw std::runtime_error("worker machinery broke");
  });
  auto queued1 = executor.submit([] { return MediaCommitResult{true, {}, {}}; });
  auto queued2 = executor.submit([] { return MediaCommitResult{true, {}, {}}; });
  gate.open.set_value();
  drainCommits();

  EXPECT_TRUE(running->result().ok) << "the job in progress was delivered before the loop failed";
  for (const auto& lost : {queued1, queued2}) {
    ASSERT_TRUE(lost->isReady());
    EXPECT_FALSE(lost->result().ok);
    EXPECT_EQ(lost->result().error, "the background save thread stopped before this save was written");
  }
  EXPECT_EQ(log.count("thread terminated by exception: worker machinery broke"), 1);

  qelp::detail::setMediaWorkerLoopHook({});
  auto later = executor.submit([] { return MediaCommitResult{true, {}, "after"}; });
  drainCommits();
  EXPECT_EQ(later->result().divertedPath, "after");
}
