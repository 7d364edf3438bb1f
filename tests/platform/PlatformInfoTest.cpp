/*
 * Tests processIsRunning: this process and init count as running, ids of zero or below are taken
 * as running, and a child counts as ended only once reaped.
 */
#include "platform/PlatformInfo.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(PlatformInfo, ProcessesRunUntilReaped) {
  using qelp::platform::processIsRunning;
  EXPECT_TRUE(processIsRunning(qelp::platform::processId()));
  EXPECT_TRUE(processIsRunning(1)) << "init runs, though it is not ours to signal";
  EXPECT_TRUE(processIsRunning(0)) << "no real id: taken as running";
  EXPECT_TRUE(processIsRunning(-5));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  // Until waitpid reaps it, the ended child remains a zombie whose id still exists.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(processIsRunning(static_cast<int>(child))) << "ended and reaped";
}

}  // namespace
