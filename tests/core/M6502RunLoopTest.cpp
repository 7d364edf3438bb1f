// The run loop works on a copy of the registers and writes it back only when
// something outside the loop may look: it must be, access for access, the
// CPU that step() runs one instruction at a time on the CPU object.
//
// Every public per-instruction vector case runs once through step() on the
// recording bus and once through run() on a bus with page tables, all slow
// (every access recorded with its in-flight cycle) and all mapped (the fast
// paths and the kept code page). Then random code runs on the machine's own
// Memory, with cards, soft switches, bank switching and interrupts, through
// run() on one machine and step() on a twin.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include "CpuTestBus.h"
#include "CpuVectorCase.h"
#include "MemoryTestSupport.h"
#include "NoSlotClockTestSupport.h"
#include "PagedCpuTestBus.h"
#include "core/M6502.h"
#include "core/M6502Diagnostics.h"
#include "support/TestPaths.h"

using qelp::test::clockState;
using qelp::test::FakeCard;
using qelp::test::fixedClockTime;
using qelp::test::insertFake;
using qelp::test::makeMemory;

namespace {

template <class Cpu>
void setUp(Cpu& cpu, OpcodeSet set, const CpuVectorState& state) {
  cpu.plain65C02 = set == OpcodeSet::plain65C02;
  cpu.setKind(set == OpcodeSet::nmos6502 ? cpuKindNmos6502 : cpuKind65C02);
  cpu.PC = state.pc;
  cpu.SP = state.s;
  cpu.A = state.a;
  cpu.X = state.x;
  cpu.Y = state.y;
  cpu.P = state.p;
}

// What a finished instruction leaves in the CPU, as one comparable text.
template <class Cpu>
std::string registers(const Cpu& cpu) {
  char text[128];
  std::snprintf(text, sizeof text,
                "PC=%04X A=%02X X=%02X Y=%02X P=%02X SP=%02X ea=%04X cycles=%d halted=%d haltCycle=%llu",
                cpu.PC, cpu.A, cpu.X, cpu.Y, cpu.P, cpu.SP, cpu.effectiveAddress, cpu.cycles, cpu.halted,
                static_cast<unsigned long long>(cpu.haltCycle));
  return text;
}

// The process-wide jump trail, as one comparable value.
struct JumpTrail {
  std::vector<std::pair<u16, u16>> jumps;
  u8 index = 0;
  u32 previousPc = 0;
  bool operator==(const JumpTrail&) const = default;
};

JumpTrail jumpTrail() {
  JumpTrail trail;
  for (const CpuDiagnostics::Jump& jump : cpuDiagnostics.jumps) trail.jumps.emplace_back(jump.from, jump.to);
  trail.index = cpuDiagnostics.jumpIndex;
  trail.previousPc = cpuDiagnostics.previousPc;
  return trail;
}

void restoreJumpTrail(const JumpTrail& trail) {
  for (size_t i = 0; i < trail.jumps.size(); ++i)
    cpuDiagnostics.jumps[i] = {trail.jumps[i].first, trail.jumps[i].second};
  cpuDiagnostics.jumpIndex = trail.index;
  cpuDiagnostics.previousPc = trail.previousPc;
}

class RunLoopVectors : public testing::TestWithParam<CpuVectorFile> {};

TEST_P(RunLoopVectors, RunMatchesStepOnEveryCase) {
  const CpuVectorFile& file = GetParam();
  const std::string relative = relativePath(file);
  QELP_REQUIRE_TESTDATA(relative);
  std::vector<CpuVectorCase> cases;
  std::string error;
  ASSERT_TRUE(readCpuVectorFile(qelp::test::testdataDir() / relative, cases, error)) << error;
  if (cases.empty()) GTEST_SKIP() << relative << " holds no cases";

  int failures = 0;
  for (const CpuVectorCase& c : cases) {
    CpuRig stepped;
    for (auto [addr, value] : c.initial.ram) stepped.bus.ram[addr] = value;
    setUp(stepped.cpu, file.set, c.initial);
    const std::vector<BusAccess> expected = stepped.step();

    for (const bool mapped : {false, true}) {
      auto bus = std::make_unique<PagedCpuTestBus>();
      if (mapped) bus->mapPages(0, 255);
      PagedTestCpu cpu(bus.get());
      bus->inFlight = &cpu.cycles;
      for (auto [addr, value] : c.initial.ram) bus->ram[addr] = value;
      setUp(cpu, file.set, c.initial);
      bus->log.clear();  // the constructor's reset-vector read
      const int ran = cpu.run(1);

      std::string why;
      if (registers(cpu) != registers(stepped.cpu)) why = registers(cpu) + " vs " + registers(stepped.cpu);
      if (ran != stepped.cpu.cycles || bus->cycleCounter != stepped.bus.clock) why += " clock differs";
      if (!mapped && bus->log != expected)
        why += " accesses " + describe(bus->log) + " vs " + describe(expected);
      if (bus->interruptCalls != stepped.bus.interruptCalls) why += " interrupt calls differ";
      if (bus->settled != std::vector<int>{stepped.cpu.cycles}) why += " clock settled otherwise";
      if (bus->ram != stepped.bus.ram) why += " memory differs";
      if (!why.empty() && ++failures <= 3)
        ADD_FAILURE() << "case \"" << c.name << "\"" << (mapped ? " (mapped)" : " (slow)") << ": " << why;
    }
  }
  EXPECT_EQ(failures, 0) << "of " << cases.size() << " cases";
}

std::string fileName(const testing::TestParamInfo<CpuVectorFile>& info) {
  return cpuVectorFileName(info.param);
}

// The machine runs these two sets; the 65C02 vectors give the starting
// states for the set without the bit instructions as well.
INSTANTIATE_TEST_SUITE_P(Nmos6502, RunLoopVectors, testing::ValuesIn(cpuVectorFiles(OpcodeSet::nmos6502)),
                         fileName);
INSTANTIATE_TEST_SUITE_P(Plain65C02, RunLoopVectors, testing::ValuesIn(cpuVectorFiles(OpcodeSet::plain65C02)),
                         fileName);

// ---------------------------------------------------------------------------
// Random code on the machine

struct Twin {
  std::unique_ptr<Memory> memory;
  std::unique_ptr<M6502> cpu;
  std::vector<FakeCard*> cards;
  std::unique_ptr<NoSlotClock> clock;

