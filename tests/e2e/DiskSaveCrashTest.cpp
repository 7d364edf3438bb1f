// Crash safety of saved images: qelp_headless is killed (SIGKILL) again and
// again while a guest program writes sectors: half the runs at random
// moments of the writing, the others at a step of the save on the way out,
// as the image's folder reports it (the temporary file created, the
// temporary file written, the image replaced). After every kill the image is
// either the previous version or a complete new one that mounts: never torn,
// never truncated. A run that ends normally leaves no temporary file behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <random>

#include "ChildProcess.h"
#include "DiskSaveSupport.h"
#include "support/SaveStepWatch.h"

namespace qelp::test {
namespace {

constexpr int killsWanted = 200;

class DiskSaveCrash : public DiskSaveRun {
 protected:
  struct Disk {
    std::string path;
    std::map<DiskSector, Bytes> original;  // every sector as first mounted
    std::string home;                      // the data home its runs use
  };

  // The image as it is now on disk: it must mount with our loader, hold every
  // sector it held before, and in each written sector either the original
  // or one whole pass of the writer. Returns the passes found.
  std::vector<unsigned> checkImage(const Disk& disk) {
    const auto image = mountForReading(disk.path);
    EXPECT_TRUE(image->mounted);
    EXPECT_TRUE(image->damageNote.empty()) << image->damageNote;
    const auto sectors = readSectors(*image);
    EXPECT_EQ(sectors.size(), disk.original.size()) << "every sector still reads";
    std::vector<unsigned> passes;
    for (const auto& [where, data] : disk.original) {
      const auto found = sectors.find(where);
      if (found == sectors.end()) continue;
      const bool written =
          std::find_if(sectorsToWrite.begin(), sectorsToWrite.end(), [&where = where](const DiskSector& s) {
            return s.track == where.track && s.physical == where.physical;
          }) != sectorsToWrite.end();
      if (!written || found->second == data) {
        EXPECT_EQ(found->second, data) << "track " << where.track << " sector " << where.physical;
        continue;
      }
      const unsigned pass = writerPass(found->second, where);
      EXPECT_NE(pass, 0u) << "a torn sector on track " << where.track << " sector " << where.physical;
      passes.push_back(pass);
    }
    return passes;
  }

  std::vector<std::filesystem::path> temporaryFiles() const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().extension() == ".qelptmp") found.push_back(entry.path());
    }
    return found;
  }
};

}  // namespace

TEST_F(DiskSaveCrash, AKilledProgramLeavesTheOldOrACompleteNewImage) {
  QELP_REQUIRE_TESTDATA("disks/525/dos33-disk.2mg");
  QELP_REQUIRE_TESTDATA("disks/woz/dos33master_1.woz");
  QELP_REQUIRE_TESTDATA(sequencerProm);
  const Bytes twoImg = readFileBytes(shared("disks/525/dos33-disk.2mg"));
  writeFileBytes(dir / "crash.dsk", Bytes(twoImg.begin() + 64, twoImg.begin() + 64 + 143360));
  writeFileBytes(dir / "crash.woz", writableWoz(readFileBytes(shared("disks/woz/dos33master_1.woz"))));
  useSequencerProm();  // the WOZ's cells are written through the 341-0028 PROM
  std::filesystem::create_directories(dir / "plain");
  std::vector<Disk> disks = {{(dir / "crash.dsk").string(), {}, (dir / "plain").string()},
                             {(dir / "crash.woz").string(), {}, (dir / "appdata").string()}};
  for (Disk& disk : disks) disk.original = readSectors(*mountForReading(disk.path));

  SaveStepWatch watch({dir.path()});
  ASSERT_TRUE(watch.ok()) << "inotify";
  std::mt19937 random(20240131);
  int kills = 0;
  std::array<int, saveSteps.size()> killsAtStep{};
  int newVersionsSeen = 0;
  for (int run = 0; kills < killsWanted && run < 3 * killsWanted; ++run) {
    const Disk& disk = disks[static_cast<size_t>(run) % disks.size()];
    // Half the runs write a few passes and exit, to be killed at a step of
    // the save on the way out; the others write until their budget ends.
    const bool finite = run % 4 < 2;
    const unsigned passes = finite ? 1 + random() % 3 : 0;
    const size_t step = static_cast<size_t>(run / 4) % saveSteps.size();
    std::vector<std::string> args = writerArgs(disk.path, writerParams(passes, sectorsToWrite));
    if (!finite) args.insert(args.end(), {"--frames", "120"});
    std::map<std::string, std::string> env = options.setEnv;
    env["LOCALAPPDATA"] = disk.home;
    watch.drain();
    ChildProcess child(headlessBinary(), args, dir.path(), env, dir / "out.txt", dir / "err.txt");
    ASSERT_TRUE(child.started());

    bool killed = false;
    const std::string image = std::filesystem::path(disk.path).filename().string();
    if (finite) {
      while (child.running() && !watch.sawWriteInPlace(image)) {
        if (watch.waitFor(saveSteps[step], image, 5)) {
          child.kill();
          killed = true;
          ++killsAtStep[step];
          break;
        }
      }
    } else if (child.runsFor(std::chrono::microseconds(random() % 60000))) {
      child.kill();
      killed = true;
    }
    // A save that skips its temporary file is found out at its first write.
    ASSERT_FALSE(watch.wroteInPlace(image))
        << "a save wrote into " << image << ", not a temporary file (run " << run << ")";
    const int status = child.wait();
    if (killed && status == -SIGKILL) {
      ++kills;
    } else {
      ASSERT_TRUE(status == 0 || status == 4) << readFileText(dir / "err.txt");
    }

    SCOPED_TRACE("run " + std::to_string(run) + (killed ? ", killed" : ", ended"));
    if (!checkImage(disk).empty()) ++newVersionsSeen;
    if (HasFailure()) return;
  }
  EXPECT_EQ(kills, killsWanted);
  for (size_t k = 0; k < saveSteps.size(); ++k) EXPECT_GT(killsAtStep[k], 0) << "save step " << k;
  EXPECT_GT(newVersionsSeen, 0);

  // Killed runs may leave their temporary file; a run that ends leaves none.
  for (const auto& stale : temporaryFiles()) std::filesystem::remove(stale);
  for (const Disk& disk : disks) {
    std::map<std::string, std::string> env = options.setEnv;
    env["LOCALAPPDATA"] = disk.home;
    ChildProcess child(headlessBinary(), writerArgs(disk.path, writerParams(2, sectorsToWrite)), dir.path(),
                       env, dir / "out.txt", dir / "err.txt");
    ASSERT_EQ(child.wait(), 0) << readFileText(dir / "err.txt");
    const std::vector<unsigned> passes = checkImage(disk);
    EXPECT_EQ(passes, std::vector<unsigned>(sectorsToWrite.size(), 2u));
  }
  EXPECT_TRUE(temporaryFiles().empty());
}

}  // namespace qelp::test
