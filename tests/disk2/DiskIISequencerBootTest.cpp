// Whole-machine runs through the sequencer on the real CPU and Memory with
// the fixture system ROM: the DOS 3.3 master as a WOZ and the 13-sector DOS
// 3.2.1 master boot to the point where their boot code has loaded DOS and
// jumps into it; a guest routine writes a sector through the sequencer; and
// a boot runs the same way twice.

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <vector>

#include "../media/GcrTestDecoder.h"
#include "DiskIICardTestSupport.h"
#include "DiskIIMachine.h"
#include "core/M6502Diagnostics.h"
#include "media/GcrEncoding.h"

using namespace disk2test;

namespace {

// Both masters' boot code ends its load with a jump to the DOS image's
// relocator at $1B03. The image fills $1B00-$3FFF; from $3700 up the boot
// code's own page and its RWTS buffers hold working data by then.
constexpr u16 dosLoadedEntry = 0x1B03;
constexpr u16 dosImageStart = 0x1B00;
constexpr u16 dosImageEnd = 0x3700;
constexpr u64 bootBudget = 6'000'000;

std::string testdata(const std::string& relative) { return (qelp::test::testdataDir() / relative).string(); }

using SectorSet = std::set<std::vector<u8>>;

// Every page of the loaded DOS image is one of the given sectors.
void expectImageFromSectors(const Memory& memory, const SectorSet& sectors) {
  int matched = 0;
  for (u32 page = dosImageStart; page < dosImageEnd; page += 256) {
    std::vector<u8> bytes(256);
    for (u32 i = 0; i < 256; ++i) bytes[i] = memory.peek(static_cast<u16>(page + i));
    if (sectors.count(bytes)) ++matched;
  }
  EXPECT_EQ(matched, (dosImageEnd - dosImageStart) / 256);
}

// Starts the machine at the slot 6 boot PROM, as PR#6 would.
void bootSlot6(SequencerMachine& machine) { machine.cpu->PC = 0xC600; }

}  // namespace

TEST(DiskIISequencerBoot, Dos33WozLoadsDos) {
  QELP_REQUIRE_TESTDATA("disks/woz/dos33master_1.woz");
  const std::string woz = testdata("disks/woz/dos33master_1.woz");
  SequencerMachine machine(woz);
  ASSERT_TRUE(machine.ok());
  ASSERT_TRUE(machine.card->sequencerMode);
  ASSERT_TRUE(machine.runTo(dosLoadedEntry, bootBudget)) << "stopped at $" << std::hex << machine.cpu->PC;

  // The sectors of tracks 0-2 as an independent reader finds them in the cells.
  DiskImage image;
  ASSERT_TRUE(image.load(woz));
  SectorSet sectors;
  for (int track = 0; track < 3; ++track) {
    const Bytes nibbles = gcrtest::nibblesOfCells(image.quarterTrackBits[static_cast<size_t>(4 * track)]);
    for (const auto& [n, found] :
         gcrtest::decodeTrack(nibbles.data(), static_cast<int>(nibbles.size()), false))
      sectors.insert(std::vector<u8>(found.data.begin(), found.data.end()));
  }
  expectImageFromSectors(*machine.memory, sectors);
}

TEST(DiskIISequencerBoot, Dos321ThirteenSectorBootsWithRealAndBuiltInProms) {
  QELP_REQUIRE_TESTDATA("disks/525/3.2.1-master.d13");
  QELP_REQUIRE_TESTDATA("roms/disk2/341-0009_P5_boot_13sector.bin");
  const std::string disk = testdata("disks/525/3.2.1-master.d13");
  const Bytes file = readFileBytes(disk);
  SectorSet sectors;
  for (size_t s = 0; s < 3 * 13; ++s)
    sectors.insert(std::vector<u8>(file.begin() + s * 256, file.begin() + s * 256 + 256));

  struct Case {
    const char* name;
    bool realProms;
  };
  for (const Case c : {Case{"built-in 13-sector PROM", false}, Case{"341-0009 and 341-0010", true}}) {
    SCOPED_TRACE(c.name);
    SequencerMachine machine(disk, [&](DiskIICard& card) {
      if (!c.realProms) return;
      EXPECT_TRUE(card.load13SectorBootProm(testdata("roms/disk2/341-0009_P5_boot_13sector.bin")));
      EXPECT_TRUE(card.load13SectorLssProm(testdata("roms/disk2/341-0010_P6_sequencer_13sector.bin")));
    });
    ASSERT_TRUE(machine.ok());
    ASSERT_TRUE(machine.card->thirteenSectorMode);
    ASSERT_TRUE(machine.card->sequencerMode);
    bootSlot6(machine);
    ASSERT_TRUE(machine.runTo(dosLoadedEntry, bootBudget)) << "stopped at $" << std::hex << machine.cpu->PC;
    expectImageFromSectors(*machine.memory, sectors);
  }
}

