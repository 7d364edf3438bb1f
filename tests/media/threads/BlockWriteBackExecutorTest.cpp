// The block write-back executor: barrier chains that keep one backing's
// write-backs in submission order whatever order their tasks start in, the
// chaining rules, operation handles, and chained requests patching a real
// 2IMG file round after round.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "media/BlockWriteBack.h"
#include "media/DiskImage.h"
#include "support/FileContents.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"
#include "support/Watchdog.h"

namespace fs = std::filesystem;
using qelp::Block512Backing;
using qelp::CommitRequest;
using Barrier = std::shared_ptr<Block512Backing::CommitBarrier>;

namespace {

// Used both as the pause between thread starts and as a wait_for timeout; if it is too short the
// ordering tests still pass but no longer prove that later barriers were already blocked.
constexpr auto settle = std::chrono::milliseconds(30);  // long enough for a thread to reach its wait

// The returned barrier waits on `previous`; each test's chain begins with a null predecessor.
Barrier chainAfter(Barrier previous) { return qelp::writeBackExecutor()->makeBarrier(std::move(previous)); }

// Whether `barrier` keeps its predecessor: that one stays alive through it.
bool keepsPredecessor(const std::function<void(Block512Backing::CommitBarrier&)>& prepare) {
  Barrier first = chainAfter(nullptr);
  prepare(*first);
  // The weak pointer observes without owning, so once `first` is moved away the old barrier stays
  // alive only if the new barrier still holds it.
  const std::weak_ptr<Block512Backing::CommitBarrier> watch = first;
  // Kept as a named local so the new barrier, and whatever it owns, lives through the check on the
  // next line.
  const Barrier second = chainAfter(std::move(first));
  return !watch.expired();
}

}  // namespace

TEST(BlockWriteBackBarriers, ThreeStartedInReverseFinishInSubmissionOrder) {
  const Barrier first = chainAfter(nullptr);
  const Barrier second = chainAfter(first);
  const Barrier third = chainAfter(second);
  std::mutex mutex;
  std::vector<int> finished;
  // The thread copies `barrier` and `number` because the parameters end when writeBack returns,
  // while the thread runs on; the mutex and vector are shared by reference.
  auto writeBack = [&](const Barrier& barrier, int number) {
    return std::thread([&, barrier, number] {
      barrier->waitForPredecessors();
      {
        std::lock_guard lock(mutex);
        finished.push_back(number);
      }
      // Released only after the number is recorded, so a successor's wait cannot end before this
      // thread's entry is in `finished`.
      barrier->release();
    });
  };
  // Started in reverse, with a pause after each, so threads 3 and 2 are already blocked in their
  // waits when thread 1 starts.
  std::thread t3 = writeBack(third, 3);
  std::this_thread::sleep_for(settle);
  std::thread t2 = writeBack(second, 2);
  std::this_thread::sleep_for(settle);
  std::thread t1 = writeBack(first, 1);
  {
    qelp::test::Watchdog watchdog("three chained write-backs to finish");
    t1.join();
    t2.join();
    t3.join();
  }
  EXPECT_EQ(finished, (std::vector<int>{1, 2, 3}));
}

TEST(BlockWriteBackBarriers, OnlyACompletePredecessorIsDropped) {
  // Only a wait followed by a release completes a barrier. A release alone, a wait alone, or a
  // release made before the wait all leave the predecessor held by its successor.
  EXPECT_FALSE(keepsPredecessor([](auto& b) {
    b.waitForPredecessors();
    b.release();
  })) << "waited, then released: complete";
  EXPECT_TRUE(keepsPredecessor([](auto& b) { b.release(); })) << "released unrun: its chain still counts";
  EXPECT_TRUE(keepsPredecessor([](auto& b) { b.waitForPredecessors(); })) << "still running";
  EXPECT_FALSE(keepsPredecessor([](auto& b) {
    b.waitForPredecessors();
    b.release();
    b.release();
  })) << "a second release changes nothing";
  EXPECT_TRUE(keepsPredecessor([](auto& b) {
    b.release();
    b.waitForPredecessors();
    b.release();
  })) << "released before it waited: a later release does not complete it";
}

