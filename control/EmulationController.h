#pragma once
// The emulation controller builds one complete machine, owns it for its whole
// life and runs it: one frame per call on the caller's thread (capture mode,
// no pacing), or paced in real time on its own "Emulation" worker thread
// (interactive mode).
//
// Whoever touches the machine while the worker may be running holds the
// machine mutex (through lockMachine). The worker holds it for one slice of
// at most 4,096 CPU cycles at a time, so other threads get in between
// slices. The run-state fields are atomics that any thread may change; a
// change that must wake the worker notifies the machine condition variable.
//
// One worker iteration:
//
//   autosave pass (under the mutex)
//   run state 0: park, waiting up to 50 ms for a change
//   run state 2: one single step per pending step
//   run state 1: frameBudget() cycles in slices of <= 4,096, each under the
//                mutex -> IWM catch-up -> rewind capture -> hang sample ->
//                sleep until the frame's deadline (resynchronise when more
//                than 100 ms late)
//
// The object is very large (Memory holds all RAM and ROM images) and is built
// in place, never copied or moved.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/ControlInterfaces.h"
#include "control/Debugger.h"
#include "control/EmulationControllerPacing.h"
#include "control/HangSampler.h"
#include "control/MachineLock.h"
#include "control/RewindHistory.h"
#include "core/FastChip.h"
#include "core/InputTap.h"
#include "core/M6502.h"
#include "core/Memory.h"
#include "core/NoSlotClock.h"
#include "core/ZipChip.h"
#include "services/Types.h"

class EmulationController {
 public:
  // ---- constants ----
  static constexpr int maxSliceCycles = 4096;    // longest hold of the machine mutex by a slice
  static constexpr int frameCyclesNtsc = 17030;  // 65 cycles x 262 lines
  static constexpr int frameCyclesPal = 20280;   // 65 cycles x 312 lines
  static constexpr double nominalClockNtscHz = 1022727.0;
  static constexpr double nominalClockPalHz = 1015625.0;
  static constexpr i64 framePeriodNtscNs = 16651560;  // real time of one NTSC frame
  static constexpr i64 framePeriodPalNs = 19968000;
  static constexpr int budgetOneFrame = 1000000;         // configured budget that stands for one frame
  static constexpr double minSpeedFactor = 0.001;        // speed factors are floored here
  static constexpr i64 pausedWaitNs = 50'000'000;        // a paused worker wakes this often
  static constexpr int stopWarnEveryMs = 1000;           // stop() repeats its warning this often
  static constexpr u64 rewindCapacity = 1800;            // snapshots the rewind history keeps
  static constexpr u64 journalCheckCyclesNtsc = 255450;  // 15 frames between journal checks
  static constexpr u64 journalCheckCyclesPal = 304200;

  // The input journal: records host input with the cycle it took effect at,
  // or plays a recording back (control/InputJournal.h).
  class InputJournalState;

  // Deferred 3.5-inch saves, written in order on the "Disk35WriteBack"
  // thread (started by the first save) without the machine mutex; each
  // completion then runs under the machine mutex.
  class WriteBackQueue final : public qelp::Disk35WriteBackSink {
   public:
    explicit WriteBackQueue(EmulationController* owner) : owner(owner) {}
    ~WriteBackQueue() override;
    WriteBackQueue(const WriteBackQueue&) = delete;
    WriteBackQueue& operator=(const WriteBackQueue&) = delete;

    // Drops an invalid save, and any save once shutdown has begun, without
    // calling done; false then.
    bool enqueue(qelp::PendingDiskSave&& save,
                 std::function<void(bool ok, const std::string& error)> done) override;
    // Stops accepting, lets the thread write what was queued and joins it;
    // anything still queued is written here without its completion.
    void shutdown();

   private:
    struct Entry {
      qelp::PendingDiskSave save;
      std::function<void(bool ok, const std::string& error)> done;
    };
    void threadBody();

    EmulationController* owner;  // not owned; its machine mutex guards the completions
    std::mutex mutex;            // guards entries and stopped
    std::condition_variable workSignal;
    std::deque<Entry> entries;  // first in, first out
    std::thread thread;         // "Disk35WriteBack"; empty until the first save
    bool stopped = false;       // set by shutdown; nothing is accepted afterwards
  };

  // ---- configuration ----
  const bool noAudioDevice;  // the front end records WAV instead of playing sound

