#include "platform/HostFolders.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "platform/ExecutablePath.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
namespace platform = qelp::platform;

namespace {

fs::perms permissionsOf(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

TEST(HostFolders, ExecutablePathIsThisProgram) {
  const fs::path self = platform::executablePath();
  EXPECT_TRUE(self.is_absolute());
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
  const Case cases[] = {
      {"/data/xdg", "/home/u", "/data/xdg"},
      {std::nullopt, "/home/u", "/home/u/.local/share"},
      {"", "/home/u", "/home/u/.local/share"},
      {"relative/xdg", "/home/u", "/home/u/.local/share"},  // only absolute values count
  };
  for (const Case& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(platform::userDataFolder(), c.expected) << c.xdg.value_or("(unset)");
  }
}

TEST(HostFolders, CreatesMissingFoldersPrivately) {
  qelp::test::TempDir dir;
  fs::create_directory(dir / "existing");
  fs::permissions(dir / "existing", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  std::error_code ec;
  ASSERT_TRUE(platform::createPrivateDirectories(dir / "existing" / "a" / "b", ec)) << ec.message();
  EXPECT_EQ(permissionsOf(dir / "existing" / "a"), fs::perms::owner_all);
  EXPECT_EQ(permissionsOf(dir / "existing" / "a" / "b"), fs::perms::owner_all);
  EXPECT_EQ(permissionsOf(dir / "existing"),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_TRUE(platform::createPrivateDirectories(dir / "existing" / "a" / "b", ec));  // already there

  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(platform::createPrivateDirectories(dir / "file" / "sub", ec));
  EXPECT_FALSE(platform::createPrivateDirectories(dir / "file", ec));
  EXPECT_EQ(ec, std::errc::not_a_directory);
}

}  // namespace
