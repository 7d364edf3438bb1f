#include "frontend/MachineAssembly.h"

#include "audio/AudioOutput.h"
#include "audio/MockingboardCard.h"
#include "audio/SpeakerDevice.h"
#include "cards/ClockCard.h"
#include "control/EmulationController.h"
#include "frontend/DataFileProbe.h"
#include "frontend/MachineAssemblyDiskII.h"
#include "frontend/MachineAssemblyMockingboard.h"
#include "frontend/MachineAssemblySerial.h"
#include "frontend/MachineAssemblyTestPort.h"
#include "frontend/MachineAssemblyZ80.h"
#include "frontend/MachineModel.h"
#include "frontend/OsCallTraceSetup.h"
#include "services/AppPaths.h"
#include "services/DataFile.h"
#include "services/Logger.h"
#include "services/TextEscape.h"

namespace qelp {

namespace {

constexpr u16 romIdAddress = 0xFBC0;  // $EA in an unenhanced //e ROM
constexpr u8 unenhancedIIeRomId = 0xEA;
constexpr int clockCardSlot = 4;
constexpr const char* defaultDiskName = "disks_5.4/dos33_master.dsk";

// Capture mode builds the Disk II only for a disk (given or found).
bool buildsDiskII(const HeadlessOptions& options, const MachinePaths& paths) {
  return !options.captureMode || !paths.disk.empty();
}

// Where the user's own data files go: the data home, which the search reads.
std::string dataHomeFile(const std::string& name) { return (AppPaths::dataHomePath() / name).string(); }

std::string missingRomText(const std::string& romFile) {
  std::string folders;
  for (const std::string& folder : dataFolderNames()) folders += (folders.empty() ? "" : ", ") + folder;
  return "missing " + romFile + ": no roms/" + romFile + " in " + folders + "; put it at " +
         dataHomeFile("roms/" + romFile) + ", or give --rom <file>";
}

std::string missingDiskText() {
  return std::string(
             "missing disk: an interactive run boots from a disk; give --disk <image>, or put one at ") +
         dataHomeFile(defaultDiskName) + " (a capture run, with --frames say, needs none)";
}

// Keeps what the search found: its name for messages, the open file to read.
void keepFound(DataFile found, std::string& path, std::shared_ptr<DataFile>& file) {
  if (!found.found()) return;
  path = found.path();
  file = std::make_shared<DataFile>(std::move(found));
}

}  // namespace

std::string defaultRomName(bool iieMode) { return iieMode ? "apple2e.rom" : "apple2.rom"; }

bool resolveMachinePaths(const HeadlessOptions& options, MachinePaths& paths, std::FILE* err) {
  paths.rom = options.romPath;
  const std::string romFile = defaultRomName(options.iieMode);
  const std::string romName = "roms/" + romFile;
  if (paths.rom.empty()) keepFound(probeDataFileNearby(romName, "--rom"), paths.rom, paths.romFile);
  if (paths.rom.empty()) {
    // A link or a folder under the name hides every later folder's file.
    if (const std::string refused = refusedDataFileNearby(romName); !refused.empty())
      std::fprintf(err, "%s: passed over %s (data files must be regular files)\n", romName.c_str(),
                   escapeOutsideText(refused).c_str());
    std::fprintf(err, "%s\n", escapeOutsideText(missingRomText(romFile)).c_str());
    return false;
  }

  if (options.promPath == "qelp") {
    paths.prom.clear();
  } else if (!options.promPath.empty()) {
    paths.prom = options.promPath;
  } else {
    keepFound(probeDataFileNearby("roms/disk2.rom", "--prom"), paths.prom, paths.promFile);
  }

  paths.disk = options.diskPath;
  if (paths.disk.empty())
    keepFound(probeDataFileNearby(defaultDiskName, "--disk"), paths.disk, paths.diskFile);
  // A disk the fetcher turned into another file is read from the copy it opened.
  if (!resolveDiskArgument(paths.disk, paths.diskFile, paths.privateMediaFolder, err)) return false;
  if (paths.diskFile && paths.disk != paths.diskFile->path()) paths.diskFile.reset();

  if (!options.captureMode && paths.disk.empty()) {
    std::fprintf(err, "%s\n", escapeOutsideText(missingDiskText()).c_str());
    return false;
  }
  const bool diskII = buildsDiskII(options, paths);
  if (!diskII && !options.promPath.empty())
    logWarn("--prom", "does nothing here: a capture run without a disk builds no Disk II");

  // The line names only what is built, escaped as every other message.
  std::string line = "[QELP headless] rom=" + escapeOutsideText(paths.rom);
  if (diskII)
    line += " prom=" + (paths.prom.empty() ? std::string("(QELP boot PROM)") : escapeOutsideText(paths.prom));
  if (!paths.disk.empty()) line += " disk=" + escapeOutsideText(paths.disk);
  if (!options.captureMode) line += " port=" + std::to_string(options.port);
  std::fprintf(err, "%s\n", line.c_str());
  return true;
}

bool assembleMachine(const HeadlessOptions& options, const MachinePaths& paths,
                     EmulationController& controller, AssembledMachine& machine, std::FILE* err) {
  machine.paths = paths;
  Memory& memory = controller.memory;
  memory.setIIeMode(options.iieMode);
  const int romLoaded = paths.romFile ? memory.loadAppleIIRom(*paths.romFile, false)
                                      : memory.loadAppleIIRom(paths.rom.c_str(), false);
  if (romLoaded == 0) {
    std::fprintf(err, "%s\n", escapeOutsideText(memory.lastRomError).c_str());
    return false;
  }
  // The II and II+ have an NMOS 6502, and so has the //e until its enhanced
  // ROM; the controller builds the CPU as a 65C02.
  if (!options.iieMode || memory.peek(romIdAddress) == unenhancedIIeRomId)
    controller.cpu.setKind(cpuKindNmos6502);
  warnRomAndModeMismatch(memory, controller.cpu, paths.rom, options.iieMode);
  std::fprintf(err, "[QELP headless] machine: %s\n",
               describeMachine(memory, controller.cpu, options.iieMode).c_str());

  if (buildsDiskII(options, paths)) {
    machine.diskII = plugDiskII(paths, memory, machine.inputs, err);
    if (!machine.diskII) return false;
  }
  if (!options.captureMode) {
    machine.serialCard = plugSuperSerial(options, controller, err);
    if (!machine.serialCard) return false;
  }
  // The clock card takes slot 4 unless a card asked for on the command line
  // goes there.
  if (options.z80Slot != clockCardSlot && options.mockingboardSlot != clockCardSlot &&
      options.testPortSlot != clockCardSlot) {
    std::unique_ptr<ClockCard> clock = makeClockCard(clockCardSlot);
    if (!clock->romDumpPath.empty()) machine.inputs.push_back({"the ThunderClock ROM", clock->romDumpPath});
    memory.slotBus.insertCard(clockCardSlot, std::move(clock));
  }
  plugZ80Card(options, controller);
  if (options.mockingboardSlot != 0) {
    machine.mockingboard = plugMockingboard(options.mockingboardSlot, controller, err);
    if (!machine.mockingboard) return false;
  }
  // With --wav the controller mixes none of its sources: the recording holds
  // exactly the speaker and the Mockingboard, in that order.
  if (!options.wavPath.empty()) {
    controller.audioOutput()->addSource(controller.speaker());
    if (machine.mockingboard) controller.audioOutput()->addSource(machine.mockingboard->audioSource());
  }
  // The test port comes after the other cards, so a slot they took is reported.
  if (options.testPortSlot != 0 && !plugTestPort(options.testPortSlot, memory.slotBus, machine, err))
    return false;

  controller.cpu.powerOn();
  memory.slotBus.resetCards(false);
  if (machine.diskII) homeDiskII(*machine.diskII, controller.cpu);
  controller.setRunState(1);

  machine.osCallTraces = startOsCallTraces(options, controller, machine.diskII != nullptr);
  return true;
}

void testPortLineToStdout(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace qelp
