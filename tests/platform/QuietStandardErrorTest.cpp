/*
 * Checks that a QuietStandardError object silences standard error only for its own lifetime:
 * descriptor 2 is pointed at a temporary file, text is written before, during and after the
 * object's scope, and the file is read back.
 */
#include "platform/QuietStandardError.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/FileContents.h"
#include "support/TempDir.h"

namespace {

// Standard error goes to a file for the test; what a write reached is read back.
TEST(QuietStandardError, SilencesOnlyWhileAlive) {
  qelp::test::TempDir dir;
  const std::string path = (dir / "stderr").string();
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  // Keeps the real standard error so it can be restored before the file is read, and later test
  // output does not go into the file.
  const int original = ::dup(STDERR_FILENO);
  ASSERT_GE(original, 0);
  ::dup2(file, STDERR_FILENO);

  const auto say = [](const char* text) {
    (void)!::write(STDERR_FILENO, text, std::char_traits<char>::length(text));
  };
  say("before ");
  {
    const qelp::platform::QuietStandardError quiet;
    say("hidden ");
  }
  say("after");

  ::dup2(original, STDERR_FILENO);
  ::close(original);
  ::close(file);
  EXPECT_EQ(qelp::test::readFileText(dir / "stderr"), "before after");
}

}  // namespace