TEST(DiskIISequencerBoot, TwoRunsOfAWozBootTraceAlike) {
  QELP_REQUIRE_TESTDATA("disks/woz/dos33master_1.woz");
  QELP_REQUIRE_TESTDATA("roms/disk2/341-0028_P6_sequencer_16sector.bin");
  for (const bool p6 : {false, true}) {
    SCOPED_TRACE(p6 ? "P6 PROM" : "built-in sequencer");
    const auto traceHash = [&](bool everyTick) {
      SequencerMachine machine(testdata("disks/woz/dos33master_1.woz"), [&](DiskIICard& card) {
        if (!p6) return;
        EXPECT_TRUE(card.loadLssProm(testdata("roms/disk2/341-0028_P6_sequencer_16sector.bin"), true));
      });
      machine.card->sequencerStepsEveryTick = everyTick;
      u64 hash = 1469598103934665603ull;
      const auto mix = [&](u64 v) { hash = (hash ^ v) * 1099511628211ull; };
      while (machine.memory->cycleCounter < 2'500'000) {
        machine.cpu->step();
        mix(machine.cpu->PC);
        mix(machine.cpu->A | machine.cpu->X << 8 | machine.cpu->Y << 16);
        mix(machine.card->dataRegister);
      }
      mix(machine.memory->cycleCounter);
      Bytes record;
      machine.card->saveState(record);
      for (const u8 byte : record) mix(byte);
      return hash;
    };
    const u64 first = traceHash(false);
    EXPECT_EQ(first, traceHash(false)) << "weak bits and jitter are the same each run";
    EXPECT_EQ(first, traceHash(true)) << "the event-jumping run and plain stepping boot alike";
  }
}

// A boot through the CPU's run loop, in runs of assorted budgets, with the
// card's quick data register reads, is the boot one instruction at a time
// through the complete register path at the end of every run: registers,
// clock, memory, the card's state record and the jump trail.
TEST(DiskIISequencerBoot, TheRunLoopBootsAsTheStepsDo) {
  QELP_REQUIRE_TESTDATA("disks/woz/dos33master_1.woz");
  QELP_REQUIRE_TESTDATA("roms/disk2/341-0028_P6_sequencer_16sector.bin");
  struct Checkpoint {
    std::array<u8, 5> registers;  // A, X, Y, P, SP
    u16 pc;
    u64 clock;
    u64 memoryHash;
    Bytes card;
    std::vector<u32> jumps;  // from << 16 | to
    u8 jumpIndex;
    bool operator==(const Checkpoint&) const = default;
  };
  const int budgets[] = {17030, 5000, 1, 77777, 333, 12345};
  for (const bool p6 : {false, true}) {
    SCOPED_TRACE(p6 ? "P6 PROM" : "built-in sequencer");
    // The stops of the run loop, then the stepping machine brought to each.
    const auto boot = [&](const std::vector<u64>& stops) {
      SequencerMachine machine(testdata("disks/woz/dos33master_1.woz"), [&](DiskIICard& card) {
        if (!p6) return;
        EXPECT_TRUE(card.loadLssProm(testdata("roms/disk2/341-0028_P6_sequencer_16sector.bin"), true));
      });
      // The stepping machine reads the card through the complete register path.
      if (!stops.empty()) machine.memory->slotBus.setQuickIoRead(*machine.card, nullptr);
      cpuDiagnostics.clearTrails();
      std::vector<Checkpoint> checkpoints;
      for (size_t i = 0; stops.empty() ? machine.memory->cycleCounter < 2'500'000 : i < stops.size(); ++i) {
        if (stops.empty()) {
          machine.cpu->run(budgets[i % std::size(budgets)]);
        } else {
          while (machine.memory->cycleCounter < stops[i]) machine.cpu->step();
        }
        const M6502& cpu = *machine.cpu;
        Checkpoint point{{cpu.A, cpu.X, cpu.Y, cpu.P, cpu.SP},
                         cpu.PC,
                         machine.memory->cycleCounter,
                         0,
                         {},
                         {},
                         cpuDiagnostics.jumpIndex};
        for (u32 address = 0; address < 0xC000; ++address)
          point.memoryHash =
              (point.memoryHash ^ machine.memory->peek(static_cast<u16>(address))) * 1099511628211ull;
        machine.card->saveState(point.card);
        for (const CpuDiagnostics::Jump& jump : cpuDiagnostics.jumps)
          point.jumps.push_back(jump.from << 16 | jump.to);
        checkpoints.push_back(std::move(point));
      }
      return checkpoints;
    };
    const std::vector<Checkpoint> run = boot({});
    std::vector<u64> stops;
    for (const Checkpoint& point : run) stops.push_back(point.clock);
    const std::vector<Checkpoint> stepped = boot(stops);
    ASSERT_EQ(run.size(), stepped.size());
    for (size_t i = 0; i < run.size(); ++i) ASSERT_TRUE(run[i] == stepped[i]) << "at cycle " << run[i].clock;
  }
}

