/*
 * Tests for the emulated keyboard. Typed, pasted, injected and pressed keys go into one latch plus
 * a type-ahead queue, and the guest empties them by reading $C000 and clearing the strobe at
 * $C010. The tests cover how keys are taken in: CR LF folding, paste transliteration and
 * filtering, and the 4096-key limit. They also cover how the strobe read differs between the //e
 * and the II, what a cold reset keeps, the byte layout of the saved state, and how keys after a CR
 * are held back until the screen stops changing.
 */
#include "core/Keyboard.h"

#include <gtest/gtest.h>

#include "MemoryTestSupport.h"
#include "core/M6502.h"

using qelp::test::makeMemory;

namespace {

// Everything the keyboard holds: the latched key first, then the queue.
std::string pending(Keyboard& k) {
  std::string text;
  // The latch counts only while the strobe is set; once cleared it holds a key already read.
  if (k.strobe) text += static_cast<char>(k.latch);
  for (char c : k.typeAhead) text += c;
  return text;
}

TEST(Keyboard, FirstKeyLatchesTheRestQueue) {
  Keyboard k;
  EXPECT_EQ(k.typeText("RUN\r", 4, false), 4u);
  EXPECT_EQ(k.latch, 'R');
  EXPECT_EQ(k.strobe, 1);
  // `published` is the latched key with bit 7 set, the value a $C000 read returns.
  EXPECT_EQ(k.published.load(), 0x80 | 'R');
  EXPECT_EQ(std::string(k.typeAhead.begin(), k.typeAhead.end()), "UN\r");
  EXPECT_EQ(k.readData(), 0x80 | 'R') << "nothing new until the guest acknowledges";
  k.clearStrobe();
  // Clearing the strobe moves the next queued key, 'U', into the latch.
  EXPECT_EQ(k.readData(), 0x80 | 'U');
}

TEST(Keyboard, CrLfFoldingAcrossCalls) {
  // A CR LF pair split between two calls.
  Keyboard typed;
  typed.typeText("A\r", 2, false);
  typed.typeText("\nB\r\n", 4, false);
  // The LF opening the second call follows the CR that ended the first, so it is dropped, and the
  // trailing CR LF folds into one CR.
  EXPECT_EQ(pending(typed), "A\rB\r") << "typed text remembers the CR across calls";

  Keyboard pasted;
  pasted.pasteText("A\r", 2, false);
  pasted.pasteText("\nB", 2, false);
  // Each paste starts with a clear CR state, so its leading LF is not folded and becomes a second
  // CR.
  EXPECT_EQ(pending(pasted), "A\r\rB") << "each paste starts with the CR state clear";

  Keyboard blank;
  blank.typeText("\n\n", 2, false);
  // With no CR before them, lone LFs become CRs.
  EXPECT_EQ(pending(blank), "\r\r");
}

TEST(Keyboard, PasteTransliteratesAndFilters) {
  struct Case {
    const char* name;
    std::string text;
    bool upperCase;
    std::string queued;
  };
  const std::vector<Case> cases = {
      {"UTF-8 e acute", "Caf\xC3\xA9", false, "Cafe"},
      {"Latin-1 e acute is not UTF-8", "Caf\xE9", false, "Cafi"},
      {"BEL and ESC dropped, tab kept", "a\x07\x1B\tb", false, "a\tb"},
      {"sharp s upper-cased", "\xC3\x9F", true, "SS"},
      {"ae upper-cased", "\xC3\xA6", true, "AE"},
      {"quotes, dashes, ellipsis, bullet", "\xE2\x80\x9Cx\xE2\x80\x9D \xE2\x80\x93 \xE2\x80\xA6\xE2\x80\xA2",
       false, "\"x\" - ...*"},
      {"no-break space, OE ligature", "\xC2\xA0\xC5\x92", false, " OE"},
      {"unlisted and private-use characters dropped", "a\xE2\x82\xAC\xEE\x80\x80\xF0\x9F\x98\x80z", false,
       "az"},
      {
          "surrogate encoding is invalid UTF-8",
          "x\xED\xA0\x80",
          false,
          std::string("x") + "\x6D\x20\x00",
      },
      {"overlong encoding is invalid UTF-8", "\xC0\xA1", false, "@!"},
      {"truncated sequence is invalid UTF-8", "ok\xC3", false, "okC"},
  };
  for (const Case& c : cases) {
    Keyboard k;
    const size_t taken = k.pasteText(c.text.data(), c.text.size(), c.upperCase);
    std::string expected = c.queued;
    // Control characters other than tab and CR are dropped from pastes.
    std::erase_if(expected, [](char ch) { return static_cast<u8>(ch) < 32 && ch != '\t' && ch != '\r'; });
    EXPECT_EQ(pending(k), expected) << c.name;
    // The returned count covers every key taken, the latched one included.
    EXPECT_EQ(taken, expected.size()) << c.name;
  }
}

TEST(Keyboard, TypeTextKeepsControlsAndSevenBits) {
  Keyboard k;
  const std::string text = "a\x07\x1B\xC1";
  // Unlike a paste, typed text keeps BEL and ESC, and a byte with bit 7 set keeps only its low
  // seven bits.
  k.typeText(text.data(), text.size(), true);
  EXPECT_EQ(pending(k),
            "A\x07\x1B"
            "A");
}

TEST(Keyboard, TheLimitIs4096PendingKeys) {
  Keyboard k;
  const std::string text(5000, 'x');
  EXPECT_EQ(k.typeText(text.data(), text.size(), false), 4096u);
  // Of the 4096 keys taken, one sits in the latch and 4095 wait in the queue.
  EXPECT_EQ(k.typeAhead.size(), 4095u);
  EXPECT_EQ(k.typeText("y", 1, false), 0u);
  EXPECT_EQ(k.injectRaw(reinterpret_cast<const u8*>("z"), 1), 0u);
  k.pressKey('q');
  EXPECT_EQ(k.typeAhead.size(), 4095u) << "a pressed key is dropped too";
  // A null pointer or a zero length takes nothing.
  EXPECT_EQ(k.typeText(nullptr, 3, false), 0u);
  EXPECT_EQ(k.pasteText("abc", 0, false), 0u);
}

TEST(Keyboard, PressKeyReplacesAnUnreadKeyWhenNothingIsQueued) {
  Keyboard k;
  k.pressKey('A');
  // With the queue empty, a new press overwrites the unread latched key.
  k.pressKey('B');
  EXPECT_EQ(pending(k), "B");
  k.typeText("C", 1, false);
  k.pressKey('D');
  EXPECT_EQ(pending(k), "BCD") << "behind a queue it waits its turn";
  EXPECT_EQ(k.heldKeyChar, 'A');
}

TEST(Keyboard, IIeStrobeReadReportsATapOnceAndIIReadsFloating) {
  auto iie = makeMemory(true);
  // With the key matrix marked as used, the //e strobe read also reports whether a key is held.
  iie->keyboard.keyMatrixUsed = 1;
  iie->keyboard.pressKey('K');
  EXPECT_EQ(iie->readFast(0xC010), 0x80 | 'K');
  // The first $C010 read after a tap has bit 7 set; later reads show the key without it.
  EXPECT_EQ(iie->readFast(0xC010), 'K');
  iie->keyboard.keyMatrix[0] = 1;  // a key held down
  EXPECT_EQ(iie->readFast(0xC010), 0x80 | 'K');

  auto ii = makeMemory(false);
  // Both ranges the floating read may come from are filled, so the II's $C010 read gives $11
  // either way.
  for (u32 a = 0x0400; a < 0x0800; ++a) ii->mainRam[a] = 0x11;
  for (u32 a = 0x1400; a < 0x1800; ++a) ii->mainRam[a] = 0x11;
  ii->keyboard.pressKey('K');
  EXPECT_EQ(ii->readFast(0xC010), 0x11);
  EXPECT_EQ(ii->keyboard.strobe, 0);
  // The II's $C010 read still clears the strobe, so $C000 now lacks bit 7.
  EXPECT_EQ(ii->readFast(0xC000), 'K');
}

TEST(Keyboard, ColdResetRelatchesAKeyStillHeld) {
  Keyboard k;
  // Key 67 is bit 3 of word 1, since 67 = 64 + 3.
  k.keyMatrix[1] = 1ull << 3;  // key 67 down
  k.lastMatrixKey = 67;
  k.pressKey('H');
  k.typeText("ij", 2, false);
  k.clearStrobe();
  // A cold reset empties the queue but relatches 'H', because key 67 is still down.
  k.coldReset();
  EXPECT_EQ(k.latch, 'H');
  EXPECT_EQ(k.strobe, 1);
  EXPECT_TRUE(k.typeAhead.empty());
  k.keyMatrix[1] = 0;
  k.coldReset();
  EXPECT_EQ(k.latch, 0);
  EXPECT_EQ(k.strobe, 0);
}

TEST(Keyboard, StateRecord) {
  Keyboard fresh;
  std::vector<u8> out;
  fresh.writeState(out);
  // A fresh keyboard saves 71 bytes, all zero.
  EXPECT_EQ(out, std::vector<u8>(71, 0));

  Keyboard k;
  k.keyMatrix[0] = 1ull << 9;
  k.lastMatrixKey = 0x109;
  k.typeText("ab\r", 3, false);
  out.clear();
  k.writeState(out);
  // Here 71 fixed bytes are followed by the two queued keys, 'b' and CR, with 'a' in the latch.
  ASSERT_EQ(out.size(), 71u + 2);
  EXPECT_EQ(out[0], 0x01 | 0x10) << "strobe, CR pending";
  EXPECT_EQ(out[1], 'a');
  // `lastMatrixKey` 0x109 is stored low byte first, in bytes 3 and 4.
  EXPECT_EQ(out[3], 0x09);
  EXPECT_EQ(out[4], 0x01);
  EXPECT_EQ(out[5 + 1], 0x02) << "key 9 is bit 1 of byte 1";
  // Byte 69 holds the queue length, 2.
  EXPECT_EQ(out[69], 2);
  EXPECT_EQ(out[71], 'b');
  EXPECT_EQ(out[72], '\r');
}

// The guest polling $C000 as a program waiting for input does, with the
// machine clock moved forward between reads.
struct PacingTest : ::testing::Test {
  std::unique_ptr<Memory> m = makeMemory(false);
  std::unique_ptr<M6502> cpu = std::make_unique<M6502>(m.get());
  PacingTest() { m->attachCpu(cpu.get()); }
  // Detaching in the destructor body clears memory's CPU pointer before the members are destroyed,
  // `cpu` before `m`.
  ~PacingTest() override { m->attachCpu(nullptr); }

