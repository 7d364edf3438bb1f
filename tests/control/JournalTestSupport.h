#pragma once
// Shared by the input journal tests: a II+ on the fixture ROM running the
// journal guest (tests/control/fixtures/journal-guest.s), and input posted
// through the tap the journal installs in Memory.

#include <memory>
#include <string>
#include <vector>

#include "ControllerTestSupport.h"
#include "control/EmulationController.h"
#include "core/InputTap.h"
#include "support/FileContents.h"
#include "support/TestPaths.h"

namespace qelp::test {

// Where the journal guest keeps what it saw.
constexpr u16 guestKeys = 0x0300;    // keys read, 16 bits
constexpr u16 guestResets = 0x0302;  // warm starts
constexpr u16 guestPaddle = 0x0306;  // last paddle 0 reading
constexpr u16 guestBuffer = 0x0310;  // the keys, in order

// A II+ at the guest's first instruction, set running with the NTSC frame
// budget; null when the fixture ROM or the guest is missing.
inline std::unique_ptr<EmulationController> journalMachine() {
  auto c = std::make_unique<EmulationController>(true);
  const std::string rom = (binaryDir() / "tools/fixture-rom/fixture-iiplus-own.rom").string();
  const std::vector<u8> guest = readFileBytes(binaryDir() / "tests/control/journal-guest.bin");
  if (guest.empty() || c->memory.loadAppleIIRom(rom.c_str(), false) == 0) return nullptr;
  c->cpu.setKind(cpuKindNmos6502);
  c->cpu.powerOn();
  loadProgram(*c, 0x0800, guest);
  c->setVideoStandard(0);
  c->setFrameCycleBudget(EmulationController::frameCyclesNtsc);
  c->setRunState(1);
  return c;
}

inline InputEvent textInput(u8 type, std::string text) {
  InputEvent event;
  event.type = type;
  event.text = std::move(text);
  return event;
}

inline InputEvent valueInput(u8 type, i32 a = 0, i32 b = 0) {
  InputEvent event;
  event.type = type;
  event.a = a;
  event.b = b;
  return event;
}

// What the front end does with input: offer it to the tap; false when there
// is none or it declined.
inline bool post(EmulationController& c, const InputEvent& event) {
  qelp::InputTap* tap = c.memory.inputTap.load();
  return tap && tap->onInput(event);
}

inline void runFrames(EmulationController& c, int frames) {
  for (int k = 0; k < frames; ++k) c.runFrame();
}

// Entries of one type in a journal.
inline size_t countOf(const std::vector<InputJournalEntry>& entries, u8 type) {
  size_t n = 0;
  for (const InputJournalEntry& e : entries) n += e.event.type == type ? 1 : 0;
  return n;
}

// Inputs a playback applies: everything but speed changes, checks and the end.
inline size_t inputsIn(const std::vector<InputJournalEntry>& entries) {
  size_t n = 0;
  for (const InputJournalEntry& e : entries) n += e.event.type < 18 ? 1 : 0;
  return n;
}

}  // namespace qelp::test