// Every access to the card is dated at its own bus cycle, so the guest's
// write idiom STA $C08D,X / ORA $C08C,X holds Q6 high for exactly one bit cell:
// the store falls on the STA's fifth cycle and the read on the ORA's fourth,
// eight sequencer ticks apart.
TEST(DiskIISequencerBoot, AccessesAreDatedAtTheirOwnBusCycle) {
  QELP_REQUIRE_TESTDATA("disks/woz/dos33master_1.woz");
  SequencerMachine machine(testdata("disks/woz/dos33master_1.woz"));
  ASSERT_TRUE(machine.ok());
  const u8 program[] = {0xA2, 0x60,         // LDX #$60
                        0xBD, 0x89, 0xC0,   // LDA $C089,X  motor on
                        0xBD, 0x8E, 0xC0,   // LDA $C08E,X  Q7 off
                        0x9D, 0x8D, 0xC0,   // STA $C08D,X  Q6 on, with the byte
                        0x1D, 0x8C, 0xC0,   // ORA $C08C,X  Q6 off
                        0x4C, 0x0E, 0x08};  // JMP *
  for (size_t i = 0; i < sizeof program; ++i)
    machine.memory->writeFast(static_cast<u16>(0x0800 + i), program[i]);
  machine.cpu->PC = 0x0800;
  ASSERT_TRUE(machine.runTo(0x0808, 100));
  DiskIICard& card = *machine.card;
  ASSERT_EQ(card.motorState, 1);

  const u64 start = card.diskClock();  // the STA's first cycle
  machine.cpu->step();
  const u64 store = card.sequencerTick;
  EXPECT_EQ(store, 2 * (start + 4));
  machine.cpu->step();
  // A data read runs the sequencer one tick past the access.
  const u64 read = card.sequencerTick - 1;
  EXPECT_EQ(read, 2 * (start + 5 + 3));
  EXPECT_EQ(read - store, 8u);
}

