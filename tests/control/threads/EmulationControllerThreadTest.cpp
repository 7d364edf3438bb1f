// The controller's threads: the paced "Emulation" worker (start, pause,
// park, restart after an exception, the paused autosave heartbeat) and the
// "Disk35WriteBack" queue. These run under ThreadSanitizer as well.
//
// Nothing here passes or fails on how fast the host is: waits poll with a
// generous limit, and pacing is checked against a clock of the test's own.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../ControllerTestSupport.h"
#include "control/EmulationController.h"

namespace {

using namespace std::chrono_literals;
using qelp::test::insertScripted;
using qelp::test::loadProgram;
using qelp::test::makeController;

// Polls until `condition` holds; false after 20 s.
template <class Condition>
bool eventually(Condition condition) {
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

u64 cyclesNow(EmulationController& c) {
  MachineLock held = c.lockMachine();
  return c.memory.cycleCounter;
}

const std::vector<u8> idleLoop = {0x4C, 0x00, 0x03};  // JMP $0300

TEST(EmulationWorker, StartRunsStopParks) {
  auto c = makeController();
  loadProgram(*c, 0x0300, idleLoop);
  c->start();
  ASSERT_TRUE(eventually([&] { return cyclesNow(*c) > 0; }));
  {
    // Holding the machine keeps the worker out between two slices.
    MachineLock held = c->lockMachine();
    const u64 before = c->memory.cycleCounter;
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(c->memory.cycleCounter, before);
  }
  c->stop();
  EXPECT_TRUE(c->workerParked.load());
  EXPECT_EQ(c->runState.load(), 0);
  const u64 parkedAt = cyclesNow(*c);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(cyclesNow(*c), parkedAt) << "a parked worker runs nothing";

  c->start();  // the same worker resumes
  EXPECT_TRUE(eventually([&] { return cyclesNow(*c) > parkedAt; }));
}

TEST(EmulationWorker, PauseFromAnotherThreadAbandonsTheFrame) {
  auto c = makeController();
  loadProgram(*c, 0x0300, idleLoop);
  c->start();
  ASSERT_TRUE(eventually([&] { return cyclesNow(*c) > 0; }));
  c->setRunState(0);
  EXPECT_TRUE(eventually([&] { return c->workerParked.load(); })) << "it parks after its next autosave pass";
  const u64 parkedAt = cyclesNow(*c);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(cyclesNow(*c), parkedAt);
}

TEST(EmulationWorker, StopCancelsARunToRequestWhileTheWorkerChecksIt) {
  auto c = makeController();
  loadProgram(*c, 0x0300, idleLoop);
  {
    MachineLock held = c->lockMachine();
    c->debugger->armRunToAddress(0x9000, {});  // never reached
    c->refreshDebuggerHooks();
  }
  // Frames far longer than their period keep the worker inside its slices,
  // checking the request, when the pause comes.
  c->setFrameCycleBudget(200 * EmulationController::frameCyclesNtsc);
  c->start();
  ASSERT_TRUE(eventually([&] { return cyclesNow(*c) > 20'000; })) << "the hook runs every instruction";
  c->stop();
  EXPECT_FALSE(c->debugger->runToArmed());
  EXPECT_EQ(c->debugger->stopRecord().reason, qelp::StopReason::none);
}

TEST(EmulationWorker, StepsOnTheWorkerThenParks) {
  auto c = makeController();
  loadProgram(*c, 0x0300, std::vector<u8>(16, 0xE8));  // INX x16
  c->start();
  c->stop();
  ASSERT_TRUE(c->workerParked.load());
  {
    MachineLock held = c->lockMachine();
    c->cpu.PC = 0x0300;
    c->cpu.X = 0;
  }
  c->requestSteps(5);
  ASSERT_TRUE(eventually([&] { return c->runState.load() == 0 && c->workerParked.load(); }));
  MachineLock held = c->lockMachine();
  EXPECT_EQ(c->cpu.X, 5);
  EXPECT_EQ(c->cpu.PC, 0x0305);
}

TEST(EmulationWorker, AWorkerThatThrowsIsLoggedAndRestarted) {
  qelp::test::LogLines log;
  auto c = makeController();
  loadProgram(*c, 0x0300, idleLoop);
  qelp::test::ScriptedCard* card = insertScripted(*c, 5);
  std::atomic<int> throwsLeft{1};
  card->speedQuery = [&]() -> double {
    if (throwsLeft.fetch_sub(1) == 1) throw std::runtime_error("card exploded");
    return 1.0;
  };
  c->start();
  ASSERT_TRUE(eventually([&] { return !c->workerAlive.load(); }));
  EXPECT_TRUE(log.has("ERROR Emulation: thread terminated by exception: card exploded"));
  EXPECT_EQ(c->runState.load(), 0);
  EXPECT_TRUE(c->workerParked.load());

  c->start();
  EXPECT_TRUE(log.has("WARN Emul: CPU worker had died (see the barrier's error above) \u2014 restarting it"));
  EXPECT_TRUE(eventually([&] { return cyclesNow(*c) > 0; })) << "the new worker runs";
  c->stop();
}

// A clock that stands still while the worker runs and moves on only when it
// sleeps or waits, by exactly as long as asked: every frame then finds its
// deadline a whole period away. Each sleep and wait is recorded with what
// `observe` reads on the worker's own thread at that moment.
class SteppedClock final : public qelp::PacingClock {
 public:
  struct Pause {
    i64 atNs;      // the clock when it began
    i64 ns;        // how long
    u64 observed;  // what observe() returned then
  };
  std::function<u64()> observe = [] { return u64{0}; };

  i64 nowNs() override { return now.load(); }
  void sleepNs(i64 ns) override { record(sleeps, ns); }
  void waitNs(std::unique_lock<std::mutex>& lock, std::condition_variable&, i64 ns,
              const std::function<bool()>& wake) override {
    if (wake()) return;
    record(waits, ns);
    // Let the other threads in, as a real wait would.
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
  }
  std::vector<Pause> sleepsTaken() const { return copy(sleeps); }
  std::vector<Pause> waitsTaken() const { return copy(waits); }

 private:
  void record(std::vector<Pause>& list, i64 ns) {
    const u64 observed = observe();
    std::lock_guard<std::mutex> lock(mutex);
    list.push_back({now.load(), ns, observed});
    now += ns;
  }
  std::vector<Pause> copy(const std::vector<Pause>& list) const {
    std::lock_guard<std::mutex> lock(mutex);
    return list;
  }
  std::atomic<i64> now{1'000'000'000};
  mutable std::mutex mutex;
  std::vector<Pause> sleeps, waits;
};

TEST(EmulationWorker, EveryFrameSleepsUntilItsDeadline) {
  SteppedClock clock;  // outlives the controller
  auto c = makeController();
  loadProgram(*c, 0x0300, idleLoop);
  c->pacingClock = &clock;
  clock.observe = [&c] { return c->memory.cycleCounter; };  // read on the worker's thread
  c->start();
  ASSERT_TRUE(eventually([&] { return clock.sleepsTaken().size() >= 5; }));
  c->stop();

  // The first frame may be short, ending on the video frame's boundary; each
  // later one runs one whole video frame (the last instruction may run past
  // its end by a few cycles) and then sleeps a whole period, since the clock
  // stood still while it ran.
  const std::vector<SteppedClock::Pause> sleeps = clock.sleepsTaken();
  const i64 period = EmulationController::framePeriodNtscNs;
  for (size_t k = 0; k < 5; ++k) {
    SCOPED_TRACE("frame " + std::to_string(k));
    EXPECT_EQ(sleeps[k].ns, period);
    EXPECT_EQ(sleeps[k].atNs, sleeps[0].atNs + static_cast<i64>(k) * period) << "deadlines one period apart";
    if (k > 0) {
      EXPECT_NEAR(static_cast<double>(sleeps[k].observed - sleeps[k - 1].observed),
                  static_cast<double>(EmulationController::frameCyclesNtsc), 8.0);
    }
  }
}

TEST(EmulationWorker, PausedWorkerKeepsTheAutosaveHeartbeat) {
  qelp::test::RecordingSaves saves;  // outlives the controller, which drains it
  qelp::test::StillMedium medium;
  SteppedClock clock;
  auto c = makeController();
  loadProgram(*c, 0x0300, idleLoop);
  insertScripted(*c, 6)->media = {&medium};
  c->mediaSaves = &saves;
  c->pacingClock = &clock;
  clock.observe = [&saves] { return static_cast<u64>(saves.count("poll")); };
  c->start();
  c->stop();
  ASSERT_TRUE(eventually([&] { return clock.waitsTaken().size() >= 4; }));
  c.reset();

  // One autosave pass before each paused wait of 50 ms.
  const std::vector<SteppedClock::Pause> waits = clock.waitsTaken();
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(waits[k].ns, EmulationController::pausedWaitNs) << k;
    if (k > 0) {
      EXPECT_EQ(waits[k].observed, waits[k - 1].observed + 1) << k;
    }
  }
}

// ---- the deferred 3.5-inch write-back queue ----

qelp::PendingDiskSave saveThat(std::function<bool(std::string&)> commit) {
  qelp::PendingDiskSave save;
  save.valid = true;
  save.commit = [commit = std::move(commit)](std::string& error, std::string*) { return commit(error); };
  return save;
}

TEST(WriteBackQueue, SavesRunInOrderAndCompleteUnderTheMachineMutex) {
  auto c = makeController();
  qelp::test::EventLog events;
  std::atomic<int> done{0};
  std::thread::id writer[2];
  {
    MachineLock held = c->lockMachine();
    for (int i = 0; i < 2; ++i) {
      c->writeBackQueue.enqueue(saveThat([&, i](std::string&) {
                                  writer[i] = std::this_thread::get_id();
                                  events.add("commit" + std::to_string(i));
                                  return true;
                                }),
                                [&, i](bool ok, const std::string& error) {
                                  events.add("done" + std::to_string(i) + (ok ? ":ok" : ":failed") + error);
                                  ++done;
                                });
    }
    ASSERT_TRUE(eventually([&] { return !events.snapshot().empty(); }));
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(done.load(), 0) << "completions wait for the machine mutex";
  }
  ASSERT_TRUE(eventually([&] { return done.load() == 2; }));
  const std::vector<std::string> expected = {"commit0", "done0:ok", "commit1", "done1:ok"};
  EXPECT_EQ(events.snapshot(), expected);
  EXPECT_EQ(writer[0], writer[1]) << "one thread writes them all";
  EXPECT_NE(writer[0], std::this_thread::get_id());
}

TEST(WriteBackQueue, FailedSaveWarnsAndReportsTheError) {
  qelp::test::LogLines log;
  auto c = makeController();
  std::promise<std::pair<bool, std::string>> outcome;
  c->writeBackQueue.enqueue(saveThat([](std::string& error) {
                              error = "disk full";
                              return false;
                            }),
                            [&](bool ok, const std::string& error) {
                              outcome.set_value({ok, error});
                            });
  auto future = outcome.get_future();
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  const auto [ok, error] = future.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "disk full");
  EXPECT_TRUE(log.has("WARN Sony35: Deferred write-back failed: disk full"));
}

TEST(WriteBackQueue, InvalidAndLateSavesAreDropped) {
  auto c = makeController();
  std::atomic<int> calls{0};
  auto count = [&](std::string&) {
    ++calls;
    return true;
  };
  auto completion = [&](bool, const std::string&) { ++calls; };
  qelp::PendingDiskSave invalid = saveThat(count);
  invalid.valid = false;
  c->writeBackQueue.enqueue(std::move(invalid), completion);
  c->writeBackQueue.shutdown();
  c->writeBackQueue.enqueue(saveThat(count), completion);
  c->writeBackQueue.shutdown();
  EXPECT_EQ(calls.load(), 0);
}

TEST(WriteBackQueue, ControllerTeardownWritesQueuedSavesBeforeTheDrain) {
  auto* devices = new qelp::test::RecordingDevices;
  std::shared_ptr<qelp::test::EventLog> events = devices->events;
  auto c = makeController(std::unique_ptr<qelp::NoSlotDevices>(devices));
  qelp::test::RecordingSaves saves;
  saves.onDrain = [events] { events->add("drain"); };
  c->mediaSaves = &saves;
  events->clear();
  for (int i = 0; i < 3; ++i) {
    devices->sink->enqueue(saveThat([events, i](std::string&) {
                             events->add("commit" + std::to_string(i));
                             return true;
                           }),
                           nullptr);
  }
  c.reset();
  const std::vector<std::string> expected = {"commit0", "commit1", "commit2", "drain", "detach", "destroyed"};
  EXPECT_EQ(events->snapshot(), expected);
}

}  // namespace
