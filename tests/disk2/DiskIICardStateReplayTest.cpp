// The state record in a real boot: taken mid-boot, loaded into a fresh card
// with the same disk and saved again it gives the same bytes, and the fresh
// card then answers the same recorded sequence of accesses and ticks with
// the same data bytes as the card of the running machine.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "DiskIICardTestSupport.h"
#include "core/M6502.h"
#include "core/Memory.h"
#include "core/SlotBus.h"
#include "support/TestPaths.h"

using namespace disk2test;

namespace {

// What the machine did to the card, in order.
struct CardEvent {
  enum class Kind : u8 { Read, Write, Tick } kind;
  u8 reg = 0;
  u8 value = 0;    // the byte read or written
  int cycles = 0;  // Tick: the cycles; Read, Write: cycles into the instruction
};

// Sits in the slot in place of the card, passes everything on and records
// the accesses and ticks while `log` is set.
class RecordingCard final : public SlotPeripheral {
 public:
  explicit RecordingCard(std::unique_ptr<DiskIICard> card) : inner(std::move(card)) {}

  std::string_view name() const override { return inner->name(); }
  void onInstalled() override {
    inner->bus = bus;
    inner->slot = slot;
    inner->onInstalled();
  }
  u8 ioRead(u8 reg) override {
    const int offset = inner->cyclesIntoInstruction();
    const u8 value = inner->ioRead(reg);
    if (log) log->push_back({CardEvent::Kind::Read, reg, value, offset});
    return value;
  }
  void ioWrite(u8 reg, u8 value) override {
    const int offset = inner->cyclesIntoInstruction();
    inner->ioWrite(reg, value);
    if (log) log->push_back({CardEvent::Kind::Write, reg, value, offset});
  }
  u8 readSlotRom(u8 offset) override { return inner->readSlotRom(offset); }
  bool peekSlotRom(u8 offset, u8& out) override { return inner->peekSlotRom(offset, out); }
  void reset() override { inner->reset(); }
  void powerOn() override { inner->powerOn(); }
  void hardReset() override { inner->hardReset(); }
  void tick(int cycles) override {
    inner->tick(cycles);
    if (log) log->push_back({CardEvent::Kind::Tick, 0, 0, cycles});
  }

  std::unique_ptr<DiskIICard> inner;
  std::vector<CardEvent>* log = nullptr;
};

Bytes stateOf(DiskIICard& card) {
  Bytes out;
  card.saveState(out);
  return out;
}

// A card alone in a bus of its own, whose accesses are dated as recorded.
struct ReplayCard {
  SlotBus bus;
  u64 clock = 0;
  int offset = 0;
  DiskIICard* card = nullptr;

  explicit ReplayCard(const std::string& diskPath) {
    bus.cycleCounterRef = &clock;
    bus.currentCycle = [this] { return clock + static_cast<u64>(offset); };
    auto fresh = std::make_unique<DiskIICard>(6);
    EXPECT_TRUE(fresh->insertDisk(0, diskPath)) << fresh->lastError(0);
    card = fresh.get();
    bus.insertCard(6, std::move(fresh));
  }

  // Replays the events; returns the data reads (even registers) compared.
  int replay(const std::vector<CardEvent>& events) {
    int compared = 0;
    for (const CardEvent& event : events) {
      offset = event.cycles;
      switch (event.kind) {
        case CardEvent::Kind::Tick:
          card->tick(event.cycles);
          clock += static_cast<u64>(event.cycles);
          break;
        case CardEvent::Kind::Write:
          card->ioWrite(event.reg, event.value);
          break;
        case CardEvent::Kind::Read: {
          const u8 value = card->ioRead(event.reg);
          if (event.reg % 2 != 0) break;  // odd registers read the floating bus
          ++compared;
          if (value != event.value) {
            ADD_FAILURE() << "data byte " << compared << " differs: $" << std::hex << int{value} << " for $"
                          << int{event.value};
            return compared;
          }
          break;
        }
      }
    }
    return compared;
  }
};

// Boots `diskPath` from slot 6 through a recording card on the fixture ROM.
struct RecordedMachine {
  std::unique_ptr<Memory> memory = std::make_unique<Memory>();
  std::unique_ptr<M6502> cpu;
  RecordingCard* slot6 = nullptr;

