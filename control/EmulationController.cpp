// EmulationController: construction and teardown, run states, the worker
// thread, and the frame and slice loops.

#include "control/EmulationController.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <system_error>

#include "control/EmulationControllerPacing.h"
#include "control/InputJournal.h"
#include "core/ActivityCounters.h"
#include "core/Storage35Devices.h"
#include "platform/ThreadControl.h"
#include "services/DebugSwitches.h"
#include "services/Logger.h"
#include "services/NamedThread.h"

// ---- construction and teardown ----

EmulationController::EmulationController(bool noAudioDevice, std::unique_ptr<qelp::NoSlotDevices> devices)
    : noAudioDevice(noAudioDevice),
      cpu(&memory),
      devices(std::move(devices)),
      writeBackQueue(this),
      noSlotClock(std::make_unique<NoSlotClock>()),
      journal(std::make_shared<InputJournalState>()),
      mediaSaves(&qelp::defaultMediaSaveServices()),
      seenInputActivity(inputActivityCounter.load()),
      seenIrreversibleEffects(irreversibleEffectCounter.load()) {
  // The machine's 65C02 is the plain part: no bit instructions, WAI or STP.
  cpu.plain65C02 = true;
  // force65C02 overrides whatever kind the CPU was built with when the opcode table is chosen.
  cpu.installOpcodeTable(cpu.force65C02 ? cpuKind65C02 : cpu.kind);

  // Only an explicit setting changes Memory's default.
  if (envIsSet("QELP_IWM_AUTHORITATIVE")) {
    // The variable counts as on unless it is zero, and Memory's current default is the fallback.
    // The profile, when there is one, is given the same value so the two agree.
    memory.iwmAuthoritative = envFlagOnUnlessZero("QELP_IWM_AUTHORITATIVE", memory.iwmAuthoritative);
    if (memory.profile) memory.profile->setIwmAuthoritative(memory.iwmAuthoritative);
  }

  // The debugger reads the machine through this pointer, and Memory reports watch hits to it as
  // its watch sink. The destructor clears watchSink before the debugger member is destroyed.
  debugger = std::make_unique<qelp::Debugger>();
  debugger->memory = &memory;
  memory.watchSink = debugger.get();

  // updateFastPaths is called last, after every Memory pointer it may depend on is set, with the
  // accelerator explicitly null.
  memory.attachCpu(&cpu);
  if (this->devices) this->devices->attach(memory, writeBackQueue);
  memory.accelerator = nullptr;
  memory.noSlotClock = noSlotClock.get();
  memory.updateFastPaths();
}

EmulationController::~EmulationController() {
  // shuttingDown is set before the notify, so a worker parked in its wait sees it in its predicate
  // and leaves workerLoop. The join comes before anything the worker uses is torn down.
  shuttingDown = true;
  notifyAll();
  if (worker.joinable()) worker.join();
  writeBackQueue.shutdown();
  // Background saves finish before the media and the process go away.
  mediaSaves->drainMediaCommits();
  // Memory's pointers into parts this object owns are cleared before those parts are destroyed,
  // and the fast paths are rebuilt without them.
  memory.inputTap = nullptr;
  memory.attachCpu(nullptr);
  if (devices) {
    devices->detach(memory);
    devices.reset();
  }
  memory.noSlotClock = nullptr;
  memory.accelerator = nullptr;
  memory.updateFastPaths();
  memory.watchSink = nullptr;
}

// The unique_lock is moved into the returned MachineLock, so the mutex stays held until that
// object releases it. std::mutex is not recursive, so a thread already holding it must not call
// this.
MachineLock EmulationController::lockMachine() {
  MachineLock held;
  held.controller = this;
  held.lock = std::unique_lock<std::mutex>(machineMutex);
  return held;
}

// ---- run states ----

void EmulationController::setRunState(int state) {
  // Any state other than paused clears workerParked and turns a shown rewind target into the point
  // to cut the history back to; exchange(-1) consumes it once. resumedMark is set only on a change
  // from 0 to 1, not from 2 to 1.
  if (state != 0) {
    workerParked = false;
    const i64 target = rewindTarget.exchange(-1);
    if (target != -1) rewindTruncateTo = target;
    if (state == 1 && runState.load() == 0) resumedMark = true;
  }
  // Pausing cancels a pending run-to, and any state but stepping drops untaken steps. Audio plays
  // only in state 1, and runState is stored after the side fields before the worker is woken.
  if (state == 0) debugger->cancelRunTo();
  if (state != 2) pendingSteps = 0;
  setAudioPaused(state != 1);
  runState = state;
  notifyAll();
}

