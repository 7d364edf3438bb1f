// The three machine resets: what each keeps (RAM, the rewind history), what
// it resets (cards, the no-slot devices, the CPU) and its log line.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ControllerTestSupport.h"
#include "services/Logger.h"

namespace {

using namespace qelp::test;

enum class Reset { cold, hard, soft };

struct Case {
  const char* name;
  Reset reset;
  bool ramKept;
  bool historyKept;
  std::vector<std::string> cardResets;
  std::string deviceEvent;
  std::string logLine;
};

TEST(MachineResets, EachKeepsAndResetsItsOwnParts) {
  const std::vector<Case> cases = {
      {"cold boot", Reset::cold, false, false, {"powerOn"}, "coldBoot", "DEBUG Emul: Cold boot (RAM wiped)"},
      {"hard reset", Reset::hard, true, true, {"reset", "hardReset"}, "hardReset", "DEBUG Emul: Hard reset"},
      {"soft reset", Reset::soft, true, true, {"reset"}, "softReset", "INFO Emul: Soft reset (Ctrl-Reset)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* devices = new RecordingDevices;
    auto events = devices->events;
    auto controller = makeController(std::unique_ptr<qelp::NoSlotDevices>(devices));
    EmulationController& e = *controller;
    ScriptedCard* card = insertScripted(e, 4);
    loadProgram(e, 0x0300, {0x4C, 0x00, 0x03});
    e.setRunState(1);
    e.setRewindCapture(true);
    e.runFrame();
    e.runFrame();
    ASSERT_EQ(e.rewindHistory.size(), 2u);
    e.memory.mainRam[0x1234] = 0x5A;
    e.memory.mainRam[0x1235] = 0x5A;
    e.memory.iicC5Latch = 1;
    e.memory.iicBankedIrqDepth = 2;
    e.cpu.SP = 0xE0;
    e.cpu.A = 0x77;
    events->clear();
    LogLines log;

    {
      MachineLock held = e.lockMachine();
      if (c.reset == Reset::cold) e.coldBoot();
      if (c.reset == Reset::hard) e.hardReset();
      if (c.reset == Reset::soft) e.softReset();
    }

    if (c.ramKept) {
      EXPECT_EQ(e.memory.mainRam[0x1234], 0x5A);
      EXPECT_EQ(e.memory.mainRam[0x1235], 0x5A);
    } else {  // the power-on pattern: $00 at even addresses, $FF at odd ones
      EXPECT_EQ(e.memory.mainRam[0x1234], 0x00);
      EXPECT_EQ(e.memory.mainRam[0x1235], 0xFF);
    }
    EXPECT_EQ(e.rewindHistory.size(), c.historyKept ? 2u : 0u);
    EXPECT_EQ(card->resets, c.cardResets);
    EXPECT_EQ(events->snapshot(), std::vector<std::string>{c.deviceEvent});
    EXPECT_TRUE(log.has(c.logLine));
    EXPECT_EQ(e.memory.iicC5Latch, 0);
    EXPECT_EQ(e.memory.iicBankedIrqDepth, 0);
    // The CPU: the RESET line moves the stack pointer down by three; a power
    // cycle starts it over. Both continue at the reset vector.
    EXPECT_EQ(e.cpu.PC, romIdleLoop);
    EXPECT_EQ(e.cpu.SP, c.reset == Reset::soft ? 0xDD : 0xFF);
    EXPECT_EQ(e.cpu.A, c.reset == Reset::soft ? 0x77 : 0x00);
    if (c.historyKept) {
      ASSERT_FALSE(e.rewindBoundaries.empty());
      EXPECT_EQ(e.rewindBoundaries.back(), e.memory.cycleCounter + 1) << "a reset marks the timeline";
    }
  }
}

}  // namespace
