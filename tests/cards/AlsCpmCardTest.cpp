// The ALS CP/M Card in slot 4 of a II+ with the fixture ROM: its memory map
// and RAM mode, the Apple-bus waits, the 60 Hz RST 30h timer, its clock
// settings and the "ALS1" record.

#include <gtest/gtest.h>

#include <vector>

#include "Z80CardTestSupport.h"
#include "cards/AlsCpmCard.h"

namespace {

using namespace z80cardtest;

constexpr int cardSlot = 4;
constexpr u16 z80Origin = 0x9000;        // Apple address of Z80 $0000
constexpr u64 ntscTimerPeriod = 17'045;  // 1,022,727 / 60

struct AlsMachine : Z80CardMachine {
  AlsCpmCard* card = plug<AlsCpmCard>(cardSlot);
  AlsMachine() {
    card->setNominalClockHz(ntscClockHz);
    card->setTimingClockHz(ntscClockHz);
  }
};

// Notes the machine clock and the core's interrupt line at each instruction.
struct ClockObserver final : qelp::Z80Observer {
  const Memory* memory;
  std::vector<u16> pcs;
  std::vector<u64> clocks;
  std::vector<bool> lines;
  explicit ClockObserver(const Memory* m) : memory(m) {}
  void onInstruction(Z80& core) override {
    pcs.push_back(core.pc);
    clocks.push_back(memory->cycleCount());
    lines.push_back(core.intLine);
  }
  void traceLine(const char*) override {}
};

TEST(AlsCpmCard, FirstHandOverStartsTheZ80AtApple9000) {
  AlsMachine m;
  ASSERT_TRUE(m.romLoaded);
  m.place(z80Origin, {0x3E, 0x77, 0x32, 0x00, 0x73, 0x18, 0xFE});  // LD A,$77; LD ($7300),A; JR $
  m.place(0x0800, {0x8D, 0x00, 0xC4, 0x4C, 0x03, 0x08});           // STA $C400; JMP *
  m.cpu->PC = 0x0800;
  m.run(1000);
  EXPECT_TRUE(m.card->cardCpuOwnsBus());
  EXPECT_EQ(m.memory->mainRam[0x0300], 0x77) << "Z80 $7300 is Apple $0300";
  EXPECT_EQ(m.cpu->PC, 0x0803);
}

TEST(AlsCpmCard, MapIsTheSoftCardsOnTheAddressXor8000UnderCardRam) {
  AlsMachine m;
  m.card->writeSlotRom(0, 0);
  struct Case {
    u16 z80;
    u16 apple;
  };
  const Case ramCases[] = {{0x0000, 0x9000}, {0x2FFF, 0xBFFF}, {0x7000, 0x0000},
                           {0x7FFF, 0x0FFF}, {0x8000, 0x1000}, {0xDFFF, 0x6FFF}};
  for (const Case& c : ramCases) {
    m.card->busWrite(c.z80, static_cast<u8>(c.z80 >> 4));
    EXPECT_EQ(m.memory->mainRam[c.apple], static_cast<u8>(c.z80 >> 4)) << std::hex << c.z80;
  }
  EXPECT_EQ(m.card->busRead(0x3000), m.memory->peek(0xD000)) << "the system ROM at $3000";
  EXPECT_EQ(m.card->busRead(0x5FFD), 0xFA) << "the reset vector's high byte ($FA62)";
  m.card->busRead(0x6051);
  EXPECT_EQ(m.memory->displayState.text, 1) << "$6000 is the I/O page";

  m.card->busWrite(0xE000, 0x5A);
  EXPECT_EQ(m.card->cardRam[0xE000], 0x5A);
  EXPECT_EQ(m.memory->mainRam[0x5000], 0) << "$E000 up is card RAM, not Apple $5000";
  EXPECT_EQ(m.card->busPeek(0xE000), 0x5A);
}

TEST(AlsCpmCard, OddOutsSwitchToCardRamAndEvenOutsBack) {
  AlsMachine m;
  m.card->writeSlotRom(0, 0);
  m.memory->mainRam[0x9000] = 0x11;
  m.card->cardRam[0x0000] = 0x22;
  struct Step {
    u16 port;
    u8 value;
    u8 read;  // Z80 $0000 afterwards
  };
  const Step steps[] = {
      {0x00FF, 0x03, 0x22}, {0x1200, 0x01, 0x22}, {0x0001, 0x02, 0x11}, {0xFFFF, 0xFE, 0x11}};
  for (const Step& s : steps) {
    m.card->out(s.port, s.value);
    EXPECT_EQ(m.card->busRead(0x0000), s.read) << "after OUT " << int(s.value);
    EXPECT_EQ(m.card->busPeek(0x0000), s.read);
  }
  m.card->out(0, 1);
  m.card->busWrite(0x8000, 0x33);
  EXPECT_EQ(m.card->cardRam[0x8000], 0x33);
  EXPECT_EQ(m.memory->mainRam[0x1000], 0);
  EXPECT_EQ(m.card->in(0), 0xFF);
}

// Cycles between instructions: 4-T-state NOPs from card RAM cost 4 T-states
// of 6 MHz (0.68 Apple cycles); from Apple memory each fetch waits for the
// next Apple cycle, takes one, and its fourth T-state follows.
TEST(AlsCpmCard, AppleMemoryAccessesWaitForTheApplesBus) {
  struct Case {
    const char* name;
    bool ramMode;
    std::vector<u64> costs;  // Apple cycles of the first NOPs
  };
  const Case cases[] = {
      {"card RAM", true, {0, 1, 1, 0, 1, 1, 0}},
      {"Apple memory", false, {1, 2, 2, 2, 2, 2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AlsMachine m;
    ClockObserver observer(m.memory.get());
    m.memory->slotBus.setZ80Observer(&observer);
    m.place(z80Origin, std::vector<u8>(32, 0x00));  // NOPs in Apple memory too
    m.card->writeSlotRom(0, 0);
    m.card->ramMode = c.ramMode;
    m.card->runCardCpu(static_cast<int>(c.costs.size()) * 2);
    ASSERT_GT(observer.clocks.size(), c.costs.size());
    for (size_t i = 0; i < c.costs.size(); ++i)
      EXPECT_EQ(observer.clocks[i + 1] - observer.clocks[i], c.costs[i]) << "NOP " << i;
  }
}

TEST(AlsCpmCard, TimerInterruptsOncePerPeriodThroughRst30) {
  AlsMachine m;
  ClockObserver observer(m.memory.get());
  m.memory->slotBus.setZ80Observer(&observer);
  m.place(z80Origin, {0xED, 0x46, 0xFB, 0x18, 0xFE});                                 // IM 0; EI; JR $
  m.place(static_cast<u16>(z80Origin + 0x30), {0x21, 0x40, 0x00, 0x34, 0xFB, 0xC9});  // INC ($0040); EI; RET
  m.card->writeSlotRom(0, 0);
  const u64 start = m.clock();
  m.run(10 * ntscTimerPeriod + ntscTimerPeriod / 2);

  EXPECT_EQ(m.memory->mainRam[z80Origin + 0x40], 10);
  std::vector<u64> entries;
  for (size_t i = 0; i < observer.pcs.size(); ++i) {
    if (observer.pcs[i] != 0x0030) continue;
    entries.push_back(observer.clocks[i]);
    EXPECT_FALSE(observer.lines[i]) << "the line drops when the interrupt is taken";
  }
  ASSERT_EQ(entries.size(), 10u);
  EXPECT_GE(entries[0] - start, ntscTimerPeriod);
  EXPECT_LE(entries[0] - start, ntscTimerPeriod + 8);
  for (size_t i = 1; i < entries.size(); ++i) {
    EXPECT_GE(entries[i] - entries[i - 1], ntscTimerPeriod);
    EXPECT_LE(entries[i] - entries[i - 1], ntscTimerPeriod + 8);
  }
}

TEST(AlsCpmCard, InterruptTakenInAnotherModeLeavesTheLineUp) {
  AlsMachine m;
  m.place(z80Origin, {0xED, 0x56, 0xFB, 0x18, 0xFE});                           // IM 1; EI; JR $
  m.place(static_cast<u16>(z80Origin + 0x38), {0x21, 0x40, 0x00, 0x34, 0x76});  // INC ($0040); HALT
  m.card->writeSlotRom(0, 0);
  m.run(ntscTimerPeriod + 500);
  EXPECT_EQ(m.memory->mainRam[z80Origin + 0x40], 1);
  EXPECT_TRUE(m.card->tickPending);
  EXPECT_TRUE(m.card->z80.intLine);
  m.card->reset();
  EXPECT_FALSE(m.card->tickPending);
  EXPECT_FALSE(m.card->z80.intLine);
}

TEST(AlsCpmCard, ClockSettings) {
  AlsMachine m;
  m.card->setCpuClockHz(2 * ntscClockHz);
  EXPECT_EQ(m.card->cpuClockHz, ntscClockHz) << "the timing clock is locked in";

  m.card->nextTickCycle = m.clock() + 1000;
  m.card->setTimingClockHz(2 * ntscClockHz);
  EXPECT_EQ(m.card->nextTickCycle, m.clock() + 2000);
  m.card->setTimingClockHz(0);
  EXPECT_EQ(m.card->cpuClockHz, 2 * ntscClockHz);

  AlsCpmCard unlocked;
  unlocked.setCpuClockHz(3'000'000);
  EXPECT_EQ(unlocked.cpuClockHz, 3'000'000);
}

TEST(AlsCpmCard, PowerOnClearsTheCardRamAndResetKeepsIt) {
  AlsCpmCard card;
  card.cardRam[0x1234] = 9;
  card.ramMode = true;
  card.reset();
  EXPECT_EQ(card.cardRam[0x1234], 9);
  EXPECT_FALSE(card.ramMode);
  card.powerOn();
  EXPECT_EQ(card.cardRam[0x1234], 0);
}

TEST(AlsCpmCardState, RecordRoundTripsAndBothCopiesRunAlike) {
  // Counts in card RAM at $E000 with interrupts in IM 0 counting at $E001.
  const std::vector<u8> program = {0xED, 0x46, 0xFB, 0x21, 0x00, 0xE0, 0x34, 0x18, 0xFD};
  const std::vector<u8> handler = {0xE5, 0x21, 0x01, 0xE0, 0x34, 0xE1, 0xFB, 0xC9};  // HL kept
  AlsMachine first;
  first.place(z80Origin, program);
  first.place(static_cast<u16>(z80Origin + 0x30), handler);
  first.card->writeSlotRom(0, 0);
  first.run(ntscTimerPeriod + 1234);
  std::vector<u8> saved;
  first.card->saveState(saved);
  ASSERT_EQ(saved.size(), AlsCpmCard::stateRecordBytes);

  AlsMachine second;
  second.place(z80Origin, program);
  second.place(static_cast<u16>(z80Origin + 0x30), handler);
  second.memory->cycleCounter = first.memory->cycleCounter;
  second.card->loadState(saved.data(), saved.size());
  std::vector<u8> again;
  second.card->saveState(again);
  EXPECT_EQ(again, saved);
  // The record leaves out the fraction of an Apple cycle the Z80 carries, so
  // the original starts from its record as well.
  first.card->loadState(saved.data(), saved.size());

  first.run(3 * ntscTimerPeriod);
  second.run(3 * ntscTimerPeriod);
  std::vector<u8> firstAfter, secondAfter;
  first.card->saveState(firstAfter);
  second.card->saveState(secondAfter);
  EXPECT_EQ(firstAfter, secondAfter);
  EXPECT_EQ(first.card->cardRam[0xE001], 4);

  AlsCpmCard fresh;
  fresh.loadState(saved.data(), saved.size() - 1);
  saved[0] = 'X';
  fresh.loadState(saved.data(), saved.size());
  EXPECT_FALSE(fresh.cardCpuOwnsBus());
  EXPECT_EQ(fresh.cardRam[0xE001], 0);
}

}  // namespace
