// Whole-machine runs through the sequencer on the real CPU and Memory with
// the fixture system ROM: the DOS 3.3 master as a WOZ and the 13-sector DOS
// 3.2.1 master boot to the point where their boot code has loaded DOS and
// jumps into it; a guest routine writes a sector through the sequencer; and
// a boot runs the same way twice.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "../media/GcrTestDecoder.h"
#include "DiskIICardTestSupport.h"
#include "DiskIIMachine.h"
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

Bytes readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Disk bytes as a controller reads `cells` twice around, keeping the second pass.
Bytes nibblesOfCells(const std::vector<u8>& cells) {
  Bytes out;
  u8 shift = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (u8 cell : cells) {
      shift = static_cast<u8>(shift << 1 | cell);
      if (shift & 0x80) {
        if (pass == 1) out.push_back(shift);
        shift = 0;
      }
    }
  }
  return out;
}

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
  ASSERT_TRUE(machine.ok);
  ASSERT_TRUE(machine.card->sequencerMode);
  ASSERT_TRUE(machine.runTo(dosLoadedEntry, bootBudget)) << "stopped at $" << std::hex << machine.cpu->PC;

  // The sectors of tracks 0-2 as an independent reader finds them in the cells.
  DiskImage image;
  ASSERT_TRUE(image.load(woz));
  SectorSet sectors;
  for (int track = 0; track < 3; ++track) {
    const Bytes nibbles = nibblesOfCells(image.quarterTrackBits[static_cast<size_t>(4 * track)]);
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
  const Bytes file = readAll(disk);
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
    ASSERT_TRUE(machine.ok);
    ASSERT_TRUE(machine.card->thirteenSectorMode);
    ASSERT_TRUE(machine.card->sequencerMode);
    bootSlot6(machine);
    ASSERT_TRUE(machine.runTo(dosLoadedEntry, bootBudget)) << "stopped at $" << std::hex << machine.cpu->PC;
    expectImageFromSectors(*machine.memory, sectors);
  }
}

TEST(DiskIISequencerBoot, TwoRunsOfAWozBootTraceAlike) {
  QELP_REQUIRE_TESTDATA("disks/woz/dos33master_1.woz");
  const auto traceHash = [](bool everyTick) {
    SequencerMachine machine(testdata("disks/woz/dos33master_1.woz"));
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
    return hash;
  };
  const u64 first = traceHash(false);
  EXPECT_EQ(first, traceHash(false)) << "weak bits and jitter are the same each run";
  EXPECT_EQ(first, traceHash(true)) << "the event-jumping run and plain stepping boot alike";
}

// The guest's own write loop (tests/disk2/fixtures/sector-writer.s) writes a
// data field behind a sector's address field; the disk then holds the new
// sector and every other sector as it was.
TEST(DiskIISequencerBoot, GuestWriteRoutineWritesASector) {
  QELP_REQUIRE_TESTDATA("disks/woz/dos33master_1.woz");
  QELP_REQUIRE_TESTDATA("roms/disk2/341-0028_P6_sequencer_16sector.bin");
  ImageFiles files;
  Bytes woz = readAll(testdata("disks/woz/dos33master_1.woz"));
  woz[0x16] = 0;  // INFO write-protect flag off; no CRC
  woz[8] = woz[9] = woz[10] = woz[11] = 0;
  // One file per case: a case's disk is saved when its card goes.
  const std::string writableWoz = files.write("rw.woz", woz);
  const std::string writableWoz2 = files.write("rw2.woz", woz);
  const std::string dsk = files.dos("rw.dsk");
  const Bytes writer = readAll(QELP_DISK2_FIXTURE_DIR "/sector-writer.bin");
  ASSERT_FALSE(writer.empty());

  std::array<u8, 256> sector{};
  for (size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<u8>(i * 37 + 11);
  Bytes field(dataField62Bytes);
  u8* out = field.data();
  encodeDataField62(out, sector.data());
  constexpr u8 target = 5;

  struct Case {
    const char* name;
    std::string disk;
    bool p6;
  };
  const Case cases[] = {{"WOZ, built-in sequencer", writableWoz, false},
                        {"sector image, P6 PROM", dsk, true},
                        {"WOZ, P6 PROM", writableWoz2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SequencerMachine machine(c.disk, [&](DiskIICard& card) {
      if (c.p6) {
        EXPECT_TRUE(card.loadLssProm(testdata("roms/disk2/341-0028_P6_sequencer_16sector.bin"), true));
      }
    });
    ASSERT_TRUE(machine.ok);
    ASSERT_TRUE(machine.card->sequencerMode);
    machine.card->progressSource = &machine.cpu->cycles;
    const auto before = [&] {
      DiskImage& disk = machine.card->drives[0];
      const Bytes nibbles = disk.isWoz ? nibblesOfCells(disk.quarterTrackBits[0])
                                       : Bytes(disk.trackNibbles(0), disk.trackNibbles(0) + 6656);
      return gcrtest::decodeTrack(nibbles.data(), static_cast<int>(nibbles.size()), false);
    };
    const auto original = before();
    ASSERT_EQ(original.size(), 16u);

    for (size_t i = 0; i < writer.size(); ++i)
      machine.memory->writeFast(static_cast<u16>(0x0800 + i), writer[i]);
    for (size_t i = 0; i < field.size(); ++i)
      machine.memory->writeFast(static_cast<u16>(0x4000 + i), field[i]);
    machine.memory->writeFast(0x0300, target);
    machine.cpu->PC = 0x0800;
    const u16 done = static_cast<u16>(0x0800 + writer.size() - 3);
    ASSERT_TRUE(machine.runTo(done, 3'000'000)) << "stopped at $" << std::hex << machine.cpu->PC;
    ASSERT_EQ(machine.memory->peek(0x0301), 0xA5) << "written";
    machine.card->tick(3'000'000);  // the motor runs out

    DiskImage& disk = machine.card->drives[0];
    EXPECT_TRUE(disk.dirty);
    const auto after = before();
    ASSERT_EQ(after.size(), 16u) << "every sector still decodes";
    for (const auto& [number, found] : after) {
      if (number == target) {
        EXPECT_EQ(found.data, sector) << "the written sector reads back";
      } else {
        EXPECT_EQ(found.data, original.at(number).data) << "sector " << number << " untouched";
      }
    }
  }
}
