// The logic state sequencer on its own: PROM commands, the built-in
// sequencer's read and write behaviour, write batches, noise without flux,
// and the event-jumping run checked against plain tick-by-tick stepping.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <random>

#include "../media/GcrTestDecoder.h"
#include "DiskIICardTestSupport.h"
#include "services/DebugTraces.h"
#include "services/OutputLog.h"
#include "support/TestPaths.h"

using namespace disk2test;

namespace {

std::string testdata(const std::string& relative) { return (qelp::test::testdataDir() / relative).string(); }

const std::string p6Prom = "roms/disk2/341-0028_P6_sequencer_16sector.bin";
const std::string dos33Woz = "disks/woz/dos33master_1.woz";

// Disk bytes as a guest's read loop sees them: a read of $C0nC every `step`
// cycles, each byte with bit 7 set taken once.
Bytes readStream(DiskIICard& card, int cycles, int step) {
  Bytes out;
  bool held = false;
  for (int c = 0; c < cycles; c += step) {
    card.tick(step);
    const u8 v = card.ioRead(reg::q6Off);
    if ((v & 0x80) && !held) out.push_back(v);
    held = (v & 0x80) != 0;
  }
  return out;
}

// Moves the head of the selected drive one whole track inward.
void stepInward(DiskIICard& card) {
  for (int k = 1; k <= 4; ++k) {
    energise(card, inwardPatterns[(card.headQuarterTrack[static_cast<size_t>(card.selectedDrive)] + 1) % 8]);
    card.tick(3000);
  }
}

}  // namespace

TEST(DiskIISequencer, PromOutputSetsStateAndRunsItsCommand) {
  ImageFiles files;
  for (const bool protect : {false, true}) {
    DiskIICard card(6);
    ASSERT_TRUE(card.insertDisk(0, files.dos()));
    card.drives[0].writeProtected = protect;
    card.sequencerIndex = 0;
    card.dataRegister = 0;
    card.applySequencerOutput(0x5A);  // state bits from $5x, command SR
    EXPECT_EQ(card.sequencerIndex, protect ? 0x62 : 0x60);
    EXPECT_EQ(card.dataRegister, protect ? 0x80 : 0x00);
  }
  struct Case {
    u8 command;
    u8 expected;
  };
  // From $41 with the write latch $C3: NOP, CLR, SL0, SL1, LD.
  for (const Case c : {Case{8, 0x41}, Case{12, 0x41}, Case{0, 0x00}, Case{7, 0x00}, Case{9, 0x82},
                       Case{13, 0x83}, Case{11, 0xC3}, Case{15, 0xC3}}) {
    DiskIICard card(6);
    card.dataRegister = 0x41;
    card.writeLatch = 0xC3;
    card.applySequencerOutput(c.command);
    EXPECT_EQ(card.dataRegister, c.expected) << int{c.command};
    EXPECT_EQ((card.sequencerIndex & 0x02) != 0, (c.expected & 0x80) != 0) << "QA follows bit 7";
  }
}

// The PROMs whose runs are checked: random bytes made here, or the real P6.
struct PromRunCase {
  const char* name;
  bool realP6;
};

void PrintTo(const PromRunCase& c, std::ostream* out) { *out << c.name; }

class PromRuns : public testing::TestWithParam<PromRunCase> {};