void EmulationController::requestSteps(int steps) {
  // Steps accumulate: two calls of 3 before the worker takes any leave 6 pending.
  if (steps <= 0) return;
  pendingSteps += steps;
  setRunState(2);
}

void EmulationController::pause() {
  debugger->cancelRunTo();
  pendingSteps = 0;
  setAudioPaused(true);
  runState = 0;
  notifyAll();
}

void EmulationController::pauseOnStop() { pause(); }

void EmulationController::start() {
  workerParked = false;
  setAudioPaused(false);
  rewindTarget = -1;
  rewindTruncateTo = -1;
  runState = 1;
  notifyAll();

  // A live worker just picks up the new state. One whose body returned (workerAlive false) is
  // joined and replaced.
  if (worker.joinable()) {
    if (workerAlive) return;
    worker.join();
    logWarn("Emul", "CPU worker had died (see the barrier's error above) \u2014 restarting it");
  }
  workerAlive = true;
  // workerAlive is set before the thread exists, so a racing start() returns early instead of
  // spawning a second worker. If the thread cannot be created, the flag is reset and the exception
  // propagates.
  try {
    worker = std::thread([this] { workerThreadBody(); });
  } catch (...) {
    workerAlive = false;
    throw;
  }
}

void EmulationController::stop() {
  pause();
  if (!worker.joinable()) return;
  // The worker announces parking under the machine mutex, so the wake-up is
  // not lost between the test and the wait.
  std::unique_lock<std::mutex> lock(machineMutex);
  // The wait never gives up; it warns every stopWarnEveryMs and counts the time already spent, so
  // the first warning says 1000 ms and the second 2000 ms.
  for (u64 waited = stopWarnEveryMs; !machineCondition.wait_for(
           lock, std::chrono::milliseconds(stopWarnEveryMs), [this] { return workerParked.load(); });
       waited += stopWarnEveryMs) {
    logWarn("Emul", "stop(): worker not parked after " + std::to_string(waited) + " ms \u2014 still waiting");
  }
}

// ---- the worker ----

void EmulationController::workerThreadBody() {
  qelp::runThreadBody("Emulation", [this] {
    std::error_code refusal;
    // A refused priority raise is only logged; the loop runs either way.
    if (qelp::platform::raiseCurrentThreadPriority(refusal)) {
      logDebug("Emulation", "thread raised to above normal priority");
    } else {
      logDebug("Emulation",
               "thread runs at normal priority: the system refused to raise it (" + refusal.message() + ")");
    }
    workerLoop();
  });
  // However the body ends, the controller is left paused and marked dead, so a later start() joins
  // and restarts it. workerParked is set under the mutex so a waiting stop() cannot miss it.
  runState = 0;
  workerAlive = false;
  {
    std::lock_guard<std::mutex> lock(machineMutex);
    workerParked = true;
  }
  notifyAll();
}

void EmulationController::workerLoop() {
  qelp::FramePacer pacer;
  pacer.restart(pacingClock->nowNs());
  qelp::HangSampler hangSampler;  // an empty ring
  const bool hangSampling = debugSwitches().traceHang;
  if (hangSampling) {
    std::lock_guard<std::mutex> lock(machineMutex);
    memory.hotSwitchRecording = 1;
  }
  if (shuttingDown) return;
  do {
    driveMediaAutosave();
    // The state is read once per iteration; a change during the frame is caught by the recheck
    // before each slice.
    const i32 state = runState.load();
    if (state == 1) {
      workerParked = false;
      const double budget = static_cast<double>(frameBudget());
      double done = 0.0;
      bool abandoned = false;
      // Each slice takes and drops the mutex, so other threads can lock the machine between
      // slices. A frame abandoned by a pause or shutdown skips finishFrame, the hang sample and
      // the sleep.
      while (done < budget) {
        if (shuttingDown || runState.load() != 1) {
          abandoned = true;
          break;
        }
        std::lock_guard<std::mutex> lock(machineMutex);
        done = runSlice(budget, done);
      }
      if (abandoned) continue;
      finishFrame();
      if (hangSampling) sampleHang(hangSampler);
      const i64 sleepNs = pacer.afterFrame(pacingClock->nowNs(), framePeriodNs.load());
      if (sleepNs > 0) pacingClock->sleepNs(sleepNs);
    } else if (state == 2) {
      workerStep();
    } else {
      // workerParked is set and announced under the mutex stop() waits with. The worker then waits
      // up to pausedWaitNs, and the pacer restarts afterwards so paused time is not counted as
      // lateness.
      std::unique_lock<std::mutex> lock(machineMutex);
      workerParked = true;
      notifyAll();  // a stop() waiting for the worker to park
      pacingClock->waitNs(lock, machineCondition, pausedWaitNs,
                          [this] { return shuttingDown.load() || runState.load() != 0; });
      pacer.restart(pacingClock->nowNs());
    }
  } while (!shuttingDown);
}

