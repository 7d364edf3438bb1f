// The judgement every output goes through before the run and at its open:
// what it finds at the target, and what it refuses.

#include "services/OutputTarget.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "FileTestHelpers.h"
#include "platform/LinkFollowing.h"
#include "support/DeviceStandIns.h"
#include "support/OtherUser.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using qelp::test::TempDir;

namespace {

bool mayWrite(const fs::path& target, const qelp::OutputOptions& options, qelp::OutputError& error) {
  return qelp::judgeOutput(target, options, error).has_value();
}

// A listening-less Unix socket bound at `path`; the descriptor stays open
// for the test's lifetime (closed by the process's end).
bool bindSocketAt(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

struct TargetCase {
  const char* name;
  std::function<fs::path(const TempDir& dir)> make;  // lays out the case, returns the path to check
  std::errc stream;                                  // errc{} for success
  std::errc seekable;                                // the same for a seekable output
};

TEST(OutputTarget, AnswersAsTheWriteWould) {
  const std::errc ok{};
  const TargetCase cases[] = {
      {"a new file", [](const TempDir& dir) { return dir / "new.out"; }, ok, ok},
      {"an existing file",
       [](const TempDir& dir) {
         writeFileText(dir / "old.out", "old");
         return dir / "old.out";
       },
       ok, ok},
      {"a missing folder", [](const TempDir& dir) { return dir / "missing" / "new.out"; },
       std::errc::no_such_file_or_directory, std::errc::no_such_file_or_directory},
      {"a folder as the file",
       [](const TempDir& dir) {
         fs::create_directory(dir / "take.wav");
         return dir / "take.wav";
       },
       std::errc::is_a_directory, std::errc::is_a_directory},
      {"a folder with its slash",
       [](const TempDir& dir) {
         fs::create_directory(dir / "out");
         return fs::path((dir / "out").string() + "/");
       },
       std::errc::is_a_directory, std::errc::is_a_directory},
      {"a missing name with a slash",
       [](const TempDir& dir) { return fs::path((dir / "new").string() + "/"); },
       std::errc::no_such_file_or_directory, std::errc::no_such_file_or_directory},
      {"a file where a folder should be",
       [](const TempDir& dir) {
         writeFileText(dir / "file", "x");
         return dir / "file" / "new.out";
       },
       std::errc::not_a_directory, std::errc::not_a_directory},
      {"a FIFO",
       [](const TempDir& dir) {
         EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
         return dir / "fifo";
       },
       ok, ok},
      {"a socket",
       [](const TempDir& dir) {
         EXPECT_TRUE(bindSocketAt(dir / "socket"));
         return dir / "socket";
       },
       std::errc::no_such_device_or_address, std::errc::no_such_device_or_address},
      {"a link to a file in another folder",
       [](const TempDir& dir) {
         fs::create_directory(dir / "real");
         fs::create_symlink("real/../real/file.out", dir / "link");
         return dir / "link";
       },
       ok, ok},
      {"a link loop",
       [](const TempDir& dir) {
         fs::create_symlink("b", dir / "a");
         fs::create_symlink("a", dir / "b");
         return dir / "a";
       },
       std::errc::too_many_symbolic_link_levels, std::errc::too_many_symbolic_link_levels},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = c.make(dir);
    for (const bool seekable : {false, true}) {
      SCOPED_TRACE(seekable ? "seekable" : "stream");
      const std::errc expected = seekable ? c.seekable : c.stream;
      qelp::OutputError error;
      EXPECT_EQ(mayWrite(target, {.seekable = seekable, .keptExtension = {}}, error), expected == ok);
      if (expected == ok) {
        EXPECT_FALSE(error) << error.code.message();
      } else {
        EXPECT_EQ(error.code, expected) << error.code.message();
      }
      EXPECT_TRUE(error.refusedRole.empty());
    }
    EXPECT_TRUE(leftoverTemps(dir.path()).empty());
  }
}

// A seekable output into a FIFO spools in the temporary folder: one that
// cannot take the spool is what refuses, and the reason names it.
TEST(OutputTarget, ASpoolForAFifoNeedsTheTemporaryFolder) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "f.wav").c_str(), 0644), 0);
  ScopedEnv tmpdir("TMPDIR", (dir / "missing").string());
  qelp::OutputError error;
  EXPECT_FALSE(mayWrite(dir / "f.wav", {.seekable = true, .keptExtension = {}}, error));
  EXPECT_EQ(error.code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(error.refusedRole, "the temporary folder");
  EXPECT_EQ(error.refusedPath, dir / "missing");
  // A stream into the FIFO needs no spool, nor a regular file.
  EXPECT_TRUE(mayWrite(dir / "f.wav", {}, error)) << error.code.message();
  EXPECT_TRUE(mayWrite(dir / "f2.wav", {.seekable = true, .keptExtension = {}}, error))
      << error.code.message();
}

