#include "platform/ThreadControl.h"

#include <gtest/gtest.h>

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

TEST(ThreadControl, RaisingPriorityIsBestEffort) {
  // Unprivileged users may not raise priority; either way the thread goes on.
  bool ran = false;
  std::thread([&] {
    qelp::platform::raiseCurrentThreadPriority();
    ran = true;
  }).join();
  EXPECT_TRUE(ran);
}

}  // namespace
