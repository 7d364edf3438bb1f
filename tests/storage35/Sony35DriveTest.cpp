// The Sony drive on its own: status lines, steps and their noise, clock
// changes, the spinning block image, the record, and eject with its save
// (at once, through the write-back queue, refused, or outlived).

#include "storage35/Sony35Drive.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "Disk35TestDisks.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace qelp::test {
namespace {

// Records each sound-sink call as text so that tests compare the exact sequence; cycle arguments
// and the motor call's second argument are ignored.
struct NoiseLog final : FloppySoundSink {
  std::vector<std::string> events;
  void motorChanged(bool on, bool) override { events.push_back(on ? "motor on" : "motor off"); }
  void headStepped(int track, u64) override { events.push_back("step " + std::to_string(track)); }
  void diskInserted() override { events.push_back("inserted"); }
  void diskInOut(int in) override { events.push_back(in ? "in" : "out"); }
  void headAtStop(u64) override { events.push_back("stop"); }
  void repeatNoise() override { events.push_back("repeat"); }
};

// A write-back queue that keeps what it is given until the test runs it.
struct HeldQueue final : Disk35WriteBackSink {
  struct Entry {
    PendingDiskSave save;
    std::function<void(bool, const std::string&)> done;
  };
  std::vector<Entry> entries;
  bool accepting = true;
  // Returning false hands the save back to the drive, which then writes it at once.
  bool enqueue(PendingDiskSave&& save, std::function<void(bool, const std::string&)> done) override {
    if (!accepting || !save.valid) return false;
    entries.push_back({std::move(save), std::move(done)});
    return true;
  }
  // Writes and completes the first entry.
  void runFirst() {
    // Entries run in the order they came; entries must not be empty.
    Entry entry = std::move(entries.front());
    entries.erase(entries.begin());
    std::string error;
    // The commit's error text reaches the completion unchanged.
    const bool ok = entry.save.commit(error, nullptr);
    entry.done(ok, error);
  }
};

// Strobes command `index` (8-15 with head select).
void strobe(Sony35Drive& drive, int index, u64 cycle = 100) {
  // The low three bits are latched with bit 3 clear, set, then clear again, with head select
  // giving bit 3 of the index; index 12 sets head select and latches 4, 12, 4.
  drive.setHeadSelect((index & 8) != 0);
  drive.latch(static_cast<u8>(index & 7), cycle);
  drive.latch(static_cast<u8>((index & 7) | 8), cycle);
  drive.latch(static_cast<u8>(index & 7), cycle);
}

int senseLine(Sony35Drive& drive, int index, u64 cycle = 100) {
  // A line is selected the same way without raising bit 3, then sensed at the same cycle.
  drive.setHeadSelect((index & 8) != 0);
  drive.latch(static_cast<u8>(index & 7), cycle);
  return drive.sense(cycle);
}

std::vector<u8> fileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file gives an empty vector.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Sony35Drive, StatusLinesWithoutADisk) {
  Disk35Image image;
  Sony35Drive drive;
  drive.attachImage(&image);
  drive.powerReset();
  struct Line {
    int index, value;
  };
  // The level of each of the 16 lines after a power reset with no disk mounted.
  const Line lines[] = {{0, 0}, {1, 1}, {2, 1},  {3, 1},  {4, 0},  {5, 0},  {6, 1},  {7, 0},
                        {8, 1}, {9, 1}, {10, 0}, {11, 0}, {12, 0}, {13, 0}, {14, 1}, {15, 0}};
  for (const Line& line : lines) EXPECT_EQ(senseLine(drive, line.index), line.value) << line.index;
  // The disk switch reads 1 until it is acknowledged.
  strobe(drive, Sony35Drive::commandAcknowledge & 7);
  // Latching the same low bits with head select off selects command 4, which leaves the switch
  // set.
  EXPECT_EQ(senseLine(drive, 3), 1) << "command 4 is not 12";
  strobe(drive, Sony35Drive::commandAcknowledge);
  EXPECT_EQ(senseLine(drive, 3), 0);
  // With no disk no transition ever comes.
  EXPECT_EQ(drive.nextFluxTransition(1000, 0), Sony35Drive::noTransition);
}

