// The guarded commit: stale snapshots skipped, files changed by another
// program never overwritten (the guest's version goes to a guest copy under
// a name that is reserved exclusively), and this program's own writes not
// mistaken for another program's.

#include "media/MediaSaveRegistry.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <vector>

#include "MediaTestFiles.h"
#include "media/ImageFileWriter.h"
#include "platform/StopRequest.h"
#include "services/OutputFile.h"
#include "services/TemporaryFile.h"
#include "support/HeldLock.h"
#include "support/OtherUser.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace fs = std::filesystem;
using mediatest::Bytes;

namespace {

// Guest copies made while it lives carry `stamp`, however long the test
// takes; the real clock comes back after.
class FixedGuestCopyStamp {
 public:
  // Swaps the registry's stamp function while holding registry.mutex, the lock the other test
  // hooks here are also set under; the lambda owns its copy of stamp.
  explicit FixedGuestCopyStamp(std::string stamp) {
    MediaSaveRegistry& registry = MediaSaveRegistry::instance();
    std::lock_guard lock(registry.mutex);
    registry.guestCopyStamp = [stamp = std::move(stamp)] { return stamp; };
  }
  // Puts localTimeStamp back under the same lock, so later guest copies carry the real time again.
  ~FixedGuestCopyStamp() {
    MediaSaveRegistry& registry = MediaSaveRegistry::instance();
    std::lock_guard lock(registry.mutex);
    registry.guestCopyStamp = localTimeStamp;
  }
  // Not copyable, so the real clock is put back by one destructor only.
  FixedGuestCopyStamp(const FixedGuestCopyStamp&) = delete;
  FixedGuestCopyStamp& operator=(const FixedGuestCopyStamp&) = delete;
};

// Eight digits, a dash and six digits, the shape the regex in
// AFileChangedByAnotherProgramIsNeverOverwritten accepts.
constexpr const char* fixedStamp = "20240131-235905";

// A mounted image file and the medium that saves into it.
class GuardedCommit : public ::testing::Test {
 protected:
  // The identity and content hash taken after the original is written are what later saves compare
  // the file with; the hash lets a file whose time changed but whose bytes did not count as
  // unchanged.
  void SetUp() override {
    mediatest::writeFileBytes(path, original);
    mount = readFileIdentity(path, false);
    mount.contentHash = fnv1a64NonZero(original.data(), original.size());
  }

  // Saves `bytes` as snapshot `generation`; records where the writer went.
  bool save(u64 generation, const Bytes& bytes, std::string* diverted = nullptr, u64 medium = 0) {
    // A medium of 0 means the fixture's own medium. The writer records each target it is handed,
    // with its guest-copy flag, before it fails or writes, so tests can count calls even when a
    // write fails.
    return commitGuarded(path, medium ? medium : mediumId, generation, mount, error, diverted,
                         [&](SaveTarget& target, std::string& writeError) {
                           targets.push_back(target.path);
                           guestFlags.push_back(target.toGuestCopy);
                           // A failed write leaves the file untouched and puts the target's path
                           // into the error text that tests match.
                           if (failWrites) {
                             writeError = "Short write on " + target.path;
                             return false;
                           }
                           return writeSaveTarget(target, {{bytes.data(), bytes.size()}}, writeError);
                         });
  }

  // Another program rewrites the file (new size, so its identity surely differs).
  void changeBehindOurBack() { mediatest::writeFileBytes(path, Bytes(300, 0x77)); }

  // Every file in the folder whose name holds ".guest-" counts, whichever medium made it.
  std::vector<std::string> guestCopies() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().filename().string().find(".guest-") != std::string::npos)
        found.push_back(entry.path().string());
    }
    return found;
  }

  qelp::test::TempDir dir;
  const std::string path = (dir / "disk.dsk").string();
  const Bytes original = Bytes(256, 0x11);
  FileIdentity mount;
  // Each fixture draws its own medium number; drawing another makes the same file a second medium
  // with its own diversion state.
  u64 mediumId = drawMediaSaveNumber();
  std::string error;
  std::vector<std::string> targets;
  std::vector<bool> guestFlags;
  bool failWrites = false;
};

}  // namespace

