// 3.5-inch saves on the real media-commit worker while the CPU thread keeps
// writing: the worker rewrites the capture from the bitstream it was given
// while new flux goes into a copy. Run under ThreadSanitizer as well.

#include <gtest/gtest.h>

#include <atomic>

#include "../CaptureTestFiles.h"
#include "../Disk35TestDisks.h"
#include "media/MediaCommitExecutor.h"
#include "storage35/Disk35Image.h"
#include "support/FileContents.h"
#include "support/TempDir.h"

namespace qelp::test {
namespace {

std::atomic<i64> hurriedNow{9'000'000'000'000};
i64 hurriedClock() { return hurriedNow += 300'000'000; }

TEST(Disk35SaveThreads, FluxWrittenWhileTheWorkerSavesGoesIntoACopy) {
  TempDir dir;
  Disk35Image disk;
  Disk35Image::LoadedDisk loaded = gcrCapture(800, 1, (dir / "disk.woz").string());
  writeFileBytes(loaded.path, loaded.bitstream->captureBytes);
  ASSERT_TRUE(disk.mount(std::move(loaded)));
  qelp::detail::setAutosaveTestClock(hurriedClock);

  MediaCommitExecutor& executor = mediaCommitExecutor();
  const u32 revolution = disk.revolutionTicks(3, 0);
  for (u32 round = 1; round <= 60; ++round) {
    std::vector<u64> transitions;
    for (u64 t = round; t < revolution; t += 40 + round) transitions.push_back(u64{round} * revolution + t);
    ASSERT_TRUE(disk.writeFluxTrack(3, 0, i64{round} * revolution, i64{round + 1} * revolution, transitions.data(),
                                    static_cast<int>(transitions.size()), 0));
    for (int poll = 0; poll < 4; ++poll) disk.pollAutosave(executor, false);
  }
  drainMediaCommits();
  disk.pollAutosave(executor, true);
  drainMediaCommits();
  disk.pollAutosave(executor, false);
  qelp::detail::setAutosaveTestClock(nullptr);
  EXPECT_FALSE(disk.dirty) << disk.status().detail;

  Disk35Image saved;
  std::string error;
  ASSERT_TRUE(mountCaptureFile(saved, (dir / "disk.woz").string(), error)) << error;
  const std::vector<u32>& flux = *saved.fluxTrack(3, 0);
  ASSERT_FALSE(flux.empty());
  EXPECT_EQ(flux[1] - flux[0], 40u + 60) << "the last round was saved";
}

}  // namespace
}  // namespace qelp::test