  Twin(bool iie, bool ticking, bool nmos, u32 seed, bool withClock = false) {
    memory = makeMemory(iie);
    std::mt19937 rng(seed);
    std::vector<u8> rom(iie ? 16384 : 12288);
    for (u8& b : rom) b = static_cast<u8>(rng());
    EXPECT_EQ(memory->installRom({"random", rom}, false), 1);
    cards.push_back(insertFake(memory->slotBus, 1, [](FakeCard& c) { c.claims = true; }));
    cards.push_back(insertFake(memory->slotBus, 3, [](FakeCard& c) { c.claims = true; }));
    cards.push_back(insertFake(memory->slotBus, 6));
    if (!ticking) {
      for (FakeCard* card : cards) card->setWantsTicks(false);
    }
    for (u8& b : memory->mainRam) b = static_cast<u8>(rng());
    for (u8& b : memory->auxRam) b = static_cast<u8>(rng());
    cpu = std::make_unique<M6502>(memory.get());
    memory->attachCpu(cpu.get());
    cpu->plain65C02 = true;
    cpu->setKind(nmos ? cpuKindNmos6502 : cpuKind65C02);
    if (withClock) {
      clock = std::make_unique<NoSlotClock>();
      clock->timeSource = fixedClockTime;
      memory->noSlotClock = clock.get();
      memory->updateFastPaths();
    }
    cpu->powerOn();
  }
  ~Twin() {
    memory->noSlotClock = nullptr;
    memory->updateFastPaths();
    memory->attachCpu(nullptr);
  }
};

void expectSameMachine(const Twin& run, const Twin& stepped, const std::string& where) {
  ASSERT_EQ(registers(*run.cpu), registers(*stepped.cpu)) << where;
  ASSERT_EQ(run.memory->cycleCounter, stepped.memory->cycleCounter) << where;
  ASSERT_EQ(run.memory->mainRam, stepped.memory->mainRam) << where;
  ASSERT_EQ(run.memory->auxRam, stepped.memory->auxRam) << where;
  ASSERT_EQ(run.memory->lcBank1, stepped.memory->lcBank1) << where;
  ASSERT_EQ(run.memory->lcBank2, stepped.memory->lcBank2) << where;
  ASSERT_EQ(run.memory->lcHigh, stepped.memory->lcHigh) << where;
  ASSERT_EQ(run.memory->iieSwitches, stepped.memory->iieSwitches) << where;
  ASSERT_EQ(run.memory->displayState, stepped.memory->displayState) << where;
  ASSERT_EQ(run.memory->slotBus.expansionRomOwner, stepped.memory->slotBus.expansionRomOwner) << where;
  ASSERT_EQ(run.memory->speakerToggleCount.load(), stepped.memory->speakerToggleCount.load()) << where;
  for (size_t i = 0; i < run.cards.size(); ++i)
    ASSERT_EQ(run.cards[i]->calls, stepped.cards[i]->calls) << where;
  if (run.clock) {
    ASSERT_EQ(clockState(*run.clock), clockState(*stepped.clock)) << where;
  }
}

TEST(M6502RunLoop, RandomCodeOnTheMachineRunsAsStepDoes) {
  struct Config {
    const char* name;
    bool iie, ticking, nmos, clock;
  };
  const Config configs[] = {
      {"II, NMOS, ticking cards", false, true, true, false},
      {"II, NMOS, quiet cards", false, false, true, false},
      {"II, NMOS, No-Slot Clock", false, false, true, true},
      {"//e, 65C02, ticking cards", true, true, false, false},
      {"//e, 65C02, quiet cards", true, false, false, false},
  };
  for (const Config& config : configs) {
    const u32 seed = 0x6502u + static_cast<u32>(config.iie) * 7 + config.ticking * 11 + config.nmos * 13 +
                     config.clock * 17;
    Twin run(config.iie, config.ticking, config.nmos, seed, config.clock);
    Twin stepped(config.iie, config.ticking, config.nmos, seed, config.clock);
    std::mt19937 rng(seed ^ 0xC0DEu);
    for (int chunk = 0; chunk < 400; ++chunk) {
      const std::string where = std::string(config.name) + ", chunk " + std::to_string(chunk);
      // Code runs into jams and waits: both start again somewhere else.
      if (chunk % 8 == 0 || run.cpu->halted) {
        const u16 pc = static_cast<u16>(0x0200 + rng() % 0xBE00);
        for (M6502* cpu : {run.cpu.get(), stepped.cpu.get()}) {
          cpu->halted = cpu->waiting = false;
          cpu->PC = pc;
        }
      }
      if (rng() % 5 == 0) {
        const int source = static_cast<int>(rng() % 3);
        const bool level = rng() % 2;
        run.cpu->setIrqSource(source, level);
        stepped.cpu->setIrqSource(source, level);
      }
      if (rng() % 17 == 0) {
        run.cpu->triggerNmi();
        stepped.cpu->triggerNmi();
      }
      const int budget = 1 + static_cast<int>(rng() % 1500);
      // Both twins write the one jump trail: each starts from the same one.
      const JumpTrail before = jumpTrail();
      const int ran = run.cpu->run(budget);
      const JumpTrail afterRun = jumpTrail();
      restoreJumpTrail(before);
      int total = 0;
      while (total < budget) {
        stepped.cpu->step();
        total += stepped.cpu->cycles;
      }
      ASSERT_EQ(ran, total) << where;
      ASSERT_TRUE(afterRun == jumpTrail()) << where << ": the jump trail differs";
      expectSameMachine(run, stepped, where);
      if (HasFatalFailure()) return;
    }
  }
}

// A II's ROM reads of $F800-$FFFF reach the No-Slot Clock from inside the
// loop: a guest unlocks it, reads the time and sets a new one, through run()
// as through step().
TEST(M6502RunLoop, TheNoSlotClockSeesRomReadsAsWhenStepping) {
  // The guest at $0800: LDA $F804 is a read cycle of the clock, LDA $F800
  // and LDA $F801 write cycles of 0 and 1.
  std::vector<u8> program;
  auto load = [&program](u16 addr) { program.insert(program.end(), {0xAD, u8(addr), u8(addr >> 8)}); };
  auto writeBits = [&load](u64 bits) {
    for (int bit = 0; bit < 64; ++bit) load(static_cast<u16>(0xF800 | ((bits >> bit) & 1)));
  };
  load(0xF804);
  writeBits(NoSlotClock::recognitionPattern);
  for (u8 bit = 0; bit < 64; ++bit) {  // the time, a bit per byte at $2000-$203F
    load(0xF804);
    program.insert(program.end(), {0x8D, bit, 0x20});
  }
  load(0xF804);
  writeBits(NoSlotClock::recognitionPattern);
  std::tm set{};
  set.tm_year = 130;
  set.tm_mon = 5;
  set.tm_mday = 15;
  set.tm_hour = 12;
  writeBits(NoSlotClock::encodeRegisters(set));
  const u16 end = static_cast<u16>(0x0800 + program.size());
  program.insert(program.end(), {0x4C, u8(end), u8(end >> 8)});  // JMP *

  auto machine = [&program] {
    auto twin = std::make_unique<Twin>(false, false, true, 0x0600u, true);
    std::copy(program.begin(), program.end(), twin->memory->mainRam.begin() + 0x0800);
    twin->cpu->PC = 0x0800;
    return twin;
  };
  const auto runTwin = machine();
  const auto steppedTwin = machine();
  constexpr int budget = 2000;
  const int ran = runTwin->cpu->run(budget);
  int total = 0;
  while (total < budget) {
    steppedTwin->cpu->step();
    total += steppedTwin->cpu->cycles;
  }
  EXPECT_EQ(ran, total);
  expectSameMachine(*runTwin, *steppedTwin, "after the guest");
  EXPECT_EQ(runTwin->cpu->PC, end);

  u64 read = 0;
  for (int bit = 0; bit < 64; ++bit) read |= u64{runTwin->memory->mainRam[0x2000 + bit] & 1u} << bit;
  EXPECT_EQ(read, NoSlotClock::encodeRegisters(fixedClockTime()));
  EXPECT_FALSE(runTwin->clock->unlocked);
  EXPECT_NE(runTwin->clock->offsetSeconds, 0) << "the written time took effect";
}

// Interrupts only come from calls out of the loop (a card's register, a
// clock event) or become visible when CLI or PLP clear I; each is taken
// before the very next instruction, through run() as through step().
TEST(M6502RunLoop, InterruptsAreTakenBeforeTheNextInstruction) {
  // $0300: SEI; LDA $C0E0 (the card raises its IRQ, masked); INC $21; CLI (taken); INC $21
  //        SEI; LDA $C0E0; LDA #0; PHA; PLP (taken); INC $22
  //        CLI; LDA $C0E0 (taken at once); INC $23; JMP *
  const u8 program[] = {0x78, 0xAD, 0xE0, 0xC0, 0xE6, 0x21, 0x58, 0xE6, 0x21, 0x78, 0xAD, 0xE0, 0xC0, 0xA9,
                        0x00, 0x48, 0x28, 0xE6, 0x22, 0x58, 0xAD, 0xE0, 0xC0, 0xE6, 0x23, 0x4C, 0x19, 0x03};
  // $F000: the handler logs $21, $22, $23 at $40, $48, $50 + entry, drops the line ($C0E1), RTI.
  const u8 handler[] = {0xA6, 0x31, 0xA5, 0x21, 0x95, 0x40, 0xA5, 0x22, 0x95, 0x48,
                        0xA5, 0x23, 0x95, 0x50, 0xE6, 0x31, 0xAD, 0xE1, 0xC0, 0x40};
  // The same machine twice, its card in slot 6 raising its IRQ on a read of
  // register 0 and dropping it on any other.
  auto machine = [&] {
    auto twin = std::make_unique<Twin>(false, false, true, 0x0500u);
    std::vector<u8> rom(12288, 0xEA);
    std::copy(std::begin(handler), std::end(handler), rom.begin() + 0x2000);  // $F000
    rom[0x2FFE] = 0x00;
    rom[0x2FFF] = 0xF0;
    EXPECT_EQ(twin->memory->installRom({"handler", rom}, false), 1);
    twin->cards[2]->onIoRead = [](FakeCard& self, u8 reg) { self.setIrq(reg == 0); };
    std::fill(twin->memory->mainRam.begin(), twin->memory->mainRam.begin() + 0x100, 0);
    std::copy(std::begin(program), std::end(program), twin->memory->mainRam.begin() + 0x0300);
    twin->cpu->PC = 0x0300;
    return twin;
  };
  const auto runTwin = machine();
  const auto steppedTwin = machine();
  Twin& run = *runTwin;
  Twin& stepped = *steppedTwin;
  constexpr int budget = 600;
  const int ran = run.cpu->run(budget);
  int total = 0;
  while (total < budget) {
    stepped.cpu->step();
    total += stepped.cpu->cycles;
  }
  EXPECT_EQ(ran, total);
  EXPECT_EQ(registers(*run.cpu), registers(*stepped.cpu));
  EXPECT_EQ(run.memory->cycleCounter, stepped.memory->cycleCounter);
  EXPECT_EQ(run.memory->mainRam, stepped.memory->mainRam);
  const auto& ram = stepped.memory->mainRam;
  EXPECT_EQ(ram[0x31], 3) << "three interrupts";
  // At each entry: how far the program had got.
  EXPECT_EQ((std::vector<u8>{ram[0x40], ram[0x41], ram[0x42]}), (std::vector<u8>{1, 2, 2}));
  EXPECT_EQ((std::vector<u8>{ram[0x48], ram[0x49], ram[0x4A]}), (std::vector<u8>{0, 0, 1}));
  EXPECT_EQ((std::vector<u8>{ram[0x50], ram[0x51], ram[0x52]}), (std::vector<u8>{0, 0, 0}));
}

// The loop skips the jump trail's test after an instruction that cannot
// jump; an instruction that wraps past $FFFF still leaves a jump in the
// trail, and the reset entry at $FA62 is still seen, as when stepping.
TEST(M6502RunLoop, TheJumpTrailIsTheSameAsWhenStepping) {
  JumpTrail ran;
  for (const bool viaRun : {true, false}) {
    Twin machine(false, false, true, 0x0400u);
    Memory& m = *machine.memory;
    std::vector<u8> rom(12288, 0xEA);  // NOPs from $D000
    rom[0x2FFF] = 0xAD;                // $FFFF: LDA $0300, its operand at $0000-$0001
    EXPECT_EQ(m.installRom({"nops", rom}, false), 1);
    const u8 low[] = {0x00, 0x03, 0xEA, 0xEA, 0xEA, 0x4C, 0x5E, 0xFA};  // ...; NOP x3; JMP $FA5E
    std::copy(std::begin(low), std::end(low), m.mainRam.begin());
    machine.cpu->PC = 0xFFF0;
    cpuDiagnostics.clearTrails();
    constexpr int cycles = 3000;
    if (viaRun) {
      machine.cpu->run(cycles);
    } else {
      for (int total = 0; total < cycles; total += machine.cpu->cycles) machine.cpu->step();
    }
    if (viaRun) {
      ran = jumpTrail();
      const auto wrap = std::find(ran.jumps.begin(), ran.jumps.end(), std::pair<u16, u16>{0xFFFF, 0x0002});
      EXPECT_NE(wrap, ran.jumps.end()) << "the wrap past $FFFF is in the trail";
    } else {
      EXPECT_TRUE(ran == jumpTrail());
    }
  }
}

// The loop keeps the page of the instruction stream between fetches; a
// switch that remaps that very page must be seen by the next fetch.
TEST(M6502RunLoop, CodeFollowsASwitchOfItsOwnPage) {
  for (const bool viaRun : {true, false}) {
    Twin machine(true, false, false, 0x0300u);
    Memory& m = *machine.memory;
    const u8 mainCode[] = {0x8D, 0x03, 0xC0, 0xA9, 0x11, 0xDB};  // STA $C003 (RAMRD on); LDA #$11
    const u8 auxCode[] = {0xA9, 0x22, 0x8D, 0x02, 0xC0};         // at $0303: LDA #$22; STA $C002 (RAMRD off)
    std::copy(std::begin(mainCode), std::end(mainCode), m.mainRam.begin() + 0x0300);
    std::copy(std::begin(auxCode), std::end(auxCode), m.auxRam.begin() + 0x0303);
    m.mainRam[0x0308] = 0xEA;  // NOP, back in main memory
    machine.cpu->PC = 0x0300;
    constexpr int cycles = 4 + 2 + 4 + 2;
    if (viaRun) {
      machine.cpu->run(cycles);
    } else {
      for (int total = 0; total < cycles; total += machine.cpu->cycles) machine.cpu->step();
    }
    EXPECT_EQ(machine.cpu->A, 0x22) << (viaRun ? "run" : "step");
    EXPECT_EQ(machine.cpu->PC, 0x0309) << (viaRun ? "run" : "step");
  }
}

// A card may answer its register reads quickly (the Disk II's data register
// while it reads). Such a read, from the run loop, is dated as the complete
// path dates it, and a read that something else must see (a traced slot, a
// read watch, a card that intercepts I/O), that the card declines, of a
// card that replaced the offering one, or offered by a card that is not the
// one in the slot (one the slot's card wraps) takes the complete path.
TEST(M6502RunLoop, QuickCardReadsAreDatedAlikeAndGiveWayToWhatWatches) {
  FakeCard wrapped;
  struct Case {
    const char* name;
    std::function<FakeCard*(Memory&, FakeCard*)> setUp;  // returns the card in slot 6
    bool quick;
    size_t logged = 0;  // reads in slot 6's access log
  };
  const Case cases[] = {
      {"offered", [](Memory&, FakeCard* card) { return card; }, true},
      {"slot traced",
       [](Memory& m, FakeCard* card) {
         m.slotBus.setTracedSlots(1 << 6);
         return card;
       },
       false, 2},
      {"read watch",
       [](Memory& m, FakeCard* card) {
         m.setReadWatch(0x2000, true);
         return card;
       },
       false},
      {"card intercepting I/O",
       [](Memory& m, FakeCard* card) {
         insertFake(m.slotBus, 2, [](FakeCard& c) { c.intercepts = true; });
         return card;
       },
       false},
      {"declined",
       [](Memory&, FakeCard* card) {
         card->quickDeclines = true;
         return card;
       },
       false},
      {"card replaced", [](Memory& m, FakeCard*) { return insertFake(m.slotBus, 6); }, false},
      {"offered by a card the slot's card wraps",
       [&wrapped](Memory& m, FakeCard*) {
         FakeCard* outer = insertFake(m.slotBus, 6);
         wrapped.bus = &m.slotBus;
         wrapped.slot = 6;
         wrapped.offerQuickReads();
         return outer;
       },
       false},
  };
  // LDX #3; LDA $C0E0,X; STA $10; LDA $C0E4; STA $11; JMP *
  const u8 code[] = {0xA2, 0x03, 0xBD, 0xE0, 0xC0, 0x85, 0x10, 0xAD,
                     0xE4, 0xC0, 0x85, 0x11, 0x4C, 0x0C, 0x03};
  std::vector<u64> quickDates;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Twin machine(false, false, true, 0x0600u);
    Memory& m = *machine.memory;
    FakeCard* card = machine.cards[2];
    card->offerQuickReads();
    card = test.setUp(m, card);
    std::vector<u64> dates;
    card->onIoRead = [&](FakeCard& c, u8) { dates.push_back(c.bus->currentCycle()); };
    std::copy(std::begin(code), std::end(code), m.mainRam.begin() + 0x0300);
    machine.cpu->PC = 0x0300;
    machine.cpu->run(2 + 4 + 3 + 4 + 3);
    const u8 base = test.quick ? 0x20 : 0x10;
    EXPECT_EQ(m.mainRam[0x10], base + 3);
    EXPECT_EQ(m.mainRam[0x11], base + 4);
    EXPECT_EQ(card->quickReads, test.quick ? 2 : 0);
    if (test.quick) {
      quickDates = card->quickReadCycles;
      EXPECT_TRUE(dates.empty());
    } else {
      EXPECT_EQ(dates, quickDates);
    }
    EXPECT_EQ(m.slotBus.accessLogs[6].records.size(), test.logged);
  }
  EXPECT_EQ(wrapped.quickReads, 0);
}

}  // namespace