TEST_F(GuardedCommit, AnOlderSnapshotIsSkippedAndTheSameOneWritesAgain) {
  ASSERT_TRUE(save(9, Bytes(256, 9)));
  std::string diverted = "stale text";
  // An older generation than the one written still counts as success: the writer is not called,
  // diverted is cleared of its old text and error stays empty.
  EXPECT_TRUE(save(7, Bytes(256, 7), &diverted));
  EXPECT_EQ(targets.size(), 1u) << "generation 7 after 9 writes nothing";
  EXPECT_TRUE(diverted.empty());
  EXPECT_TRUE(error.empty());
  EXPECT_EQ(mediatest::readFileBytes(path), Bytes(256, 9));

  // An equal generation is not stale: 9 after 9 writes the new bytes.
  EXPECT_TRUE(save(9, Bytes(256, 10)));
  EXPECT_EQ(targets.size(), 2u) << "the same generation is written again";
  EXPECT_EQ(mediatest::readFileBytes(path), Bytes(256, 10));
}

TEST_F(GuardedCommit, OurOwnWritesAndTouchesLeaveTheFileInPlace) {
  ASSERT_TRUE(save(1, Bytes(256, 1)));
  // 512 bytes no longer match the mount's 256, yet the file stays in place because the size and
  // time written are known as this program's.
  ASSERT_TRUE(save(2, Bytes(512, 2))) << "the size and time we wrote are known as ours";
  // Touched by another program, contents as we wrote them.
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::hours(1));
  // After the touch, the size and bytes still match the last write of this program.
  ASSERT_TRUE(save(3, Bytes(256, 3)));
  EXPECT_EQ(targets, std::vector<std::string>(3, path));
  EXPECT_TRUE(guestCopies().empty());
}

TEST_F(GuardedCommit, ATouchedButUnchangedFileIsSavedInPlace) {
  // Only the time moved; the content hash still matches the mount's, so no guest copy is made.
  fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(1));
  std::string diverted;
  ASSERT_TRUE(save(1, Bytes(256, 1), &diverted));
  EXPECT_EQ(targets, std::vector<std::string>{path});
  EXPECT_TRUE(diverted.empty());
}

TEST_F(GuardedCommit, AFileChangedByAnotherProgramIsNeverOverwritten) {
  mediatest::LogCapture log;
  // The 300-byte rewrite changes both size and hash, so the next save cannot count the file as
  // unchanged.
  changeBehindOurBack();
  std::string diverted;
  ASSERT_TRUE(save(1, Bytes(256, 1), &diverted)) << error;
  ASSERT_EQ(guestCopies().size(), 1u);
  const std::string copy = guestCopies()[0];
  EXPECT_EQ(diverted, copy);
  EXPECT_TRUE(
      std::regex_match(fs::path(copy).filename().string(), std::regex(R"(disk\.guest-\d{8}-\d{6}\.dsk)")))
      << copy;
  // The writer is called once, and only for the copy.
  EXPECT_EQ(guestFlags, std::vector<bool>{true});
  EXPECT_EQ(mediatest::readFileBytes(copy), Bytes(256, 1));
  EXPECT_EQ(mediatest::readFileBytes(path), Bytes(300, 0x77)) << "the other program's file stays";
  // One warning, in category "Media", names both files.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].category, "Media");
  EXPECT_EQ(
      log.lines[0].message,
      path +
          " was changed by another program while it was mounted. It was left as that program wrote it; the "
          "disk as the guest sees it is saved to " +
          copy +
          " from now on. This run goes on with the guest's disk; to use the changed file, start a new run "
          "with "
          "it.");

  // Later saves of the medium go to the same copy, without a new warning,
  // even an older snapshot that is skipped.
  ASSERT_TRUE(save(2, Bytes(256, 2), &diverted));
  EXPECT_EQ(diverted, copy);
  EXPECT_EQ(mediatest::readFileBytes(copy), Bytes(256, 2));
  // Generation 1 is older than 2, so it is skipped, yet diverted still names the copy and the copy
  // keeps generation 2's bytes.
  ASSERT_TRUE(save(1, Bytes(256, 1), &diverted));
  EXPECT_EQ(diverted, copy);
  EXPECT_EQ(mediatest::readFileBytes(copy), Bytes(256, 2));
  EXPECT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(mediatest::readFileBytes(path), Bytes(300, 0x77));

  // A second medium of the same file gets a copy of its own.
  std::string second;
  // A freshly drawn medium number starts with no diversion, so it makes a second copy.
  ASSERT_TRUE(save(5, Bytes(256, 5), &second, drawMediaSaveNumber()));
  EXPECT_NE(second, copy);
  // 7 is the length of ".guest-" and 15 that of a stamp such as 20240131-235905.
  const std::string firstStamp = copy.substr(copy.find(".guest-") + 7, 15);
  // Only when both copies got the same second does the second need the -2 suffix; otherwise its
  // own stamp already makes the name new.
  if (second.find(firstStamp) != std::string::npos) {
    EXPECT_EQ(fs::path(second).filename().string(), "disk.guest-" + firstStamp + "-2.dsk");
  }
}