  // ---- owned parts, in construction order ----
  Memory memory;                                 // address space, slot bus and cards, keyboard, video timing
  M6502 cpu;                                     // bound to memory
  std::unique_ptr<qelp::NoSlotDevices> devices;  // sound and 3.5-inch devices; null while the build has none
  WriteBackQueue writeBackQueue;                 // deferred 3.5-inch saves
  // The No-Slot Clock under the system ROM; Memory points at it from
  // construction to teardown. Its state is in every machine snapshot.
  std::unique_ptr<NoSlotClock> noSlotClock;
  // CPU-socket accelerators, kept at the standard's nominal clock by
  // setVideoStandard. Nothing installs one into Memory (its accelerator
  // pointer stays null unless a caller sets it); once installed, one changes
  // the cycles run per frame and its record joins the snapshot.
  qelp::ZipChip zipChip;
  qelp::FastChip fastChip;
  qelp::ZipChip secondZipChip;
  // The rewind history and what the controller keeps beside it, touched
  // under the machine mutex. Capture is off unless setRewindCapture turns it on.
  RewindHistory rewindHistory{rewindCapacity};
  std::vector<u64> rewindBoundaries;                    // cycles of input changes, resets and speed changes
  std::map<u64, std::vector<u8>> inputStateBySnapshot;  // snapshot cycle -> game input + keyboard record
  // The input journal; Memory's input tap points at it while a journal is on.
  std::shared_ptr<InputJournalState> journal;
  std::atomic<bool> journalEnded{false};     // a recording has ended
  std::atomic<bool> journalDiverged{false};  // a playback left the recording
  std::unique_ptr<qelp::Debugger> debugger;  // CPU hook and watch sink
  qelp::MediaSaveServices* mediaSaves;       // not owned; the background savers
  // The worker's clock (not owned): the host's, unless a test sets its own before start().
  qelp::PacingClock* pacingClock = &qelp::steadyPacingClock();

  // ---- run state ----
  std::atomic<i32> runState{0};                              // 0 paused, 1 running, 2 stepping
  std::atomic<i32> activeBudget{frameCyclesNtsc};            // cycles of the next frame
  std::atomic<double> effectiveClockHz{nominalClockNtscHz};  // CPU cycles per second, speed included
  std::atomic<double> timingClockHz{nominalClockNtscHz};     // pacing clock told to the cards
  std::atomic<i32> configuredBudget{frameCyclesNtsc};        // budget as the front end set it
  std::atomic<i64> framePeriodNs{framePeriodNtscNs};         // real-time length of a frame
  std::atomic<i32> videoStandard{0};                         // 0 NTSC, 1 PAL
  std::atomic<i32> pendingSteps{0};                          // single steps still to take
  std::atomic<bool> shuttingDown{false};
  std::atomic<bool> workerParked{false};  // the worker waits in the paused state (or has ended)
  std::atomic<bool> workerAlive{false};   // the worker thread's body has not returned
  std::atomic<i64> rewindTarget{-1};      // rewound snapshot being shown, -1 none
  std::atomic<i64> rewindTruncateTo{-1};  // history to cut back to on resume, -1 none
  std::atomic<bool> resumedMark{false};   // the next slice looks for input activity

  // ---- construction ----
  // devices may be null (the machine then has no sound or 3.5-inch hardware).
  explicit EmulationController(bool noAudioDevice, std::unique_ptr<qelp::NoSlotDevices> devices = nullptr);
  // Joins the worker, shuts the write-back queue, drains the media saves,
  // then frees the devices and the machine.
  ~EmulationController();
  EmulationController(const EmulationController&) = delete;
  EmulationController& operator=(const EmulationController&) = delete;

  // ---- the no-slot devices ----
  // The audio output and the speaker; null without sound devices. The front
  // end adds sources for a WAV recording and renders the mix itself.
  AudioOutput* audioOutput() { return devices ? devices->audioOutput() : nullptr; }
  SpeakerDevice* speaker() { return devices ? devices->speaker() : nullptr; }

  // ---- running (EmulationController.cpp) ----
  // Blocks until the machine mutex is held. Not for a thread that holds it.
  [[nodiscard]] MachineLock lockMachine();
  // Runs the machine on the worker thread (restarting a worker that died).
  void start();
  // Pauses and waits until the worker has parked.
  void stop();
  void setRunState(int state);
  // Adds single steps and switches to the stepping state.
  void requestSteps(int steps);
  // One frame on the calling thread; a stop inside it shows in the debugger's stop record.
  void runFrame();
  // Installs the debugger as the CPU's hook while it is active and re-arms Memory's watches.
  void refreshDebuggerHooks();
  // One slice of at most `cycles`; the caller holds the machine mutex.
  int runCycles(int cycles);
  // One instruction; the caller holds the machine mutex.
  void stepInstruction();

  // ---- speed and clock rates (EmulationControllerSpeed.cpp) ----
  void setVideoStandard(int standard);
  // The budget of every frame and the clocks that follow from it (at the next slice).
  void setFrameCycleBudget(int cycles);
  // The frames to come run `cycles` cycles and the clocks stay those of the
  // configured budget: a capture run's last frame, cut short where its cycle
  // budget ends, is no change of speed for anything timed by the clocks.
  void cutFramesShort(int cycles);
  // The next worker frame, ending on a video frame boundary when the budget is whole frames.
  i64 frameBudget();
  double speedFactor();
  // The first card speed multiplier that is above 0 and not 1, else 1.
  static double cardSpeedMultiplier(const SlotBus& slots);
  qelp::CpuSocketAccelerator* activeAccelerator();
  void updateEffectiveClock(double speed);
  void applyClockRates(double effective, double budgetClock, double timing, double speed);

