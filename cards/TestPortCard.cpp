#include "cards/TestPortCard.h"

#include <utility>

#include "core/SlotBus.h"

namespace qelp {

TestPortCard::TestPortCard(int slot) : cardSlot(slot) {
  // Nothing here follows the clock, so the bus need not call tick after
  // every instruction.
  wantsTicks = false;
}

TestPortCard::~TestPortCard() = default;

void TestPortCard::setLineSink(LineSink sink) { lineSink = std::move(sink); }

void TestPortCard::endLine() {
  lines.push_back(currentLine);
  if (lineSink) lineSink(currentLine);
  currentLine.clear();
}

void TestPortCard::exit(int status) {
  // A last line without CR or LF is not lost; an empty one is not invented.
  if (!currentLine.empty()) endLine();
  finish(status);
}

void TestPortCard::finish(i32 status) {
  exitStatus = status;
  finished = true;
  if (bus != nullptr && bus->currentCycle) finishCycle = bus->currentCycle();
}

void TestPortCard::ioWrite(u8 reg, u8 value) {
  if (finished) return;
  switch (static_cast<Register>(reg)) {
    case Register::character:
      logCharacter(value);
      break;
    case Register::exit:
      exit(value);
      break;
    case Register::assertion:
      checkAssertion(value);
      break;
    default:
      break;
  }
}

void TestPortCard::logCharacter(u8 value) {
  const u8 ch = value & 0x7F;
  if (ch == lineFeed && afterCr) {
    afterCr = false;  // the LF of a CR LF pair
    return;
  }
  afterCr = ch == carriageReturn;
  if (ch == carriageReturn || ch == lineFeed) {
    endLine();
  } else {
    currentLine.push_back(static_cast<char>(ch));
  }
}

void TestPortCard::checkAssertion(u8 value) {
  ++assertCount;
  if (value != 0) {
    ++assertsPassed;
    return;
  }
  // The failure message takes the place of the pending text, which it quotes.
  std::string message = "ASSERT #" + std::to_string(assertCount) + " FAILED";
  if (!currentLine.empty()) message += ": " + currentLine;
  currentLine = std::move(message);
  afterCr = false;
  endLine();
  finish(failedAssertionStatus);
}

}  // namespace qelp

std::unique_ptr<qelp::TestPortCard> makeTestPortCard(int slot) {
  return std::make_unique<qelp::TestPortCard>(slot);
}