TEST(Sony35Drive, StepsMoveBetweenTheEndsAndOnlyRealStepsMakeNoise) {
  struct Case {
    int from;
    bool towardZero;
    int to;
    std::vector<std::string> noise;
  };
  // Stepping past either end leaves the track and makes no noise; an interior step moves one track
  // and makes one step noise.
  const std::vector<Case> cases = {
      {0, true, 0, {}}, {79, false, 79, {}}, {5, true, 4, {"step 4"}}, {5, false, 6, {"step 6"}}};
  for (const Case& c : cases) {
    Sony35Drive drive;
    NoiseLog noise;
    drive.sound = &noise;
    drive.track = c.from;
    strobe(drive, c.towardZero ? Sony35Drive::commandStepIn : Sony35Drive::commandStepOut);
    strobe(drive, Sony35Drive::commandStep);
    EXPECT_EQ(drive.track, c.to) << c.from << c.towardZero;
    EXPECT_EQ(noise.events, c.noise) << c.from << c.towardZero;
    EXPECT_EQ(senseLine(drive, 10), c.to == 0 ? 0 : 1);
  }
}

TEST(Sony35Drive, MotorCommandsAndPowerResetReportTheMotor) {
  Sony35Drive drive;
  NoiseLog noise;
  drive.sound = &noise;
  strobe(drive, Sony35Drive::commandMotorOn);
  // A repeated motor-on and a repeated power reset each add no event.
  strobe(drive, Sony35Drive::commandMotorOn);
  EXPECT_EQ(senseLine(drive, 2), 0);
  drive.powerReset();
  drive.powerReset();
  EXPECT_EQ(noise.events, (std::vector<std::string>{"motor on", "motor off"}));
}

