// The OS-call tracer on guest programs that really run: SmartPort firmware
// in a test card's slot ROM, an Acorn MOS in the //e's auxiliary memory,
// CP/M-65's BDOS and BIOS dispatch code, all through the controller with the
// debugger's hooks, and a CP/M program on the Z80 core with the tracer as its
// observer. Each guest lists the addresses of its traced calls in a table
// right after its first jump, which is where the expected lines take them.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ControllerTestSupport.h"
#include "cards/Z80.h"
#include "cards/Z80FlatBus.h"
#include "control/OsCallTrace.h"
#include "support/FileContents.h"

namespace qelp::test {
namespace {

const std::string guestDir = QELP_OS_CALL_GUESTS;
const std::string romDir = QELP_FIXTURE_ROM_DIR;

std::vector<u8> readGuest(const std::string& name) {
  const std::string text = readFileText(guestDir + "/" + name);
  return {text.begin(), text.end()};
}

// "$xxxx" of entry n of the address table at `table` in the file.
std::string listed(const std::vector<u8>& guest, size_t table, size_t n) {
  const size_t at = table + 2 * n;
  char text[8];
  std::snprintf(text, sizeof text, "$%04X", guest.at(at) | guest.at(at + 1) << 8);
  return text;
}

class OsCallTraceGuestTest : public ::testing::Test {
 protected:
  std::unique_ptr<EmulationController> machine;
  std::vector<std::string> lines;

  // The II+ test ROM, or the enhanced //e fixture ROM.
  void build(bool iie) {
    if (iie) {
      machine = std::make_unique<EmulationController>(true, nullptr);
      machine->memory.setIIeMode(true);
      ASSERT_NE(machine->memory.loadAppleIIRom((romDir + "/fixture-iie-enhanced.rom").c_str(), false), 0);
      machine->cpu.powerOn();
    } else {
      machine = makeController();
      ASSERT_NE(machine, nullptr);
    }
    machine->debugger->osCallTrace.lineSink = [this](const std::string& line) { lines.push_back(line); };
  }

