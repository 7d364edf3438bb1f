/*
 * Tests of mayWriteOutput, the check an output path gets before it is written. The first test lays
 * out each kind of target in a fresh temporary folder and judges it as both a stream and a
 * seekable output, expecting success or one exact error, no refused role, and no temporary files
 * left behind. The second points TMPDIR at a missing folder, so the spool that a seekable FIFO
 * output needs is refused and the error names that folder. The third, run only when the process
 * can act as another user, expects links planted by that user to be refused wherever they sit on
 * the path.
 */
#include "services/OutputTargetCheck.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "FileTestHelpers.h"
#include "platform/LinkFollowing.h"
#include "support/OtherUser.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using qelp::test::TempDir;

namespace {

// A listening-less Unix socket bound at `path`; the descriptor stays open
// for the test's lifetime (closed by the process's end).
bool bindSocketAt(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address is zero-initialised and at most sizeof sun_path - 1 bytes are copied, so the last
  // byte of sun_path stays a terminator.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // Short-circuiting means bind is never called with a failed descriptor.
  return fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

struct TargetCase {
  const char* name;
  std::function<fs::path(const TempDir& dir)> make;  // lays out the case, returns the path to check
  // The error expected when the output is judged with seekable false.
  std::errc stream;                                  // errc{} for success
  std::errc seekable;                                // the same for a seekable output
};

TEST(OutputTargetCheck, AnswersAsTheWriteWould) {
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
         // The trailing slash makes the path name the folder itself, and the check still answers
         // is_a_directory rather than looking inside.
         return fs::path((dir / "out").string() + "/");
       },
       std::errc::is_a_directory, std::errc::is_a_directory},
      {"a missing name with a slash",
       [](const TempDir& dir) { return fs::path((dir / "new").string() + "/"); },
       std::errc::no_such_file_or_directory, std::errc::no_such_file_or_directory},
      {"a file where a folder should be",
       [](const TempDir& dir) {
         writeFileText(dir / "file", "x");
         // A path component under a regular file gives not_a_directory, not
         // no_such_file_or_directory.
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
         // A bound socket is refused with no_such_device_or_address, the error that opening a Unix
         // socket as a file gives.
         return dir / "socket";
       },
       std::errc::no_such_device_or_address, std::errc::no_such_device_or_address},
      {"a link to a file in another folder",
       [](const TempDir& dir) {
         fs::create_directory(dir / "real");
         // The relative target resolves from dir, through real and back into real, to a file.out
         // that does not exist yet; this is accepted as a new file in the other folder.
         fs::create_symlink("real/../real/file.out", dir / "link");
         return dir / "link";
       },
       ok, ok},
      {"a link loop",
       [](const TempDir& dir) {
         fs::create_symlink("b", dir / "a");
         // Each link points at the other, so following them never ends and
         // too_many_symbolic_link_levels is expected.
         fs::create_symlink("a", dir / "b");
         return dir / "a";
       },
       std::errc::too_many_symbolic_link_levels, std::errc::too_many_symbolic_link_levels},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = c.make(dir);
    // The layout is built once per case and judged twice, so the check must not change what it
    // finds.
    for (const bool seekable : {false, true}) {
      SCOPED_TRACE(seekable ? "seekable" : "stream");
      const std::errc expected = seekable ? c.seekable : c.stream;
      qelp::OutputError error;
      // The result is true exactly when the expected error is the empty errc; otherwise the error
      // code itself is compared.
      EXPECT_EQ(mayWriteOutput(target, {.seekable = seekable, .keptExtension = {}}, error), expected == ok);
      if (expected == ok) {
        EXPECT_FALSE(error) << error.code.message();
      } else {
        EXPECT_EQ(error.code, expected) << error.code.message();
      }
      // No refusal in these cases concerns the temporary folder, so refusedRole stays empty.
      EXPECT_TRUE(error.refusedRole.empty());
    }
    EXPECT_TRUE(leftoverTemps(dir.path()).empty());
  }
}

// A seekable output into a FIFO spools in the temporary folder: one that
// cannot take the spool is what refuses, and the reason names it.
TEST(OutputTargetCheck, ASpoolForAFifoNeedsTheTemporaryFolder) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "f.wav").c_str(), 0644), 0);
  ScopedEnv tmpdir("TMPDIR", (dir / "missing").string());
  qelp::OutputError error;
  EXPECT_FALSE(mayWriteOutput(dir / "f.wav", {.seekable = true, .keptExtension = {}}, error));
  EXPECT_EQ(error.code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(error.refusedRole, "the temporary folder");
  EXPECT_EQ(error.refusedPath, dir / "missing");
  // A stream into the FIFO needs no spool, nor a regular file.
  EXPECT_TRUE(mayWriteOutput(dir / "f.wav", {}, error)) << error.code.message();
  // f2.wav does not exist and so becomes a regular file, which needs no spool; it passes even with
  // TMPDIR missing.
  EXPECT_TRUE(mayWriteOutput(dir / "f2.wav", {.seekable = true, .keptExtension = {}}, error))
      << error.code.message();
}

// Links on the way are judged one by one: one another user planted in a
// shared folder is refused, wherever on the way it is.
TEST(OutputTargetCheck, ALinkAnotherUserPlantedIsRefused) {
  if (const std::string why = qelp::test::cannotActAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const fs::path shared = qelp::test::makeSharedFolder(dir, "shared");
  writeFileText(dir / "victim", "precious");
  fs::create_directory(dir / "folder");
  ASSERT_TRUE(qelp::test::plantLinkAsOtherUser(dir / "victim", shared / "x.wav"));
  ASSERT_TRUE(qelp::test::plantLinkAsOtherUser(dir / "folder", shared / "sub"));
  fs::create_symlink(shared / "x.wav", dir / "ours");
  // The planted file link itself, a path running through the planted folder link, and our own link
  // leading to the planted one are all refused with the same error.
  for (const fs::path& target : {shared / "x.wav", shared / "sub" / "x.wav", dir / "ours"}) {
    SCOPED_TRACE(target);
    qelp::OutputError error;
    EXPECT_FALSE(mayWriteOutput(target, {}, error));
    EXPECT_EQ(error.code, qelp::platform::linkNotFollowedError());
  }
  // The victim's unchanged text shows that no write reached it through any link.
  EXPECT_EQ(readFileText(dir / "victim"), "precious");
}

}  // namespace
