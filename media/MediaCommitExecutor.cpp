#include "media/MediaCommitExecutor.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <system_error>
#include <utility>

#include "services/NamedThread.h"

namespace qelp {

namespace {

constexpr const char* threadName = "MediaCommit";
constexpr const char* unexpectedFailure = "unexpected media write-back failure";
constexpr const char* workerStopped = "the background save thread stopped before this save was written";

using ResultPromise = std::promise<MediaCommitResult>;

struct MediaJob {
  MediaCommitJob job;                      // writes one snapshot
  std::shared_ptr<ResultPromise> promise;  // its handles hold the matching future
};

class MediaOperation final : public MediaCommitOperation {
 public:
  explicit MediaOperation(std::shared_future<MediaCommitResult> future) : future(std::move(future)) {}
  bool isReady() const override {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  MediaCommitResult result() const override { return future.get(); }

 private:
  std::shared_future<MediaCommitResult> future;  // the job's result, shared by every copy of the handle
};

// Sets a promise that may already hold a value (the job in progress when the
// thread died may or may not have been delivered).
void deliver(ResultPromise& promise, MediaCommitResult result) {
  try {
    promise.set_value(std::move(result));
  } catch (const std::future_error&) {
  }
}

MediaCommitResult runJob(MediaCommitJob& job) {
  MediaCommitResult result;
  try {
    result = job();  // an empty job throws std::bad_function_call
  } catch (const std::exception& e) {
    result = {false, e.what(), {}};
  } catch (...) {
    result = {false, unexpectedFailure, {}};
  }
  return result;
}

class MediaWorker final : public MediaCommitExecutor {
 public:
  std::shared_ptr<MediaCommitOperation> submit(MediaCommitJob job) override {
    auto promise = std::make_shared<ResultPromise>();
    auto operation = std::make_shared<MediaOperation>(promise->get_future().share());
    std::lock_guard lock(mutex);
    queue.push_back({std::move(job), std::move(promise)});
    std::error_code ec;
    if (!threadRunning && !startThreadLocked(ec)) {
      throw std::system_error(ec, "cannot start the MediaCommit thread");
    }
    workReady.notify_one();
    return operation;
  }

  void drain() {
    std::unique_lock lock(mutex);
    // Jobs left queued by a failed thread start would otherwise wait for ever.
    std::error_code ec;
    if (!threadRunning && !queue.empty() && !startThreadLocked(ec)) {
      failQueuedLocked("cannot start the MediaCommit thread: " + ec.message());
    }
    idle.wait(lock, [this] { return queue.empty() && !busy; });
  }

  void setLoopHook(std::function<void()> hook) {
    std::lock_guard lock(mutex);
    loopHook = std::move(hook);
  }

 private:
  // Starts the thread; a thread that died is joined first. Called with `mutex` held.
  bool startThreadLocked(std::error_code& ec) {
    if (threadDied) {
      thread.join();  // it only returns after leaving the barrier; it needs no lock for that
      threadDied = false;
    }
    if (!thread.start(
            threadName,
            [this] {
              runMediaCommitThread(threadName, [this] { run(); });
              threadEnded();
            },
            ec)) {
      return false;
    }
    threadRunning = true;
    return true;
  }

  void run() {
    for (;;) {
      MediaJob current;
      {
        std::unique_lock lock(mutex);
        workReady.wait(lock, [this] { return !queue.empty(); });
        if (loopHook) loopHook();
        current = std::move(queue.front());
        queue.pop_front();
        busy = true;
        running = current.promise;
      }
      deliver(*current.promise, runJob(current.job));
      {
        std::lock_guard lock(mutex);
        busy = false;
        running.reset();
        if (queue.empty()) idle.notify_all();
      }
    }
  }

  // The loop left through an exception (already logged by the barrier):
  // every job waiting for this thread fails, so nobody waits for ever; the
  // next submit starts a new thread.
  void threadEnded() {
    std::lock_guard lock(mutex);
    threadRunning = false;
    threadDied = true;
    if (running) deliver(*running, {false, workerStopped, {}});
    running.reset();
    busy = false;
    failQueuedLocked(workerStopped);
  }

  void failQueuedLocked(const std::string& error) {
    for (MediaJob& waiting : queue) deliver(*waiting.promise, {false, error, {}});
    queue.clear();
    idle.notify_all();
  }

  std::mutex mutex;                        // guards everything below but the thread's own work
  std::condition_variable workReady;       // a job was queued
  std::condition_variable idle;            // the queue ran empty with nothing running
  std::deque<MediaJob> queue;              // submitted jobs not yet started, oldest first
  bool busy = false;                       // a job was taken and its result is not delivered yet
  std::shared_ptr<ResultPromise> running;  // promise of the job in progress
  bool threadRunning = false;              // the thread was started and has not died
  bool threadDied = false;                 // the thread ended and still needs joining
  std::function<void()> loopHook;          // test seam, empty in the program
  NamedThread thread;                      // "MediaCommit"; never joined while it runs
};

MediaWorker& worker() {
  // Never destroyed: the thread may still wait for work while the process exits.
  static MediaWorker* const instance = new MediaWorker();
  return *instance;
}

}  // namespace

MediaCommitExecutor& mediaCommitExecutor() { return worker(); }

void drainMediaCommits() { worker().drain(); }

void runMediaCommitThread(const std::string& name, const std::function<void()>& body) {
  runThreadBody(name, body);
}

namespace detail {
void setMediaWorkerLoopHook(std::function<void()> hook) { worker().setLoopHook(std::move(hook)); }
}  // namespace detail

}  // namespace qelp
