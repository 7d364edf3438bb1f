// The controller's threads: the paced "Emulation" worker (start, pause,
// park, restart after an exception, the paused autosave heartbeat) and the
// "Disk35WriteBack" queue. These run under ThreadSanitizer as well.
//
// Nothing here passes or fails on how fast the host is: waits poll with a
// generous limit, and the pacing check is an upper bound that holds however
// loaded the machine is.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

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

TEST(EmulationWorker, PacedFramesKeepRealTime) {
  auto c = makeController();
  loadProgram(*c, 0x0300, idleLoop);
  const auto begin = std::chrono::steady_clock::now();
  c->start();
  std::this_thread::sleep_for(300ms);
  c->stop();
  const double elapsedNs =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count();
  const u64 cycles = cyclesNow(*c);
  // A frame never starts before its deadline, so however fast the host, at
  // most elapsed / period + 1 frames ran, each ending on a frame boundary.
  const double frames = elapsedNs / static_cast<double>(EmulationController::framePeriodNtscNs) + 2.0;
  EXPECT_LE(static_cast<double>(cycles), frames * EmulationController::frameCyclesNtsc)
      << "the worker ran ahead of real time";
  EXPECT_GT(cycles, 0u);
}

TEST(EmulationWorker, PausedWorkerKeepsTheAutosaveHeartbeat) {
  qelp::test::RecordingSaves saves;  // outlives the controller, which drains it
  qelp::test::StillMedium medium;
  auto c = makeController();
  loadProgram(*c, 0x0300, idleLoop);
  insertScripted(*c, 6)->media = {&medium};
  c->mediaSaves = &saves;
  c->start();
  c->stop();
  const auto begin = std::chrono::steady_clock::now();
  const size_t before = saves.count("poll");
  ASSERT_TRUE(eventually([&] { return saves.count("poll") >= before + 3; }));
  const double elapsedMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  // Waits last 50 ms unless something changes, so polls cannot come faster.
  EXPECT_LE(static_cast<double>(saves.count("poll") - before), elapsedMs / 50.0 + 2.0);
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