// While the card only counts cycles it stays off the bus's tick list and its
// clock follows the machine's; a motor-off countdown puts it back on, so the
// motor still stops on its deadline, and the clock never slips either way.
TEST(DiskIISequencerBoot, TheCardLeavesTheTickListOnlyWhileItJustCountsCycles) {
  QELP_REQUIRE_TESTDATA("disks/woz/dos33master_1.woz");
  SequencerMachine machine(testdata("disks/woz/dos33master_1.woz"));
  ASSERT_TRUE(machine.ok());
  DiskIICard& card = *machine.card;
  NoiseRecorder noise(card);
  card.noiseSink = &noise;
  const u8 program[] = {0xA2, 0x60,         // LDX #$60
                        0xBD, 0x89, 0xC0,   // LDA $C089,X  motor on
                        0xBD, 0x88, 0xC0,   // LDA $C088,X  motor off
                        0xBD, 0x8C, 0xC0,   // LDA $C08C,X  data
                        0x4C, 0x08, 0x08};  // JMP $0808
  for (size_t i = 0; i < sizeof program; ++i)
    machine.memory->writeFast(static_cast<u16>(0x0800 + i), program[i]);
  machine.cpu->PC = 0x0800;
  ASSERT_TRUE(machine.runTo(0x0805, 100));
  const Memory& memory = *machine.memory;
  const u64 offset = card.diskClock() - memory.cycleCounter;
  EXPECT_FALSE(card.wantsTicks) << "the motor runs: nothing to count down";

  const u64 offAt = card.diskClock();  // the motor-off instruction's first cycle
  machine.cpu->step();
  EXPECT_TRUE(card.wantsTicks) << "counting the motor down";
  while (card.spinning.load() && memory.cycleCounter < offAt + 2 * card.motorOffDelay()) machine.cpu->step();
  ASSERT_FALSE(card.spinning.load());
  ASSERT_EQ(noise.events.back(), "motor off (disk)");
  EXPECT_EQ(noise.cycles.back(), offAt + static_cast<u64>(card.motorOffDelay()));

  // Back off the list at the next access.
  ASSERT_TRUE(machine.runTo(0x0808, 100));
  ASSERT_TRUE(machine.runTo(0x080B, 100));
  EXPECT_FALSE(card.wantsTicks);
  for (int i = 0; i < 20; ++i) machine.cpu->step();
  EXPECT_EQ(card.diskClock() - memory.cycleCounter, offset);
}

