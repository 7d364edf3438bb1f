#include "frontend/HeadlessMain.h"

#include <csignal>
#include <cstdio>
#include <memory>

#include "audio/MockingboardCard.h"
#include "cards/SuperSerialCard.h"
#include "control/EmulationController.h"
#include "control/MachineDevices.h"
#include "control/SymbolTable.h"
#include "frontend/CaptureRun.h"
#include "frontend/GuestWriteSave.h"
#include "frontend/HeadlessOptions.h"
#include "frontend/InteractiveRun.h"
#include "frontend/MachineAssembly.h"
#include "frontend/OsCallTraceSetup.h"
#include "frontend/OutputPathChecks.h"
#include "frontend/StopSignals.h"
#include "frontend/SymbolFileLoad.h"

namespace qelp {

namespace {

struct SerialListenerStop {
  AssembledMachine& machine;
  ~SerialListenerStop() {
    if (machine.serialCard) machine.serialCard->attachTransport(nullptr);
  }
};

// A stop that ended the set-up (a download, say) before the machine ran:
// said as any stop is, with the exit code of a run the stop ended.
int endStoppedSetUp(const HeadlessOptions& options) {
  const int signal = stopSignal();
  std::fprintf(stderr, "[QELP headless] interrupted by %s during the set-up, before the first frame\n",
               stopSignalName(signal));
  return options.captureMode ? 128 + signal : 0;
}

int runHeadless(int argc, char** argv) {
  HeadlessOptions options;
  const CommandLineResult commandLine = parseCommandLine(argc, argv, options, stdout, stderr);
  if (!commandLine.proceed) return commandLine.exitCode;
  if (commandLine.ay8913Voicing) useAy8913Voicing = *commandLine.ay8913Voicing;

  if (!checkOneZ80Card(options, stderr)) return 1;
  deriveRunSettings(options);
  SymbolTable symbols;
  if (!options.symbolsPath.empty() && !loadSymbolsOption(options.symbolsPath, symbols, stderr)) return 1;
  decideCaptureMode(options);
  warnIneffectiveOptions(options);
  if (!checkRecordingsHaveMockingboard(options, stderr)) return 1;
  if (!checkMockingboardSlot(options, stderr)) return 1;
  applyCaptureFrameDefault(options);
  // An output that cannot be written ends the run before anything is
  // fetched, mounted or run. An interactive run has no outputs but the debug
  // traces.
  if (!checkOutputPaths(options, stderr)) return 1;
  if (!readProgramImages(options.images, options.runAddress, stderr)) return 1;

  // From here on a stop signal ends the run cleanly: a download the disk
  // needs ends with it, and nothing of it is left.
  catchStopSignals();
  MachinePaths paths;
  if (!resolveMachinePaths(options, paths, stderr)) return stopSignal() != 0 ? endStoppedSetUp(options) : 1;

  // The controller holds the whole machine (all RAM and ROM images); it is
  // destroyed on every way out, after the run's own objects.
  // A WAV recording opens no audio device: the capture run pulls the mix itself.
  // A capture run does not wait for the host's sound system: its device opens
  // in the background and plays from the slice after it answered.
  const bool noAudioDevice = !options.wavPath.empty();
  const auto opening =
      options.captureMode ? AudioOutput::DeviceOpening::inBackground : AudioOutput::DeviceOpening::now;
  auto controller = std::make_unique<EmulationController>(
      noAudioDevice, std::make_unique<MachineDevices>(noAudioDevice, makeSdlAudioDevice, opening));
  AssembledMachine machine;
  // The serial card's I/O thread types into Memory's keyboard, which goes
  // before the slot bus's cards: its listener stops on every way out while
  // the whole machine still exists (after the interactive run has stopped
  // the worker).
  const SerialListenerStop serialStop{machine};
  // A stop signal ends either run between two frames, and the guest's
  // writes are still saved. The serial card announces its listener as it
  // opens, and a signal sent once a client could connect ends the run
  // cleanly.
  if (!assembleMachine(options, paths, *controller, machine, stderr)) return 1;
  // The data files the search found are known only now: no output may be one.
  if (!checkOutputsAgainstMachine(options, machine, stderr)) return 1;

  int exitCode = 0;
  bool interrupted = false;  // a capture run a stop signal ended early
  if (!options.captureMode) {
    InteractiveRun interactive(options, *controller, machine.diskII);
    exitCode = interactive.run();
  } else {
    CaptureRun capture(options, symbols, *controller, machine);
    exitCode = capture.run();
    interrupted = capture.interrupted();
  }
  reportSilentOsCallTraces(options, machine.osCallTraces.get());
  // Lost guest writes fail the run; an interrupted one keeps 128 + its signal.
  if (!saveGuestWrites(*controller, machine.diskII, stderr) && !interrupted) exitCode = 1;
  return exitCode;
}

}  // namespace

int headlessMain(int argc, char** argv) {
  catchClosedPipes();
  const int exitCode = runHeadless(argc, argv);
  // However the run went, a closed pipe ended it as it ends any writer.
  return stopSignal() == SIGPIPE ? closedPipeExitCode : exitCode;
}

}  // namespace qelp
