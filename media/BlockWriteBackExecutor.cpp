// The block write-back executor: a task per write-back (std::async with the
// async policy, so each starts at once on a thread of its own), and the
// barriers that keep one backing's write-backs in submission order.
//
// A chain of barriers, oldest first:   B1 <- B2 <- B3   (each points back)
// B3's run waits for B1's signal, then B2's. A barrier released after it had
// waited for its predecessors is complete: it and everything before it are
// done, so a new barrier need not be chained after it. One released without
// waiting (its write-back never ran) stays incomplete, and later barriers
// wait through it for the ones before it. Chains are walked with loops, so a
// long chain of unrun requests cannot exhaust the stack.

#include <exception>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "media/BlockWriteBack.h"

namespace qelp {

namespace {

using WriteBackResult = Block512Backing::WriteBackResult;

class Barrier final : public Block512Backing::CommitBarrier {
 public:
  explicit Barrier(std::shared_ptr<Barrier> previous) : previous(std::move(previous)) {}

  // Unlinks the chain behind this barrier one link at a time: dropping the
  // last reference to a long chain would otherwise recurse once per link.
  ~Barrier() override {
    std::shared_ptr<Barrier> next = std::move(previous);
    while (next && next.use_count() == 1) next = std::move(next->previous);
  }

  Barrier(const Barrier&) = delete;
  Barrier& operator=(const Barrier&) = delete;

  void waitForPredecessors() override {
    // The chain before this barrier, newest first, as far as the first
    // barrier known complete (whose signal has fired, as have all before it).
    std::vector<Barrier*> chain;
    for (Barrier* link = previous.get(); link && !link->complete.load(); link = link->previous.get())
      chain.push_back(link);
    for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
      (*link)->signal.wait();
      (*link)->complete.store(true);
    }
    waited.store(true);
  }

  void release() override {
    if (released.exchange(true)) return;
    promise.set_value(1);
    // A successor may have marked this barrier complete already; that stays.
    if (waited.load()) complete.store(true);
  }

  bool isComplete() const { return complete.load(); }

 private:
  std::shared_ptr<Barrier> previous;  // the barrier this one follows; set once, at construction
  std::promise<int> promise;          // fired once by release
  std::shared_future<int> signal = promise.get_future().share();  // what later barriers wait on
  std::atomic<bool> released{false};
  std::atomic<bool> waited{false};    // waitForPredecessors has returned
  std::atomic<bool> complete{false};  // this barrier and every one before it are done
};

class Operation final : public Block512Backing::WriteBackOperation {
 public:
  explicit Operation(std::shared_future<WriteBackResult> future) : future(std::move(future)) {}
  bool isReady() const override {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  WriteBackResult result() const override { return future.get(); }

 private:
  // The task's result. The last reference to a running task's state waits
  // for the task, so a handle never outlives the write-back unnoticed.
  std::shared_future<WriteBackResult> future;
};

class Executor final : public Block512Backing::WriteBackExecutor {
 public:
  std::shared_ptr<Block512Backing::CommitBarrier> makeBarrier(
      std::shared_ptr<Block512Backing::CommitBarrier> previous) override {
    auto chained = std::dynamic_pointer_cast<Barrier>(std::move(previous));
    if (chained && chained->isComplete()) chained.reset();
    return std::make_shared<Barrier>(std::move(chained));
  }

  std::shared_ptr<Block512Backing::WriteBackOperation> submit(
      CommitRequest request, std::shared_ptr<Block512Backing::WriteBackOperation> previous) override {
    auto task = [request = std::move(request), previous = std::move(previous)]() mutable {
      return writeBackJob(request);
    };
    std::future<WriteBackResult> future = std::async(std::launch::async, std::move(task));
    return std::make_shared<Operation>(future.share());
  }
};

}  // namespace

std::shared_ptr<Block512Backing::WriteBackExecutor> writeBackExecutor() {
  static const std::shared_ptr<Block512Backing::WriteBackExecutor> executor = std::make_shared<Executor>();
  return executor;
}

WriteBackResult writeBackJob(CommitRequest& request) {
  WriteBackResult result =
      detail::guardedWriteBack([&](std::string& message) { return request.run(message); });
  detail::keepSpareBlockBuffer(std::move(request.blockBytes));
  return result;
}

namespace detail {

namespace {

constexpr size_t largestSpareBlockBuffer = 8 << 20;  // bytes; larger buffers are freed

std::mutex spareMutex;
std::vector<u8> spareBuffer;  // guarded by spareMutex

}  // namespace

std::vector<u8> takeSpareBlockBuffer() {
  const std::lock_guard lock(spareMutex);
  return std::exchange(spareBuffer, {});
}

void keepSpareBlockBuffer(std::vector<u8> buffer) {
  if (buffer.capacity() > largestSpareBlockBuffer) return;
  const std::lock_guard lock(spareMutex);
  if (buffer.capacity() > spareBuffer.capacity()) spareBuffer = std::move(buffer);
}

WriteBackResult guardedWriteBack(const std::function<bool(std::string&)>& body) {
  WriteBackResult result{true, {}};
  try {
    result.ok = body(result.message);
  } catch (const std::exception& e) {
    result = {false, e.what()};
  } catch (...) {
    result = {false, "unexpected write-back failure"};
  }
  return result;
}

}  // namespace detail

}  // namespace qelp
