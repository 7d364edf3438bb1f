#include "services/AtomicFileWriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FileTestHelpers.h"
#include "platform/FileIdentity.h"
#include "platform/LinkFollowing.h"
#include "platform/PlatformInfo.h"
#include "support/DeviceStandIns.h"
#include "support/EndedProcess.h"
#include "support/FifoReader.h"
#include "support/OtherUser.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using qelp::test::TempDir;

namespace {

// The counter in a temporary name "<target>.<pid>-<n>.qelptmp".
unsigned long long tempCounterOf(const std::string& temp) {
  const size_t dash = temp.rfind('-');
  return std::stoull(temp.substr(dash + 1, temp.size() - dash - 1 - std::string(".qelptmp").size()));
}

// The temporary name the writer's next call will use for `target`.
fs::path nextTempPathFor(const fs::path& target) {
  const std::string taken = makeTempSiblingPath(target).string();
  return taken.substr(0, taken.rfind('-')) + "-" + std::to_string(tempCounterOf(taken) + 1) + ".qelptmp";
}

bool writeAtomically(const fs::path& target, const std::string& text, std::error_code& ec) {
  return writeBufferAtomically(target, text.data(), text.size(), ec);
}

TEST(AtomicFileWriter, TempNamesSitBesideTheTargetAndCountUp) {
  TempDir dir;
  const fs::path target = dir / "disk.dsk";
  const std::string first = makeTempSiblingPath(target).string();
  const std::string second = makeTempSiblingPath(target).string();
  const std::string prefix = target.string() + "." + std::to_string(qelp::platform::processId()) + "-";
  for (const std::string& name : {first, second}) {
    EXPECT_TRUE(name.starts_with(prefix)) << name;
    EXPECT_TRUE(name.ends_with(".qelptmp")) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789", prefix.size()), name.size() - 8) << name;
  }
  EXPECT_EQ(tempCounterOf(second), tempCounterOf(first) + 1);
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

  EXPECT_EQ(makeTempSiblingPath(link).parent_path(), fs::canonical(dir / "images"));
  std::error_code ec;
  ASSERT_TRUE(writeAtomically(link, "new contents", ec)) << ec.message();
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "../images/game.dsk");
  EXPECT_EQ(readFileText(real), "new contents");
  EXPECT_TRUE(leftoverTemps(dir / "images").empty());
  EXPECT_TRUE(leftoverTemps(dir / "links").empty());
}

// What may already sit at the temporary path, and what must become of it.
struct TempPathCase {
  const char* name;
  std::function<void(const fs::path& temp, const fs::path& victim)> occupy;
  bool ok;
  bool kept;  // still at the temporary path afterwards, as it was
};

const TempPathCase tempPathCases[] = {
    {"nothing", [](const fs::path&, const fs::path&) {}, true, false},
    // A regular file is never opened: the writer takes the next name.
    {"single-link file", [](const fs::path& temp, const fs::path&) { writeFileText(temp, "planted"); }, true,
     true},
    {"symlink to another file",
     [](const fs::path& temp, const fs::path& victim) { fs::create_symlink(victim, temp); }, true, false},
    {"dangling symlink", [](const fs::path& temp, const fs::path&) { fs::create_symlink("nowhere", temp); },
     true, false},
    {"hard link of another file",
     [](const fs::path& temp, const fs::path& victim) { fs::create_hard_link(victim, temp); }, true, false},
    {"folder", [](const fs::path& temp, const fs::path&) { fs::create_directory(temp); }, false, true},
};

TEST(AtomicFileWriter, PrepareTempPathClearsLinksAndRefusesFolders) {
  for (const TempPathCase& c : tempPathCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path temp = dir / "x.qelptmp";
    const fs::path victim = dir / "victim";
    writeFileText(victim, "precious");
    c.occupy(temp, victim);

    std::error_code ec;
    EXPECT_EQ(prepareTempPath(temp, ec), c.ok);
    EXPECT_EQ(readFileText(victim), "precious");
    if (c.ok) {
      EXPECT_FALSE(ec);
      EXPECT_EQ(fs::exists(fs::symlink_status(temp)), c.kept);
    } else {
      EXPECT_EQ(ec, std::make_error_code(std::errc::file_exists));
      EXPECT_EQ(ec.category(), std::generic_category());
      EXPECT_EQ(ec.value(), 17);
      EXPECT_TRUE(fs::is_directory(temp));
    }
  }
}