TEST_F(GuardedCommit, AGuestCopyNeverReplacesAnExistingFile) {
  // The fixed stamp makes the copy names known in advance, so they can be occupied first.
  const FixedGuestCopyStamp stamp(fixedStamp);
  changeBehindOurBack();
  // Someone else's files under the names the first copy would take.
  const std::vector<std::string> taken = {guestCopyName(path, fixedStamp, 1),
                                          guestCopyName(path, fixedStamp, 3)};
  // Numbers 1 and 3 are taken, so the first free number is 2.
  for (const std::string& name : taken) mediatest::writeFileBytes(name, Bytes{'k', 'e', 'e', 'p'});

  std::string diverted;
  ASSERT_TRUE(save(1, Bytes(256, 1), &diverted)) << error;
  // The copy lands on 2, skipping 1 without replacing it, and 3 is never reached.
  EXPECT_EQ(diverted, guestCopyName(path, fixedStamp, 2));
  for (const std::string& name : taken)
    EXPECT_EQ(mediatest::readFileBytes(name), (Bytes{'k', 'e', 'e', 'p'}));
}

TEST_F(GuardedCommit, NoFreeGuestCopyNameFailsTheSaveAndOverwritesNothing) {
  const FixedGuestCopyStamp stamp(fixedStamp);
  changeBehindOurBack();
  // All 999 numbers are taken, leaving no name to try.
  for (int n = 1; n <= 999; ++n) mediatest::writeFileBytes(guestCopyName(path, fixedStamp, n), Bytes{1});
  // The save fails before any write: the writer is never handed a target.
  EXPECT_FALSE(save(1, Bytes(256, 1)));
  EXPECT_TRUE(targets.empty()) << "the writer is never called";
  EXPECT_NE(error.find("No free name for a guest copy of " + path), std::string::npos) << error;
  // Every file but the image still holds the single byte written above.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path() != fs::path(path)) {
      EXPECT_EQ(mediatest::readFileBytes(entry.path()), Bytes{1});
    }
  }
}

TEST_F(GuardedCommit, AFailedWriteToANewGuestCopyLeavesNoCopyAndIsTriedAgain) {
  mediatest::LogCapture log;
  changeBehindOurBack();
  failWrites = true;
  EXPECT_FALSE(save(1, Bytes(256, 1)));
  // targets[0] is the copy path that was attempted; the error joins the change notice with the
  // writer's own text.
  EXPECT_EQ(error,
            path +
                " was changed by another program while it was mounted, and no guest copy could be made "
                "beside it: Short write on " +
                targets[0]);
  // No file remains at a guest-copy name and no warning is logged, since no diversion took place.
  EXPECT_TRUE(guestCopies().empty()) << "no name is taken before the copy is whole";
  EXPECT_TRUE(log.lines.empty());

  failWrites = false;
  std::string diverted;
  // The retry with the same generation makes one copy and logs the single warning.
  ASSERT_TRUE(save(1, Bytes(256, 1), &diverted));
  EXPECT_EQ(guestCopies(), std::vector<std::string>{diverted});
  EXPECT_EQ(log.lines.size(), 1u);
}