void EmulationController::workerStep() {
  workerParked = false;
  // At most one step is taken per iteration, holding the mutex only for that step. A negative
  // counter left by the decrement is reset to 0.
  if (pendingSteps.load() > 0) {
    {
      std::lock_guard<std::mutex> lock(machineMutex);
      stepInstruction();
    }
    if (pendingSteps.fetch_sub(1) <= 0) pendingSteps = 0;
  }
  // With no steps left, the state goes from 2 to 0 only if it is still 2. If requestSteps added
  // steps in between, it goes back to 2 so they are not stranded.
  if (pendingSteps.load() <= 0) {
    i32 stepping = 2;
    if (runState.compare_exchange_strong(stepping, 0) && pendingSteps.load() > 0) {
      i32 paused = 0;
      runState.compare_exchange_strong(paused, 2);
    }
  }
}

// ---- frames and slices ----

double EmulationController::runSlice(double budget, double done) {
  // For example, a budget of 17030, done 0 and speed 2 want 34060 cycles, clamped to 4096. If all
  // run, done becomes 2048. The floor on speed keeps the divisor above zero.
  const double speed = std::max(speedFactor(), minSpeedFactor);
  updateEffectiveClock(speed);
  const double wanted = std::ceil((budget - done) * speed);
  const int n = static_cast<int>(std::clamp(wanted, 1.0, static_cast<double>(maxSliceCycles)));
  const int ran = runCycles(n);
  // When runCycles reports no cycles, the requested n is counted anyway so the frame loop still
  // advances.
  return done + static_cast<double>(ran > 0 ? ran : n) / speed;
}

void EmulationController::finishFrame() {
  if (IwmDevice* iwm = devices ? devices->iwm() : nullptr) {
    std::lock_guard<std::mutex> lock(machineMutex);
    iwm->currentCycle = memory.cycleCounter;
    iwm->advanceTo(memory.cycleCounter);
  }
  std::lock_guard<std::mutex> lock(machineMutex);
  if (rewindHistory.enabled) captureRewindPoint();
}

void EmulationController::runFrame() {
  driveMediaAutosave();
  const i32 state = runState.load();
  if (state == 0) return;
  // On the caller's thread, stepping takes every pending step at once and then pauses. Running
  // uses activeBudget rather than frameBudget(), and finishFrame runs even when a pause ended the
  // frame early.
  if (state == 2) {
    const i32 steps = pendingSteps.exchange(0);
    if (steps > 0) {
      std::lock_guard<std::mutex> lock(machineMutex);
      for (i32 i = 0; i < steps; ++i) stepInstruction();
    }
    runState = 0;
    return;
  }
  if (state == 1) {
    const double budget = static_cast<double>(activeBudget.load());
    double done = 0.0;
    while (done < budget) {
      std::lock_guard<std::mutex> lock(machineMutex);
      if (runState.load() != 1) break;
      done = runSlice(budget, done);
    }
    finishFrame();
  }
}

SlotPeripheral* EmulationController::busOwningCard() const {
  for (int slot = 0; slot < SlotBus::slotCount; ++slot) {
    SlotPeripheral* card = memory.slotBus.card(slot);
    if (card && card->cardCpuOwnsBus()) return card;
  }
  return nullptr;
}

int EmulationController::runCycles(int n) {
  // The journal may shorten the slice; playback cuts it at the next due entry.
  n = pumpInputJournal(n);
  // A stop left from the previous slice is cleared on the first running slice after it, so the CPU
  // does not stop again at once at the same breakpoint.
  if (debugger->stopRecord().reason != qelp::StopReason::none && runState.load() == 1) resumePastStop();
  if (resumedMark.exchange(false)) noteInputActivity();

  int ran = 0;
  // A card owning the bus runs first. If it hands the bus back partway, for example ran 1000 of n
  // 4096, the 6502 runs the remaining 3096.
  if (SlotPeripheral* card = n > 0 ? busOwningCard() : nullptr) {
    ran = runCardCpuSlice(*card, n);
    if (debugger->stopRecord().reason != qelp::StopReason::none) {
      pauseOnStop();
      n = 0;
    } else if (ran >= n || card->cardCpuOwnsBus()) {
      n = 0;
    } else {
      n -= ran;  // the card gave the bus back inside the slice; the 6502 runs the rest
    }
  }
  if (n > 0) {
    // A hook left installed after the debugger went inactive is dropped, and the watches are
    // rebuilt before running.
    if (cpu.debugHook == debugger.get() && !debugger->isActive()) refreshDebuggerHooks();
    const int d = cpu.run(n);
    if (debugger->stopRecord().reason != qelp::StopReason::none) {
      pauseOnStop();
      ran += d;
    } else if (SlotPeripheral* taker = d < n ? busOwningCard() : nullptr) {
      const int r = runCardCpuSlice(*taker, n - d);
      if (debugger->stopRecord().reason != qelp::StopReason::none) pauseOnStop();
      ran += d + r;
    } else {
      ran += d;
    }
  }
  memory.slotBus.endSlice();
  if (devices) devices->syncEmulationTime(memory.cycleCounter);
  return ran;
}