  // ---- media autosave pass (EmulationControllerAutosave.cpp) ----
  void driveMediaAutosave();
  void scheduleBlockWriteBacks();
  void pollAutosavedMedia();

  // ---- input journal (EmulationControllerJournal.cpp) ----
  // The caller holds the machine mutex (or no worker runs); a journal is
  // then recorded or played while slices run.
  // Starts recording at the current cycle; the first slice writes a check.
  // False while a journal is on.
  bool beginInputRecording();
  // Plays `entries` back from their first cycle; live input is swallowed
  // meanwhile. False while a journal is on, or when the entries are not in
  // cycle order.
  bool beginInputPlayback(std::vector<InputJournalEntry> entries);
  // Ends the journal (a recording gets its final check and end entry);
  // `reason` may be null. Nothing while no journal is on.
  void endInputJournal(const char* reason, bool atLastStamp);
  // 1 recording, 2 playing back, 0 off. Any thread.
  int journalMode() const;
  // The recorded or loaded entries; the caller holds the machine mutex.
  const std::vector<InputJournalEntry>& inputJournalEntries() const;
  // "Recording ended: <reason>" or "Playback ended: <reason>", empty before
  // a journal ends. Any thread.
  std::string inputJournalStatus() const;
  // 64-bit FNV-1a over the cycle counter, the registers and the CPU's view
  // of memory; what the journal's checks compare.
  u64 stateHash() const;

  // ---- rewind history (EmulationControllerRewind.cpp) ----
  // Turns capture after every frame on or off; the caller holds the machine
  // mutex. Turning it off keeps the snapshots taken so far.
  void setRewindCapture(bool on);

  // ---- hang report and machine resets (EmulationControllerHang.cpp, EmulationControllerResets.cpp) ----
  // Prints one hang report for a CPU confined to low..high to standard error,
  // holding the machine mutex throughout (the caller must not hold it).
  void reportHang(u16 low, u16 high, bool frozen);
  // The caller holds the machine mutex. Power cycle: RAM to the power-on
  // pattern, every card and device powered on, the rewind history emptied.
  void coldBoot();
  // The RESET line with the devices' power reset; RAM and the history stay.
  void hardReset();
  // Ctrl-Reset: the RESET line; RAM, the speaker, the IWM and the cassette stay.
  void softReset();

 private:
  void workerThreadBody();
  void workerLoop();
  void workerStep();
  // One slice of a frame of `budget` cycles of which `done` have run; returns the new done.
  double runSlice(double budget, double done);
  // After a completed frame: IWM catch-up and rewind capture, each under the mutex.
  void finishFrame();
  SlotPeripheral* busOwningCard() const;
  int runCardCpuSlice(SlotPeripheral& card, int cycles);
  void resumePastStop();
  void pauseOnStop();
  // The pause of setRunState(0), also used inside a slice.
  void pause();
  void notifyAll() { machineCondition.notify_all(); }
  void setAudioPaused(bool paused) {
    if (devices) devices->setAudioPaused(paused);
  }

  // ---- input journal (EmulationControllerJournal.cpp) ----
  // Applies events taken by the tap at this slice boundary and writes the
  // checks (recording), or applies the entries due now and cuts the slice
  // at the next one (playback). Returns the slice length to run.
  int pumpInputJournal(int cycles);
  void applyJournalEntry(const InputEvent& event);
  void applyInputEvent(const InputEvent& event);
  void recordSpeedChange(double effective, double budgetClock, double timing, double speed);
  bool journalPlaysBack() const { return journalMode() == 2; }

  // ---- rewind history, controller side (EmulationControllerRewind.cpp) ----
  void captureRewindPoint();
  void noteIrreversibleEffect();
  void pushRewindBoundary(u64 cycle);
  void trimRewindBoundaries();
  void noteInputActivity();
  void noteInputAfterStep(u64 counterBefore);
  void recordInputState();

  // ---- hang report (EmulationControllerHang.cpp) ----
  // One frame's sample of the worker; reports through reportHang.
  void sampleHang(qelp::HangSampler& sampler);

  // Counters as the rewind side last saw them (under the machine mutex).
  u64 seenInputActivity = 0;
  u64 seenIrreversibleEffects = 0;

  // ---- host resources ----
  std::mutex machineMutex;                   // serialises every access to the machine
  std::condition_variable machineCondition;  // wakes the worker on state changes
  std::thread worker;                        // "Emulation"; empty until start
};