  // Runs the guest at $0800 with the kinds given switched on.
  void run(const std::vector<u8>& guest, const OsCallTraceFlags& flags, int frames = 10) {
    loadProgram(*machine, 0x0800, guest);
    machine->debugger->osCallTrace.applyFlags(&machine->cpu, &machine->memory, flags);
    machine->refreshDebuggerHooks();
    ASSERT_EQ(machine->cpu.debugHook, machine->debugger.get()) << "a 6502-side kind installs the hook";
    machine->setRunState(1);
    for (int i = 0; i < frames; ++i) machine->runFrame();
  }
};

TEST_F(OsCallTraceGuestTest, SmartPortCallsIntoSlotFirmware) {
  build(false);
  machine->memory.slotBus.insertCard(5, std::make_unique<SlotRomCard>(readGuest("smartport-rom.bin")));
  const std::vector<u8> guest = readGuest("smartport-calls.bin");
  OsCallTraceFlags flags;
  flags.smartPort = 1;
  run(guest, flags);
  const auto site = [&guest](size_t n) { return listed(guest, 3, n); };
  const std::string list = site(6);
  const std::string dib = site(7);
  const std::vector<std::string> expected = {
      "SP   " + site(0) + " S5 STATUS unit=0 code=$00 list=" + list + " -> ok, 2 devices",
      "SP   " + site(1) + " S5 READBLOCK unit=1 block=280 buf=$2000 -> ok, 512 bytes",
      "SP   " + site(2) + " S5 READBLOCK.X unit=1 block=65536 buf=$00002000 -> ok, 512 bytes",
      "SP   " + site(3) + " S5 WRITEBLOCK unit=1 block=280 buf=$2000 -> ERR $2B write protected",
      "SP   " + site(4) + " S5 STATUS unit=1 code=$03 list=" + dib + " -> ok, \"QELP DISK\" 280 blocks",
      "SP   " + site(5) + " S5 CONTROL unit=1 code=$04 list=" + list + " -> ERR $00 no error",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(OsCallTraceGuestTest, AcornMosInAuxiliaryMemory) {
  build(true);
  OsCallTraceFlags flags;
  flags.mos = 1;
  run(readGuest("mos-calls.bin"), flags);
  const std::vector<std::string> expected = {
      // Nothing for the OSBYTE made before RAMRD was on, nor for OSWRCH.
      "MOS  OSBYTE $86 (read text cursor) X=$00 Y=$00 -> A=$86 X=$05 Y=$07",
      "MOS  OSBYTE $99 X=$01 Y=$02 -> A=$99 X=$05 Y=$07",
      "MOS  OSWORD 0 (read line) buf=$1B00 max=40 -> A=$00 X=$11 Y=$22 \"HI\"",
      "MOS  OSCLI \"CAT\" -> A=$00 X=$11 Y=$22",
      "MOS  OSFILE A=$FF \"NAME\" -> A=$FF X=$11 Y=$22",
      "MOS  OSBPUT handle=3 $5A 'Z' -> A=$5A X=$11 Y=$22",
      // Straight into the handler that the OSBYTE vector names.
      "MOS  OSBYTE $7C (clear Escape) X=$00 Y=$00 -> A=$7C X=$05 Y=$07",
      "MOS  BRK 17 \"OOPS\" -> A=$00 X=$00 Y=$00",
      // The OSBYTE that enters the language ends when the language starts.
      "MOS  LANGUAGE \"BASIC\" A=$01",
      "MOS  OSBYTE $8E X=$00 Y=$00 -> A=$01 X=$00 Y=$00",
      "MOS  SERVICE \"BASIC\" OSBYTE $81 X=$10 Y=$20",
      "MOS  SERVICE \"BASIC\" OSCLI \"ME\"",
      "MOS  SERVICE \"BASIC\" 2",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(OsCallTraceGuestTest, CpmSixtyFiveBdosAndBios) {
  build(true);
  const std::vector<u8> guest = readGuest("cpm65-calls.bin");
  OsCallTraceFlags flags;
  flags.cpm65 = 1;
  run(guest, flags);
  const auto site = [&guest](size_t n) { return listed(guest, 3, n); };
  const std::vector<std::string> expected = {
      // Console functions 1, 2, 6 and 11 never show.
      "CPM65 " + site(0) + " BDOS WRITE_STRING \"HELLO\" -> A=$00 X=$00",
      "CPM65 " + site(1) + " BDOS OPEN_FILE B:TEST.COM -> A=$FF X=$FF C",
      "CPM65 " + site(2) + " BDOS RENAME_FILE OLD.TXT NEW -> A=$00 X=$00",
      "CPM65 " + site(3) + " BDOS READ_LINE XA=" + site(7) + " -> \"DIR\"",
      "CPM65 " + site(4) + " BDOS BDOS_39 XA=$1234 -> A=$00 X=$00",
      "CPM65 " + site(5) + " BDOS SELECT_DISK C: -> A=$00 X=$00",
      // CONST and CONOUT never show; SETSEC and SETDMA show with READ; the
      // look-alike of the BIOS entry is not traced.
      "CPM65 BIOS SELDSK B:",
      "CPM65 BIOS READ sector=1000 dma=$2000",
      "CPM65 BIOS GETTPA",
      "CPM65 BIOS SETBANK XA=$0102",
      "CPM65 " + site(6) + " BDOS EXIT_PROGRAM",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(OsCallTraceGuestTest, PascalTablePointerComesFromMainZeroPage) {
  build(true);
  Memory& memory = machine->memory;
  OsCallTraceFlags flags;
  flags.pascal = 1;
  machine->debugger->osCallTrace.applyFlags(&machine->cpu, &memory, flags);
  for (u16 entry = 0x1000; entry < 0x1000 + 63; entry += 3) {
    memory.mainRam[entry] = 0x4C;
    memory.mainRam[entry + 1] = 0x00;
    memory.mainRam[entry + 2] = 0x11;
  }
  memory.mainRam[0xEC] = 0x00;  // the table's address in main memory's zero page...
  memory.mainRam[0xED] = 0x10;
  memory.writeSlow(0xC009, 0);  // ...while the alternate zero page is switched in
  ASSERT_TRUE(memory.iieSwitches & Memory::swAltZp);
  memory.auxRam[0xEC] = 0x00;
  memory.auxRam[0xED] = 0x00;
  memory.auxRam[0x1F0] = 0x20;  // a JSR at $2000 made with SP = $F0
  memory.auxRam[0x1EF] = 0x02;
  machine->cpu.SP = 0xEE;
  machine->cpu.A = 2;
  machine->debugger->osCallTrace.onPc(0x1015);  // DINIT
  EXPECT_EQ(lines, std::vector<std::string>{"PASC $2000 DINIT drive=2"});
}

TEST(OsCallTraceZ80Test, BdosCallsOfACpmProgram) {
  const std::string text = readFileText(guestDir + "/bdos-calls.bin");
  const std::vector<u8> program(text.begin(), text.end());
  Z80FlatBus bus;
  bus.load(0, program);
  Z80 core(&bus);
  OsCallTrace tracer;
  std::vector<std::string> lines;
  tracer.lineSink = [&lines](const std::string& line) { lines.push_back(line); };
  OsCallTraceFlags flags;
  flags.bdos = 1;
  tracer.applyFlags(nullptr, nullptr, flags);
  core.observer = &tracer;
  core.reset();
  core.pc = 0x0100;
  for (int steps = 0; steps < 100000 && !core.halted; ++steps) core.step();
  ASSERT_TRUE(core.halted);
  EXPECT_EQ(core.pc, 1) << "function 0 ended the program at the warm boot";

  const auto site = [&program](size_t n) { return listed(program, 0x103, n); };
  const std::vector<std::string> expected = {
      "BDOS " + site(0) + " C_WRITE 'A'",
      "BDOS " + site(1) + " C_WRITE $07",
      "BDOS " + site(2) + " C_WRITESTR \"HELLO, WORLD\\r\\n\"",
      "BDOS " + site(3) + " C_WRITESTR \"0123456789ABCDEFGHIJ0123456789ABCDEFGHIJ01234567\"",
      "BDOS " + site(4) + " F_OPEN B:TEST.COM -> A=$FF",
      "BDOS " + site(5) + " F_RENAME OLD.TXT NEW -> A=$00",
      "BDOS " + site(6) + " P_LOAD DE=$1234 -> A=$00",
      "BDOS " + site(7) + " #70 DE=$5678 -> (no return)",
      "BDOS " + site(8) + " P_TERMCPM",
  };
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace qelp::test