int EmulationController::runCardCpuSlice(SlotPeripheral& card, int n) {
  qelp::Debugger& dbg = *debugger;
  dbg.cardCpuRunning = true;
  if (dbg.observer) dbg.observer->cardCpuActive(true);
  const qelp::RunToRequest& request = dbg.runToRequest();
  const bool cycleRequest =
      dbg.runToArmed() && request.kind == qelp::StopReason::runToCycle && !request.stackCpu;
  int ran = 0;
  // With watchpoints or an armed cycle run-to, the card runs one instruction at a time so a stop
  // lands where it happened. A step reporting no cycles ends the slice.
  if (dbg.hasWatchpoints() || cycleRequest) {
    // One card instruction at a time, so that a watch or a due cycle stop
    // ends the slice where it happened.
    while (ran < n && card.cardCpuOwnsBus()) {
      const int r = card.runCardCpu(1);
      if (r <= 0) break;
      ran += r;
      if (dbg.stopRecord().reason != qelp::StopReason::none || dbg.checkCycleStop(cpu.PC)) break;
    }
  } else {
    ran = card.runCardCpu(n);
  }
  if (dbg.observer) dbg.observer->cardCpuActive(false);
  dbg.cardCpuRunning = false;
  return ran;
}

void EmulationController::stepInstruction() {
  pumpInputJournal(1);
  noteInputActivity();
  const u64 activityBefore = inputActivityCounter.load();
  if (SlotPeripheral* card = busOwningCard()) {
    qelp::Debugger& dbg = *debugger;
    dbg.cardCpuRunning = true;
    if (dbg.observer) dbg.observer->cardCpuActive(true);
    card->runCardCpu(1);
    if (dbg.observer) dbg.observer->cardCpuActive(false);
    dbg.cardCpuRunning = false;
  } else {
    const u16 pc = cpu.PC;
    if (debugger->isActive()) {
      debugger->beforeSingleStep(pc);
      // tookInterrupt is cleared before the step so it reflects only this step and chooses
      // onInterrupt or afterInstruction. It is cleared again afterwards.
      cpu.tookInterrupt = false;
      cpu.step();
      if (cpu.tookInterrupt) {
        debugger->onInterrupt(cpu, pc, cpu.cycles);
      } else {
        debugger->afterInstruction(cpu, pc, cpu.cycles);
      }
    } else {
      cpu.tookInterrupt = false;
      cpu.step();
    }
    cpu.tookInterrupt = false;
  }
  noteInputAfterStep(activityBefore);
}

void EmulationController::resumePastStop() {
  const qelp::StopRecord& stop = debugger->stopRecord();
  const bool boundaryStop =
      stop.reason == qelp::StopReason::breakpoint || (stop.reason >= 4 && stop.reason <= 10);
  // The breakpoint is passed once only for a 6502 stop still sitting at the stopped PC with a
  // breakpoint there or a run-to armed. The stop record is cleared in every case.
  if (boundaryStop && !stop.fromCardCpu && stop.pc == cpu.PC &&
      (debugger->hasBreakpointAt(stop.pc, stop.pcBank) || debugger->runToArmed())) {
    debugger->passBreakpointOnce(stop.pc, cpu.SP);
  }
  debugger->clearStop();
}

void EmulationController::refreshDebuggerHooks() {
  cpu.debugHook = debugger->isActive() ? debugger.get() : nullptr;
  // Every watch is cleared first so removed ones do not linger. Flag bit 2 re-arms a write watch
  // and bit 1 a read watch.
  memory.clearWriteWatches();
  memory.clearReadWatches();
  for (const qelp::WatchpointInfo& watch : debugger->listWatchpoints()) {
    if (watch.flags & 2) memory.setWriteWatch(watch.address, true);
    if (watch.flags & 1) memory.setReadWatch(watch.address, true);
  }
}
