/*
 * Tests NamedThread, which runs a body on a thread it names and may give a priority. An exception
 * that escapes the body becomes one ERROR line, sent through the process-wide Logger under the
 * full thread name. The system thread name is cut to 15 bytes. LogCapture installs itself as that
 * logger's sink for its lifetime and collects the lines. Each test ends a thread's scope before
 * checking, since destruction and move assignment join the running body.
 */
#include "services/NamedThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ThreadControl.h"
#include "services/Logger.h"

using qelp::NamedThread;
using qelp::ThreadPriority;

namespace {

// Collects what the process-wide logger receives while the test runs.
class LogCapture {
 public:
  // setSink replaces any earlier sink, so only one LogCapture should exist at a time, and the
  // destructor clears it.
  LogCapture() { Logger::instance().setSink(&LogCapture::receive, this); }
  ~LogCapture() { Logger::instance().setSink(nullptr, nullptr); }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex);
    return received;
  }

 private:
  // Called on the started thread while the test thread may read, hence the mutex; lines() hands
  // back a copy under the same lock.
  static void receive(void* self, int level, const char* category, const char* message) {
    auto* capture = static_cast<LogCapture*>(self);
    std::lock_guard lock(capture->mutex);
    capture->received.push_back(std::to_string(level) + "|" + category + "|" + message);
  }

  std::mutex mutex;
  std::vector<std::string> received;
};

TEST(NamedThread, EscapingExceptionsBecomeOneErrorLineUnderTheThreadName) {
  struct Case {
    const char* what;
    std::function<void()> body;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"std exception",
       [] { throw std::runtime_error("disk gone"); },
       {"3|Disk35WriteBack|thread terminated by exception: disk gone"}},
      {"other exception", [] { throw 42; }, {"3|Disk35WriteBack|thread terminated by a non-std exception"}},
      {"normal return", [] {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture capture;
    {
      NamedThread thread;
      std::error_code ec;
      ASSERT_TRUE(thread.start("Disk35WriteBack", c.body, ec)) << ec.message();
    }
    EXPECT_EQ(capture.lines(), c.logged);
  }
}

TEST(NamedThread, NamesTheOsThreadAndLogsUnderTheFullName) {
  LogCapture capture;
  std::string osName;
  {
    NamedThread thread;
    std::error_code ec;
    ASSERT_TRUE(thread.start(
        "BlockImageWriteBack",
        [&] {
          osName = qelp::platform::currentThreadName();
          throw std::runtime_error("x");
        },
        ec, ThreadPriority::AboveNormal));
  }
  // "BlockImageWriteBack" cut to 15 bytes gives "BlockImageWrite".
  EXPECT_EQ(osName, "BlockImageWrite");  // the system keeps 15 bytes
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"3|BlockImageWriteBack|thread terminated by exception: x"});
}

TEST(NamedThread, JoinsOnDestructionAndReassignment) {
  std::atomic<int> finished{0};
  std::atomic<bool> released{false};
  auto slowBody = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ++finished;
  };
  auto heldBody = [&] {
    while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++finished;
  };
  std::error_code ec;
  {
    NamedThread thread;
    ASSERT_TRUE(thread.start("MediaCommit", slowBody, ec));
    EXPECT_FALSE(thread.start("MediaCommit", slowBody, ec));  // still holds one
    // A NamedThread that still holds a running body refuses a second start with
    // device_or_resource_busy.
    EXPECT_EQ(ec, std::errc::device_or_resource_busy);
    NamedThread other;
    ASSERT_TRUE(other.start("SSC", heldBody, ec));
    // The slow body sleeps 30 ms and is joined here, so it has counted; the held body waits for
    // released, so it has not.
    thread = std::move(other);  // joins the first body before taking the second
    EXPECT_EQ(finished.load(), 1);
    released = true;
  }
  EXPECT_EQ(finished.load(), 2);
}

}  // namespace
