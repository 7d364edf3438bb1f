/*
 * Tests the side-effect-free views of memory and the watch hooks. peek and copyCpuView read any
 * address without flipping switches or claiming slot windows, while describeAddress and bankName
 * name the bank an access would use. Watched addresses report each hit to a MemoryWatchSink along
 * with that bank, and the hot-switch summary and language-card text describe recent I/O reads and
 * the card's state. Watches take addresses off the fast paths: a write watch clears directWrite
 * for its address, and a read watch empties the readPages entry for its whole page.
 */
#include <gtest/gtest.h>

#include "MemoryTestSupport.h"
#include "core/MemoryWatchSink.h"
#include "core/SoundDevices.h"

using qelp::test::FakeCard;
using qelp::test::insertFake;
using qelp::test::makeMemory;

namespace {

// peek reads these I/O addresses as 0 and leaves the keyboard strobe, the speaker, the language
// card and the display switches as they were, posting no running events.
TEST(MemoryPeek, SwitchesAreLeftAlone) {
  auto m = makeMemory(false);
  // A local sink that counts toggles; it is detached at the end because it goes out of scope
  // before m.
  struct Speaker final : SpeakerSink {
    int toggles = 0;
    void toggle(u64) override { ++toggles; }
  } speaker;
  m->speaker = &speaker;
  m->keyboard.typeText("Q", 1, false);
  EXPECT_EQ(m->peek(0xC000), 0);
  EXPECT_EQ(m->keyboard.strobe, 1);
  EXPECT_EQ(m->peek(0xC010), 0);
  EXPECT_EQ(m->keyboard.strobe, 1);
  EXPECT_EQ(m->peek(0xC030), 0);
  EXPECT_EQ(speaker.toggles, 0);
  EXPECT_EQ(m->peek(0xC080), 0);
  EXPECT_EQ(m->lcReadRam, 0);
  EXPECT_EQ(m->peek(0xC050), 0);
  EXPECT_EQ(m->displayState.text, 1);
  EXPECT_TRUE(m->runningEvents.empty());
  m->speaker = nullptr;
}

TEST(MemoryPeek, SlotAndExpansionRomThroughTheCardsPeeks) {
  auto m = makeMemory(true);
  for (u32 i = 0x100; i < 0x1000; ++i) m->internalCxRom[i] = 0xC1;
  m->mainRam[0xC800] = 0x3C;
  m->mainRam[0xC600] = 0x36;
  // No card has claimed the $C800 window yet.
  EXPECT_EQ(m->peek(0xC800), 0x3C) << "no owner: the main RAM byte";
  insertFake(m->slotBus, 2, [](FakeCard& c) { c.claims = true; });
  FakeCard* six = insertFake(m->slotBus, 6, [](FakeCard& c) { c.peekAnswers = false; });
  (void)m->readFast(0xC200);
  // The readFast of $C200 gave the claiming slot 2 card the window, so peeks of $C800 go to that
  // card.
  EXPECT_EQ(m->peek(0xC800), 0xE2);
  EXPECT_EQ(m->peek(0xCFFF), m->mainRam[0xCFFF]);
  EXPECT_EQ(m->slotBus.expansionRomOwner, 2) << "peeking $CFFF releases nothing";
  EXPECT_EQ(m->peek(0xC200), 0x52);
  EXPECT_EQ(m->peek(0xC600), 0x36) << "a card that does not answer shows the main RAM byte";
  EXPECT_EQ(m->peek(0xC300), 0xC1) << "SLOTC3ROM off: the internal ROM";
  EXPECT_EQ(m->intC8Rom, 0) << "without selecting the internal $C800 ROM";
  // The peek of $C600 recorded no call on slot 6's card.
  EXPECT_TRUE(six->calls.empty());
  m->writeFast(0xC007, 0);
  // With INTCXROM on, even slot 2's page peeks as internal ROM.
  EXPECT_EQ(m->peek(0xC200), 0xC1);
}

TEST(MemoryPeek, CopyCpuViewFollowsTheBanks) {
  auto m = makeMemory(true);
  m->auxRam[0x0100] = 0xAA;
  m->auxRam[0x0400] = 0xA4;
  m->mainRam[0x0800] = 0x48;
  m->writeFast(0xC009, 0);  // ALTZP
  m->writeFast(0xC001, 0);  // 80STORE
  (void)m->readFast(0xC055);
  std::vector<u8> view(0x10000);
  // copyCpuView fills all 64 KB as the CPU sees them now: the auxiliary stack through ALTZP, the
  // auxiliary text page through 80STORE with PAGE2, main $0800, and 0 at $C000. The loop checks
  // every byte against peek.
  m->copyCpuView(view.data());
  EXPECT_EQ(view[0x0100], 0xAA);
  EXPECT_EQ(view[0x0400], 0xA4);
  EXPECT_EQ(view[0x0800], 0x48);
  EXPECT_EQ(view[0xC000], 0);
  EXPECT_EQ(view[0xFFFD], 0xF8);
  for (u32 a = 0; a < 0x10000; ++a) ASSERT_EQ(view[a], m->peek(static_cast<u16>(a))) << a;
  m->copyCpuView(nullptr);
}

TEST(MemoryDescribe, BankIdentities) {
  struct Case {
    const char* name;
    bool iie;
    std::vector<u16> setup;  // reads, or writes for $C000-$C00F
    u16 addr;
    bool write;
    const char* text;
  };
  // In the ALTZP case, two $C081 reads enable writes while reads stay on ROM, and the $D000 write
  // lands in auxiliary language-card bank 2.
  const std::vector<Case> cases = {
      {"write-protected LC write", false, {}, 0xD000, true, "ignored"},
      {"II+ ROM read", false, {}, 0xF800, false, "rom0"},
      {"LC write, bank 2, ALTZP", true, {0xC009, 0xC081, 0xC081}, 0xD000, true, "aux0lc2"},
      {"LC read, bank 1", false, {0xC088}, 0xD123, false, "lc1"},
      {"LC high area", false, {0xC08B}, 0xE000, false, "lc0"},
      {"aux RAM by RAMRD", true, {0xC003}, 0x1000, false, "aux0"},
      {"main RAM write with RAMRD", true, {0xC003}, 0x1000, true, "main"},
      {"I/O", false, {}, 0xC030, false, "io"},
      {"empty slot ROM", false, {}, 0xC600, false, "slot6"},
      {"internal ROM", true, {0xC007}, 0xC600, false, "rom0"},
      {"C3 internal", true, {}, 0xC3A0, false, "rom0"},
      {"no $C800 owner", true, {}, 0xC800, false, "io"},
  };
  for (const Case& c : cases) {
    auto m = makeMemory(c.iie);
    for (u16 s : c.setup) {
      // Addresses below $C010 are switched by writes, and the rest by reads.
      if (s < 0xC010) {
        m->writeFast(s, 0);
      } else {
        (void)m->readFast(s);
      }
    }
    EXPECT_EQ(bankName(m->describeAddress(c.addr, c.write)), c.text) << c.name;
  }
}

TEST(MemoryDescribe, RomOverlayCardNamesItsSlot) {
  auto m = makeMemory(false);
  struct Overlay final : FakeCard {
    bool romOverlayByte(u16 address, u8& out) override {
      out = 0;
      return address >= 0xF000;
    }
  };
  // The card claims overlay bytes only from $F000 up, so $F123 is named by the card's slot while
  // $E123 stays ROM.
  m->slotBus.insertCard(3, std::make_unique<Overlay>());
  EXPECT_EQ(bankName(m->describeAddress(0xF123, false)), "slot3");
  EXPECT_EQ(bankName(m->describeAddress(0xE123, false)), "rom0");
}

// Keeps every watch hit, with the bank name as text for comparison.
struct RecordingSink final : qelp::MemoryWatchSink {
  struct Hit {
    u16 addr;
    u8 value;
    bool write;
    std::string bank;
  };
  std::vector<Hit> hits;
  void checkWatch(u16 addr, u8 value, bool isWrite, const BankId& where) override {
    hits.push_back({addr, value, isWrite, bankName(where)});
  }
};

TEST(MemoryWatches, WriteWatchCountsOnceAndRestoresDirectWrite) {
  auto m = makeMemory(true);
  RecordingSink sink;
  m->watchSink = &sink;
  // Setting a watch twice still counts it only once.
  m->setWriteWatch(0x0300, true);
  m->setWriteWatch(0x0300, true);
  EXPECT_EQ(m->writeWatchCount, 1u);
  EXPECT_EQ(m->directWrite[0x0300], 0);
  m->writeFast(0xC005, 0);  // RAMWRT
  m->writeFast(0x0300, 0x42);
  m->writeFast(0x0301, 0x43);
  EXPECT_EQ(m->auxRam[0x0300], 0x42) << "a watched write is still stored";
  // $0301 is not watched, so only the $0300 store is reported, and it is reported in auxiliary RAM
  // because RAMWRT is on.
  ASSERT_EQ(sink.hits.size(), 1u);
  EXPECT_EQ(sink.hits[0].bank, "aux0");
  EXPECT_TRUE(sink.hits[0].write);
  m->setWriteWatch(0x0300, false);
  EXPECT_EQ(m->directWrite[0x0300], 1);
  EXPECT_TRUE(m->writeWatchMap.empty());
  // describeAddress calls this store ignored, just as it does for the write-protected
  // language-card case.
  m->setWriteWatch(0xD000, true);
  m->writeFast(0xD000, 1);
  EXPECT_EQ(sink.hits.back().bank, "ignored");
  m->clearWriteWatches();
  EXPECT_EQ(m->writeWatchCount, 0u);
  m->watchSink = nullptr;
}

TEST(MemoryWatches, ReadWatchTracesReadsWithTheBankBeforeTheAccess) {
  auto m = makeMemory(true);
  RecordingSink sink;
  m->watchSink = &sink;
  m->auxRam[0x2000] = 0x61;
  m->setReadWatch(0x2000, true);
  EXPECT_EQ(m->tracedReads, 1);
  m->writeFast(0xC003, 0);
  // The watch empties page $20's readPages entry whichever bank is mapped there.
  EXPECT_EQ(m->readPages[0x20], nullptr) << "the watched page reads slowly, in either bank";
  EXPECT_NE(m->readPages[0x21], nullptr) << "the others stay fast";
  EXPECT_EQ(m->readFast(0x2000), 0x61);
  (void)m->readFast(0x2001);
  // $2001 shares the slow page but is not watched, so it is not reported.
  ASSERT_EQ(sink.hits.size(), 1u);
  EXPECT_EQ(sink.hits[0].bank, "aux0");
  EXPECT_EQ(sink.hits[0].value, 0x61);
  m->setReadWatch(0x2000, false);
  EXPECT_EQ(m->tracedReads, 0);
  EXPECT_NE(m->readPages[0x20], nullptr);
  EXPECT_TRUE(m->readWatchMap.empty());
  m->watchSink = nullptr;
}

TEST(HotSwitches, SummaryOfTheLast128Reads) {
  auto m = makeMemory(false);
  EXPECT_EQ(m->summarizeHotSwitches(), "(none captured)");
  m->hotSwitchRecording = 1;
  // Only the last 128 reads are kept.
  for (int i = 0; i < 128; ++i) (void)m->readFast(0xC000);
  EXPECT_EQ(m->summarizeHotSwitches(), "$C000(KBD)x128");
  // The 72 alternating reads push out 72 of the 128 $C000 entries, so 128 - 72 = 56 remain,
  // alongside 36 of each new address.
  for (int i = 0; i < 72; ++i) (void)m->readFast(i % 2 ? 0xC0EC : 0xC030);
  // Newest first: $C0EC, $C030, $C000; the exchange ordering moves $C0EC behind $C030.
  EXPECT_EQ(m->summarizeHotSwitches(), "$C000(KBD)x56  $C030x36  $C0EC(DISKII/IWM)x36");

  auto many = makeMemory(false);
  many->hotSwitchRecording = 1;
  // Ten different addresses are read, but only eight appear, newest first, so $C060 and $C061 drop
  // out.
  for (u16 a = 0xC060; a < 0xC06A; ++a) (void)many->readFast(a);
  EXPECT_EQ(many->summarizeHotSwitches(),
            "$C069x1  $C068x1  $C067x1  $C066x1  $C065(PADDLE)x1  $C064(PADDLE)x1  $C063x1  "
            "$C062(PB1/SolidApple)x1");
}

TEST(LanguageCardText, DescribesReadSourceBankAndWriteState) {
  auto m = makeMemory(false);
  // Writes are disabled first, so the first text shows ROM alone.
  m->lcWriteEnabled = 0;
  EXPECT_EQ(m->describeLanguageCard(), " (LC: ROM)");
  (void)m->readFast(0xC08B);
  (void)m->readFast(0xC08B);
  EXPECT_EQ(m->describeLanguageCard(), " (LC: RAM bank1 writable)");
  (void)m->readFast(0xC080);
  EXPECT_EQ(m->describeLanguageCard(), " (LC: RAM bank2 write-protected)");
  (void)m->readFast(0xC081);
  (void)m->readFast(0xC081);
  // Two $C081 reads enable writes while reads stay on ROM, and bank 2 stays selected.
  EXPECT_EQ(m->describeLanguageCard(), " (LC: ROM bank2 writable)");
}

}  // namespace
