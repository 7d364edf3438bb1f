/*
 * Tests moveFileNoReplace: a move to a free name carries the bytes and removes the source, while a
 * move onto a taken name fails with file_exists and leaves source and target untouched.
 */
#include "platform/FileMove.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/FileContents.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using qelp::test::readFileText;

namespace {

TEST(FileMove, MovesIntoAFreeName) {
  qelp::test::TempDir dir;
  std::ofstream(dir / "new") << "copy";
  std::error_code ec;
  ASSERT_TRUE(qelp::platform::moveFileNoReplace(dir / "new", dir / "target", ec)) << ec.message();
  EXPECT_EQ(readFileText(dir / "target"), "copy");
  EXPECT_FALSE(fs::exists(dir / "new"));
}

TEST(FileMove, NeverReplacesAFileOrALink) {
  qelp::test::TempDir dir;
  std::ofstream(dir / "existing") << "precious";
  // The dangling link counts as a taken name even though fs::exists reports nothing there, so the
  // move must check the name itself and not what the link leads to.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  for (const char* taken : {"existing", "dangling"}) {
    std::ofstream(dir / "new") << "copy";
    std::error_code ec;
    EXPECT_FALSE(qelp::platform::moveFileNoReplace(dir / "new", dir / taken, ec)) << taken;
    EXPECT_EQ(ec, std::errc::file_exists) << taken;
    EXPECT_EQ(readFileText(dir / "new"), "copy") << taken;
  }
  EXPECT_EQ(readFileText(dir / "existing"), "precious");
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
  // The link's target is still absent, so nothing was written through the link.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

}  // namespace
