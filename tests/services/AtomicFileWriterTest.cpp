#include "services/AtomicFileWriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FileTestHelpers.h"
#include "platform/FileIdentity.h"
#include "platform/FolderHandle.h"
#include "platform/LinkFollowing.h"
#include "platform/PlatformInfo.h"
#include "support/DeviceStandIns.h"
#include "support/EndedProcess.h"
#include "support/FifoReader.h"
#include "support/HeldLock.h"
#include "support/OtherUser.h"
#include "support/TempDir.h"
#include "support/TemporaryNames.h"
#include "support/Watchdog.h"

namespace fs = std::filesystem;
using qelp::test::TempDir;

namespace {

bool writeAtomically(const fs::path& target, const std::string& text, std::error_code& ec) {
  return writeBufferAtomically(target, text.data(), text.size(), ec);
}

TEST(AtomicFileWriter, WritesNewAndExistingTargets) {
  TempDir dir;
  const fs::path target = dir / "out.bin";
  std::error_code ec;
  ASSERT_TRUE(writeAtomically(target, std::string("new\0bytes", 9), ec)) << ec.message();
  EXPECT_EQ(readFileText(target), std::string("new\0bytes", 9));

  ASSERT_TRUE(writeBufferAtomically(target, nullptr, 0, ec)) << ec.message();
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_TRUE(leftoverTemps(dir.path()).empty());
}

TEST(AtomicFileWriter, SymlinkedTargetReplacesTheFileAndKeepsTheLink) {
  TempDir dir;
  fs::create_directories(dir / "images");
  fs::create_directories(dir / "links");
  const fs::path real = dir / "images" / "game.dsk";
  const fs::path link = dir / "links" / "game.dsk";
  writeFileText(real, "old");
  fs::create_symlink("../images/game.dsk", link);

  // The temporary file is made beside the file the link names.
  std::error_code ec;
  const qelp::platform::FolderHandle images = qelp::platform::FolderHandle::open(dir / "images", ec);
  const qelp::platform::FileIdentity imagesFolder = images.ownStatus(ec).identity;
  bool besideTheFile = false;
  qelp::TemporaryFile::setSeamForTests([&](qelp::TemporaryFile::Stage,
                                           const qelp::platform::FolderHandle& folder, const std::string&,
                                           const std::string&) {
    std::error_code statusError;
    besideTheFile = folder.ownStatus(statusError).identity.sameFileAs(imagesFolder);
  });
  const bool written = writeAtomically(link, "new contents", ec);
  qelp::TemporaryFile::setSeamForTests({});
  ASSERT_TRUE(written) << ec.message();
  EXPECT_TRUE(besideTheFile);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "../images/game.dsk");
  EXPECT_EQ(readFileText(real), "new contents");
  EXPECT_TRUE(leftoverTemps(dir / "images").empty());
  EXPECT_TRUE(leftoverTemps(dir / "links").empty());
}

// What may already sit at the temporary path: whatever it is, it is passed
// over for the next name and left exactly as it was. (A file of this user's
// there that nobody holds in use is a leftover, which the write sweeps
// away first: the file planted here is in use by another process.)
struct TempPathCase {
  const char* name;
  std::function<void(const fs::path& temp, const fs::path& victim)> occupy;
  bool hardLink = false;  // the planted name is a second name of the victim
  bool inUse = false;     // another process holds the planted file in use
};

const TempPathCase tempPathCases[] = {
    {"single-link file in use", [](const fs::path& temp, const fs::path&) { writeFileText(temp, "planted"); },
     false, true},
    {"symlink to another file",
     [](const fs::path& temp, const fs::path& victim) { fs::create_symlink(victim, temp); }},
    {"dangling symlink", [](const fs::path& temp, const fs::path&) { fs::create_symlink("nowhere", temp); }},
    {"hard link of another file",
     [](const fs::path& temp, const fs::path& victim) { fs::create_hard_link(victim, temp); }, true},
    {"folder", [](const fs::path& temp, const fs::path&) { fs::create_directory(temp); }},
};

TEST(AtomicFileWriter, WriteThroughAnOccupiedTempPathNeverTouchesIt) {
  for (const TempPathCase& c : tempPathCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir / "target.dsk";
    const fs::path victim = dir / "victim";
    writeFileText(target, "old");
    writeFileText(victim, "precious");
    const fs::path temp = qelp::test::nextTempPathFor(target);
    c.occupy(temp, victim);
    std::optional<qelp::test::HeldLock> user;
    if (c.inUse) {
      ASSERT_TRUE(user.emplace(temp).isHeld());
    }
    const fs::file_status before = fs::symlink_status(temp);

    std::error_code ec;
    EXPECT_TRUE(writeAtomically(target, "new", ec)) << ec.message();
    EXPECT_EQ(readFileText(victim), "precious");
    EXPECT_EQ(fs::hard_link_count(victim), c.hardLink ? 2u : 1u);
    EXPECT_EQ(readFileText(target), "new");
    EXPECT_EQ(fs::symlink_status(temp).type(), before.type());
    EXPECT_EQ(leftoverTemps(dir.path()), std::vector<std::string>{temp.filename().string()});
  }
}