TEST(AtomicFileWriter, WriteThroughAnOccupiedTempPathNeverTouchesOtherFiles) {
  for (const TempPathCase& c : tempPathCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir / "target.dsk";
    const fs::path victim = dir / "victim";
    writeFileText(target, "old");
    writeFileText(victim, "precious");
    const fs::path temp = nextTempPathFor(target);
    c.occupy(temp, victim);

    std::error_code ec;
    EXPECT_EQ(writeAtomically(target, "new", ec), c.ok) << ec.message();
    EXPECT_EQ(readFileText(victim), "precious");
    EXPECT_EQ(fs::hard_link_count(victim), 1u);
    EXPECT_EQ(readFileText(target), c.ok ? "new" : "old");
    if (!c.ok) {
      EXPECT_EQ(ec, std::make_error_code(std::errc::file_exists));
    }
    EXPECT_EQ(leftoverTemps(dir.path()).size(), c.kept ? 1u : 0u);
    if (c.kept && c.ok) {
      EXPECT_EQ(readFileText(temp), "planted");
    }
  }
}

// A run killed during a save leaves its temporary file behind; only those of
// ended processes are taken away, and only regular files.
TEST(AtomicFileWriter, StaleTempSiblingsOfEndedProcessesAreRemoved) {
  TempDir dir;
  const fs::path target = dir / "disk.dsk";
  writeFileText(target, "image");
  writeFileText(dir / "victim", "precious");
  const std::string ended = std::to_string(qelp::test::endedProcessId());
  const std::string own = std::to_string(qelp::platform::processId());
  const std::string stale = "disk.dsk." + ended + "-3.qelptmp";
  writeFileText(dir / stale, "half a save");
  const std::vector<std::string> kept = {
      "disk.dsk." + own + "-99999.qelptmp",  // this process's own
      "disk.dsk.1-2.qelptmp",                // a process that still runs
      "other.dsk." + ended + "-1.qelptmp",   // another image's
      "disk.dsk." + ended + "-x.qelptmp",    // not a temporary name
      "disk.dsk." + ended + ".qelptmp",
      "disk.dsk.bak",
  };
  for (const std::string& name : kept) writeFileText(dir / name, name);
  fs::create_symlink(dir / "victim", dir / ("disk.dsk." + ended + "-4.qelptmp"));
  fs::create_directory(dir / ("disk.dsk." + ended + "-5.qelptmp"));

  EXPECT_EQ(removeStaleTempSiblings(target), std::vector<fs::path>{dir / stale});
  EXPECT_FALSE(fs::exists(dir / stale));
  for (const std::string& name : kept) EXPECT_EQ(readFileText(dir / name), name);
  EXPECT_TRUE(fs::is_symlink(dir / ("disk.dsk." + ended + "-4.qelptmp")));
  EXPECT_TRUE(fs::is_directory(dir / ("disk.dsk." + ended + "-5.qelptmp")));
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
    bool viaReplaceFile;
    perms from = perms::owner_read | perms::owner_write;
  };
  const perms r = perms::owner_read | perms::group_read | perms::others_read;
  const perms rw = r | perms::owner_write;
  const perms priv = perms::owner_read | perms::owner_write;
  const Case cases[] = {
      // A buffer write leaves the result writable and keeps who may read it.
      {"buffer over read-only", r, rw, false},
      {"buffer over private", priv, priv, false},
      // replaceFile carries the target's mode over exactly.
      {"replace over read-only", r, r, true},
      {"replace over writable with read-only source", rw, rw, true, perms::owner_read},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir / "file";
    writeFileText(target, "old");
    fs::permissions(target, c.target);
    std::error_code ec;
    if (c.viaReplaceFile) {
      const fs::path from = dir / "incoming";
      writeFileText(from, "new");
      fs::permissions(from, c.from);
      ASSERT_TRUE(replaceFile(from, target, ec)) << ec.message();
      EXPECT_FALSE(fs::exists(from));
    } else {
      ASSERT_TRUE(writeAtomically(target, "new", ec)) << ec.message();
    }
    EXPECT_EQ(readFileText(target), "new");
    EXPECT_EQ(permissionsOf(target), c.result);
  }
}

