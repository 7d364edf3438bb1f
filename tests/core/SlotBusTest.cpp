/*
 * Tests the slot bus: how it routes I/O, slot ROM pages and the shared $C800-$CFFF expansion
 * window to fake cards, and how cards claim and release that window. It also covers card insertion
 * and removal, IRQ reporting, ticking, interception and access logging. The fixture supplies a
 * fixed floating-bus byte and records every IRQ callback as a (slot, level) pair, and each test
 * inserts fake cards set up through a lambda.
 */
#include "core/SlotBus.h"

#include <gtest/gtest.h>

#include "MemoryTestSupport.h"

using qelp::test::FakeCard;
using qelp::test::insertFake;

namespace {

// Any read that reaches no card returns this byte, so the expectations can tell it apart from a
// card's byte.
constexpr u8 floatingByte = 0x5A;

struct SlotBusTest : ::testing::Test {
  SlotBus bus;
  std::vector<std::pair<int, bool>> irqs;
  SlotBusTest() {
    bus.floatingBusSource = [] { return floatingByte; };
    bus.irqCallback = [this](int slot, bool level) { irqs.emplace_back(slot, level); };
  }
};

// The window goes to the first claiming card whose slot page is touched; until then $C800 floats.
TEST_F(SlotBusTest, ClaimingCardTakesFreeWindowAndKeepsItFromOthers) {
  insertFake(bus, 2, [](FakeCard& c) { c.claims = true; });
  insertFake(bus, 4, [](FakeCard& c) { c.claims = true; });
  EXPECT_EQ(bus.readExpansionRom(0xC800), floatingByte) << "no owner yet";
  EXPECT_EQ(bus.readSlotRom(0xC200), 0x52);
  EXPECT_EQ(bus.expansionRomOwner, 2);
  // A write to slot 4's page while slot 2 owns the window leaves ownership unchanged.
  bus.writeSlotRom(0xC400, 0x11);
  EXPECT_EQ(bus.expansionRomOwner, 2) << "a second claiming card does not take the window";
  EXPECT_EQ(bus.readExpansionRom(0xC900), 0xE2);
}

TEST_F(SlotBusTest, WriteToSlotPageClaimsBeforeTheCardSeesIt) {
  FakeCard* card = insertFake(bus, 5, [](FakeCard& c) { c.claims = true; });
  // $C512 is offset $12 = 18 in slot 5's page, and 0x34 = 52; the fake card logs both in decimal.
  bus.writeSlotRom(0xC512, 0x34);
  EXPECT_EQ(bus.expansionRomOwner, 5);
  ASSERT_EQ(card->calls.size(), 1u);
  EXPECT_EQ(card->calls[0], "writeSlotRom:18=52");
}

TEST_F(SlotBusTest, CfffReturnsOwnersByteAndReleases) {
  insertFake(bus, 3, [](FakeCard& c) { c.claims = true; });
  bus.readSlotRom(0xC300);
  // The releasing read still returns the owner's byte, and ownership ends after it.
  EXPECT_EQ(bus.readExpansionRom(0xCFFF), 0xE3);
  EXPECT_EQ(bus.expansionRomOwner, -1);
  EXPECT_EQ(bus.readExpansionRom(0xC800), floatingByte);
}

TEST_F(SlotBusTest, ReleaseOffsetsFollowTheCard) {
  FakeCard* plain = insertFake(bus, 1, [](FakeCard& c) { c.claims = true; });
  bus.readSlotRom(0xC100);
  // $CF00 is offset $700, below the default release offset $7FF.
  bus.readExpansionRom(0xCF00);
  EXPECT_EQ(bus.expansionRomOwner, 1) << "the default releases only at $CFFF";
  // $CFFF is offset 2047 from $C800, and 0x77 = 119.
  bus.writeExpansionRom(0xCFFF, 0x77);
  EXPECT_EQ(bus.expansionRomOwner, -1);
  EXPECT_EQ(plain->calls.back(), "writeExpansionRom:2047=119") << "the owner still gets the releasing access";

  insertFake(bus, 2, [](FakeCard& c) {
    c.claims = true;
    c.releaseFrom = 0x700;
  });
  bus.readSlotRom(0xC200);
  // $CEFF is offset $6FF, one short of this card's release offset, so it keeps the window; $CF00
  // releases it.
  EXPECT_EQ(bus.readExpansionRom(0xCEFF), 0xE2);
  EXPECT_EQ(bus.expansionRomOwner, 2);
  EXPECT_EQ(bus.readExpansionRom(0xCF00), 0xE2);
  EXPECT_EQ(bus.expansionRomOwner, -1);
}

TEST_F(SlotBusTest, WarmResetReleasesOnlyWhenTheOwnerAsksPowerOnAlways) {
  FakeCard* keeper = insertFake(bus, 1, [](FakeCard& c) { c.claims = true; });
  insertFake(bus, 2, [](FakeCard& c) {
    c.claims = true;
    c.releaseOnReset = true;
  });
  bus.readSlotRom(0xC100);
  // Slot 1 owns the window and does not ask to release on reset, so a warm reset keeps it.
  bus.resetCards(false);
  EXPECT_EQ(bus.expansionRomOwner, 1);
  EXPECT_EQ(keeper->calls.back(), "reset");

  // Ownership is set directly, so the releasing card can be tested without another slot-page
  // access.
  bus.expansionRomOwner = 2;
  bus.resetCards(false);
  EXPECT_EQ(bus.expansionRomOwner, -1);

  bus.expansionRomOwner = 1;
  // Power-on clears ownership even for a card that keeps it over a warm reset.
  bus.resetCards(true);
  EXPECT_EQ(bus.expansionRomOwner, -1);
  EXPECT_EQ(keeper->calls.back(), "powerOn");
}

TEST_F(SlotBusTest, ReplacingACardRemovesItLowersItsIrqAndDeletesIt) {
  bool deleted = false;
  struct Tracked final : FakeCard {
    bool* flag = nullptr;
    ~Tracked() override { *flag = true; }
  };
  auto old = std::make_unique<Tracked>();
  old->flag = &deleted;
  old->claims = true;
  Tracked* raw = old.get();
  bus.insertCard(4, std::move(old));
  bus.readSlotRom(0xC400);
  // Raising the IRQ gives the first callback; removing the card must lower it, which gives the
  // second.
  raw->setIrq(true);
  bus.insertCard(4, std::make_unique<FakeCard>());
  EXPECT_TRUE(deleted);
  ASSERT_EQ(irqs.size(), 2u);
  EXPECT_EQ(irqs[1], std::make_pair(4, false));
  EXPECT_EQ(bus.expansionRomOwner, -1) << "refilling the owner's slot ends the ownership";
  EXPECT_EQ(bus.card(4)->slot, 4);
}

TEST_F(SlotBusTest, OnRemovingRunsBeforeDetach) {
  struct Watcher final : FakeCard {
    std::vector<std::string>* log = nullptr;
    // bus is non-null only while the card is still inserted, so the log shows which side of the
    // detach the hook ran on.
    void onRemoving() override { log->push_back(bus ? "removing while inserted" : "removing after detach"); }
  };
  std::vector<std::string> log;
  auto card = std::make_unique<Watcher>();
  card->log = &log;
  bus.insertCard(6, std::move(card));
  bus.insertCard(6, nullptr);
  EXPECT_EQ(bus.card(6), nullptr);
  EXPECT_EQ(log, std::vector<std::string>{"removing while inserted"});
}

TEST_F(SlotBusTest, IrqRaisedTwiceCallsBackOnce) {
  FakeCard* card = insertFake(bus, 2);
  card->setIrq(true);
  // The repeated raise is not reported; only changes of level reach the callback.
  card->setIrq(true);
  card->setIrq(false);
  EXPECT_EQ(irqs, (std::vector<std::pair<int, bool>>{{2, true}, {2, false}}));
}

TEST_F(SlotBusTest, EmptySlotReadsFloatingAndIgnoresWrites) {
  EXPECT_EQ(bus.readIo(0xC0E0), floatingByte);
  EXPECT_EQ(bus.readSlotRom(0xC600), floatingByte);
  bus.writeIo(0xC0E0, 1);
  SlotBus bare;
  EXPECT_EQ(bare.readIo(0xC0E0), 0xFF) << "no floating-bus source";
  // $C070 lies below the slot I/O range, so it reads 0xFF even with a floating-bus source set.
  EXPECT_EQ(bus.readIo(0xC070), 0xFF) << "outside $C080-$C0FF";
}

TEST_F(SlotBusTest, IoRoutesBySlotAndRegister) {
  FakeCard* card = insertFake(bus, 6);
  // $C0EC decodes to slot (0xEC - 0x80) >> 4 = 6 and register $C; $C0E3 is register 3, and 0x99 =
  // 153.
  EXPECT_EQ(bus.readIo(0xC0EC), 0x1C);
  bus.writeIo(0xC0E3, 0x99);
  EXPECT_EQ(card->calls.back(), "ioWrite:3=153");
}

TEST_F(SlotBusTest, TicksEveryCardInSlotOrderAndNothingForZero) {
  std::vector<int> order;
  FakeCard* a = insertFake(bus, 5);
  FakeCard* b = insertFake(bus, 1);
  bus.tickCards(0);
  EXPECT_EQ(a->ticks + b->ticks, 0);
  bus.tickCards(7);
  EXPECT_EQ(a->ticks, 7);
  EXPECT_EQ(b->ticks, 7);
  // The tick list is in slot order, 1 before 5, though slot 5 was filled first.
  EXPECT_EQ(bus.tickList[0], b);
  EXPECT_EQ(bus.tickList[1], a);
  EXPECT_EQ(bus.tickCount, 2);
}

TEST_F(SlotBusTest, OutOfRangeSlotDeletesTheCard) {
  bool deleted = false;
  struct Tracked final : FakeCard {
    bool* flag = nullptr;
    ~Tracked() override { *flag = true; }
  };
  auto card = std::make_unique<Tracked>();
  card->flag = &deleted;
  // Slot 8 is out of range, so the card is destroyed without joining the tick list.
  bus.insertCard(8, std::move(card));
  EXPECT_TRUE(deleted);
  EXPECT_EQ(bus.tickCount, 0);
}

TEST_F(SlotBusTest, InterceptorSeesIoFirst) {
  FakeCard* target = insertFake(bus, 6);
  std::vector<u16> seen;
  insertFake(bus, 7, [&seen](FakeCard& c) {
    c.intercepts = true;
    c.onIntercept = [&seen](u16 address, bool, u8) {
      seen.push_back(address);
      // Returning true claims the access: $C0E0 is swallowed, while $C0E1 goes on to slot 6's
      // card.
      return address == 0xC0E0;
    };
  });
  bus.tracedSlots = 0xFF;
  EXPECT_EQ(bus.readIo(0xC0E0), floatingByte);
  EXPECT_TRUE(bus.accessLogs[6].records.empty()) << "an intercepted access is not logged";
  EXPECT_EQ(bus.readIo(0xC0E1), 0x11);
  bus.writeIo(0xC0E0, 5);
  EXPECT_TRUE(target->calls.empty());
  EXPECT_EQ(seen, (std::vector<u16>{0xC0E0, 0xC0E1, 0xC0E0}));
}

TEST_F(SlotBusTest, TracedSlotsLogWithCapacity) {
  insertFake(bus, 6);
  u64 now = 100;
  bus.clock = [&now] { return now; };
  bus.tracedSlots = 1u << 6;
  // With room for two records, the third access pushes out the oldest and counts it as dropped.
  bus.accessLogs[6].capacity = 2;
  bus.readIo(0xC0E0);
  now = 101;
  bus.writeIo(0xC0E1, 9);
  now = 102;
  bus.readIo(0xC0E2);
  const SlotAccessLog& log = bus.accessLogs[6];
  ASSERT_EQ(log.records.size(), 2u);
  EXPECT_EQ(log.dropped, 1u);
  EXPECT_EQ(log.records[0].clock, 101u);
  EXPECT_EQ(log.records[0].isWrite, 1);
  EXPECT_EQ(log.records[1].address, 0xC0E2);
  EXPECT_EQ(log.records[1].value, 0x12);
}

TEST_F(SlotBusTest, TraceSinkAndZ80ObserverReachCards) {
  struct Sink final : qelp::Z80Observer {
    void traceLine(const char*) override {}
    void onInstruction(Z80&) override {}
  } sink;
  struct Z80Card final : FakeCard {
    Z80CoreHooks core;
    Z80CoreHooks* z80Core() override { return &core; }
  };
  auto owned = std::make_unique<Z80Card>();
  Z80Card* card = owned.get();
  bus.insertCard(4, std::move(owned));
  // Both setters reach the card already in slot 4, and the card inserted after them gets them on
  // insertion.
  bus.setZ80Observer(&sink);
  bus.setCardTraceSink(&sink);
  EXPECT_EQ(card->core.observer, &sink);
  EXPECT_EQ(card->traceSink, &sink);
  auto later = std::make_unique<Z80Card>();
  Z80Card* second = later.get();
  bus.insertCard(5, std::move(later));
  EXPECT_EQ(second->core.observer, &sink);
  EXPECT_EQ(second->traceSink, &sink);
  bus.setZ80Observer(nullptr);
  EXPECT_EQ(card->core.observer, nullptr);
}

// With no overrides and no slot, a peripheral reads 0xFF, releases the window only at offset $7FF
// and reports slot -1.
TEST(SlotPeripheralDefaults, DefaultsFollowTheCardContract) {
  struct Plain final : SlotPeripheral {
    std::string_view name() const override { return "Plain"; }
  } card;
  u8 out = 0;
  EXPECT_EQ(card.floatingBus(), 0xFF) << "not inserted";
  EXPECT_EQ(card.ioRead(0), 0xFF);
  EXPECT_EQ(card.readExpansionRom(0), 0xFF);
  EXPECT_FALSE(card.peekSlotRom(0, out));
  EXPECT_TRUE(card.releasesExpansionRomAt(0x7FF));
  EXPECT_FALSE(card.releasesExpansionRomAt(0x7FE));
  EXPECT_TRUE(card.isQuiescent());
  EXPECT_EQ(card.speedMultiplier(), 1.0);
  EXPECT_EQ(card.iicSlot(), -1);
  EXPECT_TRUE(card.spareFlag29());
  EXPECT_EQ(card.slot, -1);
}

}  // namespace
