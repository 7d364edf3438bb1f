#include "platform/ThreadControl.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>

namespace {

TEST(ThreadControl, NamesAreCutToFifteenBytesOnACharacterBoundary) {
  const std::pair<std::string, std::string> cases[] = {
      {"Emulation", "Emulation"},
      {"Disk35WriteBack", "Disk35WriteBack"},  // exactly 15 bytes
      {"BlockImageWriteBack", "BlockImageWrite"},
      {"Wiedergabe-\xc3\xa4\xc3\xa4\xc3\xa4", "Wiedergabe-\xc3\xa4\xc3\xa4"},  // 'ä' would straddle byte 15
  };
  for (const auto& [name, expected] : cases) {
    std::string seen;
    bool named = false;
    std::thread([&, &name = name] {
      named = qelp::platform::setCurrentThreadName(name);
      seen = qelp::platform::currentThreadName();
    }).join();
    EXPECT_TRUE(named) << name;
    EXPECT_EQ(seen, expected);
  }
}

// The nice value of the calling thread (Linux keeps one per thread).
int currentThreadNice() {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
}

TEST(ThreadControl, RaisingPriorityTakesOneNiceStepOrReportsThatItCouldNot) {
  // Unprivileged users may not raise priority; the result says which
  // happened, and only this thread changes.
  const int processNice = currentThreadNice();
  int before = 0, after = 0;
  bool raised = false;
  std::thread([&] {
    before = currentThreadNice();
    raised = qelp::platform::raiseCurrentThreadPriority();
    after = currentThreadNice();
  }).join();
  if (raised) {
    EXPECT_EQ(after, std::max(before - 1, -20));
  } else {
    EXPECT_EQ(after, before);
  }
  EXPECT_EQ(currentThreadNice(), processNice) << "the caller's own thread is untouched";
}

}  // namespace