TEST(BlockWriteBackBarriers, AnUnrunPredecessorKeepsItsSuccessorWaitingForTheOnesBeforeIt) {
  const Barrier first = chainAfter(nullptr);
  Barrier lost = chainAfter(first);
  const Barrier last = chainAfter(lost);
  {
    // The request of `lost` is destroyed without running: its ticket releases it.
    Block512Backing::CommitTicket ticket(std::move(lost));
  }
  // Armed before the future, so that it still watches the wait of the
  // future's end should the successor never stop waiting.
  qelp::test::Watchdog watchdog("the successor to stop waiting");
  // Runs on its own thread, so the main thread can check with wait_for that the successor is still
  // blocked.
  auto waiting = std::async(std::launch::async, [&] { last->waitForPredecessors(); });
  // `lost` is released, but `first` is not, so `last` must keep waiting for it.
  EXPECT_EQ(waiting.wait_for(settle), std::future_status::timeout) << "must wait for the first";
  first->release();
  // Twenty seconds is only an upper bound; releasing `first` should end the wait almost at once.
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST(BlockWriteBackBarriers, ALongChainOfUnrunRequestsIsWalkedAndFreedWithoutRecursion) {
  Barrier newest = chainAfter(nullptr);
  for (int i = 0; i < 200000; ++i) {
    Barrier next = chainAfter(newest);
    // `next` already holds `newest`, and a barrier released without running is kept by its
    // successor, so all 200000 links stay chained.
    newest->release();  // never ran
    newest = std::move(next);
  }
  {
    qelp::test::Watchdog watchdog("the newest of a released chain to stop waiting");
    // The wait must get past 200000 released predecessors back to the null start, without stack
    // depth growing with the chain.
    newest->waitForPredecessors();
  }
  newest->release();
  // Dropping the only reference to the newest barrier frees the whole chain; reaching SUCCEED
  // shows this did not exhaust the stack.
  newest.reset();
  SUCCEED();
}

TEST(BlockWriteBackExecutor, IsOneInstance) {
  EXPECT_EQ(qelp::writeBackExecutor().get(), qelp::writeBackExecutor().get());
}

TEST(BlockWriteBackExecutor, AnOperationIsReadyOnlyOnceItsRunReturned) {
  const Barrier before = chainAfter(nullptr);
  CommitRequest request;
  request.valid = true;
  request.imagePath = "/nonexistent/qelp/volume.hdv";
  // The ticket's barrier sits after `before`, so the run cannot start until `before` is released.
  request.ticket = std::make_shared<Block512Backing::CommitTicket>(chainAfter(before));
  // A null previous operation: this request depends on nothing but its barrier.
  const auto operation = qelp::writeBackExecutor()->submit(std::move(request), nullptr);

  std::this_thread::sleep_for(settle);
  // After the settle pause the run is still blocked, so the handle must not report ready yet.
  EXPECT_FALSE(operation->isReady()) << "its run waits for the barrier before it";
  before->release();
  const Block512Backing::WriteBackResult first = [&] {
    qelp::test::Watchdog watchdog("the write-back to return");
    // result() blocks until the run returns; the watchdog covers only that wait.
    return operation->result();
  }();
  EXPECT_TRUE(operation->isReady());
  // A second call returns the stored result and does not run the write-back again.
  const Block512Backing::WriteBackResult second = operation->result();
  EXPECT_FALSE(first.ok);
  // The path cannot be opened, so the result is a failure carrying that error text.
  EXPECT_EQ(first.message, "Cannot open /nonexistent/qelp/volume.hdv for read");
  EXPECT_EQ(second.ok, first.ok);
  EXPECT_EQ(second.message, first.message);
}

TEST(BlockWriteBackExecutor, ExceptionsBecomeFailedResults) {
  using qelp::detail::guardedWriteBack;
  const auto ok = guardedWriteBack([](std::string&) { return true; });
  EXPECT_TRUE(ok.ok);
  EXPECT_TRUE(ok.message.empty());
  const auto refused = guardedWriteBack([](std::string& message) {
    message = "no room";
    return false;
  });
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message, "no room");
  const auto standard =
      guardedWriteBack([](std::string&) -> bool { throw std::runtime_error("disk on fire"); });
  EXPECT_FALSE(standard.ok);
  EXPECT_EQ(standard.message, "disk on fire");
  // An int is not a std::exception, so no text can be taken from it and the fixed message is used.
  const auto other = guardedWriteBack([](std::string&) -> bool { throw 42; });
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.message, "unexpected write-back failure");
}

