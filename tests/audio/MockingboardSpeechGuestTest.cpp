// A guest on a machine with a Mockingboard with speech in slot 4 and the
// test port in slot 7 times phonemes from the write to VIA 2's CA1 with
// VIA 1's timer (fixtures/speech-timing.s), in periods of 256 cycles.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/MockingboardCard.h"
#include "cards/TestPortCard.h"
#include "control/EmulationController.h"
#include "support/FileContents.h"
#include "support/TestPaths.h"

namespace {

using namespace qelp::test;

TEST(MockingboardSpeechGuest, PhonemesRaiseCa1AfterSixteenFramesOfTheirRateAndDuration) {
  const std::vector<u8> guest = readFileBytes(binaryDir() / "tests/audio/speech-timing.bin");
  ASSERT_FALSE(guest.empty()) << "build audio_speech_timing_guest";
  auto c = std::make_unique<EmulationController>(true);
  const std::string rom = (binaryDir() / "tools/fixture-rom/fixture-iiplus-own.rom").string();
  ASSERT_NE(c->memory.loadAppleIIRom(rom.c_str(), false), 0);
  c->cpu.setKind(cpuKindNmos6502);
  c->cpu.powerOn();
  auto made = std::make_unique<MockingboardCard>(4, MockingboardCard::kindWithSpeech);
  MockingboardCard* card = made.get();
  card->setCpu(&c->cpu);
  c->memory.slotBus.insertCard(4, std::move(made));
  c->memory.slotBus.insertCard(7, makeTestPortCard(7));
  auto* port = static_cast<qelp::TestPortCard*>(c->memory.slotBus.card(7));
  for (size_t i = 0; i < guest.size(); ++i) c->memory.mainRam[0x800 + i] = guest[i];
  c->cpu.PC = 0x800;
  c->setVideoStandard(0);
  c->setFrameCycleBudget(EmulationController::frameCyclesNtsc);
  c->setRunState(1);
  for (int frame = 0; frame < 600 && !port->finished; ++frame) c->runFrame();
  ASSERT_TRUE(port->finished);
  EXPECT_EQ(port->exitStatus, 0);

  // (16 - R) x (4 - D) x 4,096 cycles, in periods of 256: the poll sees
  // the flag within one period.
  struct Case {
    int rate, duration;
  };
  const std::vector<Case> table = {{15, 3}, {15, 0}, {0, 3}, {8, 1}, {4, 2}, {0, 0}};
  ASSERT_EQ(port->lines.size(), table.size() + 3);
  auto periods = [](const std::string& line) {
    return line[0] == 'C' ? std::stoi(line.substr(1), nullptr, 16) : -1;
  };
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "R " << table[i].rate << " D " << table[i].duration);
    const int expected = (16 - table[i].rate) * (4 - table[i].duration) * 16;
    EXPECT_NEAR(periods(port->lines[i]), expected, 1) << port->lines[i];
  }
  // R 0 to R 15 in frame 3, 512 cycles in: the frame's rest at the old
  // rate, 13 frames of 256 cycles at the new one.
  EXPECT_NEAR(periods(port->lines[table.size()]), (3 * 4096 + 13 * 256) / 256, 1)
      << port->lines[table.size()];
  EXPECT_EQ(port->lines[table.size() + 1], "T") << "CTL set: no interrupt";
  EXPECT_EQ(port->lines[table.size() + 2], "T") << "released with $00: no CA1";
  EXPECT_TRUE(card->speech->requestPending) << "... though the phonemes were timed";
  EXPECT_GT(card->speech->phonemeWrites, table.size() + 1);
}

}  // namespace
