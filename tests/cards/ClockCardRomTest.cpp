// The clock card's ROM: the built-in page byte for byte against what ca65
// and ld65 make of its listing, its read routine run by the 6502 on a
// machine, and the ROM dumps the card accepts or refuses.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ClockTestSupport.h"
#include "core/M6502.h"
#include "core/Memory.h"
#include "support/FileContents.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

namespace {

using clocktest::HostClock;

const std::string fixtureDir = QELP_CARDS_FIXTURE_DIR;
constexpr int cardSlot = 4;

TEST(ClockCardRom, FallbackPageEqualsTheAssembledListing) {
  HostClock host;
  for (int slot : {4, 7}) {
    const std::vector<u8> reference =
        qelp::test::readFileBytes(fixtureDir + "/clock_fallback_slot" + std::to_string(slot) + ".bin");
    ASSERT_EQ(reference.size(), 256u);
    ClockCard card(slot, host.source(), false);
    EXPECT_EQ(std::vector<u8>(card.slotRom.begin(), card.slotRom.end()), reference) << "slot " << slot;
  }
}

// Memory with the fixture II+ ROM, a 6502 and the card in slot 4.
struct ClockMachine {
  std::unique_ptr<Memory> memory = std::make_unique<Memory>();
  std::unique_ptr<M6502> cpu;
  ClockCard* card = nullptr;  // owned by the slot bus
  bool romLoaded = false;

  explicit ClockMachine(std::unique_ptr<ClockCard> made) {
    const auto rom = qelp::test::binaryDir() / "tools/fixture-rom/fixture-iiplus-own.rom";
    romLoaded = memory->loadAppleIIRom(rom.c_str(), false) == 1;
    cpu = std::make_unique<M6502>(memory.get());
    memory->attachCpu(cpu.get());
    cpu->setKind(cpuKindNmos6502);
    card = made.get();
    memory->slotBus.insertCard(cardSlot, std::move(made));
    memory->slotBus.resetCards(true);
  }
  ~ClockMachine() { memory->attachCpu(nullptr); }
  ClockMachine(const ClockMachine&) = delete;
  ClockMachine& operator=(const ClockMachine&) = delete;

  u8 read(u16 address) { return memory->readSlow(address); }

  // JSR to `entry` from $0300 with the registers and flags given; true when it returned.
  bool call(u16 entry, u8 x, u8 y, u8 flags) {
    const u8 stub[] = {0x20, static_cast<u8>(entry & 0xFF), static_cast<u8>(entry >> 8), 0x4C, 0x03, 0x03};
    for (size_t i = 0; i < sizeof stub; ++i) memory->writeFast(static_cast<u16>(0x0300 + i), stub[i]);
    cpu->PC = 0x0300;
    cpu->SP = 0xFF;
    cpu->X = x;
    cpu->Y = y;
    cpu->P = flags;
    const u64 end = memory->cycleCounter + 50'000;
    while (memory->cycleCounter < end && cpu->PC != 0x0303) cpu->step();
    return cpu->PC == 0x0303;
  }
  std::string buffer() {
    std::string text;
    for (u16 a = 0x0200; a <= 0x0211; ++a) text += static_cast<char>(memory->peek(a) & 0x7F);
    return text;
  }
};

TEST(ClockCardRom, ReadEntryLeavesTheTimeAsTextAndTheClockInHold) {
  struct Case {
    int year, month, day, hour, minute, second;
    const char* text;  // what $0200-$0211 then hold, bit 7 cleared
  };
  const Case cases[] = {
      {2026, 7, 14, 22, 46, 57, "07,02,14,22,46,57\r"},  // a Tuesday
      {2026, 12, 31, 9, 0, 0, "12,04,31,09,00,00\r"},    // a Thursday; month 12 from $C
      {2027, 1, 3, 0, 0, 5, "01,00,03,00,00,05\r"},      // a Sunday
  };
  constexpr u8 flagD = 0x08, flagI = 0x04;
  HostClock host;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    host.set(c.year, c.month, c.day, c.hour, c.minute, c.second);
    ClockMachine m(std::make_unique<ClockCard>(cardSlot, host.source(), false));
    ASSERT_TRUE(m.romLoaded);
    for (u16 entry : {0xC408, 0xC400}) {
      m.card->ioWrite(0, 0x60);  // interrupt on, 64 Hz selected
      for (u16 a = 0x0200; a <= 0x0211; ++a) m.memory->writeFast(a, 0);
      ASSERT_TRUE(m.call(entry, 0x12, 0x34, flagD | 0x20));
      EXPECT_EQ(m.buffer(), c.text) << std::hex << entry;
      EXPECT_EQ(m.memory->peek(0x0200) & 0x80, 0x80) << "characters carry bit 7";
      EXPECT_EQ(m.cpu->X, 0x12);
      EXPECT_EQ(m.cpu->Y, 0x34);
      EXPECT_EQ(m.card->control, 0x00);
      EXPECT_EQ(m.card->command, 0);
      EXPECT_FALSE(m.card->irqEnabled);
      if (entry == 0xC400) {
        EXPECT_EQ(m.cpu->P & (flagD | flagI), flagI) << "the signature clears D and sets I";
      }
    }
  }
}

