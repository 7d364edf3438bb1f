#include "frontend/HeadlessMain.h"

#include <cstdio>
#include <memory>

#include "audio/MockingboardCard.h"
#include "cards/SuperSerialCard.h"
#include "control/EmulationController.h"
#include "control/MachineDevices.h"
#include "control/SymbolTable.h"
#include "frontend/CaptureRun.h"
#include "frontend/HeadlessOptions.h"
#include "frontend/InteractiveRun.h"
#include "frontend/MachineAssembly.h"
#include "frontend/SymbolFileLoad.h"

namespace qelp {

namespace {

struct SerialListenerStop {
  AssembledMachine& machine;
  ~SerialListenerStop() {
    if (machine.serialCard) machine.serialCard->attachTransport(nullptr);
  }
};

}  // namespace

int headlessMain(int argc, char** argv) {
  HeadlessOptions options;
  const CommandLineResult commandLine = parseCommandLine(argc, argv, options, stdout, stderr);
  if (!commandLine.proceed) return commandLine.exitCode;
  if (commandLine.ay8913Voicing) useAy8913Voicing = *commandLine.ay8913Voicing;

  if (!checkOneZ80Card(options, stderr)) return 1;
  deriveRunSettings(options);
  SymbolTable symbols;
  if (!options.symbolsPath.empty() && !loadSymbolsOption(options.symbolsPath, symbols, stderr)) return 1;
  decideCaptureMode(options);
  if (!checkRecordingsHaveMockingboard(options, stderr)) return 1;
  applyCaptureFrameDefault(options);
  if (!readProgramImages(options.images, options.runAddress, stderr)) return 1;

  MachinePaths paths;
  if (!resolveMachinePaths(options, paths, stderr)) return 1;

  // The controller holds the whole machine (all RAM and ROM images); it is
  // destroyed on every way out, after the run's own objects.
  // A WAV recording opens no audio device: the capture run pulls the mix itself.
  const bool noAudioDevice = !options.wavPath.empty();
  auto controller =
      std::make_unique<EmulationController>(noAudioDevice, std::make_unique<MachineDevices>(noAudioDevice));
  AssembledMachine machine;
  // The serial card's I/O thread types into Memory's keyboard, which goes
  // before the slot bus's cards: its listener stops on every way out while
  // the whole machine still exists (after the interactive run has stopped
  // the worker).
  const SerialListenerStop serialStop{machine};
  if (!options.captureMode) InteractiveRun::catchStopSignals();
  if (!assembleMachine(options, paths, *controller, machine, stderr)) return 1;

  if (!options.captureMode) {
    InteractiveRun interactive(options, *controller);
    return interactive.run();
  }
  CaptureRun capture(options, symbols, *controller, machine);
  return capture.run();
}

}  // namespace qelp