// A replacement found by the write itself, after the look before it passed:
// at the walk to the image, or at the swap, even when the mounted file is
// put back at its name before the save looks again. The save goes on into a
// guest copy, named in one warning; a failure with the image still in place
// is not diverted.
TEST_F(GuardedCommit, AnImageReplacedDuringTheWriteIsDivertedAsWhenFoundBefore) {
  const FixedGuestCopyStamp stamp(fixedStamp);
  const Bytes theirs(256, 0x99);
  // Writes a different file under a temporary name, then renames it over the image, so the name
  // now points at a new file.
  const auto replaceImage = [&] {
    mediatest::writeFileBytes(dir / "theirs.tmp", theirs);
    fs::rename(dir / "theirs.tmp", path);
  };
  enum class When { atTheWalk, atTheSwap, atTheSwapThenPutBack };
  // Each pass rewrites the image, takes its identity and hash again, draws a new medium so no
  // earlier diversion carries over, and removes earlier copies, so every pass expects copy number
  // 1.
  for (const When when : {When::atTheWalk, When::atTheSwap, When::atTheSwapThenPutBack}) {
    SCOPED_TRACE(when == When::atTheWalk   ? "at the walk"
                 : when == When::atTheSwap ? "at the swap"
                                           : "at the swap, the mounted file put back after it");
    const bool atTheSwap = when != When::atTheWalk;
    const bool putBack = when == When::atTheSwapThenPutBack;
    mediatest::writeFileBytes(path, original);
    mount = readFileIdentity(path, false);
    mount.contentHash = fnv1a64NonZero(original.data(), original.size());
    mediumId = drawMediaSaveNumber();
    for (const std::string& copy : guestCopies()) fs::remove(copy);
    bool replaced = false;
    if (atTheSwap) {
      // The seam is called at stages of the temporary-file writer; only renames onto "disk.dsk"
      // are acted on.
      qelp::TemporaryFile::setSeamForTests([&](qelp::TemporaryFile::Stage stage,
                                               const qelp::platform::FolderHandle&, const std::string&,
                                               const std::string& to) {
        if (to != "disk.dsk") return;
        // Just before the rename onto the image, the image is replaced once; with putBack, the
        // mounted file is first set aside.
        if (!replaced && stage == qelp::TemporaryFile::Stage::beforeRename) {
          replaced = true;
          if (putBack) fs::rename(path, dir / "mounted.aside");
          replaceImage();
        } else if (replaced && putBack && stage == qelp::TemporaryFile::Stage::checked &&
                   fs::exists(dir / "mounted.aside")) {
          fs::rename(dir / "mounted.aside", path);
        }
      });
    } else {
      // Without the swap, the registry's hook replaces the image between judging the file and
      // writing it, after the look has already passed.
      MediaSaveRegistry& registry = MediaSaveRegistry::instance();
      std::lock_guard lock(registry.mutex);
      registry.betweenJudgingAndWritingForTests = [&](const std::string&) {
        if (replaced) return;
        replaced = true;
        replaceImage();
      };
    }
    mediatest::LogCapture log;
    std::string diverted;
    const bool saved = save(1, Bytes(256, 1), &diverted);
    // Both hooks are cleared before the checks and before the next pass, so no pass runs with the
    // previous pass's hook.
    qelp::TemporaryFile::setSeamForTests({});
    {
      MediaSaveRegistry& registry = MediaSaveRegistry::instance();
      std::lock_guard lock(registry.mutex);
      registry.betweenJudgingAndWritingForTests = nullptr;
    }
    EXPECT_TRUE(replaced);
    EXPECT_TRUE(saved) << error;
    const std::string copy = guestCopyName(path, fixedStamp, 1);
    EXPECT_EQ(diverted, copy);
    EXPECT_EQ(mediatest::readFileBytes(copy), Bytes(256, 1));
    // With putBack the image name holds the original again, otherwise the replacement; the save
    // overwrote neither.
    EXPECT_EQ(mediatest::readFileBytes(path), putBack ? original : theirs);
    EXPECT_EQ(log.count(path +
                        " is no longer the file that was mounted: another file was put in its place. Nothing "
                        "at that name was read or replaced; the disk as the guest sees it is saved to " +
                        copy + " from now on. This run goes on with the guest's disk."),
              1);
  }

  // The image still in place: the write's own failure stands.
  mediatest::writeFileBytes(path, original);
  // A new identity and medium for the failing case, with earlier copies removed.
  mount = readFileIdentity(path, false);
  mediumId = drawMediaSaveNumber();
  for (const std::string& copy : guestCopies()) fs::remove(copy);
  failWrites = true;
  // The writer fails while the image is still the mounted one, so its own error is reported and no
  // copy is made.
  EXPECT_FALSE(save(1, Bytes(256, 1)));
  EXPECT_EQ(error, "Short write on " + path);
  EXPECT_TRUE(guestCopies().empty());
}

TEST_F(GuardedCommit, AFileAbsentAtMountIsSavedInPlace) {
  // An empty identity stands for a file absent at mount; the file another program then wrote there
  // is replaced in place, with no copy.
  mount = {};
  changeBehindOurBack();
  ASSERT_TRUE(save(2, Bytes(256, 2)));
  EXPECT_EQ(mediatest::readFileBytes(path), Bytes(256, 2));
  EXPECT_TRUE(guestCopies().empty());
}