// Three requests of one backing per round, chained and submitted together,
// each patching block 5 of a ProDOS 2IMG (block 0 lies 64 bytes in, after
// the header) with bytes of its own: the third one's bytes must win.
TEST(BlockWriteBackExecutor, ChainedRequestsPatchA2imgInSubmissionOrder) {
  QELP_REQUIRE_TESTDATA("disks/525/prodos-disk.2mg");
  qelp::test::TempDir dir;
  const fs::path path = dir / "prodos-disk.2mg";
  fs::copy_file(qelp::test::testdataDir() / "disks/525/prodos-disk.2mg", path);
  const std::vector<u8> original = qelp::test::readFileBytes(path);
  constexpr u64 dataOffset = 64;
  // 280 blocks of 512 bytes: 280 × 512 = 143360.
  constexpr u64 dataLength = 143360;
  ASSERT_GE(original.size(), dataOffset + dataLength);
  const FileIdentity mounted = readFileIdentity(path.string(), true);

  const auto executor = qelp::writeBackExecutor();
  // Carried across rounds, so each round's first request chains after the previous round's third.
  Barrier lastBarrier;
  std::shared_ptr<Block512Backing::WriteBackOperation> inFlight;
  for (int round = 0; round < 200; ++round) {
    std::vector<std::shared_ptr<Block512Backing::WriteBackOperation>> operations;
    for (int k = 0; k < 3; ++k) {
      CommitRequest request;
      request.valid = true;
      request.imagePath = path.string();
      request.mountIdentity = mounted;
      request.dataOffset = dataOffset;
      request.dataLength = dataLength;
      request.dirtyBlocks = {5};
      // Each request fills the block with its own byte, round*3+k; for example, round 10 gives 30,
      // 31, 32. The u8 cast wraps, so round 199, k=2 gives 599 − 512 = 87.
      request.blockBytes.assign(512, static_cast<u8>(round * 3 + k));
      // The request owns a ticket on a fresh barrier after the last one. Handing `inFlight` to
      // submit also ties each operation to the one before it.
      request.ticket = std::make_shared<Block512Backing::CommitTicket>(executor->makeBarrier(lastBarrier));
      lastBarrier = request.ticket->barrier;
      inFlight = executor->submit(std::move(request), inFlight);
      operations.push_back(inFlight);
    }
    // All three runs must have returned before the file is read back.
    for (const auto& operation : operations) {
      const auto result = operation->result();
      ASSERT_TRUE(result.ok) << "round " << round << ": " << result.message;
    }
    const std::vector<u8> now = qelp::test::readFileBytes(path);
    ASSERT_EQ(now.size(), original.size());
    for (size_t i = 0; i < now.size(); ++i) {
      // Block 5 covers bytes 64 + 2560 = 2624 up to 64 + 3072 = 3136, exclusive.
      const bool inBlock5 = i >= dataOffset + 5 * 512 && i < dataOffset + 6 * 512;
      // Only the third request's byte may be in block 5, and every byte outside it must match the
      // original copy.
      const u8 expected = inBlock5 ? static_cast<u8>(round * 3 + 2) : original[i];
      ASSERT_EQ(now[i], expected) << "round " << round << " byte " << i;
    }
  }
  // Drops the last operation handle before the folder is checked for leftover files.
  inFlight.reset();
  // Only the image itself may remain; any other entry is a file the write-backs left behind.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "prodos-disk.2mg") << "left behind";

  DiskImage image;
  // After 600 patches the file must still load as a disk image.
  EXPECT_TRUE(image.load(path.string())) << image.lastError;
}
