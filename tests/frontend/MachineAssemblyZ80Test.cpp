// The Z80 card of machine assembly: which card the options build, wired to
// the controller's machine, and a real CP/M (the copyrighted CP/AM 5.1 master
// from the test material, read in place) booting on the SoftCard to its A>
// prompt. Its console output goes to an 80-column card in slot 3 that the
// fixture machine lacks, so a test observer on the Z80 reads what CP/M
// writes through BDOS call 2 instead of the screen.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "cards/AlsCpmCard.h"
#include "cards/ClockCard.h"
#include "cards/SoftCardIICard.h"
#include "cards/SoftCardZ80.h"
#include "cards/Z80.h"
#include "control/EmulationController.h"
#include "frontend/HeadlessOptions.h"
#include "frontend/MachineAssembly.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

namespace {

using namespace qelp;

const std::string fixtureRom = (test::binaryDir() / "tools/fixture-rom/fixture-iiplus-own.rom").string();
constexpr const char* cpamMaster = "disks/cpm/CPAM51a.do";
constexpr u16 bdosEntry = 0x0005;
constexpr u8 consoleOutput = 2;

// What a CP/M program writes with BDOS call 2 (character in E).
struct BdosConsole final : Z80Observer {
  std::string text;
  void onInstruction(Z80& core) override {
    if (core.pc == bdosEntry && core.c == consoleOutput) text += static_cast<char>(core.e & 0x7F);
  }
  void traceLine(const char*) override {}
};

struct AssembledRun {
  std::FILE* sink = std::fopen("/dev/null", "w");
  std::unique_ptr<EmulationController> controller = std::make_unique<EmulationController>(true);
  AssembledMachine machine;
  bool ok = false;

  explicit AssembledRun(HeadlessOptions options) {
    options.romPath = fixtureRom;
    options.frames = 1;
    deriveRunSettings(options);
    decideCaptureMode(options);
    MachinePaths paths;
    ok = sink && resolveMachinePaths(options, paths, sink) &&
         assembleMachine(options, paths, *controller, machine, sink);
    controller->setVideoStandard(0);
    controller->setFrameCycleBudget(EmulationController::frameCyclesNtsc);
  }
  ~AssembledRun() {
    if (sink) std::fclose(sink);
  }
  SlotPeripheral* card(int slot) const { return controller->memory.slotBus.card(slot); }
};

TEST(MachineAssemblyZ80, EachOptionBuildsItsCardIntoItsSlot) {
  HeadlessOptions softcard;
  softcard.softcardSlot = 5;
  AssembledRun a(softcard);
  ASSERT_TRUE(a.ok);
  auto* z80 = dynamic_cast<SoftCardZ80*>(a.card(5));
  ASSERT_NE(z80, nullptr);
  EXPECT_EQ(z80->memory, &a.controller->memory);
  EXPECT_EQ(z80->cpu6502, &a.controller->cpu);

  HeadlessOptions als;
  als.alsSlot = 4;
  AssembledRun b(als);
  ASSERT_TRUE(b.ok);
  auto* alsCard = dynamic_cast<AlsCpmCard*>(b.card(4));
  ASSERT_NE(alsCard, nullptr);
  EXPECT_EQ(alsCard->memory, &b.controller->memory);
  EXPECT_EQ(alsCard->cpu6502, &b.controller->cpu);

  HeadlessOptions softcard2;
  softcard2.softcard2Slot = 7;
  AssembledRun c(softcard2);
  ASSERT_TRUE(c.ok);
  EXPECT_NE(dynamic_cast<SoftCardIICard*>(c.card(7)), nullptr);
  for (int slot : {1, 3, 5}) EXPECT_EQ(c.card(slot), nullptr) << slot;
  EXPECT_NE(dynamic_cast<ClockCard*>(c.card(4)), nullptr) << "slot 4 keeps its clock card";
}

// The clock card's default slot goes to a Z80 card asked for there, and the
// machine then has no clock card anywhere; without a Z80 card it is in slot 4.
TEST(MachineAssemblyZ80, AZ80CardInSlot4TakesTheClockCardsPlace) {
  auto clockCards = [](const AssembledRun& run) {
    int found = 0;
    for (int slot = 1; slot <= 7; ++slot) found += dynamic_cast<ClockCard*>(run.card(slot)) != nullptr;
    return found;
  };
  struct Case {
    const char* name;
    int HeadlessOptions::*slot;  // null: no Z80 card
    bool (*isExpectedCard)(SlotPeripheral*);
  };
  const Case cases[] = {
      {"--softcard 4", &HeadlessOptions::softcardSlot,
       [](SlotPeripheral* card) { return dynamic_cast<SoftCardZ80*>(card) != nullptr; }},
      {"--als 4", &HeadlessOptions::alsSlot,
       [](SlotPeripheral* card) { return dynamic_cast<AlsCpmCard*>(card) != nullptr; }},
      {"--softcard2 4", &HeadlessOptions::softcard2Slot,
       [](SlotPeripheral* card) { return dynamic_cast<SoftCardIICard*>(card) != nullptr; }},
      {"no Z80 card", nullptr,
       [](SlotPeripheral* card) { return dynamic_cast<ClockCard*>(card) != nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessOptions options;
    if (c.slot) options.*c.slot = 4;
    AssembledRun run(options);
    ASSERT_TRUE(run.ok);
    EXPECT_TRUE(c.isExpectedCard(run.card(4)));
    EXPECT_EQ(clockCards(run), c.slot ? 0 : 1);
  }
}

TEST(MachineAssemblyZ80, CpamBootsToItsPromptOnTheSoftCard) {
  QELP_REQUIRE_TESTDATA(cpamMaster);
  test::TempDir scratch;
  const std::filesystem::path disk = scratch / "cpam.do";
  std::filesystem::copy_file(test::testdataDir() / cpamMaster, disk);

  HeadlessOptions options;
  options.softcardSlot = 4;
  options.diskPath = disk.string();
  AssembledRun run(options);
  ASSERT_TRUE(run.ok);
  BdosConsole console;
  run.controller->memory.slotBus.setZ80Observer(&console);

  auto runUntil = [&](const std::string& wanted) {
    for (int frame = 0; frame < 1200 && console.text.find(wanted) == std::string::npos; ++frame)
      run.controller->runFrame();
    return console.text.find(wanted) != std::string::npos;
  };
  ASSERT_TRUE(runUntil("\r\nA>")) << console.text;

  run.controller->memory.keyboard.typeText("DIR\r", 4, true);
  EXPECT_TRUE(runUntil("COM")) << "a directory listing\n" << console.text;
}

}  // namespace