// A run killed during a save leaves its temporary file behind: those that
// no writer holds in use are taken away, whatever process id their names
// carry (one of this process, of a process still running, of one ended),
// and only this user's regular files with no other name. One in use stays,
// whether another process or this one writes it.
TEST(AtomicFileWriter, StaleTempSiblingsNobodyHoldsInUseAreRemoved) {
  TempDir dir;
  const fs::path target = dir / "disk.dsk";
  writeFileText(target, "image");
  writeFileText(dir / "victim", "precious");
  const std::string ended = std::to_string(qelp::test::endedProcessId());
  const std::string own = std::to_string(qelp::platform::processId());
  const std::vector<std::string> stale = {
      "disk.dsk." + ended + "-3.qelptmp",
      "disk.dsk." + own + "-99999.qelptmp",  // this process's id
      "disk.dsk.1-2.qelptmp",                // the id of a process that runs
  };
  for (const std::string& name : stale) writeFileText(dir / name, "half a save");
  const std::string inUse = "disk.dsk." + ended + "-6.qelptmp";
  writeFileText(dir / inUse, inUse);
  const std::vector<std::string> kept = {
      inUse,
      "other.dsk." + ended + "-1.qelptmp",  // another image's
      "disk.dsk." + ended + "-x.qelptmp",   // not a temporary name
      "disk.dsk." + ended + ".qelptmp",
      "disk.dsk.bak",
  };
  for (const std::string& name : kept)
    if (name != inUse) writeFileText(dir / name, name);
  fs::create_symlink(dir / "victim", dir / ("disk.dsk." + ended + "-4.qelptmp"));
  fs::create_directory(dir / ("disk.dsk." + ended + "-5.qelptmp"));
  fs::create_hard_link(dir / "victim", dir / ("disk.dsk." + ended + "-7.qelptmp"));
  const qelp::test::HeldLock otherWriter(dir / inUse);
  ASSERT_TRUE(otherWriter.isHeld());
  std::error_code ec;
  const qelp::platform::FolderHandle folder = qelp::platform::FolderHandle::open(dir.path(), ec);
  qelp::TemporaryFile ownWriter = qelp::TemporaryFile::create(folder, "disk.dsk", ec);
  ASSERT_TRUE(ownWriter.isOpen()) << ec.message();

  std::vector<fs::path> removed = removeStaleTempSiblings(target);
  std::sort(removed.begin(), removed.end());
  std::vector<fs::path> expected;
  for (const std::string& name : stale) expected.push_back(dir / name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  for (const std::string& name : stale) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const std::string& name : kept) EXPECT_EQ(readFileText(dir / name), name);
  EXPECT_TRUE(ownWriter.isAt(folder, ownWriter.name())) << "this process's writer keeps its file";
  EXPECT_TRUE(fs::is_symlink(dir / ("disk.dsk." + ended + "-4.qelptmp")));
  EXPECT_TRUE(fs::is_directory(dir / ("disk.dsk." + ended + "-5.qelptmp")));
  EXPECT_EQ(fs::hard_link_count(dir / "victim"), 2u);
  EXPECT_EQ(readFileText(dir / "victim"), "precious");
  EXPECT_EQ(readFileText(target), "image");
  EXPECT_TRUE(removeStaleTempSiblings(target).empty()) << "nothing left to remove";
}

TEST(AtomicFileWriter, ReadOnlyTargets) {
  using fs::perms;
  struct Case {
    const char* name;
    perms target;
    perms result;
  };
  const perms r = perms::owner_read | perms::group_read | perms::others_read;
  const perms rw = r | perms::owner_write;
  const perms priv = perms::owner_read | perms::owner_write;
  const Case cases[] = {
      // A buffer write leaves the result writable and keeps who may read it.
      {"buffer over read-only", r, rw},
      {"buffer over private", priv, priv},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir / "file";
    writeFileText(target, "old");
    fs::permissions(target, c.target);
    std::error_code ec;
    ASSERT_TRUE(writeAtomically(target, "new", ec)) << ec.message();
    EXPECT_EQ(readFileText(target), "new");
    EXPECT_EQ(permissionsOf(target), c.result);
  }
}

