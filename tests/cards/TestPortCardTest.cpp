// The test port card as the guest sees it through the slot bus: line
// assembly, exit and assertions, the finished state, and reads that leave
// the card alone.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cards/TestPortCard.h"
#include "core/SlotBus.h"

using qelp::TestPortCard;

namespace {

// The card's registers start at $C080 + slot * 16: for slot 7, $C0F0 is log, $C0F1 is exit and
// $C0F2 is assert.
constexpr int portSlot = 7;
constexpr u16 logRegister = 0xC080 + portSlot * 16;
constexpr u16 exitRegister = logRegister + 1;
constexpr u16 assertRegister = logRegister + 2;

// A bus with the card in slot 7 and a sink that records what reached it.
struct PortFixture {
  SlotBus bus;
  TestPortCard* card = nullptr;
  std::vector<std::string> sunk;
  // Returned by every read through floatingBusSource; tests change it to tell one read from
  // another.
  u8 floating = 0x3C;

  PortFixture() {
    // Both lambdas capture this, so a PortFixture must stay at the address where it was built.
    bus.floatingBusSource = [this] { return floating; };
    auto made = makeTestPortCard(portSlot);
    // The sink is set before ownership passes to the bus; card is a non-owning pointer that stays
    // valid as long as bus holds the card.
    made->setLineSink([this](const std::string& line) { sunk.push_back(line); });
    card = made.get();
    bus.insertCard(portSlot, std::move(made));
  }
  void log(const std::vector<u8>& bytes) {
    // Each byte is a separate guest write to the log register.
    for (u8 b : bytes) bus.writeIo(logRegister, b);
  }
  void log(const std::string& text) {
    for (char c : text) bus.writeIo(logRegister, static_cast<u8>(c));
  }
};

// Turns text into the byte list that LineCase expects.
std::vector<u8> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// A freshly made card has not finished, has a zero status and counters, has no lines and has no
// sink.
TEST(TestPortCard, BuiltRunningWithNothingRecorded) {
  auto card = makeTestPortCard(3);
  EXPECT_EQ(card->cardSlot, 3);
  EXPECT_EQ(card->name(), "QELP test port (paravirtual)");
  EXPECT_FALSE(card->finished);
  EXPECT_EQ(card->exitStatus, 0);
  EXPECT_EQ(card->assertsPassed, 0);
  EXPECT_EQ(card->assertCount, 0);
  EXPECT_TRUE(card->lines.empty());
  EXPECT_FALSE(card->lineSink);
}

struct LineCase {
  const char* what;
  std::vector<u8> written;
  std::vector<std::string> lines;  // finished lines, in order
  // Text not yet ended by CR or LF; it is neither in lines nor sent to the sink.
  std::string pending;             // left in the line being assembled
};
// Lets gtest print a failing case by its description instead of its bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.what; }

class TestPortLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(TestPortLines, AssembleAsTheGuestWroteThem) {
  const LineCase& c = GetParam();
  PortFixture port;
  port.log(c.written);
  EXPECT_EQ(port.card->lines, c.lines);
  EXPECT_EQ(port.sunk, c.lines) << "the sink hears every finished line, in order";
  EXPECT_EQ(port.card->currentLine, c.pending);
  EXPECT_FALSE(port.card->finished);
}

// The high bit is stripped from each byte: $C1 gives 'A', $8D gives CR, $8A gives LF, $80 gives
// NUL and $9B gives ESC; the string is built with an explicit length of 6 because it contains a
// NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, TestPortLines,
    ::testing::Values(LineCase{"CrLfIsOneLineEnd", bytes("HI\r\n"), {"HI"}, ""},
                      LineCase{"LfCrIsTwoLineEnds", bytes("HI\n\r"), {"HI", ""}, ""},
                      LineCase{"LoneLfEndsALine", bytes("HI\nYO"), {"HI"}, "YO"},
                      LineCase{"CrCrGivesAnEmptySecondLine", bytes("HI\r\r"), {"HI", ""}, ""},
                      LineCase{"OnlyTheFirstLfAfterCrIsSwallowed", bytes("A\r\n\n"), {"A", ""}, ""},
                      LineCase{"ACharacterBetweenCrAndLfEndsThePair", bytes("A\rB\n"), {"A", "B"}, ""},
                      LineCase{"HighBitTextIsPlainText", {0xC1, 0x8D, 0x8A, 0xC2}, {"A"}, "B"},
                      LineCase{"HighBitEqualsAscii", {0x41, 0x0D}, {"A"}, ""},
                      LineCase{"ControlBytesAndNulAreKept",
                               {'A', 0x00, 0x07, 0x80, 0x9B, 'B', 0x0D},
                               {std::string("A\0\a\0\x1B"
                                            "B",
                                            6)},
                               ""},
                      LineCase{"NothingEndedNothingPrinted", bytes("abc"), {}, "abc"}),
    [](const auto& info) { return std::string(info.param.what); });

