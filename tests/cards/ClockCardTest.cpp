// The clock card's register, time read and set, timing pulse, clock rates
// and state record, against a host clock set by hand. Expected times are
// worked out outside the card (python3's calendar.timegm) or are the card's
// documented numbers.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ClockTestSupport.h"
#include "core/Memory.h"

namespace {

using clocktest::HostClock;
using clocktest::readRegister;
using clocktest::setTime;
using clocktest::strobe;

constexpr int cardSlot = 4;
constexpr u16 controlAddress = 0xC0C0;
constexpr u64 cyclesPerSecond = 1'022'727;

struct ClockCardTest : ::testing::Test {
  HostClock host;
  ClockCard card{cardSlot, host.source(), false};

  void SetUp() override { host.set(2026, 7, 14, 14, 5, 9); }  // a Tuesday
  bool dataOut() { return (card.ioRead(0) & ClockCard::dataOutBit) != 0; }
};

TEST_F(ClockCardTest, GuestReadsTheFortyBitsLeastSignificantFirst) {
  const std::array<u8, 5> expected = {0x09, 0x05, 0x14, 0x14, 0x72};
  EXPECT_EQ(readRegister(card), expected);

  host.set(2026, 12, 31, 23, 59, 58);  // a Thursday: month 12 is $C, not BCD
  const std::array<u8, 5> december = {0x58, 0x59, 0x23, 0x31, 0xC4};
  EXPECT_EQ(readRegister(card), december);
}

// While hold or time read is in force, DATA OUT is a square wave that the
// strobe restarts from the other level; the register's next bit (here 1,
// from 09 seconds) does not show.
TEST_F(ClockCardTest, DataOutIsASquareWaveInHoldAndTimeRead) {
  struct Case {
    const char* name;
    std::vector<int> commands;  // strobed in order; the last one is in force
    u64 halfWave;               // cycles from the strobe to the first change
  };
  const Case cases[] = {
      {"hold 1 Hz", {3, 0}, 511'364},
      {"time read 0.5 Hz", {3}, 1'022'727},
      {"time read in test mode 512 Hz", {7, 3}, 999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockCard fresh(cardSlot, host.source(), false);
    for (size_t i = 0; i + 1 < c.commands.size(); ++i) strobe(fresh, c.commands[i]);
    const bool before = (fresh.ioRead(0) & ClockCard::dataOutBit) != 0;
    strobe(fresh, c.commands.back());
    const bool start = (fresh.ioRead(0) & ClockCard::dataOutBit) != 0;
    EXPECT_NE(start, before) << "the strobe restarts the wave from the other level";
    fresh.tick(static_cast<int>(c.halfWave - 1));
    EXPECT_EQ((fresh.ioRead(0) & ClockCard::dataOutBit) != 0, start);
    fresh.tick(1);
    EXPECT_NE((fresh.ioRead(0) & ClockCard::dataOutBit) != 0, start);
  }
}

// The chip has no year: the card takes the nearest year (the earlier first)
// in which the date exists on the weekday given (7-15: any weekday).
TEST_F(ClockCardTest, TimeSetSearchesTheNearestFittingYear) {
  struct Case {
    const char* name;
    std::array<u8, 5> bytes;  // seconds, minutes, hours, day, weekday | month << 4
    i64 expected;             // seconds since 1970, UTC
  };
  const Case cases[] = {
      {"31 December on a Sunday: 2028", {0x00, 0x00, 0x12, 0x31, 0xC0}, 1'861'876'800},
      {"31 December on any day: 2026", {0x00, 0x00, 0x12, 0x31, 0xC7}, 1'798'718'400},
      {"29 February: the nearest leap year 2024", {0x00, 0x00, 0x12, 0x29, 0x2F}, 1'709'208'000},
      {"31 April fits no year: normalised to 1 May 2026", {0x00, 0x00, 0x12, 0x31, 0x47}, 1'777'636'800},
      {"month nibble 0: December of the previous year", {0x00, 0x00, 0x12, 0x15, 0x07}, 1'765'800'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockCard fresh(cardSlot, host.source(), false);
    setTime(fresh, c.bytes);
    EXPECT_TRUE(fresh.timeSetPending);
    EXPECT_EQ(fresh.requestedTime, c.expected);
  }
}

// A set time waits for the next hold, shift or read strobe and is measured
// from that moment; the pulse, test-mode and set commands leave it waiting.
TEST_F(ClockCardTest, SetTimeTakesEffectAtTheNextHoldShiftOrRead) {
  // 31 December 23:59:50, any weekday: the year stays 2026.
  const std::array<u8, 5> newYearsEve = {0x50, 0x59, 0x23, 0x31, 0xC7};
  for (int command = 0; command <= 7; ++command) {
    SCOPED_TRACE("strobe " + std::to_string(command));
    host.set(2026, 7, 14, 14, 5, 9);
    ClockCard fresh(cardSlot, host.source(), false);
    setTime(fresh, newYearsEve);
    host.advance(100);
    strobe(fresh, command);
    const bool takesEffect = command == 0 || command == 1 || command == 3;
    EXPECT_EQ(fresh.timeSetPending, !takesEffect);
    host.advance(5);
    // Ten seconds later the guest's year turns over, measured from that strobe.
    const std::array<u8, 5> expected = takesEffect ? std::array<u8, 5>{0x55, 0x59, 0x23, 0x31, 0xC4}
                                                   : std::array<u8, 5>{0x50, 0x59, 0x23, 0x31, 0xC4};
    EXPECT_EQ(readRegister(fresh), expected);
    host.advance(10);
    const std::array<u8, 5> later = takesEffect ? std::array<u8, 5>{0x05, 0x00, 0x00, 0x01, 0x15}
                                                : std::array<u8, 5>{0x00, 0x00, 0x00, 0x01, 0x15};
    EXPECT_EQ(readRegister(fresh), later) << "1 January 2027 is a Friday";
  }
}

TEST_F(ClockCardTest, PulseRateFollowsTheStrobedCommands) {
  struct Case {
    std::vector<int> commands;
    i32 rate;
    i32 halfPeriod;  // in 1/256 cycles at 1,022,727 Hz
  };
  const Case cases[] = {
      {{}, 64, 2'045'454},           {{5}, 256, 511'364},        {{6}, 2048, 63'920},
      {{6, 4}, 64, 2'045'454},       {{5, 1}, 256, 511'364},     {{5, 3}, 256, 511'364},
      {{7, 1}, 32, 4'090'908},       {{7, 3}, 32, 4'090'908},    {{5, 7}, 256, 511'364},
      {{5, 0}, 256, 511'364},        {{5, 7, 0}, 64, 2'045'454}, {{7, 2}, 64, 2'045'454},
      {{5, 7, 2, 1}, 32, 4'090'908},
  };
  for (const Case& c : cases) {
    ClockCard fresh(cardSlot, host.source(), false);
    std::string trace = "strobes";
    for (int command : c.commands) {
      strobe(fresh, command);
      trace += " " + std::to_string(command);
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(fresh.pulseRate, c.rate);
    EXPECT_EQ(fresh.pulseHalfPeriod, c.halfPeriod);
  }
}

// Memory with the card in slot 4 and the IRQ line recorded by machine cycle.
struct ClockOnBus {
  HostClock& host;
  std::unique_ptr<Memory> owned = std::make_unique<Memory>();
  Memory& memory = *owned;
  ClockCard* card = nullptr;  // owned by the slot bus
  std::vector<u64> rises;     // machine cycles at which the line went up
  bool line = false;

  explicit ClockOnBus(HostClock& clock) : host(clock) {
    auto made = std::make_unique<ClockCard>(cardSlot, host.source(), false);
    card = made.get();
    memory.slotBus.insertCard(cardSlot, std::move(made));
    memory.slotBus.irqCallback = [this](int, bool level) {
      if (level && !line) rises.push_back(memory.cycleCount());
      line = level;
    };
  }
};

TEST_F(ClockCardTest, PulseInterruptEvery15980CyclesUntilAcknowledged) {
  ClockOnBus m(host);
  EXPECT_EQ(m.memory.slotBus.tickCount, 0) << "interrupt off: the card is not ticked";
  m.memory.writeSlow(controlAddress, 0x60);  // interrupt enable, command 4
  m.memory.writeSlow(controlAddress, 0x64);  // strobe
  EXPECT_EQ(m.memory.slotBus.tickCount, 1);

  size_t acknowledged = 0;
  for (u64 cycle = 0; cycle < cyclesPerSecond; ++cycle) {
    m.memory.advanceCycles(1);
    if (m.rises.size() == acknowledged) continue;
    ASSERT_TRUE(m.line);
    EXPECT_TRUE(m.memory.readSlow(controlAddress) & ClockCard::interruptBit);
    EXPECT_FALSE(m.line);
    EXPECT_FALSE(m.memory.readSlow(controlAddress) & ClockCard::interruptBit) << "a read clears it";
    acknowledged = m.rises.size();
  }
  EXPECT_NEAR(static_cast<double>(m.rises.size()), 64.0, 1.0);
  for (size_t i = 1; i < m.rises.size(); ++i) {
    const u64 interval = m.rises[i] - m.rises[i - 1];
    EXPECT_TRUE(interval == 15'980 || interval == 15'981) << interval;
  }

  // A write to any register clears it as well.
  const size_t before = m.rises.size();
  while (m.rises.size() == before) m.memory.advanceCycles(1);
  m.memory.writeSlow(controlAddress + 9, 0x00);
  EXPECT_FALSE(m.line);

  m.memory.writeSlow(controlAddress, 0x20);  // interrupt off
  EXPECT_EQ(m.memory.slotBus.tickCount, 0);
  for (u64 cycle = 0; cycle < 100'000; ++cycle) m.memory.advanceCycles(1);
  EXPECT_FALSE(m.line);
}

// A script of guest accesses between steps of 2 to 7 cycles, the same for
// every run; writes favour the interrupt enable and the pulse commands.
struct AccessScript {
  std::mt19937 random{24};

  struct Step {
    int cycles;
    bool access;
    bool write;
    u8 reg;
    u8 value;
  };
  Step next() {
    Step s{};
    s.cycles = 2 + static_cast<int>(random() % 6);
    s.access = random() % 97 == 0;
    s.write = random() % 2 == 0;
    s.reg = random() % 4 == 0 ? static_cast<u8>(random() % 16) : 0;
    const u8 command = static_cast<u8>(random() % 8);
    s.value = static_cast<u8>((random() % 3 ? 0x40 : 0) | command << 3 | (random() & 7));
    return s;
  }
};

// The card off the bus, ticked after every instruction, and the card on the
// bus, which catches up from the machine clock and is ticked only while its
// interrupt is on, read the same bytes, raise the same interrupts and end in
// the same state.
TEST_F(ClockCardTest, CatchingUpFromTheMachineClockMatchesTickingEveryInstruction) {
  ClockCard ticked(cardSlot, host.source(), false);
  ClockOnBus m(host);
  AccessScript script;
  u64 lazySteps = 0;
  for (int i = 0; i < 300'000; ++i) {
    const AccessScript::Step s = script.next();
    if (s.access && s.write) {
      ticked.ioWrite(s.reg, s.value);
      m.memory.writeSlow(static_cast<u16>(controlAddress + s.reg), s.value);
    } else if (s.access) {
      ASSERT_EQ(ticked.ioRead(s.reg), m.memory.readSlow(static_cast<u16>(controlAddress + s.reg))) << i;
    }
    if (m.memory.slotBus.tickCount == 0) ++lazySteps;
    ticked.tick(s.cycles);
    m.memory.advanceCycles(s.cycles);
    ASSERT_EQ(ticked.irqAsserted, m.card->irqAsserted) << i;
    if (i % 1000 == 0) host.advance(1);
  }
  EXPECT_GT(lazySteps, 10'000u);
  EXPECT_GT(m.rises.size(), 10u);
  std::vector<u8> a, b;
  ticked.saveState(a);
  m.card->saveState(b);
  EXPECT_EQ(a, b);
}

TEST_F(ClockCardTest, TimingClockRescalesAndThenLocksOutTheCpuClock) {
  card.tick(511'363);
  EXPECT_EQ(card.cycleCount, 511'363u);
  EXPECT_EQ(card.pulseAccumulator, 2'045'326);

  card.setTimingClockHz(1'000'000);
  EXPECT_EQ(card.cycleCount, 500'000u);
  EXPECT_EQ(card.pulseHalfPeriod, 2'000'000);
  EXPECT_EQ(card.pulseAccumulator, 1'999'875);

  std::vector<u8> locked, after;
  card.saveState(locked);
  card.setCpuClockHz(2'000'000);
  card.saveState(after);
  EXPECT_EQ(after, locked);
  EXPECT_EQ(card.cpuClockHz, 1'000'000.0);

  ClockCard unlocked(cardSlot, host.source(), false);
  unlocked.setCpuClockHz(2'045'454);
  EXPECT_EQ(unlocked.pulseHalfPeriod, 4'090'908) << "before the lock the CPU clock counts";
}

TEST_F(ClockCardTest, ResetClearsOnlyTheLatchAndTheInterrupt) {
  setTime(card, {0x00, 0x00, 0x12, 0x31, 0xC7});
  strobe(card, 0);  // the set time becomes an offset
  strobe(card, 5, ClockCard::interruptEnableBit);
  card.tick(10'000);
  ASSERT_TRUE(card.irqAsserted);
  card.reset();
  EXPECT_EQ(card.control, 0);
  EXPECT_FALSE(card.irqEnabled);
  EXPECT_FALSE(card.irqFlag);
  EXPECT_FALSE(card.irqAsserted);
  EXPECT_EQ(card.command, 5);
  EXPECT_EQ(card.pulseRate, 256);
  EXPECT_TRUE(card.hasTimeOffset);
}

// A card with every field away from its start: an offset, a pending set
// time, 256 Hz with the interrupt on and pending, shifted register bits.
void makeBusy(ClockCard& card, HostClock& host) {
  setTime(card, {0x00, 0x30, 0x08, 0x01, 0x17});
  strobe(card, 3);
  host.advance(3600);
  setTime(card, {0x45, 0x30, 0x08, 0x02, 0x17});
  strobe(card, 5, ClockCard::interruptEnableBit);
  card.ioWrite(0, 0x6B);  // clock and data high: no shift outside shift mode
  card.tick(123'457);
}

TEST_F(ClockCardTest, StateRecordRoundTripsAndRunsAlike) {
  makeBusy(card, host);
  std::vector<u8> saved;
  card.saveState(saved);
  ASSERT_EQ(saved.size(), ClockCard::stateBytes);
  EXPECT_EQ(std::string(saved.begin(), saved.begin() + 4), "CLK1");

  ClockOnBus m(host);
  m.card->loadState(saved.data(), saved.size());
  std::vector<u8> again;
  m.card->saveState(again);
  EXPECT_EQ(again, saved);
  EXPECT_EQ(m.card->irqAsserted, card.irqAsserted);

  AccessScript script;
  for (u64 cycles = 0; cycles < 1'000'000;) {
    const AccessScript::Step s = script.next();
    if (s.access && s.write) {
      card.ioWrite(s.reg, s.value);
      m.memory.writeSlow(static_cast<u16>(controlAddress + s.reg), s.value);
    } else if (s.access) {
      ASSERT_EQ(card.ioRead(s.reg), m.memory.readSlow(static_cast<u16>(controlAddress + s.reg)));
    }
    card.tick(s.cycles);
    m.memory.advanceCycles(s.cycles);
    cycles += static_cast<u64>(s.cycles);
  }
  std::vector<u8> a, b;
  card.saveState(a);
  m.card->saveState(b);
  EXPECT_EQ(a, b);
}

TEST_F(ClockCardTest, ShorterRecordsLoadTheFieldsTheyHold) {
  makeBusy(card, host);
  std::vector<u8> record;
  card.saveState(record);
  ASSERT_TRUE(card.timeSetPending && card.dataOutPhase && card.cycleCount != 0);

  struct Case {
    size_t size;
    bool loaded;
    bool pendingKept;
    bool phaseKept;
  };
  const Case cases[] = {{35, false, false, false}, {36, true, false, false}, {37, false, false, false},
                        {44, false, false, false}, {45, true, true, false},  {53, false, false, false},
                        {54, true, true, true},    {60, true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("record of " + std::to_string(c.size) + " bytes");
    std::vector<u8> cut(record.begin(), record.begin() + static_cast<long>(std::min(c.size, record.size())));
    cut.resize(c.size, 0xEE);
    ClockCard target(cardSlot, host.source(), false);
    strobe(target, 6);  // 2,048 Hz tells a load from none
    target.loadState(cut.data(), cut.size());
    EXPECT_EQ(target.pulseRate, c.loaded ? 256 : 2048);
    if (!c.loaded) continue;
    EXPECT_EQ(target.shiftRegister, card.shiftRegister);
    EXPECT_EQ(target.timeOffset, card.timeOffset);
    EXPECT_EQ(target.irqAsserted, card.irqEnabled && card.irqFlag);
    EXPECT_EQ(target.timeSetPending, c.pendingKept);
    EXPECT_EQ(target.requestedTime, c.pendingKept ? card.requestedTime : 0);
    EXPECT_EQ(target.dataOutPhase, c.phaseKept);
    EXPECT_EQ(target.cycleCount, c.phaseKept ? card.cycleCount : 0u);
  }

  std::vector<u8> wrongTag = record;
  wrongTag[3] = '2';
  ClockCard target(cardSlot, host.source(), false);
  target.loadState(wrongTag.data(), wrongTag.size());
  EXPECT_FALSE(target.hasTimeOffset);
}

TEST_F(ClockCardTest, LoadedRecordIsKeptInRange) {
  std::vector<u8> record;
  card.saveState(record);
  struct Case {
    u32 rate;
    u32 accumulator;
    i32 expectedRate;
    i32 expectedAccumulator;
  };
  const Case cases[] = {
      {2049, 5, 0, 0},               // a rate above 2,048 Hz: no pulse, nothing counted
      {0xFFFFFFFF, 5, 0, 0},         // negative counts as above
      {2048, 63'920, 2048, 63'920},  // at most one half period
      {2048, 63'921, 2048, 0},       // beyond it
      {256, 0x80000000, 256, 0},     // negative
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    std::vector<u8> changed = record;
    for (int i = 0; i < 4; ++i) {
      changed[static_cast<size_t>(21 + i)] = static_cast<u8>(c.rate >> (8 * i));
      changed[static_cast<size_t>(25 + i)] = 0x7F;  // the stored half period is not trusted
      changed[static_cast<size_t>(29 + i)] = static_cast<u8>(c.accumulator >> (8 * i));
    }
    ClockCard target(cardSlot, host.source(), false);
    target.loadState(changed.data(), changed.size());
    EXPECT_EQ(target.pulseRate, c.expectedRate);
    EXPECT_EQ(target.pulseHalfPeriod, target.halfPeriodFor(c.expectedRate));
    EXPECT_EQ(target.pulseAccumulator, c.expectedAccumulator);
  }
}

}  // namespace
