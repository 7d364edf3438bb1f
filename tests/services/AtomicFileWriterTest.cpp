#include "services/AtomicFileWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FileTestHelpers.h"
#include "platform/DirectoryEntries.h"
#include "platform/FileIdentity.h"
#include "platform/PlatformInfo.h"
#include "support/EndedProcess.h"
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
  const auto shm = qelp::platform::fileIdentity(from, ec);
  const auto tmp = qelp::platform::fileIdentity(target, ec);
  if (!shm || !tmp || shm->device == tmp->device) {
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