TEST(GuestCopyNames, StemAndExtensionAsThePathSplitsThem) {
  struct Case {
    const char* path;
    int n;
    const char* expected;
  };
  // The split is at the last dot of the file name, so archive.tar.gz keeps archive.tar as its
  // stem; n of 1 adds nothing, and a larger n adds a dash and the number.
  const Case cases[] = {
      {"/d/disk.dsk", 1, "/d/disk.guest-20240131-235905.dsk"},
      {"/d/disk", 1, "/d/disk.guest-20240131-235905"},
      {"/d/archive.tar.gz", 1, "/d/archive.tar.guest-20240131-235905.gz"},
      {"/d/disk.dsk", 2, "/d/disk.guest-20240131-235905-2.dsk"},
      {"disk.po", 12, "disk.guest-20240131-235905-12.po"},
  };
  for (const Case& c : cases) EXPECT_EQ(guestCopyName(c.path, "20240131-235905", c.n), c.expected);
}

TEST(CanonicalImagePath, OneKeyForEverySpellingOfAFile) {
  qelp::test::TempDir dir;
  const fs::path real = dir / "disk.dsk";
  mediatest::writeFileBytes(real, Bytes{1});
  fs::create_directory(dir / "sub");
  fs::create_symlink(real, dir / "link.dsk");
  // The key for the real path is the reference; ".." and a symbolic link both resolve to it.
  const std::string key = canonicalImagePath(real.string());
  EXPECT_EQ(canonicalImagePath((dir / "sub" / ".." / "disk.dsk").string()), key);
  EXPECT_EQ(canonicalImagePath((dir / "link.dsk").string()), key);
  // A path through a folder that does not exist still has its ".." collapsed, giving dir/new.dsk.
  EXPECT_EQ(canonicalImagePath((dir / "none" / ".." / "new.dsk").string()), (dir / "new.dsk").string());
}

TEST(BlockImageChangeTest, OwnWritesAndTouchesCountAsUnchanged) {
  qelp::test::TempDir dir;
  const std::string path = (dir / "volume.hdv").string();
  const Bytes loaded(1024, 3);
  mediatest::writeFileBytes(path, loaded);
  FileIdentity mount = readFileIdentity(path, false);
  mount.contentHash = fnv1a64NonZero(loaded.data(), loaded.size());
  // Right after mount, the file matches its identity, so no change is reported.
  EXPECT_EQ(imageChangeSinceMount(path, mount), "");

  const Bytes ours(2048, 4);
  mediatest::writeFileBytes(path, ours);
  // A new size and hash not yet recorded read as a change by another program.
  EXPECT_EQ(imageChangeSinceMount(path, mount), imageChangedByAnotherProgram) << "not yet known as ours";
  // recordOwnWrite makes these bytes count as this program's write, so the same file now reads as
  // unchanged.
  recordOwnWrite(path, ours.data(), ours.size());
  EXPECT_EQ(imageChangeSinceMount(path, mount), "");
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::hours(1));
  // The new time is accepted because the bytes still match the recorded write.
  EXPECT_EQ(imageChangeSinceMount(path, mount), "") << "touched, same bytes as our write";

  // Same size as the recorded write but other bytes: a change.
  mediatest::writeFileBytes(path, Bytes(2048, 5));
  EXPECT_EQ(imageChangeSinceMount(path, mount), imageChangedByAnotherProgram);
  fs::remove(path);
  EXPECT_EQ(imageChangeSinceMount(path, mount), "it was deleted or moved away") << "a file that is gone";
  // With an empty identity, nothing is compared and nothing is reported, even though the file is
  // gone.
  EXPECT_EQ(imageChangeSinceMount(path, FileIdentity{}), "") << "absent at mount";
}

namespace {

// How long writers wait for a folder's turn, for a scope.
class ScopedTurnWait {
 public:
  // Keeps the current wait so the destructor can put it back.
  explicit ScopedTurnWait(std::chrono::milliseconds wait) : before(qelp::TemporaryFile::turnWait()) {
    qelp::TemporaryFile::setTurnWaitForTests(wait);
  }
  ~ScopedTurnWait() { qelp::TemporaryFile::setTurnWaitForTests(before); }
  ScopedTurnWait(const ScopedTurnWait&) = delete;
  ScopedTurnWait& operator=(const ScopedTurnWait&) = delete;

