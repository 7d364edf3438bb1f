/*
 * Tests the host folder lookups: the running program's own path, the temporary folder taken from
 * TMPDIR, and the user data folder chosen from XDG_DATA_HOME or HOME.
 */
#include "platform/HostFolders.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/ExecutablePath.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
namespace platform = qelp::platform;

namespace {

TEST(HostFolders, ExecutablePathIsThisProgram) {
  const fs::path self = platform::executablePath();
  EXPECT_TRUE(self.is_absolute());
  // This is the name the test binary is built under, so renaming the binary fails this check.
  EXPECT_EQ(self.filename(), "qelp_platform_tests");
  EXPECT_TRUE(fs::is_regular_file(self));
}

TEST(HostFolders, TempFolderFollowsTmpdir) {
  qelp::test::TempDir dir;
  ScopedEnv tmpdir("TMPDIR", dir.path().string());
  EXPECT_EQ(platform::tempFolder(), dir.path());
}

TEST(HostFolders, UserDataFolder) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;
  };
  // XDG_DATA_HOME is used only when it is set to an absolute path; unset, empty or relative, it
  // falls back to HOME plus .local/share, so /home/u gives /home/u/.local/share.
  const Case cases[] = {
      {"/data/xdg", "/home/u", "/data/xdg"},
      {std::nullopt, "/home/u", "/home/u/.local/share"},
      {"", "/home/u", "/home/u/.local/share"},
      {"relative/xdg", "/home/u", "/home/u/.local/share"},  // only absolute values count
  };
  for (const Case& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    // An unset variable shows as "(unset)" in a failure message, so the case can be told apart
    // from an empty one.
    EXPECT_EQ(platform::userDataFolder(), c.expected) << c.xdg.value_or("(unset)");
  }
}

}  // namespace
