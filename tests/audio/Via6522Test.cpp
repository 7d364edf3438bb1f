// The 6522 as the Mockingboard uses it: the timers' periods and flags,
// counter reads, the flag a tick's last cycle holds back, the port A flags,
// T2 in pulse mode, the resets, and the property the card's lazy catch-up
// rests on: apart from newFlags, a VIA ends the same however its cycles
// are split into ticks.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "audio/Via6522.h"

namespace {

using Reg = Via6522::Register;

// Turns the register enum into the register number that read and write take.
u8 r(Reg reg) { return static_cast<u8>(reg); }

void startT1(Via6522& via, u16 latch) {
  // Low latch first. The high write loads the counter from the latch, starts the timer and clears
  // the T1 flag, so it must come last.
  via.write(r(Reg::t1cl), static_cast<u8>(latch));
  via.write(r(Reg::t1ch), static_cast<u8>(latch >> 8));
}

// The cycles (counted from 1) at which IFR bit 6 rises over `span` cycles
// ticked one at a time; a read of T1C-L acknowledges each.
std::vector<int> t1Rises(Via6522& via, int span) {
  std::vector<int> rises;
  for (int cycle = 1; cycle <= span; ++cycle) {
    // One cycle per tick, so each rise is seen at its exact cycle.
    via.tick(1);
    if (via.ifr & Via6522::flagT1) {
      rises.push_back(cycle);
      // Reading T1C-L clears the flag, so the next expiry shows as a new rise.
      via.read(r(Reg::t1cl));
    }
  }
  return rises;
}

TEST(Via6522, Timer1FiresOnceOneShotAndEveryLatchPlusTwoFreeRunning) {
  struct Case {
    u8 acr;
    u16 latch;
    std::vector<int> rises;
  };
  // Latch + 2 cycles per period: 12 for latch 10, 2 for latch 0 and 5 for latch 3.
  const Case cases[] = {
      {0x00, 10, {12}},             // one-shot: once, latch + 2 after the start
      {0x40, 10, {12, 24, 36}},     // free-running: every latch + 2
      {0x40, 0, {2, 4, 6, 8, 10}},  // the shortest period
      {0xC0, 3, {5, 10}},           // PB7 output changes nothing here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "acr $" << std::hex << int{c.acr} << " latch " << std::dec << c.latch);
    Via6522 via;
    via.write(r(Reg::acr), c.acr);
    startT1(via, c.latch);
    // One period past the last listed rise, less one cycle, so a further rise would fall just
    // outside. For example, 36 + 12 - 1 = 47.
    const int span = c.rises.back() + (c.latch + 2) - 1;
    std::vector<int> expected = c.rises;
    if (c.acr & Via6522::acrT1FreeRun) {
      expected.clear();
      // Free-running cases are checked against every multiple of latch + 2, which the listed rises
      // must also match.
      for (int cycle = c.latch + 2; cycle <= span; cycle += c.latch + 2) expected.push_back(cycle);
    }
    EXPECT_EQ(t1Rises(via, span), expected);
  }
}

TEST(Via6522, FlagStaysUntilReadOrRestartAndRegister13ShowsBit7OnlyWhenEnabled) {
  Via6522 via;
  via.write(r(Reg::acr), Via6522::acrT1FreeRun);
  startT1(via, 20);
  via.tick(30);
  EXPECT_EQ(via.read(r(Reg::ifr)), 0x40) << "flag set, not enabled: no bit 7";
  EXPECT_FALSE(via.interruptCondition());
  // An IER write with bit 7 set enables the flags given. An IER read then shows bit 7 set: 0x40 |
  // 0x80 = 0xC0.
  via.write(r(Reg::ier), 0x80 | Via6522::flagT1);
  EXPECT_EQ(via.read(r(Reg::ier)), 0xC0);
  EXPECT_EQ(via.read(r(Reg::ifr)), 0xC0);
  EXPECT_TRUE(via.interruptCondition());
  via.tick(100);
  EXPECT_TRUE(via.interruptCondition()) << "stays set across further expiries";
  via.read(r(Reg::t1ch));
  via.read(r(Reg::t1lh));
  EXPECT_TRUE(via.interruptCondition()) << "only T1C-L reads acknowledge";
  via.read(r(Reg::t1cl));
  EXPECT_FALSE(via.interruptCondition());
  EXPECT_EQ(via.read(r(Reg::ifr)), 0x00);

  // Latch 20 free-running has a period of 22, so 22 ticks bring the next expiry.
  via.tick(22);
  ASSERT_TRUE(via.interruptCondition());
  via.write(r(Reg::t1ch), 0);  // a restart acknowledges as well
  EXPECT_FALSE(via.interruptCondition());
  via.tick(22);
  via.write(r(Reg::t1lh), 0);  // and so does a write of the high latch
  EXPECT_FALSE(via.interruptCondition());
  via.tick(22);
  // Without bit 7 the IER write disables T1. The flag stays in IFR but no longer reaches bit 7 or
  // the interrupt.
  via.write(r(Reg::ier), Via6522::flagT1);  // disabled
  EXPECT_FALSE(via.interruptCondition());
  EXPECT_EQ(via.read(r(Reg::ifr)), 0x40);
}

TEST(Via6522, TickEndingOnTheExpiryHoldsTheFlagBackForOneTick) {
  for (const u8 acr : {u8{0x00}, Via6522::acrT1FreeRun}) {
    Via6522 via;
    via.write(r(Reg::acr), acr);
    via.write(r(Reg::ier), 0x80 | Via6522::flagT1);
    startT1(via, 100);
    // 102 = latch + 2 ends exactly on the expiry. The flag is in IFR and newFlags, but the
    // interrupt waits for the next tick.
    via.tick(102);
    EXPECT_EQ(via.ifr & Via6522::flagT1, Via6522::flagT1);
    EXPECT_EQ(via.newFlags, Via6522::flagT1);
    EXPECT_FALSE(via.interruptCondition());
    via.tick(1);
    EXPECT_EQ(via.newFlags, 0);
    EXPECT_TRUE(via.interruptCondition());

    Via6522 past;
    past.write(r(Reg::acr), acr);
    past.write(r(Reg::ier), 0x80 | Via6522::flagT1);
    startT1(past, 100);
    past.tick(103);
    EXPECT_TRUE(past.interruptCondition()) << "a tick that runs past the expiry shows it at once";
  }

  Via6522 t2;
  t2.write(r(Reg::ier), 0x80 | Via6522::flagT2);
  t2.write(r(Reg::t2cl), 8);
  t2.write(r(Reg::t2ch), 0);
  // A T2 latch of 8 expires at cycle 10, again latch + 2.
  t2.tick(10);
  EXPECT_EQ(t2.newFlags, Via6522::flagT2);
  EXPECT_FALSE(t2.interruptCondition());
  t2.tick(1);
  EXPECT_TRUE(t2.interruptCondition());
}

TEST(Via6522, CounterReadsAnswerCounterMinusOne) {
  Via6522 via;
  startT1(via, 0x1234);
  // The counter starts at latch + 2 = $1236, and reads give it less one: $1235. Latch reads give
  // the latch unchanged.
  EXPECT_EQ(via.read(r(Reg::t1cl)), 0x35);
  EXPECT_EQ(via.read(r(Reg::t1ch)), 0x12);
  EXPECT_EQ(via.read(r(Reg::t1ll)), 0x34);
  EXPECT_EQ(via.read(r(Reg::t1lh)), 0x12);
  via.tick(0x1236);  // exactly at 0: reads $FFFF
  EXPECT_EQ(via.read(r(Reg::t1cl)), 0xFF);
  EXPECT_EQ(via.read(r(Reg::t1ch)), 0xFF);
  // The counter reloads to latch + 1 = $1235, which reads as $1234.
  via.tick(1);  // reloaded: latch + 1
  EXPECT_EQ(via.read(r(Reg::t1cl)), 0x34);

  via.write(r(Reg::t2cl), 0x02);
  via.write(r(Reg::t2ch), 0x01);
  // $0102 loads $0104, which reads as $0103.
  EXPECT_EQ(via.read(r(Reg::t2cl)), 0x03);
  EXPECT_EQ(via.read(r(Reg::t2ch)), 0x01);
  via.tick(0x104);
  EXPECT_TRUE(via.ifr & Via6522::flagT2);
  via.tick(1);
  // Past 0 the counter wraps to $FFFF and keeps counting down, so the read gives $FFFE.
  EXPECT_EQ(via.read(r(Reg::t2cl)), 0xFE) << "T2 runs on from $FFFF";
  EXPECT_EQ(via.read(r(Reg::t2ch)), 0xFF);
  EXPECT_FALSE(via.ifr & Via6522::flagT2) << "the T2C-L read acknowledged";
  // A full 65,536-cycle wrap must not raise T2 again.
  via.tick(0x10000);
  EXPECT_FALSE(via.ifr & Via6522::flagT2) << "a one-shot: no second interrupt";
}

TEST(Via6522, Timer2InPulseModeLoadsOneLessAndStands) {
  Via6522 pulses;
  pulses.write(r(Reg::acr), Via6522::acrT2Pulses);
  pulses.write(r(Reg::t2cl), 0x10);
  pulses.write(r(Reg::t2ch), 0x00);
  // Pulse mode loads latch + 1 ($11), not the latch + 2 of timed mode, and cycles do not count it
  // down.
  EXPECT_EQ(pulses.t2Counter, 0x11);
  pulses.tick(1000);
  EXPECT_EQ(pulses.t2Counter, 0x11) << "T2 does not count pulses";
  pulses.write(r(Reg::acr), 0x00);

  Via6522 timed;
  timed.write(r(Reg::t2cl), 0x10);
  timed.write(r(Reg::t2ch), 0x00);
  // After leaving pulse mode, the read must match a timer freshly loaded with the same latch in
  // timed mode.
  EXPECT_EQ(pulses.read(r(Reg::t2cl)), timed.read(r(Reg::t2cl)));
  pulses.write(r(Reg::acr), Via6522::acrT2Pulses);
  EXPECT_EQ(pulses.t2Counter, 0x11);
}

TEST(Via6522, ReadingPortAClearsCa1AndCa2UnlessCa2IsIndependent) {
  struct Case {
    u8 pcr;
    u8 ifrAfter;
  };
  // PCR $02 and $06 make CA2 an independent input, so a port A read leaves IFR bit 0 set. The
  // other modes clear both flags.
  const Case cases[] = {{0x00, 0x00}, {0x02, 0x01}, {0x06, 0x01}, {0x0A, 0x00}, {0x0E, 0x00}};
  for (const Case& c : cases) {
    for (const u8 reg : {r(Reg::ora), r(Reg::oraNh)}) {
      Via6522 via;
      via.write(r(Reg::pcr), c.pcr);
      via.ifr = Via6522::flagCa1 | Via6522::flagCa2;
      via.read(reg);
      // Register 15 (no handshake) leaves both flags, 0x03, in every mode.
      const u8 expected = reg == r(Reg::ora) ? c.ifrAfter : u8{0x03};
      EXPECT_EQ(via.ifr, expected) << "pcr $" << std::hex << int{c.pcr} << " reg " << int{reg};
    }
  }
  Via6522 via;
  via.ifr = Via6522::flagCa1 | Via6522::flagCa2;
  via.write(r(Reg::ora), 0x55);
  EXPECT_EQ(via.ifr, 0) << "a write of register 1 clears them as a read does";
}

TEST(Via6522, PortsReadBackOutputsAndUndrivenPinsHigh) {
  Via6522 via;
  EXPECT_EQ(via.read(r(Reg::orb)), 0xFF) << "every pin an input: pulled high";
  via.write(r(Reg::ddrb), 0x07);
  via.write(r(Reg::orb), 0x00);
  // DDRB 0x07 drives the low three bits to 0, and the undriven five read high: 0xF8.
  EXPECT_EQ(via.read(r(Reg::orb)), 0xF8);
  via.portAInput = 0x5A;
  via.write(r(Reg::ddra), 0xF0);
  via.write(r(Reg::ora), 0x30);
  // The high nibble comes from ORA (0x3) where DDRA drives, and the low nibble from the input pins
  // (0xA).
  EXPECT_EQ(via.read(r(Reg::oraNh)), 0x3A);

  // PB7 follows timer 1 when ACR bit 7 asks for it: low from the start, toggled at the expiry.
  via.write(r(Reg::acr), Via6522::acrT1OutputPb7);
  startT1(via, 4);
  EXPECT_EQ(via.read(r(Reg::orb)) & 0x80, 0);
  // Latch 4 expires after 6 cycles, which toggles PB7 from low to high.
  via.tick(6);
  EXPECT_EQ(via.read(r(Reg::orb)) & 0x80, 0x80);
}

TEST(Via6522, WritesReportChangesTowardsTheAy) {
  Via6522 via;
  via.write(r(Reg::ddrb), 0xFF);
  // True only when the write changes what the port drives. Repeating the same value returns false.
  EXPECT_TRUE(via.write(r(Reg::orb), 0x04));
  EXPECT_FALSE(via.write(r(Reg::orb), 0x04));
  EXPECT_FALSE(via.write(r(Reg::ora), 0x12)) << "port A still all inputs";
  // Driving port A now puts the earlier 0x12 on the pins, which counts as a change.
  EXPECT_TRUE(via.write(r(Reg::ddra), 0xFF));
  EXPECT_TRUE(via.write(r(Reg::oraNh), 0x13));
  EXPECT_FALSE(via.write(r(Reg::ora), 0x13));
  // Timer, ACR, IER and IFR writes of 0x80 must not report a change.
  for (const Reg reg : {Reg::t1cl, Reg::t1ch, Reg::t2ch, Reg::acr, Reg::ier, Reg::ifr})
    EXPECT_FALSE(via.write(r(reg), 0x80));
}

TEST(Via6522, WarmResetKeepsTheTimersPowerOnSetsThemToFFFF) {
  Via6522 via;
  via.write(r(Reg::ddrb), 0xFF);
  via.write(r(Reg::ier), 0xFF);
  via.write(r(Reg::sr), 0x42);
  startT1(via, 0x1234);
  via.write(r(Reg::t2cl), 0x78);
  via.write(r(Reg::t2ch), 0x56);
  via.tick(10);
  // A warm reset keeps the latches, the running count and SR. It disarms T1 and clears IER and
  // DDRB.
  via.reset(false);
  EXPECT_EQ(via.t1Latch, 0x1234);
  EXPECT_EQ(via.t1Counter, 0x1236 - 10);
  EXPECT_EQ(via.t2Latch, 0x5678);
  EXPECT_EQ(via.sr, 0x42);
  EXPECT_FALSE(via.t1Armed);
  EXPECT_EQ(via.ier, 0);
  EXPECT_EQ(via.ddrb, 0);
  // A power-on reset sets the latches and counters to $FFFF, the T2 low latch to $FF and SR to 0.
  via.reset(true);
  EXPECT_EQ(via.t1Latch, 0xFFFF);
  EXPECT_EQ(via.t1Counter, 0xFFFF);
  EXPECT_EQ(via.t2Latch, 0xFFFF);
  EXPECT_EQ(via.t2Counter, 0xFFFF);
  EXPECT_EQ(via.t2LatchLow, 0xFF);
  EXPECT_EQ(via.sr, 0);
}

// Random timer programs: one VIA ticked in one span between accesses,
// another in random pieces; everything but newFlags must agree.
TEST(Via6522, EndsTheSameHoweverTheCyclesAreSplit) {
  // A fixed seed, so a failing program repeats.
  std::mt19937 random{6522};
  for (int program = 0; program < 200; ++program) {
    Via6522 whole;
    Via6522 pieces;
    for (int access = 0; access < 60; ++access) {
      const auto reg = static_cast<u8>(random() % 16);
      u8 value = static_cast<u8>(random());
      // High bytes are limited to 0 or 1, so timers stay below $200 + 2 and expire many times
      // within spans of up to 2000 cycles.
      if (reg == r(Reg::t1ch) || reg == r(Reg::t2ch) || reg == r(Reg::t1lh)) value &= 0x01;  // short timers
      if (random() % 2) {
        whole.write(reg, value);
        pieces.write(reg, value);
      } else {
        // Reads go to both VIAs, since a read can acknowledge flags.
        ASSERT_EQ(whole.read(reg), pieces.read(reg)) << program << " " << access;
      }
      int span = static_cast<int>(random() % 2000) + 1;
      whole.tick(span);
      while (span > 0) {
        // Random pieces of 1-40 cycles until the span is used up.
        const int piece = std::min(span, static_cast<int>(random() % 40) + 1);
        pieces.tick(piece);
        span -= piece;
      }
      // newFlags is left out because it depends on where the last tick ended.
      ASSERT_EQ(whole.ifr, pieces.ifr) << program << " " << access;
      ASSERT_EQ(whole.t1Counter, pieces.t1Counter);
      ASSERT_EQ(whole.t2Counter, pieces.t2Counter);
      ASSERT_EQ(whole.t1Armed, pieces.t1Armed);
      ASSERT_EQ(whole.t2Armed, pieces.t2Armed);
      ASSERT_EQ(whole.pb7, pieces.pb7);
    }
  }
}

}  // namespace