// The guest's own write loop (tests/disk2/fixtures/sector-writer.s): it finds
// the address field of sector `target` on track 0, then writes five 40-cycle
// self-sync bytes and a data field behind it, as DOS does.
class GuestSectorWrite {
 public:
  GuestSectorWrite() {
    writer = readFileBytes(QELP_DISK2_FIXTURE_DIR "/sector-writer.bin");
    for (size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<u8>(i * 37 + 11);
    field.resize(dataField62Bytes);
    u8* out = field.data();
    encodeDataField62(out, sector.data());
  }

  // A copy of the DOS 3.3 master WOZ with its write protection off.
  static std::string writableWoz(ImageFiles& files, const std::string& name) {
    Bytes woz = readFileBytes(testdata("disks/woz/dos33master_1.woz"));
    woz[0x16] = 0;  // INFO write-protect flag off; no CRC
    woz[8] = woz[9] = woz[10] = woz[11] = 0;
    return files.write(name, woz);
  }

  // Track 0's nibbles as the drive's medium holds them now.
  static Bytes trackZero(DiskImage& disk) {
    return disk.isWoz ? gcrtest::nibblesOfCells(disk.quarterTrackBits[0])
                      : Bytes(disk.trackNibbles(0), disk.trackNibbles(0) + 6656);
  }

  // Runs the writer on `machine` against sector `target`; track 0's nibbles afterwards.
  Bytes run(SequencerMachine& machine, u8 target) {
    EXPECT_FALSE(writer.empty());
    for (size_t i = 0; i < writer.size(); ++i)
      machine.memory->writeFast(static_cast<u16>(0x0800 + i), writer[i]);
    for (size_t i = 0; i < field.size(); ++i)
      machine.memory->writeFast(static_cast<u16>(0x4000 + i), field[i]);
    machine.memory->writeFast(0x0300, target);
    machine.cpu->PC = 0x0800;
    const u16 done = static_cast<u16>(0x0800 + writer.size() - 3);
    EXPECT_TRUE(machine.runTo(done, 3'000'000)) << "stopped at $" << std::hex << machine.cpu->PC;
    EXPECT_EQ(machine.memory->peek(0x0301), 0xA5) << "written";
    machine.card->tick(3'000'000);  // the motor runs out
    return trackZero(machine.card->drives[0]);
  }

  Bytes writer;
  std::array<u8, 256> sector{};
  Bytes field;
};

std::map<int, gcrtest::FoundSector> decodeTrackZero(const Bytes& nibbles) {
  return gcrtest::decodeTrack(nibbles.data(), static_cast<int>(nibbles.size()), false);
}

void loadP6(DiskIICard& card) {
  EXPECT_TRUE(card.loadLssProm(testdata("roms/disk2/341-0028_P6_sequencer_16sector.bin"), true));
}

// The written sector reads back and every other sector is as it was.
TEST(DiskIISequencerBoot, GuestWriteRoutineWritesASector) {
  QELP_REQUIRE_TESTDATA("disks/woz/dos33master_1.woz");
  QELP_REQUIRE_TESTDATA("roms/disk2/341-0028_P6_sequencer_16sector.bin");
  ImageFiles files;
  GuestSectorWrite write;
  constexpr u8 target = 5;
  struct Case {
    const char* name;
    std::string disk;
    bool p6;
  };
  // One file per case: a case's disk is saved when its card goes.
  const Case cases[] = {{"WOZ, built-in sequencer", GuestSectorWrite::writableWoz(files, "rw.woz"), false},
                        {"sector image, P6 PROM", files.dos("rw.dsk"), true},
                        {"WOZ, P6 PROM", GuestSectorWrite::writableWoz(files, "rw2.woz"), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SequencerMachine machine(c.disk, [&](DiskIICard& card) {
      if (c.p6) loadP6(card);
    });
    ASSERT_TRUE(machine.ok());
    ASSERT_TRUE(machine.card->sequencerMode);
    const auto original = decodeTrackZero(GuestSectorWrite::trackZero(machine.card->drives[0]));
    ASSERT_EQ(original.size(), 16u);

    const auto after = decodeTrackZero(write.run(machine, target));
    EXPECT_TRUE(machine.card->drives[0].dirty);
    ASSERT_EQ(after.size(), 16u) << "every sector still decodes";
    for (const auto& [number, found] : after) {
      if (number == target) {
        EXPECT_EQ(found.data, write.sector) << "the written sector reads back";
      } else {
        EXPECT_EQ(found.data, original.at(number).data) << "sector " << number << " untouched";
      }
    }
  }
}

// Without the P6 PROM dump the built-in sequencer writes: the same guest
// write behind every sector of track 0, each at its own angle and timing,
// decodes as through the real 341-0028 PROM, with the five self-sync bytes
// on the disk as eight 1 bits and two 0 bits each.
TEST(DiskIISequencerBoot, BuiltInSequencerWritesWhatTheP6PromWrites) {
  QELP_REQUIRE_TESTDATA("disks/woz/dos33master_1.woz");
  QELP_REQUIRE_TESTDATA("roms/disk2/341-0028_P6_sequencer_16sector.bin");
  ImageFiles files;
  GuestSectorWrite write;
  const std::string disk = GuestSectorWrite::writableWoz(files, "rw.woz");
  // The self-sync bytes before the written field, as cells: 40 cycles apart,
  // each is eight 1 bits and two 0 bits; the last, 42 cycles before the
  // field's first byte, gets a third 0 bit. Then the field's start (the
  // prologue D5 AA AD and data of no other sector).
  std::string syncAndField;
  for (int i = 0; i < 3; ++i) syncAndField += "1111111100";
  syncAndField += "11111111000";
  for (size_t i = 0; i < 8; ++i) {
    for (int bit = 7; bit >= 0; --bit) syncAndField += (write.field[i] >> bit & 1) ? '1' : '0';
  }
  for (u8 target = 0; target < 16; ++target) {
    SCOPED_TRACE("sector " + std::to_string(target));
    Bytes tracks[2];
    for (const bool p6 : {false, true}) {
      SequencerMachine machine(disk, [&](DiskIICard& card) {
        if (p6) loadP6(card);
      });
      ASSERT_TRUE(machine.ok());
      machine.card->drives[0].sessionOnly = true;  // the file stays as it is for the next case
      tracks[p6] = write.run(machine, target);
      std::string cells;
      for (const u8 cell : machine.card->drives[0].quarterTrackBits[0]) cells += cell ? '1' : '0';
      EXPECT_NE(cells.find(syncAndField), std::string::npos) << (p6 ? "P6 PROM" : "built-in");
    }
    const auto builtIn = decodeTrackZero(tracks[0]);
    const auto prom = decodeTrackZero(tracks[1]);
    ASSERT_EQ(prom.size(), 16u);
    EXPECT_EQ(prom.at(target).data, write.sector);
    for (const auto& [number, found] : prom) {
      const auto same = builtIn.find(number);
      if (same == builtIn.end()) {
        ADD_FAILURE() << "sector " << int{number} << " no longer decodes";
      } else {
        EXPECT_EQ(same->second.data, found.data) << "sector " << int{number};
      }
    }
  }
}
