#pragma once
// The process-wide background worker that writes the save jobs of mounted
// media: one thread, "MediaCommit", running the jobs one at a time in the
// order they were submitted. A medium's autosave tracker submits a job and
// keeps the operation handle; later polls ask it whether the job finished and
// then take its result. At exit the emulation controller drains the worker so
// that every submitted save is written before the process ends.
//
// Should the worker's own thread ever die, the jobs still queued fail with a
// result instead of waiting for ever, and the next submit starts a new thread.

#include <functional>
#include <memory>
#include <string>

namespace qelp {

// The outcome of one save job.
struct MediaCommitResult {
  bool ok = false;           // the save was written (or skipped as an older snapshot)
  std::string error;         // why it failed; empty on success
  std::string divertedPath;  // the guest copy the save went to; empty for the image file itself
};

// The handle of one submitted job; copies of it read the same result.
class MediaCommitOperation {
 public:
  virtual ~MediaCommitOperation() = default;
  // The job has finished; never waits.
  virtual bool isReady() const = 0;
  // The job's result, waiting for the job when it has not finished yet.
  virtual MediaCommitResult result() const = 0;
};

using MediaCommitJob = std::function<MediaCommitResult()>;

class MediaCommitExecutor {
 public:
  virtual ~MediaCommitExecutor() = default;
  // Queues `job` and returns its handle. Throws std::system_error when no
  // thread can be started for it (the job stays queued for the next try).
  virtual std::shared_ptr<MediaCommitOperation> submit(MediaCommitJob job) = 0;
};

// The single worker, made on first use.
MediaCommitExecutor& mediaCommitExecutor();

// Returns once every job submitted before has delivered its result.
void drainMediaCommits();

// The "MediaCommit" thread's body: `body` inside the exception barrier that
// logs an escaping exception under `name`.
void runMediaCommitThread(const std::string& name, const std::function<void()>& body);

namespace detail {
// Test seam: called by the worker's loop before it takes each job, outside
// any job's own error handling, so a test can make the loop itself fail.
void setMediaWorkerLoopHook(std::function<void()> hook);
}  // namespace detail

}  // namespace qelp
