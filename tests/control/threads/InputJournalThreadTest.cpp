// The input journal's tap under threads: a second thread posts input while
// the paced worker records, and the recording still plays back on a fresh
// machine with every check passing. Runs under ThreadSanitizer as well.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../JournalTestSupport.h"
#include "control/EmulationController.h"
#include "support/Watchdog.h"

namespace {

using namespace std::chrono_literals;
using namespace qelp::test;

constexpr u8 typeTyped = 6, typePaddle = 7, typeButton = 8, typeCheck = 19;

TEST(InputJournalThreads, InputPostedWhileTheWorkerRecordsPlaysBack) {
  auto recorder = journalMachine();
  ASSERT_TRUE(recorder) << "fixture ROM or journal guest missing (build qelp_fixture_roms)";
  {
    MachineLock held = recorder->lockMachine();
    ASSERT_TRUE(recorder->beginInputRecording());
  }
  recorder->start();

  constexpr int rounds = 40;
  std::thread poster([&] {
    for (int k = 0; k < rounds; ++k) {
      EXPECT_TRUE(post(*recorder, textInput(typeTyped, std::string(1, static_cast<char>('A' + k % 26)))));
      EXPECT_TRUE(post(*recorder, valueInput(typePaddle, 0, 100 + k)));
      EXPECT_TRUE(post(*recorder, valueInput(typeButton, 0, k % 2)));
      std::this_thread::sleep_for(3ms);
    }
  });
  {
    qelp::test::Watchdog watchdog("the posting thread to hand over its inputs");
    poster.join();
  }
  recorder->stop();  // ending the journal below takes what is still pending
  std::vector<InputJournalEntry> entries;
  {
    MachineLock held = recorder->lockMachine();
    recorder->endInputJournal("stopped by the test", false);
    entries = recorder->inputJournalEntries();
  }
  EXPECT_EQ(countOf(entries, typeTyped), static_cast<size_t>(rounds));
  EXPECT_EQ(countOf(entries, typePaddle), static_cast<size_t>(rounds));
  EXPECT_EQ(countOf(entries, typeButton), static_cast<size_t>(rounds));

  auto player = journalMachine();
  ASSERT_TRUE(player->beginInputPlayback(entries));
  // The recording spans as many frames as the paced worker ran, which
  // depends on how long the host took; playback runs until it ends (an hour
  // of frames at most, so a hang fails the test).
  for (int frame = 0; frame < 216'000 && player->journalMode() == 2; ++frame) player->runFrame();
  EXPECT_EQ(player->inputJournalStatus(), "Playback ended: finished - " + std::to_string(inputsIn(entries)) +
                                              " inputs played, " +
                                              std::to_string(countOf(entries, typeCheck)) + " checks passed");
}

}  // namespace
