/*
 * Tests how Memory routes each address: the power-on RAM pattern, the language-card soft switches
 * and banks, //e auxiliary paging, and the choice in $C100-$CFFF between cards and internal ROM.
 * It also covers the no-slot clock sitting in ROM reads, auxiliary bank selection, and the
 * bank-mismatch and reboot traces. Each test builds a fresh machine with makeMemory, drives it
 * through readFast and writeFast, soft switches included, and then inspects Memory's fields or the
 * trace output. Some tests first set RAM or switch fields directly, to start from a known state.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "MemoryTestSupport.h"
#include "NoSlotClockTestSupport.h"
#include "core/NoSlotClock.h"

using qelp::test::FakeCard;
using qelp::test::insertFake;
using qelp::test::makeMemory;

namespace {

// Main RAM below $C000 powers on as 00 at even addresses and FF at odd ones; the samples from
// auxiliary and language-card RAM ($1235 odd, $10 even) match that pattern.
TEST(MemoryPowerOn, FreshMemoryShowsThePatternAndVectorsToF800) {
  for (bool iie : {false, true}) {
    auto m = makeMemory(iie);
    for (u32 addr : {0x0000u, 0x0001u, 0x0400u, 0x2001u, 0xBFFEu, 0xBFFFu}) {
      EXPECT_EQ(m->readFast(static_cast<u16>(addr)), (addr & 1) ? 0xFF : 0x00) << std::hex << addr;
    }
    for (u16 vector : {0xFFFA, 0xFFFC, 0xFFFE}) {
      // Little-endian: the low byte sits at the vector and the high byte after it.
      EXPECT_EQ(m->readFast(vector) | (m->readFast(static_cast<u16>(vector + 1)) << 8), 0xF800);
    }
    EXPECT_EQ(m->auxRam[0x1235], 0xFF);
    EXPECT_EQ(m->lcBank2[0x10], 0x00);
  }
}

// One access of a language-card sequence.
struct Access {
  u16 addr;
  bool write;
};

// writeEnabled is the lcWriteEnabled expected after all steps have run.
struct LcCase {
  const char* name;
  std::vector<Access> steps;
  bool writeEnabled;
};

// Enabling writes takes two odd $C08x reads in a row. An even $C08x read or a write to $C081
// between them breaks the pair, while a read outside $C08x does not. Once writes are enabled, an
// odd write leaves them on and an even read turns them off.
TEST(LanguageCard, TwoOddReadsEnableWritesAndTheBreakingCasesDoNot) {
  const std::vector<LcCase> cases = {
      {"$C081 twice", {{0xC081, false}, {0xC081, false}}, true},
      {"$C081, $C080, $C081", {{0xC081, false}, {0xC080, false}, {0xC081, false}}, false},
      {"$C081, write $C081, $C081", {{0xC081, false}, {0xC081, true}, {0xC081, false}}, false},
      {"$C081, read $2000, $C081", {{0xC081, false}, {0x2000, false}, {0xC081, false}}, true},
      {"$C08B twice", {{0xC08B, false}, {0xC08B, false}}, true},
      {"$C08B once", {{0xC08B, false}}, false},
      {"enabled, then an odd write keeps it", {{0xC083, false}, {0xC083, false}, {0xC083, true}}, true},
      {"enabled, then an even read ends it", {{0xC083, false}, {0xC083, false}, {0xC082, false}}, false},
  };
  for (bool iie : {false, true}) {
    for (const LcCase& c : cases) {
      auto m = makeMemory(iie);
      // Each case starts with writes disabled, so the result comes from its steps alone.
      m->lcWriteEnabled = 0;
      for (const Access& a : c.steps) {
        if (a.write) {
          m->writeFast(a.addr, 0);
        } else {
          (void)m->readFast(a.addr);
        }
      }
      EXPECT_EQ(m->lcWriteEnabled, c.writeEnabled ? 1 : 0) << c.name << (iie ? " (//e)" : " (II)");
    }
  }
}

// $C08B twice reads and writes RAM bank 1, and $C083 twice does the same for bank 2. $E000-$FFFF
// has one RAM area, lcHigh, shared by both banks, and the ROM bytes are taken from mainRam at
// $D000 and up.
TEST(LanguageCard, BanksAndRomSelection) {
  auto m = makeMemory();
  m->mainRam[0xD000] = 0xAA;  // the ROM byte
  m->mainRam[0xE000] = 0xBB;
  (void)m->readFast(0xC08B);
  (void)m->readFast(0xC08B);
  // $D000 is offset 0 of the $D000-$DFFF bank, while $E000 goes to the single $E000-$FFFF area.
  m->writeFast(0xD000, 0x11);
  m->writeFast(0xE000, 0x33);
  EXPECT_EQ(m->lcBank1[0], 0x11);
  EXPECT_EQ(m->readFast(0xD000), 0x11);
  (void)m->readFast(0xC083);
  (void)m->readFast(0xC083);
  EXPECT_EQ(m->lcBank2Selected, 1);
  m->writeFast(0xD000, 0x22);
  EXPECT_EQ(m->lcBank2[0], 0x22);
  EXPECT_EQ(m->readFast(0xD000), 0x22);
  EXPECT_EQ(m->readFast(0xE000), 0x33) << "$E000-$FFFF is one bank";
  (void)m->readFast(0xC081);  // pre-write latch set
  (void)m->readFast(0xC082);
  // $C081 set the pre-write latch, and the even $C082 read then cleared it, selected ROM for reads
  // and write-protected the RAM.
  EXPECT_EQ(m->lcPreWrite, 0);
  EXPECT_EQ(m->readFast(0xD000), 0xAA);
  EXPECT_EQ(m->readFast(0xE000), 0xBB);
  m->writeFast(0xD000, 0x99);
  EXPECT_EQ(m->lcBank2[0], 0x22) << "write-protected";
  EXPECT_EQ(m->mainRam[0xD000], 0xAA) << "ROM is never written";
}

// With 80STORE on, PAGE2 moves $0400-$07FF to auxiliary RAM, and moves $2000 only while HIRES is
// on; $0800 is outside both and stays in main RAM.
TEST(IIePaging, EightyStorePage2AndHiresRouting) {
  auto m = makeMemory(true);
  for (u16 addr : {0x0400, 0x0800, 0x2000}) {
    m->mainRam[addr] = 0x4D;
    m->auxRam[addr] = 0xA1;
  }
  m->writeFast(0xC001, 0);    // 80STORE on
  (void)m->readFast(0xC055);  // PAGE2 on
  EXPECT_EQ(m->readFast(0x0400), 0xA1);
  EXPECT_EQ(m->readFast(0x0800), 0x4D);
  EXPECT_EQ(m->readFast(0x2000), 0x4D) << "HIRES off: $2000 follows RAMRD";
  (void)m->readFast(0xC057);  // HIRES on
  EXPECT_EQ(m->readFast(0x2000), 0xA1);
  m->writeFast(0x2000, 0x77);
  EXPECT_EQ(m->auxRam[0x2000], 0x77);
  (void)m->readFast(0xC056);  // HIRES off
  m->writeFast(0xC003, 0);    // RAMRD on
  // 80STORE and PAGE2 are still on but HIRES is off, so $2000 now follows RAMRD to auxiliary RAM,
  // where the earlier store of $77 landed.
  EXPECT_EQ(m->readFast(0x2000), 0x77);
  EXPECT_EQ(m->readFast(0x0400), 0xA1);
  m->writeFast(0x0800, 0x12);  // RAMWRT off: main
  EXPECT_EQ(m->mainRam[0x0800], 0x12);
}

// With ALTZP on, the $00FF read and both language-card areas come from auxiliary RAM; the two
// $C083 reads chose bank 2 for reads and writes beforehand.
TEST(IIePaging, AltZpSelectsAuxiliaryZeroPageStackAndLanguageCard) {
  auto m = makeMemory(true);
  m->mainRam[0x00FF] = 1;
  m->auxRam[0x00FF] = 2;
  m->auxLcBank2[0] = 0xC2;
  m->lcBank2[0] = 0x42;
  (void)m->readFast(0xC083);
  (void)m->readFast(0xC083);
  EXPECT_EQ(m->readFast(0xD000), 0x42);
  m->writeFast(0xC009, 0);  // ALTZP on
  EXPECT_EQ(m->readFast(0x00FF), 2);
  EXPECT_EQ(m->readFast(0xD000), 0xC2);
  // $E123 is offset $0123 of the $E000-$FFFF area.
  m->writeFast(0xE123, 0x5E);
  EXPECT_EQ(m->auxLcHigh[0x0123], 0x5E);
  EXPECT_EQ(m->describeAddress(0xD000, false), (BankId{BankId::auxLc, 0, 2}));
}

TEST(IIePaging, IIModeIgnoresPagingSwitchWrites) {
  auto m = makeMemory(false);
  // Writes every //e paging switch address from $C000 to $C00F.
  for (u16 addr = 0xC000; addr <= 0xC00F; ++addr) m->writeFast(addr, 0);
  EXPECT_EQ(m->iieSwitches, 0);
  m->auxRam[0x0300] = 0x99;
  EXPECT_NE(m->readFast(0x0300), 0x99);
  EXPECT_EQ(m->displayState.col80, 1) << "$C00D still reaches the 80-column display byte";
}

// Internal ROM bytes from offset $100 ($C100-$CFFF) are $C1, which tells internal reads apart from
// card reads. Slot 4's card is set to claim the $C800 window, while slot 3's is left as built.
struct CxRomTest : ::testing::Test {
  std::unique_ptr<Memory> m = makeMemory(true);
  FakeCard* slot3 = nullptr;
  FakeCard* slot4 = nullptr;
  void SetUp() override {
    for (u32 i = 0x100; i < 0x1000; ++i) m->internalCxRom[i] = 0xC1;
    slot3 = insertFake(m->slotBus, 3);
    slot4 = insertFake(m->slotBus, 4, [](FakeCard& c) { c.claims = true; });
  }
};

// Reading slot 4's ROM gives that card the $C800 window. A $C300 read with SLOTC3ROM off then sets
// intC8Rom, which puts internal ROM at $C800 ahead of the owner. $CFFF clears both, leaving $C800
// to the floating bus.
TEST_F(CxRomTest, C300SetsIntC8RomAndCfffClearsItWithTheOwner) {
  EXPECT_EQ(m->readFast(0xC400), 0x54);
  EXPECT_EQ(m->slotBus.expansionRomOwner, 4);
  EXPECT_EQ(m->readFast(0xC800), 0xE4);
  EXPECT_EQ(m->readFast(0xC300), 0xC1) << "SLOTC3ROM off: internal ROM";
  EXPECT_EQ(m->intC8Rom, 1);
  EXPECT_EQ(m->readFast(0xC800), 0xC1);
  EXPECT_EQ(m->readFast(0xCFFF), 0xC1);
  EXPECT_EQ(m->intC8Rom, 0);
  EXPECT_EQ(m->slotBus.expansionRomOwner, -1);
  EXPECT_EQ(m->readFast(0xC800), m->floatingBus()) << "nobody owns the window now";
}

// SLOTC3ROM on puts slot 3's card at $C300 without setting intC8Rom; INTCXROM on then shows
// internal ROM across $C100-$CFFF and drops the window's owner.
TEST_F(CxRomTest, SlotC3RomAndIntCxRomChooseTheSource) {
  m->writeFast(0xC00B, 0);  // SLOTC3ROM on
  EXPECT_EQ(m->readFast(0xC300), 0x53);
  EXPECT_EQ(m->intC8Rom, 0);
  m->writeFast(0xC007, 0);  // INTCXROM on
  EXPECT_EQ(m->readFast(0xC300), 0xC1);
  EXPECT_EQ(m->readFast(0xC400), 0xC1);
  EXPECT_EQ(m->slotBus.expansionRomOwner, -1) << "the internal view hides the card";
  EXPECT_EQ(m->readFast(0xCA00), 0xC1);
  m->writeFast(0xC400, 5);
  EXPECT_TRUE(slot4->calls.empty()) << "writes in the internal view reach no card";
}

TEST_F(CxRomTest, WritesFollowTheSameRules) {
  m->writeFast(0xC300, 0);
  EXPECT_EQ(m->intC8Rom, 1) << "a write to $C3xx with SLOTC3ROM off selects the internal $C800 ROM";
  m->writeFast(0xCFFF, 0);
  EXPECT_EQ(m->intC8Rom, 0);
  // The card is given the offset within its page and the value, both in decimal: $C4FF gives 255
  // and $21 gives 33. A slot-ROM write also makes slot 4 the owner.
  m->writeFast(0xC4FF, 0x21);
  EXPECT_EQ(slot4->calls.back(), "writeSlotRom:255=33");
  EXPECT_EQ(m->slotBus.expansionRomOwner, 4);
  // $C900 is offset $100 = 256 into the $C800 window, and $22 is 34.
  m->writeFast(0xC900, 0x22);
  EXPECT_EQ(slot4->calls.back(), "writeExpansionRom:256=34");
  m->writeFast(0xCFFF, 0x23);
  EXPECT_EQ(m->slotBus.expansionRomOwner, -1);
}

TEST_F(CxRomTest, IIModeReadsCardsEverywhere) {
  // Switching to II mode at run time puts cards back in every slot, $C300 included.
  m->setIIeMode(false);
  EXPECT_EQ(m->readFast(0xC300), 0x53);
  EXPECT_EQ(m->intC8Rom, 0);
  EXPECT_EQ(m->readFast(0xC400), 0x54);
  EXPECT_EQ(m->readFast(0xC800), 0xE4);
}

// The clock unlocks only when all 64 recognition accesses reach it, so a
// completed read-back shows that each access of the window went through it.
TEST(NoSlotClockWindow, IIRomReadsPassThroughTheClockOnlyWhileRomIsRead) {
  // A 2 KB ROM of $0E is installed, the clock is attached, and updateFastPaths then rebuilds the
  // fast read paths with the clock in place.
  auto m = makeMemory(false);
  NamedBytes rom{"monitor.rom", std::vector<u8>(2048, 0x0E)};
  ASSERT_EQ(m->installRom(rom, false), 1);
  NoSlotClock clock;
  m->noSlotClock = &clock;
  m->updateFastPaths();
  auto read = [&](u16 addr) { return m->readFast(addr); };

  qelp::test::unlockClock(read, 0xF800);
  EXPECT_TRUE(clock.unlocked);
  EXPECT_EQ(m->readFast(0xD000), m->mainRam[0xD000]) << "below $F800 the clock is not in the way";
  EXPECT_EQ(clock.bitIndex, 0);
  (void)m->readFast(0xF804);
  EXPECT_EQ(clock.bitIndex, 1) << "a ROM read is a clock access";

  (void)m->readFast(0xC080);  // the language card reads RAM
  // After $C080 the language card reads RAM bank 2, and $F804 is offset $1804 of lcHigh ($F804 -
  // $E000).
  m->lcHigh[0x1804] = 0x44;
  EXPECT_EQ(m->readFast(0xF804), 0x44);
  EXPECT_EQ(clock.bitIndex, 1) << "a language-card RAM read never reaches the clock";
  // clock is destroyed before m, so m's pointer to it is cleared first.
  m->noSlotClock = nullptr;
}

TEST(NoSlotClockWindow, IIeInternalC3AndC8RomsPassThroughTheClock) {
  auto m = makeMemory(true);
  NoSlotClock clock;
  m->noSlotClock = &clock;
  m->updateFastPaths();
  auto read = [&](u16 addr) { return m->readFast(addr); };

  // $C304 is a read cycle of the clock, $C300 and $C301 write cycles of 0 and 1.
  qelp::test::unlockClock(read, 0xC300);
  EXPECT_TRUE(clock.unlocked);
  (void)m->readFast(0xC904);
  EXPECT_EQ(clock.bitIndex, 0) << "only $C800-$C8FF of the $C800 ROM is watched";
  (void)m->readFast(0xC804);
  EXPECT_EQ(clock.bitIndex, 1);
  m->noSlotClock = nullptr;
}

TEST(AuxBanks, SelectValuesNameBanksOrNone) {
  struct Case {
    u32 count;
    u8 value;
    int bank;  // -1 = none
  };
  // With 48 banks, values above 23 of the form %xxx10yyy name bank yyy + xxx * 8 + 16.
  const Case cases[] = {{48, 0x90, -1}, {48, 0x17, 23}, {48, 0x18, -1}, {48, 0x30, 24}, {48, 0x28, -1},
                        {48, 0x77, 47}, {48, 0xF7, -1}, {4, 4, -1},     {4, 3, 3}};
  // Worked through the formula: $30 = %00110000 gives 0 + 1*8 + 16 = 24, and $77 = %01110111 gives
  // 7 + 3*8 + 16 = 47. $18 and $28 lack %10 in bits 4-3, while $90 would be bank 48 and $F7 bank
  // 79, both past the last bank, 47. With 4 banks, 3 is a bank and 4 is not.
  for (const Case& c : cases) {
    auto m = makeMemory(true);
    m->auxBankCount = c.count;
    // Storage for every bank, auxBankBytes each.
    m->auxBankStore.assign(static_cast<size_t>(c.count) * Memory::auxBankBytes, 0);
    m->selectAuxBank(c.value);
    if (c.bank < 0) {
      EXPECT_EQ(m->auxBankNone, 1) << int(c.value);
    } else {
      EXPECT_EQ(m->auxBankNone, 0) << int(c.value);
      EXPECT_EQ(m->auxBankIndex, c.bank) << int(c.value);
    }
  }
  auto m = makeMemory(true);
  m->auxBankCount = 4;
  m->auxBankStore.assign(4 * Memory::auxBankBytes, 0);
  // $82 without bit 7 is 2.
  m->writeFast(0xC071, 0x82);
  EXPECT_EQ(m->auxBankIndex, 2) << "the $C071 family passes the value without bit 7";
}

TEST(AuxBanks, NoBankReadsFFUntilAValidBankReturns) {
  auto m = makeMemory(true);
  m->auxBankCount = 4;
  m->auxBankStore.assign(4 * Memory::auxBankBytes, 0x00);
  m->writeFast(0xC005, 0);  // RAMWRT on
  m->writeFast(0xC003, 0);  // RAMRD on
  m->writeFast(0x1000, 0x5C);
  // With 4 banks, the value 4 names no bank, so auxiliary reads give $FF.
  m->writeFast(0xC073, 4);
  EXPECT_EQ(m->readFast(0x1000), 0xFF);
  EXPECT_EQ(m->readFast(0x1001), 0xFF);
  m->writeFast(0xC073, 2);
  EXPECT_EQ(m->readFast(0x1000), 0x00) << "bank 2 as stored";
  m->writeFast(0xC073, 0);
  EXPECT_EQ(m->readFast(0x1000), 0x5C) << "bank 0 came back from the store";
  m->auxBankCount = 1;
  m->writeFast(0xC073, 3);
  EXPECT_EQ(m->auxBankIndex, 0) << "one bank: selects do nothing";
}

// The check comes on with either variable, and says which, what it reports
// and what it costs.
TEST(BankMismatchDetector, SaysWhatItIsWhenItComesOn) {
  // The message appears while makeMemory builds the machine, so the variable is set just before
  // and unset right after, which keeps later machines free of the check.
  for (const char* variable : {"QELP_TRACE_BANK", "QELP_TRACE_HANG"}) {
    SCOPED_TRACE(variable);
    setenv(variable, "", 1);
    testing::internal::CaptureStderr();
    auto m = makeMemory(false);
    unsetenv(variable);
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        std::string("[BANK] bank-mismatch check on (") + variable +
            " is set): on a //e, a read below $C000 from the other bank (main or auxiliary) than the last "
            "write there that gets another byte prints a [BANK] MISMATCH line, at most 300; //e memory "
            "runs slower with it\n");
  }
}

TEST(BankMismatchDetector, ReportsOnceAndStopsAfter300) {
  setenv("QELP_TRACE_BANK", "1", 1);
  testing::internal::CaptureStderr();
  auto m = makeMemory(true);
  unsetenv("QELP_TRACE_BANK");
  // The count is reached through the class and so is shared by every Memory; it is cleared here so
  // that reports from earlier tests do not count toward the limit.
  Memory::bankMismatchReports = 0;
  m->auxRam[0x2000] = 0x22;
  // RAMWRT is off, so the store goes to main $2000 ($11) while auxiliary RAM holds $22, and the
  // RAMRD read below gets a different byte from the last write.
  m->writeFast(0x2000, 0x11);
  m->writeFast(0xC003, 0);  // RAMRD on
  EXPECT_EQ(m->readFast(0x2000), 0x22);
  const std::string first = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(first.starts_with("[BANK] bank-mismatch check on (QELP_TRACE_BANK is set): "));
  EXPECT_NE(first.find("[BANK] MISMATCH $2000: wrote bank0=11, read bank1=22 (80STORE=0 RAMRD=1 RAMWRT=0 "
                       "ALTZP=0 PAGE2=0 HIRES=0) cyc=0\n"),
            std::string::npos)
      << first;
  // The first report plus these 299 reach the limit of 300.
  for (int i = 1; i < 300; ++i) (void)m->readFast(0x2000);
  testing::internal::CaptureStderr();
  (void)m->readFast(0x2000);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the 301st report is not printed";
}

// After the warm reset, TEXT off and MIXED on survive, while PAGE2 and the //e switches are
// cleared and the language card goes back to reading ROM with bank 2 writable. The cold reset
// brings TEXT back on and MIXED off.
TEST(MemoryResets, WarmAndColdSwitchResets) {
  auto m = makeMemory(true);
  (void)m->readFast(0xC050);  // TEXT off
  (void)m->readFast(0xC053);  // MIXED on
  (void)m->readFast(0xC055);
  m->writeFast(0xC007, 0);
  (void)m->readFast(0xC08B);
  m->keyboard.typeText("AB", 2, false);
  m->resetSwitches(true);
  EXPECT_EQ(m->displayState.text, 0);
  EXPECT_EQ(m->displayState.mixed, 1);
  EXPECT_EQ(m->displayState.page2, 0);
  EXPECT_EQ(m->iieSwitches, 0);
  EXPECT_EQ(m->lcReadRam, 0);
  EXPECT_EQ(m->lcWriteEnabled, 1);
  EXPECT_EQ(m->lcBank2Selected, 1);
  EXPECT_EQ(m->keyboard.latch, 'A') << "a warm reset keeps the latched key";
  EXPECT_TRUE(m->keyboard.typeAhead.empty());
  EXPECT_EQ(m->finishedFrameStartState, m->displayState);

  m->resetSwitches(false);
  EXPECT_EQ(m->displayState.text, 1);
  EXPECT_EQ(m->displayState.mixed, 0);
  EXPECT_EQ(m->keyboard.strobe, 0) << "no key held: the latch is cleared";
}

// reset() on a II leaves the display and the language card as they were set; of the keyboard
// state, only the type-ahead is flushed, and the latch holds the first typed key.
TEST(MemoryResets, ResetOfAIIOnlyFlushesTypeAhead) {
  auto m = makeMemory(false);
  (void)m->readFast(0xC050);
  (void)m->readFast(0xC08B);
  m->keyboard.typeText("XY", 2, false);
  m->reset();
  EXPECT_EQ(m->displayState.text, 0);
  EXPECT_EQ(m->lcReadRam, 1);
  EXPECT_TRUE(m->keyboard.typeAhead.empty());
  EXPECT_EQ(m->keyboard.latch, 'X');
}

}  // namespace

namespace {

// With traceIieReboot set, paging-switch writes, display-switch reads, text-page stores and the
// $C300 read that selects the internal $C800 ROM each log one line stamped with cycleCounter. The
// $C301 read, with intC8Rom already set, logs nothing.
TEST(RebootTrace, PagingDisplayAndTextPageLines) {
  auto m = makeMemory(true);
  m->traceIieReboot = true;
  m->cycleCounter = 1234;
  qelp::test::LogCapture log;
  m->writeFast(0xC003, 0);
  m->writeFast(0xC008, 0);
  (void)m->readFast(0xC057);
  m->writeFast(0x0401, 0xC1);
  m->writeFast(0x0402, 0x07);
  (void)m->readFast(0xC300);
  (void)m->readFast(0xC301);
  const std::vector<std::string> expected = {
      "WARN IIE: IIe paging $C003 RAMRD=ON mode=0002 cyc=1234",
      "WARN IIE: IIe paging $C008 ALTZP=OFF mode=0002 cyc=1234",
      "WARN IIE: display $C057 HIRES=on text=1 mixed=0 page2=0 hires=1 cyc=1234",
      "WARN IIE: write $0401 = $C1 ('A') pc=$0000 cyc=1234",
      "WARN IIE: write $0402 = $07 ('.') pc=$0000 cyc=1234",
      "WARN IIE: auto-INTCXROM flip via read $C300 intC8Rom=true pc=$0000 cyc=1234",
  };
  EXPECT_EQ(log.lines, expected);
}

// pc is 0, so the 16 bytes before it wrap to $FFF0-$FFFF (set to F0-FF here). The byte at pc and
// the 16 after it show the power-on 00/FF pattern, and '<' follows the byte at pc.
TEST(RebootTrace, MWriteShowsTheCodeAroundThePc) {
  auto m = makeMemory(false);
  m->traceIieReboot = true;
  for (int i = 0; i < 16; ++i) m->mainRam[static_cast<u16>(0xFFF0 + i)] = static_cast<u8>(0xF0 + i);
  qelp::test::LogCapture log;
  m->writeFast(0x0400, 0xCD);
  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ(log.lines[0],
            "WARN IIE: write $0400 = $CD ('M') pc=$0000 cyc=0 ctx-16..+16: F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA "
            "FB FC FD "
            "FE FF 00< FF 00 FF 00 FF 00 FF 00 FF 00 FF 00 FF 00 FF 00");
}

}  // namespace
