/*
 * Tests readFilePrefix, which reads at most a given number of bytes of a file into a string or
 * byte vector and reports an error_code on failure. The cases cover short and empty files, a limit
 * below the file's size, the system's messages for unreadable paths, and files that report no
 * size.
 */
#include "frontend/FilePrefix.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/FileContents.h"
#include "support/TempDir.h"

namespace {

// 64u << 20 is 64 MiB, a limit far above any test file.
constexpr size_t debugFileLimit = 64u << 20;

TEST(FilePrefix, ReadsWhatTheFileHoldsUpToTheLimit) {
  qelp::test::TempDir dir;
  const std::string text(1000, 'x');
  qelp::test::writeFileText(dir / "small", text);
  qelp::test::writeFileText(dir / "empty", "");

  std::string out;
  std::error_code ec;
  ASSERT_TRUE(qelp::readFilePrefix((dir / "small").string(), debugFileLimit, out, ec));
  EXPECT_EQ(out, text);
  EXPECT_LT(out.capacity(), 1u << 20) << "memory follows the file, not the limit";
  // The same string is filled again with a 10-byte limit and must hold only those 10 bytes, not
  // the earlier text with more added.
  ASSERT_TRUE(qelp::readFilePrefix((dir / "small").string(), 10, out, ec));
  EXPECT_EQ(out, std::string(10, 'x'));
  std::vector<unsigned char> bytes;
  ASSERT_TRUE(qelp::readFilePrefix((dir / "empty").string(), debugFileLimit, bytes, ec));
  EXPECT_TRUE(bytes.empty());
  EXPECT_FALSE(ec);
}

// A file that cannot be read comes with the system's reason.
TEST(FilePrefix, AFailureSaysWhy) {
  qelp::test::TempDir dir;
  qelp::test::writeFileText(dir / "locked", "x");
  std::filesystem::permissions(dir / "locked", std::filesystem::perms::none);
  struct Case {
    std::string path;
    std::string reason;
  };
  std::vector<Case> cases = {
      {(dir / "missing").string(), "No such file or directory"},
      {dir.path().string(), "Is a directory"},
      {(dir / "missing" / "x").string(), "No such file or directory"},
  };
  // Root can read a file whatever its permissions, so the locked case is only checked for other
  // users.
  if (::geteuid() != 0) cases.push_back({(dir / "locked").string(), "Permission denied"});
  for (const Case& c : cases) {
    std::string out;
    std::error_code ec;
    EXPECT_FALSE(qelp::readFilePrefix(c.path, 10, out, ec)) << c.path;
    EXPECT_EQ(ec.message(), c.reason) << c.path;
  }
}

// Files that report no size (as those under /proc do) are read all the same.
TEST(FilePrefix, AFileOfUnknownSizeIsReadInPieces) {
  std::string out;
  std::error_code ec;
  ASSERT_TRUE(qelp::readFilePrefix("/proc/self/status", debugFileLimit, out, ec));
  EXPECT_NE(out.find("Name:"), std::string::npos);
  EXPECT_EQ(out.back(), '\n');
}

}  // namespace
