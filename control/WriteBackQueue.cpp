// EmulationController::WriteBackQueue: deferred 3.5-inch saves.
//
// A Sony drive that ejects its disk hands over a prepared save from inside a
// slice (machine mutex held); the queue only takes its own mutex. Its thread
// writes without the machine mutex and takes it only to run the completion,
// so the completion sees the machine between two slices. The queue mutex is
// never held while the machine mutex is taken.

#include <utility>

#include "control/EmulationController.h"
#include "services/Logger.h"
#include "services/NamedThread.h"

namespace {

bool commitSave(qelp::PendingDiskSave& save, std::string& error) {
  if (!save.valid || !save.commit) return true;
  return save.commit(error, nullptr);
}

void warnFailed(const std::string& error) { logWarn("Sony35", "Deferred write-back failed: " + error); }

}  // namespace

EmulationController::WriteBackQueue::~WriteBackQueue() { shutdown(); }

bool EmulationController::WriteBackQueue::enqueue(
    qelp::PendingDiskSave&& save, std::function<void(bool ok, const std::string& error)> done) {
  if (!save.valid) return false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped) return false;
    entries.push_back(Entry{std::move(save), std::move(done)});
    if (!thread.joinable())
      thread = std::thread([this] { qelp::runThreadBody("Disk35WriteBack", [this] { threadBody(); }); });
  }
  workSignal.notify_one();
  return true;
}

void EmulationController::WriteBackQueue::threadBody() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    workSignal.wait(lock, [this] { return stopped || !entries.empty(); });
    // Everything queued before the stop is written first.
    if (entries.empty()) return;
    Entry entry = std::move(entries.front());
    entries.pop_front();
    lock.unlock();

    std::string error;
    const bool ok = commitSave(entry.save, error);
    if (!ok) warnFailed(error);
    if (entry.done) {
      std::lock_guard<std::mutex> machine(owner->machineMutex);
      entry.done(ok, error);
    }
    lock.lock();
  }
}

void EmulationController::WriteBackQueue::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopped = true;
  }
  workSignal.notify_all();
  if (thread.joinable()) thread.join();
  // Saves the thread did not reach (it ended by an exception) are written
  // here, without their completions.
  std::deque<Entry> rest;
  {
    std::lock_guard<std::mutex> lock(mutex);
    rest.swap(entries);
  }
  for (Entry& entry : rest) {
    std::string error;
    if (!commitSave(entry.save, error)) warnFailed(error);
  }
}