TEST(AtomicFileWriter, FailedRenameLeavesTargetAndRemovesTemp) {
  // A folder cannot be replaced by a file (EISDIR), whoever runs the test.
  TempDir dir;
  const fs::path target = dir / "folder";
  fs::create_directory(target);
  writeFileText(target / "inside", "kept");
  std::error_code ec;
  EXPECT_FALSE(writeAtomically(target, "new", ec));
  EXPECT_EQ(ec, std::errc::is_a_directory);
  EXPECT_EQ(readFileText(target / "inside"), "kept");
  EXPECT_TRUE(leftoverTemps(dir.path()).empty());
}

TEST(AtomicFileWriter, ErrorCodes) {
  TempDir dir;
  std::error_code ec;
  // The temporary file cannot be created in a missing folder: the create's own reason.
  EXPECT_FALSE(writeAtomically(dir / "missing" / "file", "x", ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_TRUE(leftoverTemps(dir.path()).empty());
}

// A link in a folder where anyone may add one (such as /tmp) is followed
// only when it is ours or the folder owner's: root writing to a name that
// another user planted never replaces the file the link names.
TEST(AtomicFileWriter, LinksThatAnotherUserPlantedInASharedFolderAreRefused) {
  if (const std::string why = qelp::test::cannotActAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const fs::path shared = qelp::test::makeSharedFolder(dir, "shared");
  fs::create_directory(dir / "private");
  const fs::path victim = dir / "private" / "victim";
  writeFileText(victim, "precious");
  ASSERT_TRUE(qelp::test::plantLinkAsOtherUser(victim, shared / "out.bin"));
  ASSERT_TRUE(qelp::test::plantLinkAsOtherUser(dir / "private", shared / "folder"));

  // The link as the file, and as a folder on the way to it.
  for (const fs::path& target : {shared / "out.bin", shared / "folder" / "victim"}) {
    SCOPED_TRACE(target.string());
    std::error_code ec;
    EXPECT_FALSE(writeAtomically(target, "new", ec));
    EXPECT_EQ(ec, qelp::platform::linkNotFollowedError());
    EXPECT_EQ(ec, std::errc::permission_denied);
  }
  EXPECT_EQ(readFileText(victim), "precious");
  EXPECT_TRUE(fs::is_symlink(shared / "out.bin"));
  EXPECT_TRUE(leftoverTemps(shared).empty());
  EXPECT_TRUE(leftoverTemps(dir / "private").empty());
}

TEST(AtomicFileWriter, LinksInASharedFolderThatAreOursOrItsOwnersAreFollowed) {
  if (const std::string why = qelp::test::cannotActAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  for (const bool folderIsTheirs : {false, true}) {
    SCOPED_TRACE(folderIsTheirs ? "their folder, their link" : "our link");
    TempDir dir;
    const fs::path shared = qelp::test::makeSharedFolder(dir, "shared");
    fs::create_directory(dir / "private");
    const fs::path file = dir / "private" / "file";
    writeFileText(file, "old");
    if (folderIsTheirs) {
      ASSERT_EQ(::chown(shared.c_str(), qelp::test::otherUserId, qelp::test::otherUserId), 0);
      ASSERT_TRUE(qelp::test::plantLinkAsOtherUser(file, shared / "link"));
    } else {
      fs::create_symlink(file, shared / "link");
    }
    writeFileText(file, "old");
    std::error_code ec;
    EXPECT_TRUE(writeAtomically(shared / "link", "new", ec)) << ec.message();
    EXPECT_EQ(readFileText(file), "new");
    EXPECT_TRUE(fs::is_symlink(shared / "link"));
  }
}

// A FIFO or a device is never replaced by a regular file: the bytes go into it.
TEST(AtomicFileWriter, FifosAndDevicesAreWrittenIntoNotReplaced) {
  TempDir dir;
  const fs::path fifo = dir / "out.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::create_symlink("out.fifo", dir / "link");
  for (const fs::path& target : {fifo, dir / "link"}) {
    SCOPED_TRACE(target.filename().string());
    qelp::test::FifoReader reader(fifo);
    ASSERT_TRUE(reader.opened());
    std::error_code ec;
    ASSERT_TRUE(writeAtomically(target, "the whole file", ec)) << ec.message();
    EXPECT_EQ(reader.finish(), "the whole file");
    EXPECT_TRUE(fs::is_fifo(fifo));
  }

  // A stand-in for /dev/null, made here (only root may make devices).
  const fs::path device = dir / "null";
  if (qelp::test::makeDeviceStandIn(device, qelp::test::nullDevice)) {
    std::error_code ec;
    EXPECT_TRUE(writeAtomically(device, "swallowed", ec)) << ec.message();
    EXPECT_TRUE(qelp::test::isDevice(device, qelp::test::nullDevice));
  }
  EXPECT_TRUE(leftoverTemps(dir.path()).empty());
}

// However long the target's name, its temporary file fits the folder, and
// the clean-up of stale temporary files still finds one cut short; "out/"
// names the entry "out".
TEST(AtomicFileWriter, LongNamesAndTrailingSlashes) {
  TempDir dir;
  for (const size_t length : {200u, 240u, 250u, 255u}) {
    SCOPED_TRACE(length);
    const fs::path target = dir / std::string(length, 'n');
    std::error_code ec;
    ASSERT_TRUE(writeAtomically(target, "data", ec)) << ec.message();
    EXPECT_EQ(readFileText(target), "data");
  }

  const fs::path target = dir / std::string(250, 's');
  const std::string suffix = "." + std::to_string(qelp::test::endedProcessId()) + "-7.qelptmp";
  const fs::path stale = dir / (std::string(255 - suffix.size(), 's') + suffix);
  writeFileText(stale, "half a save");
  EXPECT_EQ(removeStaleTempSiblings(target), std::vector<fs::path>{stale});

  EXPECT_EQ(withoutTrailingSeparators(dir / "out/"), dir / "out");
  EXPECT_EQ(withoutTrailingSeparators("out//"), fs::path("out"));
}

TEST(AtomicFileWriter, ConcurrentWritersOfOneTargetNeverShareATempFile) {
  TempDir dir;
  const fs::path target = dir / "shared";
  constexpr int writers = 4, rounds = 10;
  std::vector<std::thread> threads;
  std::vector<std::string> failures(writers);
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      const std::string content(4096, static_cast<char>('a' + w));
      for (int i = 0; i < rounds; ++i) {
        std::error_code ec;
        if (!writeAtomically(target, content, ec)) failures[w] += ec.message() + "; ";
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  const std::string result = readFileText(target);
  ASSERT_EQ(result.size(), 4096u);
  EXPECT_EQ(result, std::string(4096, result[0]));
  EXPECT_TRUE(leftoverTemps(dir.path()).empty());
}

// The interleaving that the turn held through every judgement rules out,
// made to happen each time: another program changes the name just before a
// writer's exchange, and each time the writer judges anew another writer of
// the name starts a whole write. That writer waits its turn, and the first
// one's next try takes the name; were the turn let go between the tries,
// every one would find another file there, until the writer gave up.
TEST(AtomicFileWriter, AWriterJudgingAgainKeepsItsTurnFromOtherWriters) {
  TempDir dir;
  const fs::path target = dir / "shared";
  writeFileText(target, "judged");
  const std::thread::id first = std::this_thread::get_id();
  std::mutex mutex;
  std::condition_variable changed;
  bool othersWait = false, otherDone = false, planted = false;
  int others = 0;
  std::vector<std::thread> otherWriters;
  std::vector<std::string> otherFailures;
  qelp::TemporaryFile::setSeamForTests([&](qelp::TemporaryFile::Stage stage,
                                           const qelp::platform::FolderHandle&, const std::string&,
                                           const std::string&) {
    using Stage = qelp::TemporaryFile::Stage;
    const bool ofTheFirst = std::this_thread::get_id() == first;
    std::unique_lock lock(mutex);
    if (stage == Stage::waitingForTurn && !ofTheFirst) {
      othersWait = true;
      changed.notify_all();
    } else if (stage == Stage::beforeRename && ofTheFirst && !planted) {
      planted = true;
      writeFileText(dir / "planted", "planted");
      fs::rename(dir / "planted", target);
    } else if (stage == Stage::judgedAgain && ofTheFirst && others < 10) {
      ++others;
      othersWait = otherDone = false;
      otherWriters.emplace_back([&] {
        std::error_code ec;
        const bool written = writeAtomically(target, "another writer", ec);
        std::lock_guard done(mutex);
        if (!written) otherFailures.push_back(ec.message());
        otherDone = true;
        changed.notify_all();
      });
      changed.wait_for(lock, qelp::test::waitCap, [&] { return othersWait || otherDone; });
    }
  });
  std::error_code ec;
  const bool written = writeAtomically(target, "the first writer", ec);
  for (std::thread& writer : otherWriters) writer.join();
  qelp::TemporaryFile::setSeamForTests({});
  EXPECT_TRUE(written) << ec.message();
  EXPECT_EQ(others, 1) << "judged again once, and then in its turn";
  EXPECT_TRUE(otherFailures.empty()) << otherFailures.front();
  EXPECT_EQ(readFileText(target), "another writer") << "the writer that waited wrote after it";
  EXPECT_TRUE(leftoverTemps(dir.path()).empty());
}

}  // namespace
