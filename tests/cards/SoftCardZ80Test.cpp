// The Microsoft SoftCard in slot 4 of a II+ with the fixture ROM: the
// hand-over in both directions, the Z80's view of Apple memory, the clock at
// two T-states per Apple cycle and the "SFZ2" record.

#include <gtest/gtest.h>

#include <vector>

#include "Z80CardTestSupport.h"
#include "cards/SoftCardAddress.h"
#include "cards/SoftCardZ80.h"

namespace {

using namespace z80cardtest;

constexpr int cardSlot = 4;
constexpr u16 z80Origin = 0x1000;  // Apple address of Z80 $0000
constexpr u16 guest6502 = 0x0800;

struct SoftCardMachine : Z80CardMachine {
  SoftCardZ80* card = plug<SoftCardZ80>(cardSlot);
};

TEST(SoftCardAddress, EachZ80PageLandsOnItsApplePage) {
  struct Case {
    u16 z80;
    u16 apple;
  };
  const Case cases[] = {
      {0x0000, 0x1000}, {0x0FFF, 0x1FFF}, {0x1000, 0x2000}, {0x5A5A, 0x6A5A}, {0xAFFF, 0xBFFF},
      {0xB000, 0xD000}, {0xBFFF, 0xDFFF}, {0xC123, 0xE123}, {0xD000, 0xF000}, {0xDFFF, 0xFFFF},
      {0xE000, 0xC000}, {0xE0C0, 0xC0C0}, {0xEFFF, 0xCFFF}, {0xF000, 0x0000}, {0xFFFF, 0x0FFF},
  };
  for (const Case& c : cases) EXPECT_EQ(softCardAddress(c.z80), c.apple) << std::hex << c.z80;
}

// The 6502 hands over; the Z80 starts at Z80 $0000 (Apple $1000), counts in
// Apple $0300 and hands back by writing $E400; the 6502 goes on after its
// write and hands over again; the Z80 resumes after its own write.
TEST(SoftCard, ProcessorsTakeTurnsAsCoroutines) {
  SoftCardMachine m;
  ASSERT_TRUE(m.romLoaded);
  m.place(z80Origin, {
                         0x21, 0x00, 0xF3,  // LD HL,$F300 (Apple $0300)
                         0x34,              // INC (HL)
                         0x32, 0x00, 0xE4,  // LD ($E400),A: the bus goes back
                         0x23,              // INC HL
                         0x34,              // INC (HL)
                         0x18, 0xFE,        // JR $
                     });
  m.place(guest6502, {
                         0x8D, 0x00, 0xC4,  // STA $C400
                         0x8D, 0xFF, 0xC4,  // STA $C4FF
                         0x4C, 0x06, 0x08,  // JMP $0806
                     });
  m.place(0x0300, {0, 0});
  m.cpu->PC = guest6502;
  m.run(2000);

  EXPECT_EQ(m.memory->mainRam[0x0300], 1) << "the second hand-over resumed the Z80 instead of restarting it";
  EXPECT_EQ(m.memory->mainRam[0x0301], 1);
  EXPECT_TRUE(m.card->cardCpuOwnsBus());
  EXPECT_EQ(m.card->z80.pc, 0x0009);
  EXPECT_EQ(m.cpu->PC, 0x0806) << "the 6502 stopped right after its second write";
}

TEST(SoftCard, ResetGivesTheBusBackAndRestartsTheZ80FromZero) {
  SoftCardMachine m;
  m.card->writeSlotRom(0, 0);
  m.card->z80.pc = 0x1234;
  m.card->reset();
  EXPECT_FALSE(m.card->cardCpuOwnsBus());
  m.card->writeSlotRom(0x80, 0);
  EXPECT_TRUE(m.card->cardCpuOwnsBus());
  EXPECT_EQ(m.card->z80.pc, 0x0000);
}

// Apple cycles advanced by each Z80 step: two T-states per nominal cycle,
// an odd one carried; with the 6502 clock at twice nominal, twice as many.
TEST(SoftCard, ZeroAdvancesTheMachineClockPerStep) {
  struct Case {
    const char* name;
    double cpuClockHz;
    std::vector<u8> code;
    std::vector<int> cycles;  // per step
  };
  const Case cases[] = {
      {"LD A,n (7) then NOPs (4)", ntscClockHz, {0x3E, 0x12, 0x00, 0x00}, {3, 2, 2}},
      {"at twice the nominal clock", 2 * ntscClockHz, {0x00, 0x00, 0x3E, 0x12}, {4, 4, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoftCardMachine m;
    m.card->setNominalClockHz(ntscClockHz);
    m.card->setCpuClockHz(c.cpuClockHz);
    m.place(z80Origin, c.code);
    m.card->writeSlotRom(0, 0);
    for (int expected : c.cycles) {
      const u64 before = m.clock();
      EXPECT_EQ(m.card->runCardCpu(1), expected);
      EXPECT_EQ(m.clock() - before, static_cast<u64>(expected));
    }
  }
  // From reset: 7 T-states give 3 cycles and carry one.
  SoftCardMachine m;
  m.place(z80Origin, {0x3E, 0x12});
  m.card->writeSlotRom(0, 0);
  m.card->runCardCpu(1);
  EXPECT_EQ(m.card->halfTState, 1);
}

TEST(SoftCard, ZeroReadsAndWritesAppleMemoryWithItsSideEffects) {
  SoftCardMachine m;
  m.card->writeSlotRom(0, 0);
  m.memory->mainRam[0x0000] = 0x5A;
  EXPECT_EQ(m.card->busRead(0xF000), 0x5A);
  m.card->busWrite(0xF3FF, 0xA5);
  EXPECT_EQ(m.memory->mainRam[0x03FF], 0xA5);

  m.card->busRead(0xE051);  // $C051: text on
  EXPECT_EQ(m.memory->displayState.text, 1);
  m.card->busRead(0xE050);  // $C050: graphics
  EXPECT_EQ(m.memory->displayState.text, 0);

  EXPECT_EQ(m.card->busPeek(0xF000), 0x5A);
  m.card->busWrite(0xE400, 0);  // the card's own page: hands the bus back
  EXPECT_FALSE(m.card->cardCpuOwnsBus());
  EXPECT_EQ(m.card->busRead(0xF000), 0xFF) << "the Z80 reads nothing while the 6502 holds the bus";
  EXPECT_EQ(m.card->busPeek(0xF000), 0x5A);
}

TEST(SoftCard, WithoutMemoryTheZ80StillCountsItsCycles) {
  SoftCardZ80 card;
  card.writeSlotRom(0, 0);
  EXPECT_EQ(card.busRead(0x0000), 0xFF);
  const int used = card.runCardCpu(100);  // $FF is RST 38h, 11 T-states
  EXPECT_GE(used, 100);
  EXPECT_LE(used, 105);
}

TEST(SoftCardState, RecordRoundTripsAndBothCopiesRunAlike) {
  const std::vector<u8> program = {0x21, 0x00, 0xF3, 0x34, 0x3E, 0x01, 0x18, 0xFB};  // INC (HL); LD A,1; loop
  SoftCardMachine first;
  first.place(z80Origin, program);
  first.card->writeSlotRom(0, 0);
  first.card->runCardCpu(1);  // 10 T-states: no carry
  first.card->runCardCpu(1);  // 11: one carried
  std::vector<u8> saved;
  first.card->saveState(saved);
  ASSERT_EQ(saved.size(), SoftCardZ80::stateRecordBytes);
  EXPECT_EQ(std::vector<u8>(saved.begin(), saved.begin() + 5),
            (std::vector<u8>{'S', 'F', 'Z', '2', 0x01 | 0x04}));

  SoftCardMachine second;
  second.place(z80Origin, program);
  second.memory->mainRam[0x0300] = first.memory->mainRam[0x0300];
  second.card->loadState(saved.data(), saved.size());
  std::vector<u8> again;
  second.card->saveState(again);
  EXPECT_EQ(again, saved);

  first.card->runCardCpu(5000);
  second.card->runCardCpu(5000);
  std::vector<u8> firstAfter, secondAfter;
  first.card->saveState(firstAfter);
  second.card->saveState(secondAfter);
  EXPECT_EQ(firstAfter, secondAfter);
  EXPECT_EQ(first.memory->mainRam[0x0300], second.memory->mainRam[0x0300]);
  EXPECT_GT(first.memory->mainRam[0x0300], 1);
}

TEST(SoftCardState, ShortRecordsAndOtherTagsAreIgnored) {
  SoftCardZ80 source;
  source.writeSlotRom(0, 0);
  source.z80.pc = 0x4321;
  std::vector<u8> record;
  source.saveState(record);

  SoftCardZ80 card;
  card.loadState(record.data(), record.size() - 1);
  std::vector<u8> wrongTag = record;
  wrongTag[3] = '1';
  card.loadState(wrongTag.data(), wrongTag.size());
  EXPECT_FALSE(card.cardCpuOwnsBus());
  EXPECT_EQ(card.z80.pc, 0);
  card.loadState(record.data(), record.size());
  EXPECT_TRUE(card.cardCpuOwnsBus());
  EXPECT_EQ(card.z80.pc, 0x4321);
}

}  // namespace
