// A process killed at a step of a block write-back or a folder pass
// must leave every file old or complete new. A child alternates, without
// end, write-backs of a block backing (every round rewrites the same blocks
// with the other fill) and folder passes of two versions of a volume; it is
// killed with SIGKILL a few hundred times, each time at a step of a save as
// the folders report it (a temporary file created, written, moved onto its
// name), in the image's write-back or in the folder pass, and at the first
// two steps until ten kills of each have landed inside the save (its
// temporary file left behind). After each kill: the image has its size and
// header and all its rewritten blocks hold one fill; every host file is
// there with one version's bytes; only temporary files may be extra; and
// nothing beside the folders changed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "FolderTestSupport.h"
#include "MediaTestFiles.h"
#include "acquire/ProdosVolume.h"
#include "media/BlockWriteBack.h"
#include "media/ProdosFolderDecoder.h"
#include "support/Eventually.h"
#include "support/FileContents.h"
#include "support/KilledChild.h"
#include "support/LogCapture.h"
#include "support/SaveStepWatch.h"
#include "support/StopBeforeReplacing.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<u8>;

constexpr int kills = 220;
constexpr size_t headerBytes = 64;
constexpr u32 blocks = 280;
constexpr u32 rewrittenBlocks[] = {0, 1, 2, 7, 100, 101, 102, 200, 279};
constexpr u8 fills[2] = {0xAA, 0x55};
constexpr int files = 8;

// Two versions of a volume: the same files, each with other bytes.
Bytes volumeVersion(int version) {
  ProdosVolume volume;
  std::string error;
  EXPECT_TRUE(volume.open(ProdosVolume::format(1600, "CRASH", error), error));
  EXPECT_TRUE(volume.makeDirectory("SUB", error));
  for (int i = 0; i < files; ++i) {
    const Bytes bytes =
        mediatest::randomBytes(static_cast<size_t>(900 * i + 100), static_cast<unsigned>(i * 2 + version));
    const std::string path = (i % 2 ? "SUB/F" : "F") + std::to_string(i);
    EXPECT_TRUE(volume.writeFile(path, 0x06, 0, bytes, error)) << error;
  }
  return volume.takeImage();
}

struct Fixture {
  fs::path image;
  fs::path served;
  Bytes original;    // the image as first written
  Bytes volumes[2];  // the folder's two versions
};

// One round: a write-back of the backing with the next fill, then a pass.
// False when the write-back has not finished within a minute.
bool round(const Fixture& f, qelp::Block512Backing& backing, int number) {
  const Bytes block(512, fills[number % 2]);
  for (const u32 n : rewrittenBlocks) (void)backing.writeBlock(n, block.data());
  backing.executor = qelp::writeBackExecutor();
  const auto operation = backing.commit(true);
  if (!qelp::test::eventually([&] { return !operation || operation->isReady(); })) return false;
  backing.pollCommit();
  (void)qelp::decodeVolumeToFolder(f.volumes[number % 2], f.served.string(), std::nullopt, nullptr, false,
                                   nullptr);
  return true;
}

qelp::Block512Backing mountedBacking(const Fixture& f) {
  qelp::Block512Backing backing;
  const Bytes file = qelp::test::readFileBytes(f.image);
  backing.setVolume(Bytes(file.begin() + headerBytes, file.end()));
  backing.dataOffset = headerBytes;
  backing.dataLength = size_t{blocks} * 512;
  backing.imagePath = f.image.string();
  backing.mountIdentity = readFileIdentity(f.image.string(), true);
  backing.mounted = backing.persistent = backing.enabled = true;
  return backing;
}

// Writes rounds until killed; with `stopAt` (place 0: the image, 1: the
// folder's files) it stops itself just before such a file is replaced.
[[noreturn]] void runForever(const Fixture& f, int readyFd, std::optional<size_t> stopAt) {
  qelp::test::LogCapture quiet;
  qelp::Block512Backing backing = mountedBacking(f);
  if (stopAt) {
    const std::string imageName = f.image.filename().string();
    qelp::test::stopBeforeReplacing(
        [imageName, image = *stopAt == 0](std::string_view name) { return (name == imageName) == image; });
  }
  const char ready = 1;
  if (::write(readyFd, &ready, 1) != 1) ::_exit(2);
  ::close(readyFd);
  for (int number = 0;; ++number) {
    if (!round(f, backing, number)) ::_exit(3);  // a hung write-back: the test sees the child end
  }
}

void checkImage(const Fixture& f, int kill) {
  const Bytes now = qelp::test::readFileBytes(f.image);
  ASSERT_EQ(now.size(), f.original.size()) << "after kill " << kill;
  ASSERT_TRUE(std::equal(now.begin(), now.begin() + headerBytes, f.original.begin()))
      << "header, kill " << kill;
  const u8 fill = now[headerBytes + rewrittenBlocks[0] * 512];
  ASSERT_TRUE(fill == fills[0] || fill == fills[1] || fill == f.original[headerBytes]) << "kill " << kill;
  Bytes expected = f.original;
  if (fill != f.original[headerBytes]) {
    for (const u32 n : rewrittenBlocks) std::fill_n(expected.begin() + headerBytes + n * 512, 512, fill);
  }
  ASSERT_TRUE(now == expected) << "a mixed image after kill " << kill;
}

