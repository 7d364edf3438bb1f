#pragma once
// From the checked command line to a machine ready to run: the data files
// (system ROM, Disk II PROM, disk), the controller with its ROM and CPU model,
// the cards in their slots, the reset, and the run state. Every failure on
// this road prints one line and makes the program exit with code 1.

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frontend/HeadlessOptions.h"
#include "frontend/OsCallTraceSetup.h"

class DataFile;
class DiskIICard;
class EmulationController;
class MockingboardCard;
class SuperSerialCard;

namespace qelp {

namespace platform {
class PrivateTempFolder;
}

// The files the machine is built from.
struct MachinePaths {
  std::string rom;   // the system ROM
  std::string prom;  // the Disk II boot PROM; empty: the card's built-in one
  std::string disk;  // drive 1 of the Disk II; empty: no disk
  // What the data-folder search opened for each, read in place of the path
  // (so what was judged is what is read); null when the command line named
  // the file, or none was found.
  std::shared_ptr<DataFile> romFile;
  std::shared_ptr<DataFile> promFile;
  std::shared_ptr<DataFile> diskFile;
  // Where the disk was unpacked or fetched when the media cache was another
  // user's: removed, copies and all, when the last copy of this goes.
  std::shared_ptr<platform::PrivateTempFolder> privateMediaFolder;
};

// A file the machine was built from, and how a message names its part.
struct MachineInput {
  std::string role;  // "--rom", "the Disk II sequencer PROM"...
  std::string path;
};

// What a capture run reads of the test port card after every frame.
struct TestPortStatus {
  bool finished = false;     // the guest exited or an assertion failed
  int exitStatus = 0;        // the status it wrote (2 after a failed assertion)
  int assertionsPassed = 0;  // assertions that held
  u64 finishCycle = 0;       // machine cycle of the write that finished it
};

// The parts of the assembled machine the run keeps track of beside the controller.
struct AssembledMachine {
  MachinePaths paths;
  DiskIICard* diskII = nullptr;  // the Disk II in slot 6, or null; owned by the slot bus
  SuperSerialCard* serialCard =
      nullptr;  // the serial card in slot 2 (interactive mode); owned by the slot bus
  MockingboardCard* mockingboard = nullptr;        // the Mockingboard, or null; owned by the slot bus
  std::function<TestPortStatus()> testPort;        // empty without a test port card
  std::vector<MachineInput> inputs;                // every file read to build the machine, once it is built
  std::shared_ptr<OsCallTraceTally> osCallTraces;  // the OS-call traces' line counts; null without any
};

// The system ROM's default name for the machine: "apple2e.rom" or "apple2.rom".
[[nodiscard]] std::string defaultRomName(bool iieMode);

// Finds the ROM, PROM and disk (the command line's paths as given, else the
// data-folder search) and prints the progress line with them.
[[nodiscard]] bool resolveMachinePaths(const HeadlessOptions& options, MachinePaths& paths, std::FILE* err);

// Loads the system ROM into the controller's Memory, chooses the CPU model,
// builds and plugs the cards, resets the machine and sets it running.
[[nodiscard]] bool assembleMachine(const HeadlessOptions& options, const MachinePaths& paths,
                                   EmulationController& controller, AssembledMachine& machine,
                                   std::FILE* err);

// Writes a line from the test port card, and a line feed, to standard output.
void testPortLineToStdout(const std::string& line);

}  // namespace qelp