// Links on the way are judged one by one: one another user planted in a
// shared folder is refused, wherever on the way it is.
TEST(OutputTarget, ALinkAnotherUserPlantedIsRefused) {
  if (const std::string why = qelp::test::cannotActAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const fs::path shared = qelp::test::makeSharedFolder(dir, "shared");
  writeFileText(dir / "victim", "precious");
  fs::create_directory(dir / "folder");
  ASSERT_TRUE(qelp::test::plantLinkAsOtherUser(dir / "victim", shared / "x.wav"));
  ASSERT_TRUE(qelp::test::plantLinkAsOtherUser(dir / "folder", shared / "sub"));
  fs::create_symlink(shared / "x.wav", dir / "ours");
  for (const fs::path& target : {shared / "x.wav", shared / "sub" / "x.wav", dir / "ours"}) {
    SCOPED_TRACE(target);
    qelp::OutputError error;
    EXPECT_FALSE(mayWrite(target, {}, error));
    EXPECT_EQ(error.code, qelp::platform::linkNotFollowedError());
  }
  EXPECT_EQ(readFileText(dir / "victim"), "precious");
}

// In a folder every user may add to and that is sticky, as /tmp, an entry
// that belongs neither to this user nor to the folder's owner is another
// user's plant, whatever it is: refused, root's outputs included, with whose
// it is. This user's own entries and the folder owner's are written.
TEST(OutputTarget, AnotherUsersEntryInASharedFolderIsRefusedRootIncluded) {
  if (const std::string why = qelp::test::cannotActAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  constexpr unsigned folderOwner = 4242;  // a third user, owner of the shared folder
  constexpr unsigned nobody = qelp::test::otherUserId;
  using Kind = qelp::OutputKind;
  struct Case {
    const char* name;
    const char* what;  // "file", "fifo", "device", "socket" or "folder"
    unsigned owner;
    fs::perms folderMode;
    std::optional<Kind> judged;  // empty: refused as another user's entry
  };
  const fs::perms shared = fs::perms::all | fs::perms::sticky_bit;
  const Case cases[] = {
      {"another user's file", "file", nobody, shared, std::nullopt},
      {"another user's FIFO", "fifo", nobody, shared, std::nullopt},
      {"another user's device", "device", nobody, shared, std::nullopt},
      {"another user's socket", "socket", nobody, shared, std::nullopt},
      {"another user's folder", "folder", nobody, shared, std::nullopt},
      {"our own file", "file", 0, shared, Kind::replacedFile},
      {"our own FIFO", "fifo", 0, shared, Kind::inPlace},
      {"the folder owner's file", "file", folderOwner, shared, Kind::replacedFile},
      {"the folder owner's FIFO", "fifo", folderOwner, shared, Kind::inPlace},
      {"another user's file where every user writes, not sticky", "file", nobody, fs::perms::all,
       Kind::replacedFile},
      {"another user's FIFO in a sticky folder others may not write", "fifo", nobody,
       fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
           fs::perms::others_exec | fs::perms::sticky_bit,
       Kind::inPlace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path folder = qelp::test::makeSharedFolder(dir, "shared");
    const fs::path target = folder / "p.out";
    const std::string what = c.what;
    if (what == "file") writeFileText(target, "theirs");
    if (what == "fifo") {
      ASSERT_EQ(::mkfifo(target.c_str(), 0622), 0);
    }
    if (what == "device" && !qelp::test::makeDeviceStandIn(target, qelp::test::nullDevice))
      continue;  // no devices may be made here
    if (what == "socket") {
      ASSERT_TRUE(bindSocketAt(target));
    }
    if (what == "folder") fs::create_directory(target);
    ASSERT_EQ(::lchown(target.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chown(folder.c_str(), folderOwner, folderOwner), 0);
    fs::permissions(folder, c.folderMode);

    qelp::OutputError error;
    const std::optional<qelp::JudgedOutput> judged = qelp::judgeOutput(target, {}, error);
    if (c.judged) {
      ASSERT_TRUE(judged) << error.code.message();
      EXPECT_EQ(judged->kind, *c.judged);
    } else {
      EXPECT_FALSE(judged);
      EXPECT_EQ(error.code, qelp::anotherUsersEntryError(c.owner));
      EXPECT_EQ(error.code, std::errc::permission_denied);
      EXPECT_EQ(error.code.message(),
                "it belongs to nobody, user 65534, not to this user or the folder's owner, in a "
                "world-writable sticky folder");
    }
  }
}

}  // namespace
