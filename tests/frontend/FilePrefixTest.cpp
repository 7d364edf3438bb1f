#include "frontend/FilePrefix.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/FileContents.h"
#include "support/TempDir.h"

namespace {

constexpr size_t debugFileLimit = 64u << 20;

TEST(FilePrefix, ReadsWhatTheFileHoldsUpToTheLimit) {
  qelp::test::TempDir dir;
  const std::string text(1000, 'x');
  qelp::test::writeFileText(dir / "small", text);
  qelp::test::writeFileText(dir / "empty", "");

  std::string out;
  ASSERT_TRUE(qelp::readFilePrefix((dir / "small").string(), debugFileLimit, out));
  EXPECT_EQ(out, text);
  EXPECT_LT(out.capacity(), 1u << 20) << "memory follows the file, not the limit";
  ASSERT_TRUE(qelp::readFilePrefix((dir / "small").string(), 10, out));
  EXPECT_EQ(out, std::string(10, 'x'));
  std::vector<unsigned char> bytes;
  ASSERT_TRUE(qelp::readFilePrefix((dir / "empty").string(), debugFileLimit, bytes));
  EXPECT_TRUE(bytes.empty());

  EXPECT_FALSE(qelp::readFilePrefix((dir / "missing").string(), 10, out));
  EXPECT_FALSE(qelp::readFilePrefix(dir.path().string(), 10, out)) << "a folder";
}

// Files that report no size (as those under /proc do) are read all the same.
TEST(FilePrefix, AFileOfUnknownSizeIsReadInPieces) {
  std::string out;
  ASSERT_TRUE(qelp::readFilePrefix("/proc/self/status", debugFileLimit, out));
  EXPECT_NE(out.find("Name:"), std::string::npos);
  EXPECT_EQ(out.back(), '\n');
}

}  // namespace
