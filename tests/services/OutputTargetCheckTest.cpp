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
#include "support/OtherUser.h"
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
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

struct TargetCase {
  const char* name;
  std::function<fs::path(const TempDir& dir)> make;  // lays out the case, returns the path to check
  std::errc whole;                                   // errc{} for success
  std::errc direct;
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
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = c.make(dir);
    for (const auto& [how, expected] :
         {std::pair{OutputWrite::whole, c.whole}, {OutputWrite::direct, c.direct}}) {
      SCOPED_TRACE(how == OutputWrite::whole ? "whole" : "direct");
      std::error_code ec;
      EXPECT_EQ(mayWriteOutput(target, how, ec), expected == ok);
      if (expected == ok) {
        EXPECT_FALSE(ec) << ec.message();
      } else {
        EXPECT_EQ(ec, expected) << ec.message();
      }
    }
    EXPECT_TRUE(leftoverTemps(dir.path()).empty());
  }
}

// The atomic writer judges links itself; a direct write leaves them to the system.
TEST(OutputTargetCheck, ALinkAnotherUserPlantedIsRefusedForAWholeWrite) {
  if (const std::string why = qelp::test::cannotActAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const fs::path shared = qelp::test::makeSharedFolder(dir, "shared");
  writeFileText(dir / "victim", "precious");
  ASSERT_TRUE(qelp::test::plantLinkAsOtherUser(dir / "victim", shared / "x.wav"));
  std::error_code ec;
  EXPECT_FALSE(mayWriteOutput(shared / "x.wav", OutputWrite::whole, ec));
  EXPECT_EQ(ec, std::errc::permission_denied);
  EXPECT_EQ(readFileText(dir / "victim"), "precious");
}

}  // namespace
