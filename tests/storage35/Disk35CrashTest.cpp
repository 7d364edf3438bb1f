// A process killed while its 3.5-inch media save in the background leaves
// each image either as it was or as one whole new save: a child writes a
// block image and a capture round after round with autosave on and is
// killed with SIGKILL a few hundred times, each time at a step of a save:
// after the temporary file was created or the image replaced, as the
// images' folder reports it, and after the temporary file was written,
// where the child stops itself before the rename; at the first two steps
// until ten kills of each have landed inside the save (its temporary file
// left behind). After each kill the block image has its size, its header
// and one round's blocks, and the capture has a valid CRC-32, mounts, and
// decodes one round's track. A last clean run leaves no temporary file
// behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>

#include "CaptureTestFiles.h"
#include "CrashStamp.h"
#include "Disk35TestDisks.h"
#include "Gcr35Reference.h"
#include "storage35/Disk35Image.h"
#include "support/FileContents.h"
#include "support/KilledChild.h"
#include "support/SaveStepWatch.h"
#include "support/StopBeforeReplacing.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace qelp::test {
namespace {

constexpr int kills = 200;

// Starts the child; returns its id once it reported its first background
// saves, or -1 when it ended or stayed silent for two minutes before that.
// With `stopBefore`, a file name, the child then stops itself just before
// a save replaces that file.
pid_t startChild(const std::string& mode, const fs::path& image, const fs::path& capture,
                 const std::string& stopBefore = {}) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const std::string program = QELP_STORAGE35_CRASH_CHILD;
  const std::string imageText = image.string();
  const std::string captureText = capture.string();
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(ready[1], 1);
    ::close(ready[0]);
    ::setenv("QELP_MEDIA_WRITE_DEFAULT", "yes", 1);
    ::execl(program.c_str(), program.c_str(), mode.c_str(), imageText.c_str(), captureText.c_str(),
            stopBefore.empty() ? static_cast<char*>(nullptr) : stopBefore.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  char byte = 0;
  pollfd wait = {ready[0], POLLIN, 0};
  const bool started = ::poll(&wait, 1, 120'000) == 1 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (!started && child > 0) {
    ::kill(child, SIGKILL);  // one that never reports is stopped as well
    (void)reapWithin(child, "a child that never reported");
    return -1;
  }
  return child;
}

int runToEnd(const std::string& mode, const fs::path& image, const fs::path& capture) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("QELP_MEDIA_WRITE_DEFAULT", "yes", 1);
    ::execl(QELP_STORAGE35_CRASH_CHILD, QELP_STORAGE35_CRASH_CHILD, mode.c_str(), image.string().c_str(),
            capture.string().c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (child < 0) return -1;
  // One round of saves takes moments; the cap only ends a child that hangs.
  const int status = reapWithin(child, "a clean run of the child");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> temporaryFiles(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".qelptmp") names.push_back(entry.path().filename().string());
  }
  return names;
}

class Disk35Crash : public ::testing::Test {
 protected:
  void SetUp() override {
    // A 2IMG of 1,600 pattern blocks.
    imageFile = Bytes(64, 0);
    std::copy_n("2IMG", 4, imageFile.begin());
    putU32(imageFile, 24, 64);
    putU32(imageFile, 28, 1600 * 512);
    const std::vector<u8> blocks = patternBlocks(1600);
    imageFile.insert(imageFile.end(), blocks.begin(), blocks.end());
    writeFileBytes(image, imageFile);

    // A single-sided capture holding cylinders 0 and 1 of side 0.
    CapturePlan plan;
    plan.sides = 1;
    const std::vector<u8> data = patternBlocks(800);
    for (int cylinder = 0; cylinder < 2; ++cylinder) {
      plan.tmap[static_cast<size_t>(cylinder * 2)] = static_cast<u8>(cylinder);
      plan.tracks.push_back(
          {referenceGcrTrack(cylinder, 0, 0x02,
                             [&](int sector) { return data.data() + 512 * (cylinder * 12 + sector); }),
           {}});
    }
    writeFileBytes(capture, buildCapture(plan));
  }

