// A watchdog's failure gives the time really waited, counted from when the
// wait began, also when it was armed only after a poll had already waited.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

#include "support/Eventually.h"
#include "support/Watchdog.h"

namespace {

using namespace std::chrono_literals;

TEST(Watchdog, ItsFailureGivesTheTimeWaitedSinceTheWaitBegan) {
  std::atomic<bool> open{false};
  ::testing::TestPartResultArray failures;
  bool nudged = false;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    // As after a poll that gave up: the wait began two seconds ago, and the
    // cap is spent before the watchdog is armed.
    qelp::test::Watchdog watchdog(
        "the gate to open", [&] { open = true; }, 0ms, std::chrono::steady_clock::now() - 2s);
    nudged = qelp::test::eventually([&] { return open.load(); });
  }
  EXPECT_TRUE(nudged);
  ASSERT_EQ(failures.size(), 1);
  const std::string message = failures.GetTestPartResult(0).message();
  const std::string head = "gave up waiting for the gate to open after ";
  const size_t at = message.find(head);
  ASSERT_NE(at, std::string::npos) << message;
  EXPECT_GE(std::atof(message.c_str() + at + head.size()), 2.0) << message;
  EXPECT_TRUE(message.ends_with(" s")) << message;
}

}  // namespace