  // Polls until a key arrives or `limit` cycles pass; returns the key or 0.
  char pollKey(u64 limit, u64 step = 100) {
    const u64 end = m->cycleCounter + limit;
    while (m->cycleCounter < end) {
      const u8 value = m->readFast(0xC000);
      if (value & 0x80) {
        // Writing $C010 acknowledges the key, just as the guest clears the strobe.
        m->writeFast(0xC010, 0);
        return static_cast<char>(value & 0x7F);
      }
      m->cycleCounter += step;
    }
    return 0;
  }
};

TEST_F(PacingTest, KeysAfterACarriageReturnWaitForAStillScreen) {
  m->keyboard.typeText("RUN\rLIST\r", 9, false);
  EXPECT_EQ(pollKey(10), 'R');
  EXPECT_EQ(pollKey(10), 'U');
  EXPECT_EQ(pollKey(10), 'N');
  EXPECT_EQ(pollKey(10), '\r');
  // After a CR has been read, the queue is paused.
  EXPECT_EQ(m->keyboard.paused.load(), 1);
  const u64 start = m->cycleCounter;
  EXPECT_EQ(pollKey(100000), 0) << "the screen has not been still long enough";
  EXPECT_EQ(pollKey(10000), 'L');
  // The next key arrives only after the screen has been still for more than 102271 cycles, at most
  // 8192 plus one poll step later.
  EXPECT_GT(m->cycleCounter - start, 102271u);
  EXPECT_LT(m->cycleCounter - start, 102271u + 8192 + 200);
  EXPECT_EQ(pollKey(10), 'I');
}

TEST_F(PacingTest, AChangingScreenHoldsKeysUpToTwoSeconds) {
  m->keyboard.typeText("A\rX", 3, false);
  EXPECT_EQ(pollKey(10), 'A');
  EXPECT_EQ(pollKey(10), '\r');
  const u64 start = m->cycleCounter;
  u8 counter = 0;
  char key = 0;
  while (!key && m->cycleCounter - start < 3'000'000) {
    // Changing the text page every 4000 cycles keeps the screen from ever being still, so only the
    // cap of about 2045453 cycles releases 'X'.
    m->mainRam[0x0400] = counter++;  // the guest keeps printing
    key = pollKey(4000);
  }
  EXPECT_EQ(key, 'X');
  EXPECT_GT(m->cycleCounter - start, 2045453u);
  EXPECT_LT(m->cycleCounter - start, 2045453u + 5000);
}

TEST_F(PacingTest, WithoutACpuThePauseEndsAtOnce) {
  m->attachCpu(nullptr);
  // With no CPU attached, the pause ends at once.
  m->keyboard.typeText("A\rX", 3, false);
  EXPECT_EQ(pollKey(10), 'A');
  EXPECT_EQ(pollKey(10), '\r');
  EXPECT_EQ(pollKey(10), 'X');
}

TEST_F(PacingTest, WarmResetFlushesTheQueueAndThePause) {
  m->keyboard.typeText("A\rXY", 4, false);
  EXPECT_EQ(pollKey(10), 'A');
  EXPECT_EQ(pollKey(10), '\r');
  EXPECT_EQ(m->keyboard.paused.load(), 1);
  m->keyboard.typeText("Z", 1, false);
  // The flush drops the queue, including the 'Z' typed during the pause, and ends the pause.
  m->keyboard.flushTypeAhead();
  EXPECT_EQ(m->keyboard.paused.load(), 0);
  EXPECT_EQ(pollKey(1000), 0);
}

}  // namespace