  explicit RecordedMachine(const std::string& diskPath) {
    const auto rom = qelp::test::binaryDir() / "tools/fixture-rom/fixture-iiplus-own.rom";
    EXPECT_EQ(memory->loadAppleIIRom(rom.c_str(), false), 1);
    cpu = std::make_unique<M6502>(memory.get());
    memory->attachCpu(cpu.get());
    cpu->setKind(cpuKindNmos6502);
    auto card = std::make_unique<DiskIICard>(6);
    EXPECT_TRUE(card->insertDisk(0, diskPath)) << card->lastError(0);
    auto recording = std::make_unique<RecordingCard>(std::move(card));
    slot6 = recording.get();
    memory->slotBus.insertCard(6, std::move(recording));
    cpu->powerOn();
    memory->slotBus.resetCards(false);
    disk().homeHeads();
    cpu->PC = 0xC600;  // PR#6
  }
  ~RecordedMachine() { memory->attachCpu(nullptr); }

  DiskIICard& disk() { return *slot6->inner; }
  void run(u64 cycles) {
    const u64 end = memory->cycleCounter + cycles;
    while (memory->cycleCounter < end) cpu->step();
  }
};

// Runs `diskPath` for `before` cycles, takes the card's record, and checks
// that a fresh card loads and saves it unchanged and then follows the next
// `after` cycles of the machine's accesses read for read.
void roundTripMidBoot(const std::string& diskPath, u64 before, u64 after, bool expectDriveSection) {
  RecordedMachine machine(diskPath);
  const u64 clockOffset = machine.disk().diskClock() - machine.memory->cycleCounter;
  machine.run(before);
  ASSERT_TRUE(machine.disk().spinning.load()) << "the disk should be turning";
  EXPECT_EQ(machine.disk().diskClock() - machine.memory->cycleCounter, clockOffset)
      << "the card's clock keeps pace with the machine's, ticked or not";
  const Bytes record = stateOf(machine.disk());
  EXPECT_EQ(record[99], expectDriveSection ? 1 : 0);

  ReplayCard fresh(diskPath);
  fresh.card->loadState(record.data(), record.size());
  ASSERT_EQ(stateOf(*fresh.card), record);

  std::vector<CardEvent> events;
  machine.slot6->log = &events;
  machine.run(after);
  machine.slot6->log = nullptr;
  const int reads = fresh.replay(events);
  EXPECT_GT(reads, 1000);
  EXPECT_EQ(stateOf(*fresh.card), stateOf(machine.disk()));
}

std::string scratchCopy(ImageFiles& files, const std::string& relative) {
  const auto source = qelp::test::testdataDir() / relative;
  const auto copy = files.path(source.filename().string());
  std::filesystem::copy_file(source, copy);
  return copy.string();
}

}  // namespace

TEST(DiskIICardStateReplay, ProDosBootThroughTheNibbleGate) {
  QELP_REQUIRE_TESTDATA("disks/525/ProDOS_2_4_2.po");
  ImageFiles files;
  roundTripMidBoot(scratchCopy(files, "disks/525/ProDOS_2_4_2.po"), 1'500'000, 1'000'000, true);
}

TEST(DiskIICardStateReplay, Dos33WozBootThroughTheSequencer) {
  QELP_REQUIRE_TESTDATA("disks/woz/dos33master_1.woz");
  ImageFiles files;
  roundTripMidBoot(scratchCopy(files, "disks/woz/dos33master_1.woz"), 1'100'000, 1'000'000, false);
}

// Rewinding a card that has already read on: restored to an earlier record,
// it answers the accesses that followed the record as it did the first time,
// whatever it had worked out about the track in between.
TEST(DiskIICardStateReplay, ARewoundCardReadsTheSameAgain) {
  QELP_REQUIRE_TESTDATA("disks/woz/dos33master_1.woz");
  ImageFiles files;
  const std::string disk = scratchCopy(files, "disks/woz/dos33master_1.woz");
  RecordedMachine machine(disk);
  machine.run(1'100'000);
  const Bytes record = stateOf(machine.disk());
  std::vector<CardEvent> events;
  machine.slot6->log = &events;
  machine.run(300'000);
  machine.slot6->log = nullptr;

  ReplayCard replay(disk);
  replay.card->loadState(record.data(), record.size());
  EXPECT_GT(replay.replay(events), 1000);
  const Bytes first = stateOf(*replay.card);
  EXPECT_EQ(first, stateOf(machine.disk()));

  replay.card->loadState(record.data(), record.size());
  EXPECT_GT(replay.replay(events), 1000);
  EXPECT_EQ(stateOf(*replay.card), first);
}
