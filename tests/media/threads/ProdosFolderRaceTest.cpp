// A second thread swaps a subfolder of the served folder for a link to a
// folder outside it, and back, as fast as it can, while passes write the
// guest's changes into that subfolder round after round. Whatever the
// timing, nothing outside the served folder may change: every folder is
// entered, and every file written, relative to a handle that was opened
// without following links.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "../FolderTestSupport.h"
#include "acquire/ProdosVolume.h"
#include "media/ProdosFolderDecoder.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

constexpr int rounds = 300;
constexpr int files = 24;

// Volumes whose SUB files all change from one round to the next.
std::vector<u8> volumeForRound(int round) {
  ProdosVolume volume;
  std::string error;
  EXPECT_TRUE(volume.open(ProdosVolume::format(280, "RACE", error), error)) << error;
  EXPECT_TRUE(volume.makeDirectory("SUB", error)) << error;
  for (int i = 0; i < files; ++i) {
    const std::vector<u8> bytes(100 + i, static_cast<u8>('a' + round % 26));
    EXPECT_TRUE(volume.writeFile("SUB/F" + std::to_string(i), 0x06, 0, bytes, error)) << error;
  }
  return volume.takeImage();
}

TEST(ProdosFolderRace, ASubfolderSwappedForALinkNeverLeadsOutside) {
  qelp::test::TempDir dir;
  const fs::path outside = fs::weakly_canonical(dir / "outside");
  const fs::path served = fs::weakly_canonical(dir / "served");
  foldertest::makeSentinelTree(outside);
  fs::create_directories(served / "SUB");
  const auto sentinel = foldertest::snapshotTree(outside);
  const std::vector<u8> volumes[2] = {volumeForRound(0), volumeForRound(1)};

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    // The real folder and the link take turns many times a millisecond, so
    // that passes enter the folder and then meet the link between looking
    // at a name and writing to it.
    const fs::path sub = served / "SUB";
    const fs::path aside = served / "SUB.aside";
    const auto pause = [&] {
      std::error_code ignored;
      for (int i = 0; i < 3; ++i) (void)fs::exists(served, ignored);
    };
    while (!stop.load()) {
      std::error_code ec;
      fs::rename(sub, aside, ec);
      if (ec) continue;
      fs::create_directory_symlink(outside / "dir", sub, ec);
      if (!ec) ++swaps;
      pause();
      if (fs::is_symlink(fs::symlink_status(sub, ec))) fs::remove(sub, ec);
      fs::rename(aside, sub, ec);  // fails when a pass made a new SUB meanwhile
      if (ec) fs::remove_all(aside, ec);
      pause();
    }
  });

  qelp::test::LogCapture log;  // thousands of refusals
  int refusals = 0;
  // At least `rounds` passes, and more until the swaps have happened and a
  // pass has met the link: how often the two threads meet depends on how
  // the host schedules them (twenty times as many passes at most).
  for (int round = 0; round < 20 * rounds; ++round) {
    if (round >= rounds && refusals > 0 && swaps.load() > rounds / 10) break;
    const qelp::FolderDecodeResult result = qelp::decodeVolumeToFolder(volumes[round % 2], served.string(),
                                                                       std::nullopt, nullptr, false, nullptr);
    refusals += !result.ok;
    if (foldertest::snapshotTree(outside) != sentinel) {
      ADD_FAILURE() << "a file outside the served folder changed in round " << round;
      break;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), rounds / 10) << "the swaps did happen";
  EXPECT_GT(refusals, 0) << "some passes met the link";
  EXPECT_EQ(foldertest::snapshotTree(outside), sentinel);

  // Left alone, the next pass brings the folder up to date.
  const qelp::FolderDecodeResult last =
      qelp::decodeVolumeToFolder(volumes[0], served.string(), std::nullopt, nullptr, false, nullptr);
  EXPECT_TRUE(last.ok) << last.message;
  for (int i = 0; i < files; ++i)
    EXPECT_TRUE(fs::is_regular_file(served / "SUB" / ("F" + std::to_string(i) + ".bin")));
}

}  // namespace
