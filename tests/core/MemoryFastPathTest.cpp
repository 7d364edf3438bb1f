// The fast paths (page tables, directWrite, the run loop's reads of the
// clock's ROM, readSlow's quick cases) must give exactly the bytes and
// effects of the complete paths. Two machines run the same random script,
// one reading as the run loop does and writing through writeFast, the other
// through readComplete/writeSlow.

#include <gtest/gtest.h>

#include <random>

#include "MemoryTestSupport.h"
#include "NoSlotClockTestSupport.h"

using qelp::test::clockState;
using qelp::test::FakeCard;
using qelp::test::fixedClockTime;
using qelp::test::insertFake;
using qelp::test::makeMemory;

namespace {

struct Machine {
  std::unique_ptr<Memory> memory;
  std::vector<FakeCard*> cards;
  NoSlotClock clock;
};

struct Config {
  const char* name;
  bool iie;
  bool clock;
  bool watches;
};

void build(Machine& machine, const Config& config) {
  machine.memory = makeMemory(config.iie);
  Memory& m = *machine.memory;
  std::vector<u8> rom(config.iie ? 16384 : 12288);
  for (size_t i = 0; i < rom.size(); ++i) rom[i] = static_cast<u8>(i * 13 + 5);
  rom[0x3BC0 % rom.size()] = 0xEA;
  ASSERT_EQ(m.installRom({"fixture", rom}, false), 1);
  machine.cards.push_back(insertFake(m.slotBus, 1, [](FakeCard& c) {
    c.claims = true;
    c.releaseFrom = 0x700;
  }));
  machine.cards.push_back(insertFake(m.slotBus, 3, [](FakeCard& c) { c.claims = true; }));
  machine.cards.push_back(insertFake(m.slotBus, 6));
  if (config.clock) {
    machine.clock.timeSource = fixedClockTime;
    machine.clock.slot = 3;
    m.noSlotClock = &machine.clock;
    m.updateFastPaths();
  }
}

// Addresses weighted toward the ones whose routing changes.
u16 pickAddress(std::mt19937& rng) {
  const u32 r = rng() % 100;
  if (r < 35) return static_cast<u16>(rng() % 0xC000);
  if (r < 45) return static_cast<u16>(0xC000 + rng() % 0x10);  // //e paging
  if (r < 52) return static_cast<u16>(0xC050 + rng() % 0x10);  // display, annunciators
  if (r < 60) return static_cast<u16>(0xC080 + rng() % 0x10);  // language card
  if (r < 63) return static_cast<u16>(0xC000 + rng() % 0x100);
  if (r < 72) return static_cast<u16>(0xC100 + rng() % 0xF00);
  if (r < 75) {
    static constexpr u16 edges[] = {0xC300, 0xC3FF, 0xC800, 0xCFFE, 0xCFFF, 0xC100, 0xC600};
    return edges[rng() % 7];
  }
  return static_cast<u16>(0xD000 + rng() % 0x3000);
}

// A read in the run loop's order: the page table, then the clock's ROM and
// the keyboard poll without a call out, then the slow path.
u8 readAsTheRunLoop(Memory& memory, u16 addr) {
  if (const u8* page = memory.readPages[addr >> 8]) return page[addr & 0xFF];
  const int rom = memory.readRomPastClock(addr);
  if (rom >= 0) return static_cast<u8>(rom);
  const int key = memory.quickKeyboardRead(addr);
  if (key >= 0) return static_cast<u8>(key);
  return memory.readSlow(addr);
}

// Keys typed now and then, a carriage return among them so that the pause
// after it comes and goes, and the I/O read recording switched on and off.
void stirKeyboardAndRecording(Machine& machine, u32 roll) {
  Memory& m = *machine.memory;
  if (roll % 700 == 0) m.keyboard.typeText("AB\rC", 4, false);
  if (roll % 900 == 1) m.hotSwitchRecording ^= 1;
}

void expectSameState(const Machine& fast, const Machine& slow, const std::string& where) {
  const Memory& a = *fast.memory;
  const Memory& b = *slow.memory;
  ASSERT_EQ(a.mainRam, b.mainRam) << where;
  ASSERT_EQ(a.auxRam, b.auxRam) << where;
  ASSERT_EQ(a.lcBank1, b.lcBank1) << where;
  ASSERT_EQ(a.lcBank2, b.lcBank2) << where;
  ASSERT_EQ(a.lcHigh, b.lcHigh) << where;
  ASSERT_EQ(a.auxLcBank1, b.auxLcBank1) << where;
  ASSERT_EQ(a.auxLcBank2, b.auxLcBank2) << where;
  ASSERT_EQ(a.auxLcHigh, b.auxLcHigh) << where;
  ASSERT_EQ(a.iieSwitches, b.iieSwitches) << where;
  ASSERT_EQ(a.intC8Rom, b.intC8Rom) << where;
  ASSERT_EQ(a.lcReadRam, b.lcReadRam) << where;
  ASSERT_EQ(a.lcWriteEnabled, b.lcWriteEnabled) << where;
  ASSERT_EQ(a.lcBank2Selected, b.lcBank2Selected) << where;
  ASSERT_EQ(a.lcPreWrite, b.lcPreWrite) << where;
  ASSERT_EQ(a.displayState, b.displayState) << where;
  ASSERT_EQ(a.slotBus.expansionRomOwner, b.slotBus.expansionRomOwner) << where;
  ASSERT_EQ(a.speakerToggleCount.load(), b.speakerToggleCount.load()) << where;
  ASSERT_EQ(a.runningEvents.size(), b.runningEvents.size()) << where;
  ASSERT_EQ(a.frameWriteLog.size(), b.frameWriteLog.size()) << where;
  ASSERT_EQ(a.keyboard.published.load(), b.keyboard.published.load()) << where;
  ASSERT_EQ(a.keyboard.typeAhead, b.keyboard.typeAhead) << where;
  ASSERT_EQ(a.hotSwitchTotal, b.hotSwitchTotal) << where;
  ASSERT_EQ(a.iicC5Latch, b.iicC5Latch) << where;
  for (size_t i = 0; i < fast.cards.size(); ++i)
    ASSERT_EQ(fast.cards[i]->calls, slow.cards[i]->calls) << where;
}

TEST(MemoryFastPath, FastAndSlowPathsAgreeUnderRandomSwitchStates) {
  const Config configs[] = {
      {"II", false, false, false},
      {"II with clock", false, true, false},
      {"//e", true, false, false},
      {"//e with clock", true, true, false},
      {"//e with watches", true, false, true},
  };
  for (const Config& config : configs) {
    Machine fast, slow;
    build(fast, config);
    build(slow, config);
    std::mt19937 rng(0x51F7u + static_cast<unsigned>(config.iie) * 3 + config.clock * 5 + config.watches * 7);
    constexpr int steps = 200000;
    for (int step = 0; step < steps; ++step) {
      const u16 addr = pickAddress(rng);
      const bool write = rng() % 3 == 0;
      const u8 value = static_cast<u8>(rng());
      if (write) {
        fast.memory->writeFast(addr, value);
        slow.memory->writeSlow(addr, value);
      } else {
        const u8 a = readAsTheRunLoop(*fast.memory, addr);
        const u8 b = slow.memory->readComplete(addr);
        ASSERT_EQ(a, b) << config.name << " step " << step << " read $" << std::hex << addr;
      }
      // A clock access the fast path skipped would show at once.
      ASSERT_EQ(clockState(fast.clock), clockState(slow.clock)) << config.name << " step " << step;
      const u32 roll = rng();
      stirKeyboardAndRecording(fast, roll);
      stirKeyboardAndRecording(slow, roll);
      const int cycles = 2 + static_cast<int>(rng() % 6);
      fast.memory->advanceCycles(cycles);
      slow.memory->advanceCycles(cycles);
      if (config.watches && rng() % 500 == 0) {
        const u16 watched = static_cast<u16>(rng() % 0x10000);
        const bool on = rng() % 2;
        fast.memory->setReadWatch(watched, on);
        slow.memory->setReadWatch(watched, on);
        fast.memory->setWriteWatch(watched, on);
        slow.memory->setWriteWatch(watched, on);
      }
      if (step % 4096 == 0) {
        expectSameState(fast, slow, std::string(config.name) + " step " + std::to_string(step));
        if (HasFatalFailure()) return;
      }
    }
    expectSameState(fast, slow, std::string(config.name) + " end");
    if (HasFatalFailure()) return;
  }
}

}  // namespace