// Every host file holds one version; nothing but temporary files is extra.
void checkFolder(const Fixture& f, const std::map<std::string, std::pair<Bytes, Bytes>>& versions, int kill) {
  for (const auto& [name, both] : versions) {
    const fs::path path = f.served / name;
    ASSERT_TRUE(fs::is_regular_file(path)) << name << " missing after kill " << kill;
    const Bytes bytes = qelp::test::readFileBytes(path);
    ASSERT_TRUE(bytes == both.first || bytes == both.second) << name << " mixed after kill " << kill;
  }
  for (const auto& entry : fs::recursive_directory_iterator(f.served)) {
    const std::string name = fs::relative(entry.path(), f.served).string();
    const bool known = versions.contains(name) || name == "SUB" || name.ends_with(".qelptmp");
    ASSERT_TRUE(known) << name << " appeared after kill " << kill;
  }
}

// Whether a save left a temporary file: the image's beside it (place 0),
// or any in the served folder (place 1).
bool hasTemporaryFile(const Fixture& f, size_t place) {
  if (place == 0) {
    const std::string prefix = f.image.filename().string() + ".";
    for (const auto& entry : fs::directory_iterator(f.image.parent_path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(prefix) && name.ends_with(".qelptmp")) return true;
    }
    return false;
  }
  for (const auto& entry : fs::recursive_directory_iterator(f.served)) {
    if (entry.path().string().ends_with(".qelptmp")) return true;
  }
  return false;
}

TEST(BlockWriteBackCrash, KilledWriteBacksLeaveOldOrNewFiles) {
  qelp::test::TempDir dir;
  Fixture f;
  f.image = dir / "volume.2mg";
  f.served = dir / "served";
  f.original = mediatest::concat({mediatest::twoImgHeader({.blocks = blocks, .dataLength = blocks * 512}),
                                  mediatest::randomBytes(size_t{blocks} * 512, 11)});
  qelp::test::writeFileBytes(f.image, f.original);
  f.volumes[0] = volumeVersion(0);
  f.volumes[1] = volumeVersion(1);
  foldertest::makeSentinelTree(dir / "outside");
  const auto sentinel = foldertest::snapshotTree(dir / "outside");

  // Both versions once, to learn every file's two contents.
  std::map<std::string, std::pair<Bytes, Bytes>> versions;
  {
    qelp::test::LogCapture quiet;
    for (int version : {1, 0}) {
      qelp::Block512Backing backing = mountedBacking(f);
      ASSERT_TRUE(round(f, backing, version)) << "the write-back did not finish";
      for (const auto& entry : fs::recursive_directory_iterator(f.served)) {
        if (!entry.is_regular_file()) continue;
        auto& both = versions[fs::relative(entry.path(), f.served).string()];
        (version == 1 ? both.second : both.first) = qelp::test::readFileBytes(entry.path());
      }
    }
  }
  ASSERT_EQ(versions.size(), static_cast<size_t>(files));

  // Each kill waits for one step of a save: the steps in turn, and in turn
  // the image's write-back and any file of the folder pass, then more where
  // too few kills landed inside a save (KillPlan). After the temporary file
  // was written the child stops itself before the rename
  // (StopBeforeReplacing).
  qelp::test::SaveStepWatch imageSaves({dir.path()});
  qelp::test::SaveStepWatch folderSaves({f.served, f.served / "SUB"});
  ASSERT_TRUE(imageSaves.ok() && folderSaves.ok()) << "inotify";
  const std::string imageName = f.image.filename().string();
  qelp::test::KillPlan plan(kills, 2);
  for (int kill = 0; const std::optional<qelp::test::KillPlan::Target> target = plan.next(kill); ++kill) {
    const size_t place = target->place;
    qelp::test::SaveStepWatch& watch = place == 0 ? imageSaves : folderSaves;
    const bool stopsItself = qelp::test::saveSteps[target->step] == qelp::test::SaveStep::tempWritten;
    const pid_t child = qelp::test::startAnnouncedChild([&](int readyFd) {
      runForever(f, readyFd, stopsItself ? std::optional<size_t>(place) : std::nullopt);
    });
    ASSERT_GT(child, 0) << "the child did not start";
    watch.drain();
    const std::string file = place == 0 ? imageName : "";
    const bool atStep = stopsItself
                            ? qelp::test::waitForStop(child, [&] { return watch.wroteInPlace(file); })
                            : watch.waitUntil(qelp::test::saveSteps[target->step], file,
                                              std::chrono::steady_clock::now() + std::chrono::minutes(2));
    const bool killed = qelp::test::killAndReap(child);
    // A save that skips its temporary file is found out at its first write.
    ASSERT_FALSE(imageSaves.wroteInPlace(imageName))
        << "the image's write-back wrote into the image, not a temporary file (kill " << kill << ")";
    ASSERT_FALSE(folderSaves.wroteInPlace(""))
        << "the folder pass wrote into " << folderSaves.namesWrittenInPlace()
        << ", not a temporary file (kill " << kill << ")";
    ASSERT_TRUE(killed) << "the child stopped on its own";
    ASSERT_TRUE(atStep) << "no save step " << target->step
                        << (place == 0 ? " of the image" : " in the folder") << " within two minutes (kill "
                        << kill << ")";
    plan.record(*target, stopsItself ? hasTemporaryFile(f, place) : fs::exists(watch.seenFileOfStep()));

    ASSERT_NO_FATAL_FAILURE(checkImage(f, kill));
    ASSERT_NO_FATAL_FAILURE(checkFolder(f, versions, kill));
    ASSERT_EQ(foldertest::snapshotTree(dir / "outside"), sentinel) << "after kill " << kill;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      if (entry.path().string().ends_with(".qelptmp")) fs::remove(entry.path());
    }
  }
  EXPECT_EQ(plan.shortfall(), "") << "place 0: the image's write-back, place 1: the folder pass";
}

}  // namespace
