#include "frontend/CaptureRun.h"

#include <algorithm>
#include <cassert>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "audio/AudioOutput.h"
#include "control/CallgrindProfile.h"
#include "control/EmulationController.h"
#include "frontend/CaptureAyRecordings.h"
#include "frontend/CaptureOutputs.h"
#include "frontend/OutputMessages.h"
#include "frontend/ProgramImage.h"
#include "frontend/ScheduledTyping.h"
#include "frontend/StopSignals.h"
#include "services/CountText.h"
#include "services/OutputFile.h"

namespace qelp {

namespace {

// The command the callgrind tools show for the profiled program.
constexpr const char* profileCommand = "qelp_headless";

// Callgrind files have no extension that tools go by, so a profile kept
// beside a file takes the extension the user gave that file's name
// (o.prof: o.kept.prof). A copy kept beside a FIFO or a device, or for a
// name without an extension, is named for what it holds: ".callgrind".
std::string profileKeptExtension(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path given(path);
  std::error_code error;
  const fs::file_type type = fs::status(given, error).type();
  const bool writtenInPlace =
      type == fs::file_type::fifo || type == fs::file_type::character || type == fs::file_type::block;
  if (writtenInPlace || !given.has_extension()) return ".callgrind";
  return given.extension().string();
}

bool stoppedAt(const Debugger& debugger, u16 address) {
  const StopRecord& stop = debugger.stopRecord();
  return stop.reason != StopReason::none && stop.pc == address;
}

}  // namespace

CaptureRun::CaptureRun(HeadlessOptions& options, const SymbolTable& symbols, EmulationController& controller,
                       const AssembledMachine& machine)
    : options(options), symbols(symbols), controller(controller), machine(machine) {
  trace.symbols = symbols;
  trace.lineCap = 0;
}

void CaptureRun::armBreakpoint(u16 address) {
  MachineLock lock = controller.lockMachine();
  controller.debugger->addBreakpoint(address);
  controller.refreshDebuggerHooks();
}

bool CaptureRun::startTraceOnce() {
  if (traceStarted || (options.traceFile.empty() && options.profilePath.empty())) return true;
  MachineLock lock = controller.lockMachine();
  Debugger& debugger = *controller.debugger;
  bool started = true;
  if (!options.traceFile.empty()) {
    OutputError error;
    if (trace.start(options.traceFile, options.traceFormat, &controller.cpu, &controller.memory, error)) {
      debugger.traceSink = &trace;
    } else if (stoppedByRequest(error)) {
      // A stop that ended the wait for a FIFO's reader ends the run as any
      // stop does; the trace says what became of it, as every output does,
      // and the other outputs are still written as far as the run went.
      interruptedBy = stopSignal();
      OutputOutcome nothingTraced;
      nothingTraced.error = error;
      std::fputs(outputFailedLine("--trace-file", options.traceFile, nothingTraced, "the trace").c_str(),
                 stderr);
      started = false;
    } else {
      std::fprintf(stderr, "%s\n", cannotWriteText("--trace-file", options.traceFile, error).c_str());
      return false;
    }
  }
  if (!options.profilePath.empty()) {
    debugger.resetProfile();
    debugger.setProfiling(true);
  }
  controller.refreshDebuggerHooks();
  traceStarted = true;
  return started;
}

bool CaptureRun::finishTraceAndProfile() {
  if (!traceStarted) {
    // Both start at the launch, which never came: say so, or an older file
    // at the name would pass for this run's.
    if (launchPending) {
      if (!options.traceFile.empty())
        std::fputs(outputNotWrittenLine("--trace-file", options.traceFile,
                                        "the program was never launched, so the trace never started")
                       .c_str(),
                   stderr);
      if (!options.profilePath.empty())
        std::fputs(outputNotWrittenLine("--profile", options.profilePath,
                                        "the program was never launched, so the profile never started")
                       .c_str(),
                   stderr);
    }
    return true;
  }
  const bool profiling = !options.profilePath.empty();
  std::vector<ProfileEntry> entries;
  {
    MachineLock lock = controller.lockMachine();
    Debugger& debugger = *controller.debugger;
    debugger.traceSink = nullptr;
    if (profiling) {
      entries = debugger.profileEntries(std::numeric_limits<u64>::max());
      debugger.setProfiling(false);
    }
    controller.refreshDebuggerHooks();
  }

  bool written = true;
  if (trace.isOpen()) {
    const auto lines = static_cast<unsigned long long>(trace.linesWritten());
    const char* suffix = trace.isStopped() && trace.stopReason().find("cap") != std::string::npos
                             ? ", stopped at its cap"
                             : "";
    const OutputOutcome closed = trace.close();
    if (closed.written()) {
      std::fputs(outputWrittenLine(options.traceFile, counted(lines, "line") + suffix).c_str(), stderr);
    } else {
      const char* what = closed.partial ? "the rest of the trace" : "the trace";
      std::fputs(outputFailedLine("--trace-file", options.traceFile, closed, what).c_str(), stderr);
      written = false;
    }
  }

  // After a stop every output is still written, or kept, as far as it goes.
  if (profiling && !written && stopSignal() == 0) {
    std::fputs(outputNotWrittenLine("--profile", options.profilePath, endedByFailedOutput).c_str(), stderr);
  } else if (profiling) {
    const std::string text =
        formatCallgrindProfile(entries, symbols.byName.empty() ? nullptr : &symbols, profileCommand);
    const OutputOutcome profile =
        writeOutputWhole(options.profilePath, text.data(), text.size(),
                         {.keptExtension = profileKeptExtension(options.profilePath)});
    if (profile.written()) {
      std::fputs(
          outputWrittenLine(options.profilePath, counted(entries.size(), "address", "addresses")).c_str(),
          stderr);
    } else {
      std::fputs(outputFailedLine("--profile", options.profilePath, profile, "the profile").c_str(), stderr);
      written = false;
    }
  }
  return written;
}

bool CaptureRun::startWavRecording() {
  if (options.wavPath.empty()) return true;
  AudioOutput* output = controller.audioOutput();
  assert(output && "a machine that records --wav has an audio output");
  OutputError error;
  if (!wavRecorder.begin(options.wavPath, output->sampleRate(), 2, error)) {
    std::fprintf(stderr, "%s\n", cannotWriteText("--wav", options.wavPath, error).c_str());
    return false;
  }
  const double nominal =
      options.pal ? EmulationController::nominalClockPalHz : EmulationController::nominalClockNtscHz;
  audioPump.emplace(wavRecorder, *output, nominal * std::max(options.speed, 1), start);
  return true;
}

bool CaptureRun::finishWavRecording() {
  if (!wavRecorder.isRecording()) return true;
  const u64 frames = wavRecorder.framesRecorded();
  const OutputOutcome finished = wavRecorder.finish();
  if (!finished.written()) {
    std::fputs(outputFailedLine("--wav", options.wavPath, finished, "the recording").c_str(), stderr);
    return false;
  }
  // Stereo frames, one sample a channel: "samples" keeps them apart from the
  // video frames of --frames.
  std::fputs(outputWrittenLine(options.wavPath, counted(frames, "sample")).c_str(), stderr);
  return true;
}

void CaptureRun::launchLoadedProgram() {
  Memory& memory = controller.memory;
  {
    MachineLock lock = controller.lockMachine();
    Debugger& debugger = *controller.debugger;
    if (options.untilAddress != kKeyboardWaitAddress) debugger.removeBreakpoint(kKeyboardWaitAddress);
    debugger.clearStop();
    controller.refreshDebuggerHooks();

    // Straight into the main bank, whatever the paging switches say.
    placeProgramImages(options.images, [&memory](u16 address, u8 value) { memory.mainRam[address] = value; });
    // The other registers stay as the ROM left them at its key wait, as if
    // the ROM had jumped to the program.
    controller.cpu.PC = static_cast<u16>(options.runAddress);

    if (options.untilAddress >= 0) {
      debugger.addBreakpoint(static_cast<u16>(options.untilAddress));
      controller.refreshDebuggerHooks();
    }
    std::fprintf(stderr, "[QELP headless] launched $%04lX after %s cycles\n",
                 static_cast<unsigned long>(options.runAddress), groupedDigits(memory.cycleCounter).c_str());
    launchCycle = memory.cycleCounter;
    launchPending = false;
  }
  if (!startTraceOnce()) launchFailed = true;
  controller.setRunState(1);
}

void CaptureRun::launchAtTheBudgetsEnd() {
  // The breakpoint at the key wait is asked before the instruction there
  // runs, so a budget spent just as the ROM got there ended the frame
  // before it could stop: the CPU stands at the key wait all the same, and
  // the launch comes there, with no cycle left for the program.
  if (launchPending && controller.cpu.PC == kKeyboardWaitAddress) launchLoadedProgram();
}

void CaptureRun::runLoop() {
  Memory& memory = controller.memory;
  for (;;) {
    // A stop signal ends the run between two frames, so it ends as a whole.
    if (const int signal = stopSignal(); signal != 0) {
      interruptedBy = signal;
      break;
    }
    const u64 ran = memory.cycleCounter - start;
    if (options.cycles > 0) {
      if (ran >= static_cast<u64>(options.cycles)) {
        launchAtTheBudgetsEnd();
        break;
      }
      const u64 left = static_cast<u64>(options.cycles) - ran;
      // The last frame stops at the budget (its last instruction may run a
      // few cycles past it). Cut short, it is no change of speed: the clocks
      // that sound renders by stay those of a whole frame.
      controller.cutFramesShort(static_cast<int>(std::min<u64>(left, static_cast<u64>(savedBudget))));
    } else if (frameIndex >= options.frames) {
      launchAtTheBudgetsEnd();
      break;
    }

    controller.runFrame();
    if (audioPump) audioPump->advance(memory.cycleCounter - start);
    typeDueScheduledKeys(controller, options.typing, memory.cycleCounter / typingCyclesPerSecond,
                         !options.iieMode);

    if (machine.testPort && machine.testPort().finished) break;
    if (launchPending && stoppedAt(*controller.debugger, kKeyboardWaitAddress)) {
      launchLoadedProgram();
      if (launchFailed) break;
      ++frameIndex;
      continue;
    }
    if (options.untilAddress >= 0 && controller.debugger->stopRecord().reason != StopReason::none) {
      reached = true;
      break;
    }
    // Only a halt ends the run, not a wait for an interrupt (WAI); the
    // machines' 65C02 has neither, so only the NMOS 6502's KIL ends it here.
    if (controller.cpu.halted && !controller.cpu.waiting) {
      halted = true;
      break;
    }
    ++frameIndex;
  }
}

int CaptureRun::reportOutcome() const {
  const std::string cycles = groupedDigits(cyclesRun);
  const auto until = static_cast<unsigned long>(options.untilAddress);
  const unsigned pc = controller.cpu.PC;
  if (machine.testPort) {
    const TestPortStatus port = machine.testPort();
    if (port.finished) {
      // The loop looks at the port after each frame, so the guest ran on to
      // the end of the frame in which it exited, and every output holds that.
      std::fprintf(stderr,
                   "[QELP headless] test port: exit %d after %s cycles, to the end of the frame in which the "
                   "guest exited at cycle %s (%s passed)\n",
                   port.exitStatus, cycles.c_str(), groupedDigits(port.finishCycle - start).c_str(),
                   counted(static_cast<u64>(std::max(port.assertionsPassed, 0)), "assertion").c_str());
      return port.exitStatus;
    }
  }
  // A halt before the key wait is what kept the program from its launch: it
  // is the halt that is reported.
  if (halted) {
    // The cycle of the halt, not the end of the frame it came in: a halted
    // CPU idles on to the end of its frame.
    std::fprintf(stderr, "ERROR: the CPU halted at $%04X after %s cycles\n", pc,
                 groupedDigits(controller.cpu.haltCycle - start).c_str());
    return 5;
  }
  if (launchPending) {
    std::fprintf(
        stderr,
        "ERROR: the ROM never waited for a key at $%04X in %s cycles, so the program was not launched\n",
        static_cast<unsigned>(kKeyboardWaitAddress), cycles.c_str());
    return 4;
  }
  // The frame of the key wait ends at the launch, and the boot's frames
  // count in the budget: one spent by then leaves the program no cycle.
  if (options.hasProgram && !reached && controller.memory.cycleCounter == launchCycle) {
    std::fprintf(stderr,
                 "ERROR: the program at $%04lX ran nothing: the budget ended at its launch, after %s cycles "
                 "(the boot up to the ROM's key wait counts in --frames and --cycles)\n",
                 static_cast<unsigned long>(options.runAddress), cycles.c_str());
    return 4;
  }
  if (options.untilAddress >= 0) {
    if (!reached) {
      std::fprintf(stderr, "ERROR: $%04lX was not reached in %s cycles (PC=$%04X)\n", until, cycles.c_str(),
                   pc);
      return 4;
    }
    std::fprintf(stderr, "[QELP headless] reached $%04lX after %s cycles\n", until, cycles.c_str());
    return 0;
  }
  if (machine.testPort) {
    std::fprintf(stderr, "ERROR: the program did not exit through the test port in %s cycles (PC=$%04X)\n",
                 cycles.c_str(), pc);
    return 4;
  }
  return -1;
}

int CaptureRun::reportInterruption() const {
  std::fprintf(stderr, "[QELP headless] interrupted by %s at frame %s, after %s cycles\n",
               stopSignalName(interruptedBy), groupedDigits(static_cast<u64>(frameIndex)).c_str(),
               groupedDigits(cyclesRun).c_str());
  return 128 + interruptedBy;
}

int CaptureRun::run() {
  Memory& memory = controller.memory;
  if (options.untilAddress >= 0 && !options.hasProgram) armBreakpoint(static_cast<u16>(options.untilAddress));
  launchPending = options.hasProgram;
  launchFailed = false;
  // With a program, --until is armed at the launch, so the boot cannot end the run.
  if (launchPending) armBreakpoint(kKeyboardWaitAddress);

  const std::string budget = options.cycles > 0 ? counted(static_cast<u64>(options.cycles), "cycle")
                                                : counted(static_cast<u64>(options.frames), "frame");
  std::fprintf(stderr, "[QELP headless] capture: running %s\n", budget.c_str());

  controller.setVideoStandard(options.pal ? 1 : 0);
  controller.setFrameCycleBudget(controller.videoStandard == 1 ? EmulationController::frameCyclesPal
                                                               : EmulationController::frameCyclesNtsc);
  if (options.speed > 1) controller.setFrameCycleBudget(options.speed * controller.activeBudget);
  start = memory.cycleCounter;
  savedBudget = controller.activeBudget;

  // The debug traces cover the whole run, the boot included. A stop while
  // one of them, or the trace, waited for its FIFO's reader ends the run
  // before its first frame; the other outputs are still made, as after any
  // stop.
  if (!debugTraces.open(stderr)) {
    if (!debugTraces.stopped()) return 1;
    interruptedBy = stopSignal();
  }
  if (!launchPending && !startTraceOnce() && interruptedBy == 0) return 1;
  if (!startAyRecordings(options, controller, machine.mockingboard)) return 1;
  if (!startWavRecording()) return 1;

  if (interruptedBy == 0) runLoop();

  controller.setFrameCycleBudget(savedBudget);
  if (launchFailed && interruptedBy == 0) return 1;
  cyclesRun = memory.cycleCounter - start;

  warnUntypedScheduledKeys(options.typing, memory.cycleCounter / typingCyclesPerSecond);

  if (options.registers) {
    const std::string line = registerLine(controller.cpu, cyclesRun);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  // A write failure ends the run at once, and each output after it says it
  // was not written; after a stop every output is still written, or kept
  // beside its target, as far as it goes. The debug traces are in their
  // files as the run went, so they are always closed and reported.
  bool written = finishTraceAndProfile();
  const auto goesOn = [&written] { return written || stopSignal() != 0; };
  if (goesOn())
    written = finishAyRecordings(options, controller, machine.mockingboard) && written;
  else
    reportAyRecordingsNotWritten(options, machine.mockingboard);
  if (goesOn())
    written = finishWavRecording() && written;
  else if (wavRecorder.isRecording())
    std::fputs(outputNotWrittenLine("--wav", options.wavPath, endedByFailedOutput).c_str(), stderr);
  written = debugTraces.finish(stderr, machine.diskII) && written;
  // A stop that ended an output's wait for its reader after the loop ends
  // the run as one during it does; one that came when every output was
  // written changes nothing.
  if (interruptedBy == 0 && !written) interruptedBy = stopSignal();
  const bool guestEnded = halted || (machine.testPort && machine.testPort().finished);
  if (interruptedBy != 0) {
    // What the run has so far, but no verdict on a run that did not finish.
    (void)captureScreen(options, controller, guestEnded);
    return reportInterruption();
  }
  // How the guest's run went (a test-port exit with its status and
  // assertions, a halt, a budget spent) is said whichever output failed;
  // a failed output then decides the exit code.
  int exitCode = reportOutcome();
  if (!written) {
    if (!options.screenshotPath.empty())
      std::fputs(outputNotWrittenLine("--screenshot", options.screenshotPath, endedByFailedOutput).c_str(),
                 stderr);
    return 1;
  }
  const ScreenOutcome screen = captureScreen(options, controller, guestEnded);
  if (screen.stopped) {
    interruptedBy = stopSignal();
    return reportInterruption();
  }
  if (!screen.screenshotWritten) {
    exitCode = 1;
  } else if (exitCode < 0) {
    exitCode = 0;
    // Only a run that just boots for its frames can tell a dead machine by its screen.
    if (!options.budgeted && !halted && screen.differingPixels == 0) {
      std::fprintf(
          stderr,
          "ERROR: the captured screen is one flat colour (no pixel differs from the background): the "
          "machine may not have booted\n");
      exitCode = 3;
    }
  }
  // A pipe whose reader had gone, met only by the results written after the
  // loop (or by the last frame's lines), ends the process with 141 all the
  // same: it is said as one met during the run is, since standard error may
  // still be read.
  if (stopSignal() == SIGPIPE) {
    std::fprintf(stderr,
                 "[QELP headless] interrupted by SIGPIPE as the run ended, at frame %s, after %s cycles: "
                 "standard output's reader had gone\n",
                 groupedDigits(static_cast<u64>(frameIndex)).c_str(), groupedDigits(cyclesRun).c_str());
    return closedPipeExitCode;
  }
  return exitCode;
}

}  // namespace qelp