TEST(ClockCardRom, WriteEntryReturnsWithCarryClear) {
  HostClock host;
  ClockMachine m(std::make_unique<ClockCard>(cardSlot, host.source(), false));
  m.memory->writeFast(0x0200, 0xAA);
  ASSERT_TRUE(m.call(0xC40B, 0, 0, 0x21));
  EXPECT_EQ(m.cpu->P & 0x01, 0);
  EXPECT_EQ(m.memory->peek(0x0200), 0xAA);
  EXPECT_EQ(m.card->control, 0x00) << "nothing written to the clock";
}

TEST(ClockCardRom, WithoutADumpTheExpansionSpaceStaysUnclaimed) {
  HostClock host;
  ClockMachine m(std::make_unique<ClockCard>(cardSlot, host.source(), false));
  const u8 signature[] = {0x08, 0xD8, 0x28, 0xD8, 0x58, 0x78, 0x70};
  for (u16 i = 0; i < sizeof signature; ++i) EXPECT_EQ(m.read(static_cast<u16>(0xC400 + i)), signature[i]);
  (void)m.read(0xC800);
  EXPECT_EQ(m.memory->slotBus.expansionRomOwner, -1);
  EXPECT_FALSE(m.card->claimsExpansionRom());
  u8 peeked = 0;
  EXPECT_TRUE(m.card->peekExpansionRom(0x123, peeked));
  EXPECT_EQ(peeked, 0xFF);
}

// A dump image of `size` bytes: a counting pattern, signed when asked.
std::vector<u8> dumpImage(size_t size, bool signedDump) {
  std::vector<u8> image(size);
  for (size_t i = 0; i < size; ++i) image[i] = static_cast<u8>(i * 7 + i / 256);
  if (signedDump && size >= 7) {
    image[0] = 0x08;
    image[2] = 0x28;
    image[4] = 0x58;
    image[6] = 0x70;
  }
  return image;
}

TEST(ClockCardRom, DumpsOfTheRightSizeWithTheSignatureAreInstalled) {
  HostClock host;
  qelp::test::TempDir dir;
  for (size_t size : {size_t{256}, size_t{2048}}) {
    SCOPED_TRACE(size);
    const std::vector<u8> image = dumpImage(size, true);
    const std::string path = (dir / ("dump" + std::to_string(size))).string();
    qelp::test::writeFileBytes(path, image);
    auto card = std::make_unique<ClockCard>(cardSlot, host.source(), false);
    qelp::test::LogCapture log;
    card->loadRomDumpFile(path);
    EXPECT_EQ(log.lines, std::vector<std::string>{"DEBUG Clock: Loaded ThunderClock+ ROM dump: " + path});

    ClockMachine m(std::move(card));
    for (u16 offset : {0x00, 0x01, 0x08, 0xFF})
      EXPECT_EQ(m.read(static_cast<u16>(0xC400 + offset)), image[offset]) << "the dump's first page";
    EXPECT_EQ(m.card->claimsExpansionRom(), size == 2048);
    if (size != 2048) continue;
    EXPECT_EQ(m.memory->slotBus.expansionRomOwner, cardSlot);
    for (u16 offset : {0x000, 0x100, 0x4A5, 0x7FE}) {
      EXPECT_EQ(m.read(static_cast<u16>(0xC800 + offset)), image[offset]) << offset;
    }
  }
}

TEST(ClockCardRom, OtherDumpsAreRefusedWithAWarning) {
  struct Case {
    size_t size;
    bool signedDump;
    std::string warning;  // after "ThunderClock ROM <path>"
  };
  const std::string fallback = " \u2014 using synthetic ROM";
  const Case cases[] = {
      {4096, true, " has unexpected size 2049 B (expected 256 or 2048)" + fallback},
      {2049, true, " has unexpected size 2049 B (expected 256 or 2048)" + fallback},
      {255, true, " has unexpected size 255 B (expected 256 or 2048)" + fallback},
      {0, false, " has unexpected size 0 B (expected 256 or 2048)" + fallback},
      {2048, false, " missing $08/$28/$58/$70 ProDOS signature" + fallback},
      {256, false, " missing $08/$28/$58/$70 ProDOS signature" + fallback},
  };
  HostClock host;
  qelp::test::TempDir dir;
  const ClockCard reference(cardSlot, host.source(), false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string path = (dir / "thunderclock.rom").string();
    qelp::test::writeFileBytes(path, dumpImage(c.size, c.signedDump));
    ClockCard card(cardSlot, host.source(), false);
    qelp::test::LogCapture log;
    card.loadRomDumpFile(path);
    EXPECT_EQ(log.lines, std::vector<std::string>{"WARN Clock: ThunderClock ROM " + path + c.warning});
    EXPECT_EQ(card.slotRom, reference.slotRom);
    EXPECT_FALSE(card.hasExpansionRom);
  }

  ClockCard card(cardSlot, host.source(), false);
  qelp::test::LogCapture log;
  card.loadRomDumpFile((dir / "missing.rom").string());
  EXPECT_TRUE(log.lines.empty()) << "a file that cannot be opened is passed over";
  EXPECT_EQ(card.slotRom, reference.slotRom);
}

}  // namespace