 private:
  std::chrono::milliseconds before;
};

}  // namespace

// Another user holds the lock of the image's folder, by which the writers of
// a name there take turns. A save waits for its turn only a bounded time, or
// until a stop is requested, then goes to a guest copy, which takes a free
// name and needs no turn, and says why; an output keeps its bytes beside
// its name. Neither waits on for the lock.
TEST_F(GuardedCommit, AnotherUsersLockOnTheFolderIsWaitedForOnlyABoundedTime) {
  const FixedGuestCopyStamp stamp(fixedStamp);
  // 0 makes the holder this same user where no other user can be acted as.
  unsigned asUser = 0;  // the lock's holder: another user where the test may act as one
  if (qelp::test::cannotActAsOtherUser().empty()) {
    asUser = qelp::test::otherUserId;
    // 0755 lets the other user reach the folder and take its lock.
    fs::permissions(dir.path(), static_cast<fs::perms>(0755));
  }
  qelp::test::HeldLock otherProgram(dir.path(), qelp::test::HeldLock::Kind::exclusive, asUser);
  ASSERT_TRUE(otherProgram.isHeld());
  // Should the writers wait on anyway, the watchdog releases the lock instead of letting the test
  // hang.
  const qelp::test::Watchdog watchdog("the writers to give up their wait for the folder's lock",
                                      [&] { otherProgram.release(); });
  const std::string theLock =
      "another program held the lock of its folder for 0.25 s, longer than this run waits "
      "for its turn to replace a file there; nothing was put there";
  {
    // A 250 ms wait, which the message gives as 0.25 s.
    const ScopedTurnWait wait(std::chrono::milliseconds(250));
    mediatest::LogCapture log;
    std::string diverted;
    ASSERT_TRUE(save(1, Bytes(256, 1), &diverted)) << error;
    const std::string copy = guestCopyName(path, fixedStamp, 1);
    EXPECT_EQ(diverted, copy);
    EXPECT_EQ(mediatest::readFileBytes(copy), Bytes(256, 1));
    // The image keeps its original bytes; the save went to copy 1 without needing the lock.
    EXPECT_EQ(mediatest::readFileBytes(path), original);
    EXPECT_EQ(
        log.count(path + " was not replaced: " + theLock + ". The disk as the guest sees it is saved to " +
                  copy + " from now on. This run goes on with the guest's disk."),
        1);

    const fs::path output = dir / "o.wav";
    mediatest::writeFileBytes(output.string(), original);
    // The output writer gives up on the lock the same way, with the same message text as its
    // error.
    const qelp::OutputOutcome written = qelp::writeOutputWhole(output, "RIFF", 4);
    EXPECT_EQ(written.error.code.message(), theLock);
    // Its bytes go beside the name as o.kept.wav, with the permissions the output already has, and
    // the output keeps its original content.
    EXPECT_EQ(written.kept, dir / "o.kept.wav");
    EXPECT_EQ(mediatest::readFileBytes((dir / "o.kept.wav").string()), Bytes({'R', 'I', 'F', 'F'}));
    EXPECT_EQ(fs::status(dir / "o.kept.wav").permissions(), fs::status(output).permissions())
        << "the bits the output would have had";
    EXPECT_EQ(mediatest::readFileBytes(output.string()), original);
  }
  {
    // The default wait, ended at once by a stop request.
    qelp::platform::requestStop(SIGINT);
    // A new medium, since the first one now saves to its copy without asking for the lock, and
    // this part must wait for the lock again.
    mediumId = drawMediaSaveNumber();
    mediatest::LogCapture log;
    std::string diverted;
    // With the default wait, the pending stop request ends the wait at once.
    const bool saved = save(1, Bytes(256, 2), &diverted);
    // Cleared right after the save, so the stop request does not reach later tests.
    qelp::platform::clearStopRequest();
    ASSERT_TRUE(saved) << error;
    EXPECT_EQ(mediatest::readFileBytes(diverted), Bytes(256, 2));
    // The log gives the stop as the reason instead of the lock.
    EXPECT_EQ(log.count(path + " was not replaced: interrupted by a stop signal."), 1);
  }
  // The image still holds its original bytes after both saves.
  EXPECT_EQ(mediatest::readFileBytes(path), original);
}