  // The block image: whole, its header and other blocks as they were, and
  // blocks 10-19 all as first written or all of one round.
  void checkImage(int kill) {
    const Bytes now = readFileBytes(image);
    ASSERT_EQ(now.size(), imageFile.size()) << "after kill " << kill;
    ASSERT_TRUE(std::equal(imageFile.begin(), imageFile.begin() + 64, now.begin())) << "after kill " << kill;
    const auto blockAt = [&](unsigned block) { return now.data() + 64 + block * 512ull; };
    const i64 round = crashStampOf(crashFirstBlock, blockAt(crashFirstBlock));
    for (unsigned k = 0; k < crashBlockCount; ++k) {
      const unsigned block = crashFirstBlock + k;
      if (round < 0) {
        const Block original = patternBlock(block);
        ASSERT_TRUE(std::equal(original.begin(), original.end(), blockAt(block)))
            << "block " << block << " kill " << kill;
      } else {
        ASSERT_EQ(crashStampOf(block, blockAt(block)), round) << "block " << block << " kill " << kill;
      }
    }
    ASSERT_TRUE(
        std::equal(imageFile.begin() + 64, imageFile.begin() + 64 + crashFirstBlock * 512, now.begin() + 64))
        << "after kill " << kill;
    if (round > 0) ++savedRounds;
  }

  // The capture: a valid CRC, it mounts, and cylinder 0 decodes as first
  // written or to one round.
  void checkCapture(int kill) {
    Disk35Image disk;
    std::string error;
    ASSERT_TRUE(mountCaptureFile(disk, capture.string(), error)) << error << " after kill " << kill;
    Block block{};
    ASSERT_TRUE(disk.readBlock(0, block.data()));
    const i64 round = crashStampOf(0, block.data());
    for (unsigned k = 0; k < crashTrackBlocks; ++k) {
      ASSERT_TRUE(disk.readBlock(k, block.data()));
      if (round < 0) {
        ASSERT_EQ(block, patternBlock(k)) << "block " << k << " kill " << kill;
      } else {
        ASSERT_EQ(crashStampOf(k, block.data()), round) << "block " << k << " kill " << kill;
      }
    }
    ASSERT_TRUE(disk.readBlock(12, block.data()));
    ASSERT_EQ(block, patternBlock(12)) << "cylinder 1 is untouched";
    if (round > 0) ++savedRounds;
  }

  // Whether a save of `file` left its temporary file in the folder.
  bool hasTemporaryFile(const std::string& file) {
    for (const std::string& name : temporaryFiles(dir.path())) {
      if (name.starts_with(file + ".")) return true;
    }
    return false;
  }

  TempDir dir;
  fs::path image = dir / "disk.2mg";
  fs::path capture = dir / "disk.woz";
  Bytes imageFile;
  int savedRounds = 0;  // checks that found a saved round rather than the first contents
};

TEST_F(Disk35Crash, KilledWhileSavingLeavesOldOrWholeNewImages) {
  SaveStepWatch watch({dir.path()});
  ASSERT_TRUE(watch.ok()) << "inotify";
  // Each kill waits for one step of one image's save: the steps in turn,
  // and the block image and the capture in turn, then more where too few
  // kills landed inside a save (KillPlan). After the temporary file was
  // written the child stops itself before the rename (StopBeforeReplacing).
  const std::array<std::string, 2> files = {image.filename().string(), capture.filename().string()};
  KillPlan plan(kills, files.size());

  int kill = 0;
  for (; const std::optional<KillPlan::Target> target = plan.next(kill); ++kill) {
    const std::string& file = files[target->place];
    const bool stopsItself = saveSteps[target->step] == SaveStep::tempWritten;
    const pid_t child = startChild("forever", image, capture, stopsItself ? file : "");
    ASSERT_GT(child, 0) << "the child ended before its first save (kill " << kill << ")";
    watch.drain();
    const bool atStep = stopsItself
                            ? waitForStop(child, [&] { return watch.wroteInPlace(file); })
                            : watch.waitUntil(saveSteps[target->step], file,
                                              std::chrono::steady_clock::now() + std::chrono::minutes(2));
    ::kill(child, SIGKILL);
    const int status = reapWithin(child, "the killed child");
    // A save that skips its temporary file is found out at its first write.
    for (const std::string& name : files) {
      ASSERT_FALSE(watch.wroteInPlace(name))
          << "a save wrote into " << name << ", not a temporary file (kill " << kill << ")";
    }
    ASSERT_TRUE(atStep) << "no save step " << target->step << " of " << file << " within two minutes (kill "
                        << kill << ")";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child stopped on its own: " << status;
    plan.record(*target, stopsItself ? hasTemporaryFile(file) : fs::exists(watch.seenFileOfStep()));
    checkImage(kill);
    checkCapture(kill);
  }
  EXPECT_EQ(plan.shortfall(), "") << "places: " << files[0] << ", " << files[1];
  EXPECT_GT(savedRounds, kills / 2) << "the children hardly saved";

  ASSERT_EQ(runToEnd("once", image, capture), 0);
  checkImage(kill);
  checkCapture(kill);
  EXPECT_TRUE(temporaryFiles(dir.path()).empty());
}

}  // namespace
}  // namespace qelp::test