// A 200,000-byte line checks that line assembly imposes no length cap.
TEST(TestPortCard, VeryLongLinesAreKeptWhole) {
  PortFixture port;
  const std::string longLine(200'000, 'x');
  port.log(longLine + "\r");
  port.log(longLine + "y");
  // The exit write flushes the unterminated second line to the sink before the run finishes.
  port.bus.writeIo(exitRegister, 0);
  ASSERT_EQ(port.sunk.size(), 2u);
  EXPECT_EQ(port.sunk[0], longLine);
  EXPECT_EQ(port.sunk[1], longLine + "y") << "a long unterminated line is flushed at exit";
}

TEST(TestPortCard, ExitFlushesAPendingLineThenFinishes) {
  PortFixture port;
  port.log("PASSED");
  port.bus.writeIo(exitRegister, 7);
  EXPECT_EQ(port.sunk, (std::vector<std::string>{"PASSED"}));
  EXPECT_TRUE(port.card->finished);
  EXPECT_EQ(port.card->exitStatus, 7);
  EXPECT_TRUE(port.card->currentLine.empty());
}

TEST(TestPortCard, ExitWithNothingPendingPrintsNothing) {
  // The exit byte becomes the status unchanged, across its whole range.
  for (u8 status : {0, 1, 255}) {
    PortFixture port;
    port.log("done\r\n");
    port.bus.writeIo(exitRegister, status);
    EXPECT_EQ(port.sunk, (std::vector<std::string>{"done"})) << "no empty line invented at exit";
    EXPECT_TRUE(port.card->finished);
    EXPECT_EQ(port.card->exitStatus, status);
  }
}

// Every assertion write is numbered, whether it holds or fails; the failing write ends the run
// with status 2 and is reported by its number.
TEST(TestPortCard, AssertionsCountAndTheFirstFailureEndsTheRun) {
  PortFixture port;
  port.bus.writeIo(assertRegister, 1);
  port.bus.writeIo(assertRegister, 0x80);  // any non-zero byte holds
  EXPECT_FALSE(port.card->finished);
  EXPECT_EQ(port.card->assertsPassed, 2);
  port.bus.writeIo(assertRegister, 0);
  EXPECT_EQ(port.sunk, (std::vector<std::string>{"ASSERT #3 FAILED"}));
  EXPECT_TRUE(port.card->finished);
  EXPECT_EQ(port.card->exitStatus, 2);
  EXPECT_EQ(port.card->assertsPassed, 2);
  EXPECT_EQ(port.card->assertCount, 3);
}

// The two passes and the failure make three assertions, so the report says #3.
TEST(TestPortCard, AFailedAssertionQuotesThePendingText) {
  PortFixture port;
  port.bus.writeIo(assertRegister, 1);
  port.log("first\r");
  port.bus.writeIo(assertRegister, 1);
  port.log("abc");
  // The failure message takes the pending text, clears the line and adds one entry to lines.
  port.bus.writeIo(assertRegister, 0);
  EXPECT_EQ(port.sunk, (std::vector<std::string>{"first", "ASSERT #3 FAILED: abc"}))
      << "the pending text is not printed on its own";
  EXPECT_TRUE(port.card->currentLine.empty());
  EXPECT_EQ(port.card->lines, port.sunk);
}

TEST(TestPortCard, AfterTheEndEveryWriteIsIgnored) {
  // Ending 1 finishes with an exit and ending 2 with a failed assertion, which makes it the second
  // assertion counted.
  for (u8 ending : {u8{1}, u8{2}}) {  // an exit, a failed assertion
    PortFixture port;
    port.bus.writeIo(assertRegister, 1);
    port.log("x\r");
    if (ending == 1) port.bus.writeIo(exitRegister, 9);
    if (ending == 2) port.bus.writeIo(assertRegister, 0);
    const auto linesAtEnd = port.sunk;
    const int status = port.card->exitStatus;

    port.log("late\r");
    port.bus.writeIo(exitRegister, 0);
    port.bus.writeIo(exitRegister, 3);
    port.bus.writeIo(assertRegister, 1);
    port.bus.writeIo(assertRegister, 0);
    EXPECT_EQ(port.sunk, linesAtEnd);
    EXPECT_EQ(port.card->lines, linesAtEnd);
    EXPECT_TRUE(port.card->currentLine.empty());
    EXPECT_EQ(port.card->exitStatus, status);
    EXPECT_EQ(port.card->assertsPassed, 1);
    EXPECT_EQ(port.card->assertCount, ending == 1 ? 1 : 2);
  }
}

// The write that ends the run, an exit or a failed assertion, is dated by
// the machine clock, for the line that says when the guest exited; writes
// after it change nothing.
TEST(TestPortCard, TheWriteThatEndsTheRunIsDated) {
  for (const u16 ending : {exitRegister, assertRegister}) {
    PortFixture port;
    u64 clock = 1000;
    // The card dates its ending write by the bus clock; the later writes at 5000 are ignored.
    port.bus.currentCycle = [&clock] { return clock; };
    port.bus.writeIo(assertRegister, 1);
    clock = 1234;
    port.bus.writeIo(ending, 0);
    clock = 5000;
    port.bus.writeIo(exitRegister, 3);
    port.bus.writeIo(assertRegister, 0);
    EXPECT_TRUE(port.card->finished);
    EXPECT_EQ(port.card->finishCycle, 1234u) << "register $" << std::hex << ending;
  }
}

TEST(TestPortCard, ResetAndPowerOnKeepEverything) {
  PortFixture port;
  port.log("one\rtwo");
  port.bus.writeIo(assertRegister, 5);
  // Neither a warm reset (false) nor a power cycle (true) clears the line, the counters or the
  // finished state.
  port.bus.resetCards(false);
  port.bus.resetCards(true);
  EXPECT_EQ(port.card->currentLine, "two");
  EXPECT_EQ(port.card->assertsPassed, 1);
  port.bus.writeIo(exitRegister, 4);
  port.bus.resetCards(true);
  EXPECT_TRUE(port.card->finished);
  EXPECT_EQ(port.card->exitStatus, 4);
  // "two" was flushed into lines by the exit.
  EXPECT_EQ(port.card->lines, (std::vector<std::string>{"one", "two"}));
}

TEST(TestPortCard, OtherRegistersDoNothing) {
  PortFixture port;
  // Registers 3 to 15 ignore both a NUL and a CR, so nothing is logged, finished or counted.
  for (u16 reg = 3; reg < 16; ++reg) {
    port.bus.writeIo(static_cast<u16>(logRegister + reg), 0);
    port.bus.writeIo(static_cast<u16>(logRegister + reg), 0x0D);
  }
  EXPECT_TRUE(port.sunk.empty());
  EXPECT_FALSE(port.card->finished);
  EXPECT_EQ(port.card->assertCount, 0);
}

TEST(TestPortCard, ReadsReturnTheFloatingBusAndChangeNothing) {
  PortFixture port;
  port.log("pending");
  for (u16 reg = 0; reg < 16; ++reg) {
    // A distinct floating value for each register shows that every read comes from
    // floatingBusSource.
    port.floating = static_cast<u8>(0x40 + reg);
    EXPECT_EQ(port.bus.readIo(static_cast<u16>(logRegister + reg)), 0x40 + reg) << "register " << reg;
  }
  port.floating = 0xA5;
  EXPECT_EQ(port.bus.readSlotRom(0xC700), 0xA5);
  EXPECT_EQ(port.bus.readSlotRom(0xC7FF), 0xA5);
  // -1 means no card owns the expansion ROM space.
  EXPECT_EQ(port.bus.expansionRomOwner, -1) << "the $C800 space is not claimed";
  EXPECT_FALSE(port.card->finished);
  EXPECT_EQ(port.card->assertCount, 0);
  EXPECT_TRUE(port.sunk.empty());
  EXPECT_EQ(port.card->currentLine, "pending");
}

TEST(TestPortCard, AddsNothingToSnapshots) {
  PortFixture port;
  port.log("x\r");
  std::vector<u8> record;
  // saveState appends nothing to the record, even with lines recorded.
  port.card->saveState(record);
  EXPECT_TRUE(record.empty());
}

TEST(TestPortCard, ReplacingTheSinkDropsTheOldOne) {
  PortFixture port;
  // The shared_ptr's use count shows when the bus card drops its copy of the lambda.
  auto witness = std::make_shared<int>(0);
  port.card->setLineSink([witness](const std::string&) { ++*witness; });
  port.log("a\r");
  EXPECT_EQ(*witness, 1);
  EXPECT_TRUE(port.sunk.empty()) << "the first sink no longer hears lines";
  // Clearing the sink destroys the lambda and releases its copy of witness.
  port.card->setLineSink({});
  EXPECT_EQ(witness.use_count(), 1) << "the replaced sink was destroyed";
  port.log("b\r");
  EXPECT_EQ(port.card->lines, (std::vector<std::string>{"a", "b"}))
      << "without a sink lines still reach the transcript";
}

}  // namespace