INSTANTIATE_TEST_SUITE_P(DiskIISequencer, PromRuns,
                         testing::Values(PromRunCase{"RandomBytes", false}, PromRunCase{"P6_341_0028", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A run of the PROM while not writing, over a span with fixed inputs, ends
// where one PROM command per tick leads: for the real P6 PROM, whose reading
// takes precomputed moves of many ticks, and for random bytes, whose loads
// and right shifts those moves leave to stepping.
TEST_P(PromRuns, EndWhereOneCommandPerTickLeads) {
  if (GetParam().realP6) QELP_REQUIRE_TESTDATA(p6Prom);
  ImageFiles files;
  std::mt19937 random(11);
  Bytes noise(256);
  for (u8& byte : noise) byte = static_cast<u8>(random());
  const std::string path = GetParam().realP6 ? testdata(p6Prom) : files.write("noise.bin", noise);
  DiskIICard run(6);
  DiskIICard stepped(6);
  for (DiskIICard* card : {&run, &stepped}) {
    ASSERT_TRUE(card->loadLssProm(path, true));
    card->writeLatch = 0xA5;
    card->phasePattern[0] = 0x02;  // phase 1 on: SR shifts in the protect sense
  }
  for (int trial = 0; trial < 4000; ++trial) {
    const u8 index = static_cast<u8>(random() & ~0x08);  // Q7 off; Q6 either way
    const u8 data = static_cast<u8>(random());
    const i64 ticks = 1 + static_cast<i64>(random() % 40);
    run.sequencerIndex = stepped.sequencerIndex = index;
    run.dataRegister = stepped.dataRegister = data;
    run.sequencerTick = 0;
    run.stepSequencerUntil(ticks);
    for (i64 t = 0; t < ticks; ++t)
      stepped.applySequencerOutput(stepped.proms.lssProm[stepped.sequencerIndex]);
    ASSERT_EQ(run.sequencerIndex, stepped.sequencerIndex) << "trial " << trial;
    ASSERT_EQ(run.dataRegister, stepped.dataRegister) << "trial " << trial;
    ASSERT_EQ(run.sequencerTick, static_cast<u64>(ticks));
  }
}

TEST(DiskIISequencer, BuiltInReadShiftsOneBitPerCellAndHoldsANibble) {
  DiskIICard card(6);
  card.sequencerIndex = 0x10;
  std::vector<u8> seen;
  for (int tick = 0; tick < 8 * 20; ++tick) {
    // A transition every 8 ticks: every cell holds a 1.
    card.sequencerIndex =
        static_cast<u8>(tick % 8 == 0 ? card.sequencerIndex & ~0x10 : card.sequencerIndex | 0x10);
    card.sequencerStepWithoutProm();
    if (tick % 8 == 3) seen.push_back(card.dataRegister);  // just after each cell boundary
  }
  const std::vector<u8> expected = {0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F, 0xFF, 0xFF, 0x03,
                                    0x07, 0x0F, 0x1F, 0x3F, 0x7F, 0xFF, 0xFF, 0x03, 0x07, 0x0F};
  EXPECT_EQ(seen, expected);
}

TEST(DiskIISequencer, BuiltInWriteFlipsOncePerCellFiveTicksAfterTheBoundary) {
  DiskIICard card(6);
  card.sequencerIndex = 0x10 | 0x08 | 0x04;  // write mode, load
  card.writeLatch = 0xFF;
  card.bitCellCounter = 1;  // a boundary on the first tick
  for (int tick = 0; tick < 8 * 4; ++tick) {
    card.sequencerStepWithoutProm();
    ++card.sequencerTick;
  }
  ASSERT_EQ(card.writeFluxCount, 4);
  EXPECT_EQ(card.writeFluxTimes[0], 5);
  EXPECT_EQ(card.writeFluxTimes[1], 13);
  EXPECT_EQ(card.writeFluxTimes[2], 21);
  EXPECT_EQ(card.writeFluxTimes[3], 29);
}

TEST(DiskIISequencer, ThirtyChangesAndAQuietTickMakeOneMerge) {
  ImageFiles files;
  for (const bool phase1 : {false, true}) {
    SCOPED_TRACE(phase1 ? "phase 1 energised" : "writable");
    DiskIICard card(6);
    ASSERT_TRUE(card.insertDisk(0, files.dos()));
    card.phasePattern[0] = phase1 ? 0x02 : 0x00;
    card.motorState = 1;
    card.rotationOrigin[0] = 0;
    // Inside a sector's data, where the $FF bytes written differ from the disk.
    card.writeFluxStart = 200000;
    card.sequencerTick = 200000;
    bool level = false;
    for (int i = 0; i < 30; ++i) {
      level = !level;
      card.captureWriteLevel(level);
      card.sequencerTick += 8;
    }
    EXPECT_EQ(card.writeFluxCount, 30);
    card.captureWriteLevel(level);  // quiet: the batch goes
    EXPECT_EQ(card.writeFluxCount, 0);
    EXPECT_EQ(card.writeFluxStart, card.sequencerTick);
    EXPECT_EQ(card.drives[0].nibbleWriteState[0].lastEndTick, phase1 ? INT64_MIN : 200000 + 30 * 8);
    EXPECT_EQ(card.drives[0].nibbleWriteState[0].windowStartTick, phase1 ? 0 : 200000);
  }
}

TEST(DiskIISequencer, NoFluxReadsNoiseAndAStoppedMotorFreezesTheRegister) {
  QELP_REQUIRE_TESTDATA(p6Prom);
  ImageFiles files;
  DiskIICard card(6);
  ASSERT_TRUE(card.insertDisk(0, files.dos()));
  ASSERT_TRUE(card.loadLssProm(testdata(p6Prom), true));
  ASSERT_TRUE(card.insertDisk(0, files.dos()));
  ASSERT_TRUE(card.sequencerMode);
  (void)card.ioRead(reg::motorOn);
  card.headQuarterTrack[0] = 159;  // track 39.75 reads slot 156: nothing there
  card.tick(1000);
  const u8 first = card.ioRead(reg::q6Off);
  EXPECT_EQ(first & 0x80, 0x80);
  EXPECT_EQ(card.sequencerTick, 2 * card.diskClock() + 1);
  card.tick(5000);
  EXPECT_NE(card.ioRead(reg::q6Off), first) << "the noise changes with the tick";

  card.headQuarterTrack[0] = 0;
  card.modeRegister = 0x04;  // motor off at once
  (void)card.ioRead(reg::motorOff);
  EXPECT_EQ(card.motorState, 0);
  const u64 tick = card.sequencerTick;
  const u8 held = card.dataRegister;
  card.tick(10000);
  EXPECT_EQ(card.ioRead(reg::q6Off), held);
  EXPECT_EQ(card.sequencerTick, tick);
}

TEST(DiskIISequencer, ReadsDecodableTracksFromWozAndSectorImages) {
  QELP_REQUIRE_TESTDATA(dos33Woz);
  QELP_REQUIRE_TESTDATA(p6Prom);
  ImageFiles files;
  struct Case {
    const char* name;
    std::string disk;
    bool p6;
  };
  const Case cases[] = {{"WOZ, built-in sequencer", testdata(dos33Woz), false},
                        {"WOZ, P6 PROM", testdata(dos33Woz), true},
                        {"sector image, P6 PROM", files.dos(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskIICard card(6);
    if (c.p6) {
      ASSERT_TRUE(card.loadLssProm(testdata(p6Prom), true));
    }
    ASSERT_TRUE(card.insertDisk(0, c.disk));
    ASSERT_TRUE(card.sequencerMode);
    (void)card.ioRead(reg::motorOn);
    for (int track = 0; track < 3; ++track) {
      const Bytes stream = readStream(card, 450000, 4);  // two revolutions
      const auto sectors = gcrtest::decodeTrack(stream.data(), static_cast<int>(stream.size()), false);
      EXPECT_EQ(sectors.size(), 16u) << "track " << track;
      for (const auto& [number, found] : sectors) EXPECT_EQ(found.address.track, track);
      stepInward(card);
    }
  }
}

// The event-jumping run against plain stepping: a seeded mix of reads, motor
// stops, head moves, drive changes and writes gives the same data-register
// stream and the same disk.
TEST(DiskIISequencer, EventJumpingAgreesWithTickByTickStepping) {
  QELP_REQUIRE_TESTDATA(dos33Woz);
  QELP_REQUIRE_TESTDATA(p6Prom);
  ImageFiles files;
  Bytes wozCopy = readFileBytes(testdata(dos33Woz));
  wozCopy[0x16] = 0;  // INFO write-protect flag off
  wozCopy[8] = wozCopy[9] = wozCopy[10] = wozCopy[11] = 0;
  const std::string writableWoz = files.write("rw.woz", wozCopy);
  // The same with runs of 192 zero bits through every track (a WOZ 1 track
  // is 6,656 bytes from offset 256): quiet spans many cells long and the
  // weak bits that show up in them.
  for (size_t track = 0; track < 35; ++track) {
    for (const size_t at : {40u, 900u, 2500u, 4200u, 6000u})
      std::fill_n(wozCopy.begin() + static_cast<std::ptrdiff_t>(256 + track * 6656 + at), 24, u8{0});
  }
  const std::string quietWoz = files.write("quiet.woz", wozCopy);
  struct Case {
    const char* name;
    std::string disk;
    bool p6;
  };
  const Case cases[] = {{"WOZ, built-in sequencer", writableWoz, false},
                        {"WOZ with long quiet runs, built-in sequencer", quietWoz, false},
                        {"WOZ with long quiet runs, P6 PROM", quietWoz, true},
                        {"WOZ, P6 PROM", writableWoz, true},
                        {"sector image, P6 PROM", files.dos(), true},
                        {"nibble image, built-in sequencer", files.nib(0x96), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskIICard jumping(6);
    DiskIICard stepping(6);
    stepping.sequencerStepsEveryTick = true;
    for (DiskIICard* card : {&jumping, &stepping}) {
      if (c.p6) {
        ASSERT_TRUE(card->loadLssProm(testdata(p6Prom), true));
      }
      ASSERT_TRUE(card->insertDisk(0, c.disk));
      ASSERT_TRUE(card->insertDisk(1, files.dos("second.dsk")));
    }
    std::mt19937 random(7);
    std::vector<u8> streamA;
    std::vector<u8> streamB;
    for (int op = 0; op < 6000; ++op) {
      const u32 r = random() % 1000;
      const int cycles = 1 + static_cast<int>(random() % 40);
      u8 reg = reg::q6Off;
      bool write = false;
      u8 value = 0;
      if (r < 8) {
        reg = reg::motorOff;
      } else if (r < 40) {
        reg = reg::motorOn;
      } else if (r < 48) {
        reg = static_cast<u8>(random() % 8);  // a phase switch
      } else if (r < 50) {
        reg = random() % 2 ? reg::drive1 : reg::drive2;
      } else if (r < 58) {
        reg = reg::q7On;
      } else if (r < 70) {
        reg = reg::q7Off;
      } else if (r < 110) {
        reg = reg::q6On;
        write = true;
        value = static_cast<u8>(random() | 0x80);
      }
      for (DiskIICard* card : {&jumping, &stepping}) {
        card->tick(cycles);
        u8 got = 0;
        if (write) {
          card->ioWrite(reg, value);
        } else {
          got = card->ioRead(reg);
        }
        (card == &jumping ? streamA : streamB).push_back(got);
        (card == &jumping ? streamA : streamB).push_back(card->dataRegister);
      }
      ASSERT_EQ(jumping.sequencerTick, stepping.sequencerTick) << "op " << op;
      ASSERT_EQ(jumping.dataRegister, stepping.dataRegister) << "op " << op;
    }
    EXPECT_EQ(streamA, streamB);
    EXPECT_TRUE(jumping.drives[0].dirty || jumping.drives[1].dirty) << "the run wrote to a disk";
    for (size_t d = 0; d < 2; ++d) {
      EXPECT_EQ(jumping.drives[d].nibbleTracks, stepping.drives[d].nibbleTracks);
      for (int q = 0; q < DiskImage::quarterTrackCount; ++q)
        EXPECT_EQ(jumping.drives[d].quarterTrackBits[q], stepping.drives[d].quarterTrackBits[q]) << q;
    }
  }
}

// The built-in sequencer reading a cell at a time against plain stepping:
// polling reads, reads far apart (across the revolution's seam and the long
// quiet runs, where the transition-by-transition run takes over) and now and
// then a head move, with all of the sequencer's registers compared.
TEST(DiskIISequencer, ReadingByCellsAgreesWithTickByTickStepping) {
  QELP_REQUIRE_TESTDATA(dos33Woz);
  ImageFiles files;
  Bytes quiet = readFileBytes(testdata(dos33Woz));
  for (size_t track = 0; track < 35; ++track) {
    for (const size_t at : {40u, 2500u, 6000u})
      std::fill_n(quiet.begin() + static_cast<std::ptrdiff_t>(256 + track * 6656 + at), 24, u8{0});
  }
  const std::string cases[] = {testdata(dos33Woz), files.write("quiet.woz", quiet), files.dos(),
                               files.nib(0x96)};
  for (const std::string& disk : cases) {
    SCOPED_TRACE(disk);
    DiskIICard byCells(6);
    DiskIICard stepping(6);
    stepping.sequencerStepsEveryTick = true;
    for (DiskIICard* card : {&byCells, &stepping}) {
      ASSERT_TRUE(card->insertDisk(0, disk));
      card->ioRead(reg::motorOn);
      card->ioRead(reg::q7Off);
    }
    std::mt19937 random(11);
    for (int op = 0; op < 12000; ++op) {
      const u32 r = random() % 100;
      int cycles = 7;
      u8 reg = reg::q6Off;
      if (r >= 70 && r < 90) {
        cycles = 1 + static_cast<int>(random() % 60);
      } else if (r >= 90 && r < 98) {
        cycles = 100 + static_cast<int>(random() % 5000);
      } else if (r >= 98) {
        reg = static_cast<u8>(random() % 8);  // a phase switch
      }
      for (DiskIICard* card : {&byCells, &stepping}) {
        card->tick(cycles);
        card->ioRead(reg);
      }
      ASSERT_EQ(byCells.sequencerTick, stepping.sequencerTick) << "op " << op;
      ASSERT_EQ(byCells.dataRegister, stepping.dataRegister) << "op " << op;
      ASSERT_EQ(byCells.bitCellCounter, stepping.bitCellCounter) << "op " << op;
      ASSERT_EQ(byCells.pulseSeen, stepping.pulseSeen) << "op " << op;
      ASSERT_EQ(byCells.holdNibble, stepping.holdNibble) << "op " << op;
    }
  }
}

// The debugging aids decided once per process run in a child of this program.
TEST(DiskIISequencerTracesChild, ReadATrack) {
  if (!std::getenv(childMarker)) GTEST_SKIP() << "runs as a child of DiskIISequencerTraces";
  // As a run does when it starts: the traces the variables name, opened.
  std::vector<std::unique_ptr<qelp::OutputLog>> traces;
  for (const qelp::DebugTrace& trace : qelp::requestedDebugTraces()) {
    qelp::OutputError error;
    traces.push_back(qelp::OutputLog::open(trace.path, error));
    ASSERT_NE(traces.back(), nullptr) << trace.variable << ": " << error.code.message();
    qelp::debugTraceLogs.*trace.log = traces.back().get();
  }
  ImageFiles files;
  DiskIICard card(6);
  ASSERT_TRUE(card.loadLssProm(testdata(p6Prom), true));
  ASSERT_TRUE(card.insertDisk(0, files.dos()));
  (void)card.ioRead(reg::motorOn);
  (void)readStream(card, 20000, 4);
  EXPECT_EQ(card.readRing.size(), 4096u) << "4,096 entries at most";
  EXPECT_EQ(card.readRingCounter, 5000u - 4096u);
  qelp::debugTraceLogs = {};
  for (const auto& trace : traces) EXPECT_TRUE(trace->close().written());
}

TEST(DiskIISequencerTraces, SequencerTraceDiskStreamAndReadRing) {
  QELP_REQUIRE_TESTDATA(p6Prom);
  ImageFiles files;
  const std::string lss = files.path("lss.txt").string();
  const std::string stream = files.path("stream.csv").string();
  const auto result = runChildTest(
      "DiskIISequencerTracesChild.ReadATrack",
      {{"QELP_TRACE_LSS", lss}, {"QELP_DEBUG_DISK_STREAM", stream}, {"QELP_DEBUG_DISK_READS", ""}});
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;

  std::ifstream streamFile(stream);
  std::string line;
  ASSERT_TRUE(std::getline(streamFile, line));
  EXPECT_EQ(line, "cycle,qt,data");
  int reads = 0;
  unsigned long long cycle = 0;
  int qt = -1;
  unsigned data = 0;
  while (std::getline(streamFile, line)) {
    ASSERT_EQ(std::sscanf(line.c_str(), "%llu,%d,%02x", &cycle, &qt, &data), 3) << line;
    ++reads;
  }
  EXPECT_EQ(reads, 5000);
  EXPECT_EQ(qt, 0);
  EXPECT_EQ(cycle, 20000u);

  // Every 80th pass of the run, starting with the first.
  std::ifstream lssFile(lss);
  int lines = 0;
  while (std::getline(lssFile, line)) {
    long long tick = 0;
    long long origin = 0;
    long long next = 0;
    int transitions = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "cyc=%llu lss=%lld qt=%d rev=%lld nextFlux=%lld nflen=%d data=%02X",
                          &cycle, &tick, &qt, &origin, &next, &transitions, &data),
              7)
        << line;
    EXPECT_GT(transitions, 0);
    ++lines;
  }
  EXPECT_EQ(lines, (2 * 5000 + 79) / 80);
}
