// The sweep of a whole folder's stale temporary files (the media cache's).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FileTestHelpers.h"
#include "services/AtomicFileWriter.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// The id of a process that has ended and been reaped.
int endedProcessId() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(StaleTempFilesIn, OnlyRegularTemporaryFilesOfEndedProcessesGo) {
  qelp::test::TempDir dir;
  const std::string ended = std::to_string(endedProcessId());
  const std::string own = std::to_string(::getpid());
  const std::vector<std::string> stale = {
      "a.dsk." + ended + "-1.qelptmp",
      "0123abcd-GAME.DSK." + ended + "-12.qelptmp",  // any target's
  };
  const std::vector<std::string> kept = {
      "a.dsk." + own + "-1.qelptmp",  // this process's
      "a.dsk.1-1.qelptmp",            // a process still running (init)
      "a.dsk",
      "notes." + ended + ".qelptmp",  // no "-<n>"
      "b." + ended + "-x.qelptmp",
      "." + ended + "-1.qelptmp",  // no target name
  };
  for (const std::string& name : stale) writeFileText(dir / name, "x");
  for (const std::string& name : kept) writeFileText(dir / name, "x");
  // Only regular files, and only in the folder itself.
  fs::create_directory(dir / ("folder." + ended + "-1.qelptmp"));
  fs::create_symlink(dir / "a.dsk", dir / ("link." + ended + "-1.qelptmp"));
  fs::create_directory(dir / "sub");
  writeFileText(dir / "sub" / ("c." + ended + "-1.qelptmp"), "x");

  std::vector<fs::path> removed = removeStaleTempFilesIn(dir.path());
  std::sort(removed.begin(), removed.end());
  std::vector<fs::path> expected;
  for (const std::string& name : stale) expected.push_back(dir / name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  for (const std::string& name : stale) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir / ("folder." + ended + "-1.qelptmp")));
  EXPECT_TRUE(fs::is_symlink(dir / ("link." + ended + "-1.qelptmp")));
  EXPECT_TRUE(fs::exists(dir / "sub" / ("c." + ended + "-1.qelptmp")));
  // A folder that is not there sweeps nothing.
  EXPECT_TRUE(removeStaleTempFilesIn(dir / "missing").empty());
}

}  // namespace