TEST(Sony35Drive, AClockChangeRecomputesThePeriodsAndForgetsTheTrack) {
  Disk35Image image;
  ASSERT_TRUE(image.mount(plainDisk(1600)));
  Sony35Drive drive;
  drive.attachImage(&image);
  drive.loadTrack(0, 0);
  ASSERT_EQ(drive.cachedTrack, 0);
  // The unchanged clock keeps the cached track; a new clock drops it to -1 and recomputes all five
  // zone periods.
  drive.setClockHz(Sony35Drive::defaultClockHz);
  EXPECT_EQ(drive.cachedTrack, 0);
  drive.setClockHz(1'015'625.0);
  EXPECT_EQ(drive.cachedTrack, -1);
  EXPECT_EQ(drive.zonePeriods, (std::array<u64, 5>{154'663, 142'045, 129'104, 116'071, 103'283}));
}

TEST(Sony35Drive, ABlockImageSpinsItsEncodedTrack) {
  Disk35Image image;
  ASSERT_TRUE(image.mount(plainDisk(1600, 2)));
  Sony35Drive drive;
  drive.attachImage(&image);
  std::vector<u8> cells;
  image.encodeTrack(0, 0, cells);
  const i64 g = static_cast<i64>(cells.size());
  const i64 R = 7 * 155'745;
  // The first 1 cell after tick t, found by walking the cells.
  const auto expected = [&](i64 t) {
    // k rounds down for negative t too: t = -100 gives k = -1, so the search starts one revolution
    // before tick 0.
    const i64 k = t >= 0 ? t / R : -((-t + R - 1) / R);
    for (i64 rev = k;; ++rev) {
      for (i64 i = 0; i < g; ++i) {
        // Cell i of revolution rev sits at rev * R + R * i / g with integer division; the strict
        // at > t means a t on a transition finds the next one.
        const i64 at = rev * R + R * i / g;
        if (cells[static_cast<size_t>(i)] && at > t) return at;
      }
    }
  };
  // The ticks cover revolution edges (R - 1, R), a later revolution and a negative start.
  for (const i64 t : {i64{0}, i64{1}, i64{5000}, R - 1, R, 3 * R + 12'345, i64{-100}}) {
    EXPECT_EQ(static_cast<i64>(drive.nextFluxTransition(static_cast<u64>(t), 0)), expected(t)) << t;
  }
  // Past the last 1 cell of a revolution: the first one of the next.
  i64 last = 0;
  // last is the tick of the final 1 cell of revolution 0; from there the search must wrap into the
  // next revolution.
  for (i64 i = 0; i < g; ++i) {
    if (cells[static_cast<size_t>(i)]) last = R * i / g;
  }
  EXPECT_EQ(static_cast<i64>(drive.nextFluxTransition(static_cast<u64>(last), 0)), expected(last));
  // The tachometer needs the motor.
  EXPECT_EQ(senseLine(drive, 11, 0), 0);
  drive.motorOn = true;
  EXPECT_EQ(senseLine(drive, 11, 0), 1);
}

TEST(Sony35Drive, RecordLayout) {
  Sony35Drive drive;
  drive.motorOn = true;
  drive.track = 42;
  drive.setDriveSelect(true);
  drive.latch(5, 0x1122334455667788ull);
  // The record ends with this latch's cycle, low byte first, after the values of both latches and
  // the state bytes set above.
  drive.latch(3, 0x0102030405060708ull);
  std::vector<u8> record;
  drive.saveState(record);
  const std::vector<u8> expected = {
      'S', 'O', 'N', 'Y', 1, 0, 0x01 | 0x02 | 0x08, 42, 3, 5, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(record, expected);
}

// ---- eject ----

struct EjectRig {
  // dir must be declared before path, whose initializer uses it.
  TempDir dir;
  std::filesystem::path path = dir / "disk.po";
  Disk35Image image;
  Sony35Drive drive;
  NoiseLog noise;
  Block changed = patternBlock(5, 99);

  // A mounted block image whose file holds salt 1, with block 5 changed since.
  EjectRig() {
    // The file holds salt 1 while block 5 changes only in memory, so the image is dirty and the
    // file lacks the change until a save.
    const std::vector<u8> original = patternBlocks(1600, 1);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(original.data()), static_cast<std::streamsize>(original.size()));
    EXPECT_TRUE(image.mount(plainDisk(1600, 1, path.string())));
    EXPECT_TRUE(image.writeBlock(5, changed.data()));
    drive.attachImage(&image);
    drive.sound = &noise;
  }
  bool fileHasTheChange() {
    const std::vector<u8> bytes = fileBytes(path);
    // Block 5 starts at byte 2560 of the file.
    return bytes.size() == 1600 * 512 && std::equal(changed.begin(), changed.end(), bytes.begin() + 5 * 512);
  }
};

TEST(Sony35DriveEject, WithoutAQueueTheSaveIsWrittenAtOnce) {
  EjectRig rig;
  // With no queue the save happens inside the strobe: the disk is unmounted, one out noise is
  // made, and the switch line reads 1 again.
  strobe(rig.drive, Sony35Drive::commandEject);
  EXPECT_FALSE(rig.image.mounted);
  EXPECT_TRUE(rig.fileHasTheChange());
  EXPECT_EQ(rig.noise.events, (std::vector<std::string>{"out"}));
  EXPECT_EQ(senseLine(rig.drive, 3), 1);
}

TEST(Sony35DriveEject, ASecondEjectWhileTheSaveIsPendingIsIgnored) {
  EjectRig rig;
  HeldQueue queue;
  rig.drive.writeBackSink = &queue;
  strobe(rig.drive, Sony35Drive::commandEject);
  // The second eject finds a save pending and queues nothing.
  strobe(rig.drive, Sony35Drive::commandEject);
  ASSERT_EQ(queue.entries.size(), 1u);
  EXPECT_TRUE(rig.image.mounted);
  EXPECT_TRUE(rig.drive.ejectPending);
  queue.runFirst();
  EXPECT_FALSE(rig.image.mounted);
  EXPECT_FALSE(rig.drive.ejectPending);
  EXPECT_TRUE(rig.fileHasTheChange());
  EXPECT_EQ(rig.noise.events, (std::vector<std::string>{"out"}));
}

TEST(Sony35DriveEject, AChangeDuringThePendingSaveGoesRoundAgain) {
  EjectRig rig;
  HeldQueue queue;
  rig.drive.writeBackSink = &queue;
  strobe(rig.drive, Sony35Drive::commandEject);
  // A write after the save was queued makes that save stale, so running it queues another instead
  // of unmounting.
  rig.changed = patternBlock(5, 77);
  ASSERT_TRUE(rig.image.writeBlock(5, rig.changed.data()));
  queue.runFirst();
  EXPECT_TRUE(rig.image.mounted);
  ASSERT_EQ(queue.entries.size(), 1u);
  queue.runFirst();
  EXPECT_FALSE(rig.image.mounted);
  EXPECT_TRUE(rig.fileHasTheChange());
}

TEST(Sony35DriveEject, AQueueThatNoLongerTakesSavesGetsTheSaveWrittenAtOnce) {
  EjectRig rig;
  HeldQueue queue;
  // A refused enqueue falls back to the direct save.
  queue.accepting = false;
  rig.drive.writeBackSink = &queue;
  strobe(rig.drive, Sony35Drive::commandEject);
  EXPECT_FALSE(rig.image.mounted);
  EXPECT_FALSE(rig.drive.ejectPending);
  EXPECT_TRUE(rig.fileHasTheChange());
}

TEST(Sony35DriveEject, AFailingSaveKeepsTheDiskDirty) {
  for (const bool queued : {false, true}) {
    EjectRig rig;
    HeldQueue queue;
    if (queued) rig.drive.writeBackSink = &queue;
    // The folder goes away under the image, so its temporary file cannot be made.
    std::filesystem::remove_all(rig.dir.path());
    LogCapture log;
    const u64 generation = rig.image.tracker.dirtyGeneration;
    strobe(rig.drive, Sony35Drive::commandEject);
    if (queued) queue.runFirst();
    EXPECT_TRUE(rig.image.mounted) << queued;
    EXPECT_TRUE(rig.image.dirty) << queued;
    EXPECT_GT(rig.image.tracker.dirtyGeneration, generation) << queued;
    EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(), [](const std::string& line) {
      return line.starts_with("WARN Sony35: eject refused: ");
    })) << queued;
    EXPECT_TRUE(rig.noise.events.empty()) << queued;
    // The folder is recreated before this iteration's TempDir is destroyed.
    std::filesystem::create_directories(rig.dir.path());
  }
}

TEST(Sony35DriveEject, AReadOnlyFolderRefusesTheEject) {
  // Permission bits do not stop root, so the refusal could not happen.
  if (geteuid() == 0) GTEST_SKIP() << "a read-only folder does not stop root";
  EjectRig rig;
  // Read and execute only: no new file can be made in the folder.
  std::filesystem::permissions(rig.dir.path(),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  LogCapture log;
  strobe(rig.drive, Sony35Drive::commandEject);
  // Full permissions come back before the checks, so the folder can be removed afterwards.
  std::filesystem::permissions(rig.dir.path(), std::filesystem::perms::owner_all);
  EXPECT_TRUE(rig.image.mounted);
  EXPECT_TRUE(rig.image.dirty);
  EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(), [](const std::string& line) {
    return line.starts_with("WARN Sony35: eject refused: ");
  }));
}

TEST(Sony35DriveEject, ACompletionAfterTheDriveIsGoneDoesNothing) {
  EjectRig rig;
  HeldQueue queue;
  {
    // The drive is destroyed before the save completes; the completion still writes the file but
    // leaves the image mounted.
    Sony35Drive drive;
    drive.attachImage(&rig.image);
    drive.writeBackSink = &queue;
    strobe(drive, Sony35Drive::commandEject);
  }
  ASSERT_EQ(queue.entries.size(), 1u);
  queue.runFirst();
  EXPECT_TRUE(rig.image.mounted);
  EXPECT_TRUE(rig.fileHasTheChange());
}

}  // namespace
}  // namespace qelp::test