TEST(AtomicFileWriter, CommitTempFileReplacesAReadOnlyTargetWithAWritableFile) {
  TempDir dir;
  const fs::path target = dir / "file";
  writeFileText(target, "old");
  fs::permissions(target, fs::perms::owner_read);
  const fs::path temp = makeTempSiblingPath(target);
  std::error_code ec;
  ASSERT_TRUE(prepareTempPath(temp, ec));
  writeFileText(temp, "new");
  ASSERT_TRUE(commitTempFile(temp, target, ec)) << ec.message();
  EXPECT_EQ(readFileText(target), "new");
  EXPECT_EQ(permissionsOf(target), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(temp));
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

TEST(AtomicFileWriter, FailedReplaceKeepsTargetBytesAndMode) {
  // rename(2) cannot cross file systems, so a source in /dev/shm fails
  // against a target on another device.
  TempDir dir;
  const fs::path target = dir / "file";
  writeFileText(target, "old bytes");
  fs::permissions(target, fs::perms::owner_read);
  const fs::path from = fs::path("/dev/shm") / ("qelp-test-" + std::to_string(qelp::platform::processId()));
  writeFileText(from, "new");
  std::error_code ec;
  const auto shm = qelp::platform::fileStatus(from, ec);
  const auto tmp = qelp::platform::fileStatus(target, ec);
  if (!shm || !tmp || shm->identity.device == tmp->identity.device) {
    fs::remove(from, ec);
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  EXPECT_FALSE(replaceFile(from, target, ec));
  EXPECT_EQ(ec, std::errc::cross_device_link);
  EXPECT_EQ(readFileText(target), "old bytes");
  EXPECT_EQ(permissionsOf(target), fs::perms::owner_read);
  EXPECT_TRUE(fs::exists(from));  // left for the caller to delete
  fs::remove(from, ec);
}

TEST(AtomicFileWriter, ErrorCodes) {
  TempDir dir;
  std::error_code ec;
  // The temporary file cannot be created in a missing folder: the create's own reason.
  EXPECT_FALSE(writeAtomically(dir / "missing" / "file", "x", ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_TRUE(leftoverTemps(dir.path()).empty());

  // A missing source fails at the flush, before any rename.
  writeFileText(dir / "target", "old");
  EXPECT_FALSE(replaceFile(dir / "absent", dir / "target", ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_EQ(readFileText(dir / "target"), "old");
}

// Every way a caller reaches a target: a buffer write, a stream's temporary
// sibling, and the two replacing steps.
struct WriteRoute {
  const char* name;
  std::function<bool(const fs::path& target, std::error_code& ec)> write;
};

// A new file "incoming" a folder above the target, put in its place by one
// of the replacing steps; what was left of it is removed.
using ReplaceStep = bool (*)(const fs::path& from, const fs::path& to, std::error_code& ec);
bool replaceWithIncoming(ReplaceStep step, const fs::path& target, std::error_code& ec) {
  const fs::path source = target.parent_path().parent_path() / "incoming";
  writeFileText(source, "new");
  const bool done = step(source, target, ec);
  fs::remove(source);
  return done;
}

const WriteRoute writeRoutes[] = {
    {"writeBufferAtomically",
     [](const fs::path& target, std::error_code& ec) { return writeAtomically(target, "new", ec); }},
    {"createTempSibling",
     [](const fs::path& target, std::error_code& ec) { return createTempSibling(target, ec).file.isOpen(); }},
    {"commitTempFile", [](const fs::path& target,
                          std::error_code& ec) { return replaceWithIncoming(commitTempFile, target, ec); }},
    {"replaceFile", [](const fs::path& target,
                       std::error_code& ec) { return replaceWithIncoming(replaceFile, target, ec); }},
};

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
    for (const WriteRoute& route : writeRoutes) {
      SCOPED_TRACE(target.string() + " through " + route.name);
      std::error_code ec;
      EXPECT_FALSE(route.write(target, ec));
      EXPECT_EQ(ec, qelp::platform::linkNotFollowedError());
      EXPECT_EQ(ec, std::errc::permission_denied);
    }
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
    for (const WriteRoute& route : writeRoutes) {
      if (std::string(route.name) == "createTempSibling") continue;
      SCOPED_TRACE(route.name);
      writeFileText(file, "old");
      std::error_code ec;
      EXPECT_TRUE(route.write(shared / "link", ec)) << ec.message();
      EXPECT_EQ(readFileText(file), "new");
      EXPECT_TRUE(fs::is_symlink(shared / "link"));
    }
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

// A temporary name never passes the folder's name limit (255 bytes here),
// however long the target's name; it is cut between characters, and the
// clean-up of stale temporary files still finds it.
TEST(AtomicFileWriter, TemporaryNamesFitTheFolder) {
  TempDir dir;
  for (const size_t length : {200u, 240u, 250u, 255u}) {
    SCOPED_TRACE(length);
    const fs::path target = dir / std::string(length, 'n');
    const std::string temp = makeTempSiblingPath(target).filename().string();
    EXPECT_LE(temp.size(), 255u);
    EXPECT_TRUE(temp.ends_with(".qelptmp")) << temp;
    std::error_code ec;
    ASSERT_TRUE(writeAtomically(target, "data", ec)) << ec.message();
    EXPECT_EQ(readFileText(target), "data");
  }

  std::string accented;
  for (int i = 0; i < 127; ++i) accented += "\xC3\xA9";  // é, 254 bytes in all
  const std::string temp = makeTempSiblingPath(dir / accented).filename().string();
  const std::string base = temp.substr(0, temp.find("." + std::to_string(qelp::platform::processId()) + "-"));
  EXPECT_EQ(base.size() % 2, 0u) << "cut inside a character";
  EXPECT_TRUE(accented.starts_with(base));

  const fs::path target = dir / std::string(250, 's');
  const std::string suffix = "." + std::to_string(qelp::test::endedProcessId()) + "-7.qelptmp";
  const fs::path stale = dir / (std::string(255 - suffix.size(), 's') + suffix);
  writeFileText(stale, "half a save");
  EXPECT_EQ(removeStaleTempSiblings(target), std::vector<fs::path>{stale});

  // "out/" names the entry "out": its temporary file lies beside it.
  const fs::path beside = makeTempSiblingPath(dir / "out/");
  EXPECT_EQ(beside.parent_path(), dir.path());
  EXPECT_TRUE(beside.filename().string().starts_with("out.")) << beside;
}

// A temporary file that could not replace its target keeps its own mode, so
// a copy kept of it is an ordinary new file, not one with a folder's mode.
TEST(AtomicFileWriter, AFailedCommitLeavesTheTemporaryFileItsOwnMode) {
  TempDir dir;
  const fs::path target = dir / "take.wav";
  fs::create_directory(target);
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  std::error_code ec;
  TempSibling temp = createTempSibling(target, ec);
  ASSERT_TRUE(temp.file.isOpen()) << ec.message();
  ASSERT_TRUE(temp.file.close(ec));
  fs::permissions(temp.path, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(commitTempFile(temp.path, target, ec));
  EXPECT_EQ(ec, std::errc::is_a_directory);
  EXPECT_EQ(permissionsOf(temp.path), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(AtomicFileWriter, FlushToleratesDevicesWithoutFlushing) {
  std::error_code ec;
  EXPECT_TRUE(flushFileToDisk("/dev/null", ec)) << ec.message();  // fsync: EINVAL
  EXPECT_FALSE(ec);
  TempDir dir;
  writeFileText(dir / "file", "data");
  EXPECT_TRUE(flushFileToDisk(dir / "file", ec));
  EXPECT_FALSE(flushFileToDisk(dir / "missing", ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST(AtomicFileWriter, ConcurrentWritersOfOneTargetNeverShareATempFile) {
  TempDir dir;
  const fs::path target = dir / "shared";
  constexpr int writers = 4, rounds = 10;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      const std::string content(4096, static_cast<char>('a' + w));
      for (int i = 0; i < rounds; ++i) {
        std::error_code ec;
        if (!writeAtomically(target, content, ec)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string result = readFileText(target);
  ASSERT_EQ(result.size(), 4096u);
  EXPECT_EQ(result, std::string(4096, result[0]));
  EXPECT_TRUE(leftoverTemps(dir.path()).empty());
}

}  // namespace
