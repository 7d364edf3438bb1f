#pragma once
// A capture run: the assembled machine runs on the calling thread, frame by
// frame and without pacing, for a budget of frames or CPU cycles, and stops
// early when the CPU reaches the --until address, halts, or a guest program
// exits through the test port. Between frames it types scheduled text and
// launches loaded programs once the ROM first waits for a key, and feeds the
// WAV recording (--wav) with the mix of the emulated time. Then it writes
// the outputs and ends with the exit code that tells scripts how it went:
//
//   0 the run ended as asked      3 the screen is one flat colour
//   1 set-up or write error       4 the budget ran out first
//   2 failed test-port assertion  5 the CPU halted (KIL)
//   128 + the signal: a stop signal (SIGINT, SIGTERM, SIGHUP) ended it early
//   141: standard output or error went into a pipe whose reader had gone
//   any other: the status the guest program wrote to the test port
//
// Nothing here reads the wall clock: the same options give the same output.

#include <cstdio>
#include <optional>

#include "audio/WavRecorder.h"
#include "control/InstructionTrace.h"
#include "control/SymbolTable.h"
#include "frontend/AudioPump.h"
#include "frontend/DebugTraceOutputs.h"
#include "frontend/HeadlessOptions.h"
#include "frontend/MachineAssembly.h"
#include "services/Types.h"

class EmulationController;

namespace qelp {

class CaptureRun {
 public:
  // The machine is assembled and set running; the options are final.
  CaptureRun(HeadlessOptions& options, const SymbolTable& symbols, EmulationController& controller,
             const AssembledMachine& machine);

  // The whole run: arming, the frame loop, the outputs. Returns the exit code.
  [[nodiscard]] int run();

  // A stop signal ended the loop before the run was done.
  [[nodiscard]] bool interrupted() const { return interruptedBy != 0; }

  // Starts the instruction trace and the profile the first time there is
  // something to start; false (with its message printed) when one cannot start.
  [[nodiscard]] bool startTraceOnce();

  // After a frame that stopped at the key wait: copies the images into main
  // RAM, points the CPU at the run address, arms --until, starts tracing and
  // sets the machine running again.
  void launchLoadedProgram();

  // After the loop: detaches the trace and the profile, closes the trace file
  // and writes the callgrind profile. False (with its message printed) when
  // either could not be written.
  [[nodiscard]] bool finishTraceAndProfile();

  // --wav: starts the recording at the audio output's rate; false (with its
  // message printed) when the file cannot be created.
  [[nodiscard]] bool startWavRecording();
  // After the loop: publishes the recording. False (with its message
  // printed) when it could not be published; an unfinished recording is
  // deleted when the run ends any other way.
  [[nodiscard]] bool finishWavRecording();

 private:
  void armBreakpoint(u16 address);
  void runLoop();
  // When the budget ends with the CPU at the key wait, the launch the
  // breakpoint there did not get to make.
  void launchAtTheBudgetsEnd();
  // The outcome lines; returns the exit code, or -1 when the screen decides.
  [[nodiscard]] int reportOutcome() const;
  // The line of a run a stop signal ended; returns 128 + the signal.
  [[nodiscard]] int reportInterruption() const;

  HeadlessOptions& options;            // scheduled keys are marked typed here
  const SymbolTable& symbols;          // names for the trace and the profile
  EmulationController& controller;     // not owned
  const AssembledMachine& machine;     // not owned
  InstructionTrace trace;              // --trace-file, with a copy of the symbols and no line cap
  WavRecorder wavRecorder;             // --wav; discards an unfinished recording when destroyed
  std::optional<AudioPump> audioPump;  // feeds wavRecorder after every frame
  DebugTraceOutputs debugTraces;       // the QELP_ trace files, open from the start of the run

  u64 start = 0;               // Memory's cycle counter when the loop starts
  u64 cyclesRun = 0;           // cycles since start, fixed after the loop
  int savedBudget = 0;         // frame budget after speed scaling, restored after the loop
  int frameIndex = 0;          // frames completed
  u64 launchCycle = 0;         // Memory's cycle counter at the launch
  bool launchPending = false;  // a program still waits for the key wait
  bool launchFailed = false;   // the trace or profile could not start at the launch
  bool reached = false;        // the --until address was reached
  bool halted = false;         // the CPU stopped on KIL (the 65C02 here never halts)
  bool traceStarted = false;   // the trace or profile is running
  int interruptedBy = 0;       // the stop signal that ended the loop, 0 none
};

}  // namespace qelp
