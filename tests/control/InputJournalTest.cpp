// The input journal through the controller: a recorded run of the journal
// guest plays back on a fresh machine to the same state, and a playback that
// leaves the recording stops where it does, with the journal's own texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "JournalTestSupport.h"
#include "control/EmulationController.h"
#include "core/ActivityCounters.h"
#include "core/WallClock.h"

namespace {

using namespace qelp::test;

// Event type codes as the journal stores them. The tests below count types under 18 as inputs, so
// check and end entries are bookkeeping and not inputs.
constexpr u8 typeKey = 1, typeKeyMap = 2, typeAllKeysUp = 3, typePaste = 4, typeTyped = 6, typePaddle = 7,
             typeButton = 8, typeOpenApple = 9, typeSwitchLineA = 11, typeSwitchLineB = 12, typeJoystick = 13,
             typeCardInput = 14, typeSoftReset = 15, typeCheck = 19, typeEnd = 20;

// A finished recording: its entries, and the state hash taken after it ended, for playback to
// reproduce.
struct Session {
  std::vector<InputJournalEntry> entries;
  u64 finalHash = 0;
};

// Records the guest getting typed text, a paste, paddle moves (one of them
// to the value the paddle already has) and a Ctrl-Reset.
Session recordSession(EmulationController& c) {
  Session session;
  // Without a journal there is no input tap, so post is refused.
  EXPECT_FALSE(post(c, textInput(typeTyped, "X"))) << "no tap before a journal begins";
  EXPECT_TRUE(c.beginInputRecording());
  EXPECT_FALSE(c.beginInputRecording()) << "one journal at a time";
  runFrames(c, 20);
  EXPECT_TRUE(post(c, textInput(typeTyped, "HELLO\r")));
  runFrames(c, 30);
  EXPECT_TRUE(post(c, textInput(typePaste, "paste me")));
  runFrames(c, 20);
  EXPECT_TRUE(post(c, valueInput(typePaddle, 0, 10)));
  runFrames(c, 5);
  EXPECT_TRUE(post(c, valueInput(typePaddle, 0, 10))) << "taken, though it changes nothing";
  EXPECT_TRUE(post(c, valueInput(typePaddle, 0, 200)));
  runFrames(c, 20);
  EXPECT_TRUE(post(c, valueInput(typeSoftReset)));
  runFrames(c, 40);
  c.endInputJournal("stopped by the test", false);
  // The hash is taken after the journal ends, the same point the last check entry records.
  session.finalHash = c.stateHash();
  session.entries = c.inputJournalEntries();
  return session;
}

TEST(InputJournal, ARecordedRunPlaysBackToTheSameState) {
  auto recorder = journalMachine();
  ASSERT_TRUE(recorder) << "fixture ROM or journal guest missing (build qelp_fixture_roms)";
  const Session session = recordSession(*recorder);
  const std::vector<InputJournalEntry>& entries = session.entries;

  // The guest saw every input.
  const Memory& seen = recorder->memory;
  // The paste arrives in upper case, and the guest stores each key with bit 7 set, e.g. 'H' 0x48
  // becomes 0xC8.
  const std::string keys = "HELLO\rPASTE ME";
  EXPECT_EQ(static_cast<size_t>(seen.mainRam[guestKeys]), keys.size());
  for (size_t k = 0; k < keys.size(); ++k)
    EXPECT_EQ(seen.mainRam[guestBuffer + k], static_cast<u8>(keys[k] | 0x80)) << "key " << k;
  EXPECT_EQ(seen.mainRam[guestResets], 1) << "one warm start through the reset vector";
  EXPECT_NEAR(seen.mainRam[guestPaddle], 200, 3);

  // One entry per input, the repeated paddle value coalesced, checks at the
  // first slice boundary 15 frames after the previous one, then the end.
  EXPECT_EQ(countOf(entries, typeTyped), 1u);
  EXPECT_EQ(countOf(entries, typePaste), 1u);
  // The second post of 10 is coalesced away, so only 10 and 200 are recorded.
  EXPECT_EQ(countOf(entries, typePaddle), 2u);
  EXPECT_EQ(countOf(entries, typeSoftReset), 1u);
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries.back().event.type, typeEnd);
  EXPECT_EQ(entries.back().event.text, "stopped by the test");
  // The journal closes with a check at the end's own cycle, carrying the final hash, so a playback
  // is verified right up to where recording stopped.
  EXPECT_EQ(entries[entries.size() - 2].event.type, typeCheck);
  EXPECT_EQ(entries[entries.size() - 2].cycle, entries.back().cycle);
  EXPECT_EQ(entries[entries.size() - 2].event.hash, session.finalHash);
  std::vector<u64> checks;
  for (const InputJournalEntry& e : entries)
    if (e.event.type == typeCheck) checks.push_back(e.cycle);
  ASSERT_GE(checks.size(), 8u);
  // The last gap is skipped because the closing check comes when the journal ends, not on the
  // schedule. Every other gap is at least the check interval and under the interval plus one
  // 4096-cycle slice and 8 more cycles.
  for (size_t k = 1; k + 1 < checks.size(); ++k) {
    EXPECT_GE(checks[k] - checks[k - 1], EmulationController::journalCheckCyclesNtsc);
    EXPECT_LT(checks[k] - checks[k - 1], EmulationController::journalCheckCyclesNtsc + 4096 + 8);
  }
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                             [](const auto& x, const auto& y) { return x.cycle < y.cycle; }));
  EXPECT_EQ(recorder->inputJournalStatus(), "Recording ended: stopped by the test");
  EXPECT_TRUE(recorder->journalEnded.load());
  // Ending the journal removes the tap from memory.
  EXPECT_EQ(recorder->memory.inputTap.load(), nullptr);

  // Playback on a fresh machine, with live input swallowed on the way.
  auto player = journalMachine();
  ASSERT_TRUE(player->beginInputPlayback(entries));
  runFrames(*player, 30);
  // Both posts are accepted, yet the final hash below still matches: playback swallows live input.
  EXPECT_TRUE(post(*player, textInput(typePaste, "live text")));
  EXPECT_TRUE(post(*player, valueInput(typePaddle, 1, 7)));
  runFrames(*player, 30);
  const u64 endCycle = entries.back().cycle;
  Memory& memory = player->memory;
  // Slices are at most 4096 cycles and never pass endCycle. For example, 5000 cycles left run as
  // 4096 and then 904.
  while (memory.cycleCounter < endCycle)
    player->runCycles(static_cast<int>(std::min<u64>(4096, endCycle - memory.cycleCounter)));
  EXPECT_EQ(memory.cycleCounter, endCycle) << "slices end exactly at the recorded cycles";
  EXPECT_EQ(player->stateHash(), session.finalHash);
  // The end entry has not been processed yet. Only the next frame finishes playback and drops the
  // mode to 0.
  EXPECT_EQ(player->journalMode(), 2);
  player->runFrame();
  EXPECT_EQ(player->inputJournalStatus(), "Playback ended: finished - " + std::to_string(inputsIn(entries)) +
                                              " inputs played, " + std::to_string(checks.size()) +
                                              " checks passed");
  EXPECT_EQ(player->journalMode(), 0);
  EXPECT_EQ(player->memory.inputTap.load(), nullptr);
  EXPECT_FALSE(player->journalDiverged.load());
  // A playback that finishes leaves the machine running. A diverged one stops it, as the next test
  // shows.
  EXPECT_EQ(player->runState.load(), 1);
}

TEST(InputJournal, AChangedRamByteStopsPlaybackAtTheNextCheck) {
  auto recorder = journalMachine();
  ASSERT_TRUE(recorder) << "fixture ROM or journal guest missing (build qelp_fixture_roms)";
  const std::vector<InputJournalEntry> entries = recordSession(*recorder).entries;

  auto player = journalMachine();
  ASSERT_TRUE(player->beginInputPlayback(entries));
  runFrames(*player, 40);
  const u64 changedAt = player->memory.cycleCounter;
  player->memory.mainRam[0x9000] ^= 0xFF;  // a byte the guest never touches

  // Walks the entries up to the first check after the change, counting the inputs and checks
  // before it. Those are the counts the status must give. A check at changedAt itself counts as
  // passed.
  size_t failing = 0, inputs = 0, checks = 0;
  while (entries[failing].event.type != typeCheck || entries[failing].cycle <= changedAt) {
    inputs += entries[failing].event.type < 18 ? 1 : 0;
    checks += entries[failing].event.type == typeCheck ? 1 : 0;
    ++failing;
  }
  // Runs until playback stops the machine, at most 40 frames.
  for (int frame = 0; frame < 40 && player->runState.load() == 1; ++frame) player->runFrame();

  const u64 checkCycle = entries[failing].cycle;
  EXPECT_EQ(player->runState.load(), 0);
  EXPECT_TRUE(player->journalDiverged.load());
  EXPECT_EQ(player->memory.cycleCounter, checkCycle) << "the machine stays where it left the recording";
  EXPECT_EQ(player->inputJournalStatus(), "Playback ended: the machine left the recording before cycle " +
                                              std::to_string(checkCycle) + " (" + std::to_string(inputs) +
                                              " inputs played, " + std::to_string(checks) +
                                              " checks passed)");
  EXPECT_EQ(player->journalMode(), 0);
}

// Journals written by hand, played on the test ROM's machine running NOPs
// (two cycles each) from $0800.
struct HandJournal {
  // Every NOP takes two cycles, so an entry at an even offset from start falls between
  // instructions and one at an odd offset falls inside one.
  std::unique_ptr<EmulationController> c = makeController();
  u64 start = 0;
  HandJournal() {
    loadProgram(*c, 0x0800, std::vector<u8>(0x1000, 0xEA));
    c->setRunState(1);
    // start is taken after the program is loaded and the run state is set, so entry offsets count
    // from the first NOP.
    start = c->memory.cycleCounter;
  }
  // Places event offset cycles after the machine's start.
  InputJournalEntry at(u64 offset, InputEvent event) const { return {start + offset, std::move(event)}; }
};

TEST(InputJournal, PlaybackCutsSlicesAtTheNextEntry) {
  HandJournal m;
  ASSERT_TRUE(m.c->beginInputPlayback({m.at(100, valueInput(typeKey, 'a')), m.at(100, valueInput(typeEnd))}));
  // The slice is cut at the entry's cycle, so only 100 of the 4096 cycles run. The key is applied
  // on the next call.
  EXPECT_EQ(m.c->runCycles(4096), 100);
  EXPECT_EQ(m.c->memory.cycleCounter, m.start + 100);
  EXPECT_EQ(m.c->memory.keyboard.strobe, 0) << "the key comes at its cycle, not before";
  m.c->runCycles(4096);
  EXPECT_EQ(m.c->memory.keyboard.latch, 'A') << "a II+ gets lower-case keys in upper case";
  EXPECT_EQ(m.c->memory.keyboard.strobe, 1);
  EXPECT_EQ(m.c->inputJournalStatus(), "Playback ended: finished - 1 inputs played, 0 checks passed");
}

TEST(InputJournal, PlaybackEndsWithoutAnEndEntryOrInsideAnInstruction) {
  {
    HandJournal m;
    // An empty journal finishes on the first frame, with its own status, and the machine keeps
    // running.
    ASSERT_TRUE(m.c->beginInputPlayback({}));
    m.c->runFrame();
    EXPECT_EQ(m.c->inputJournalStatus(), "Playback ended: finished (the recording has no end entry)");
    EXPECT_EQ(m.c->runState.load(), 1);
  }
  {
    HandJournal m;
    // Offset 1 falls inside the first NOP. The machine stops after that NOP at start + 2, reports
    // a divergence and never applies the key.
    ASSERT_TRUE(m.c->beginInputPlayback({m.at(1, valueInput(typeKey, 'a')), m.at(5, valueInput(typeEnd))}));
    m.c->runFrame();
    EXPECT_EQ(m.c->inputJournalStatus(),
              "Playback ended: the machine left the recording before cycle " + std::to_string(m.start + 1) +
                  ": no instruction ended where the next input was made (0 inputs played, 0 checks passed)");
    EXPECT_EQ(m.c->runState.load(), 0);
    EXPECT_EQ(m.c->memory.cycleCounter, m.start + 2);
    EXPECT_TRUE(m.c->journalDiverged.load());
    EXPECT_EQ(m.c->memory.keyboard.strobe, 0);
  }
  {
    HandJournal m;
    // Playback refuses entries that go backward in cycle, and no journal mode is entered.
    EXPECT_FALSE(m.c->beginInputPlayback({m.at(9, valueInput(typeKey, 'a')), m.at(5, valueInput(typeEnd))}))
        << "entries out of cycle order";
    EXPECT_EQ(m.c->journalMode(), 0);
  }
}

TEST(InputJournal, BytesFromOutsideEndARecording) {
  LogLines log;
  HandJournal m;
  // A wall clock fixed at an all-zero time, installed so the test can check that ending the
  // journal clears it.
  auto fakeClock = [](std::tm& out, void*) { out = std::tm{}; };
  qelp::wallClockHook = {fakeClock, nullptr};
  ASSERT_TRUE(m.c->beginInputRecording());
  runFrames(*m.c, 2);
  EXPECT_TRUE(post(*m.c, textInput(typeTyped, "A")));
  // Counts bytes from outside, which a recording cannot replay. The next frame ends the recording
  // for that reason.
  ++outsideBytesCounter;
  m.c->runFrame();

  const std::string reason =
      "bytes came in from outside (a serial peer, the network): a playback could not reproduce them";
  EXPECT_EQ(m.c->inputJournalStatus(), "Recording ended: " + reason);
  EXPECT_EQ(m.c->journalMode(), 0);
  EXPECT_EQ(m.c->memory.inputTap.load(), nullptr);
  EXPECT_EQ(qelp::wallClockHook.function, nullptr) << "ending a journal clears the clock hook";
  // The taken input, a last check and the end, all where the recording stopped.
  const std::vector<InputJournalEntry>& entries = m.c->inputJournalEntries();
  ASSERT_GE(entries.size(), 3u);
  const u64 endCycle = entries.back().cycle;
  EXPECT_EQ(entries[entries.size() - 3].event.type, typeTyped);
  EXPECT_EQ(entries[entries.size() - 2].event.type, typeCheck);
  EXPECT_EQ(entries.back().event.type, typeEnd);
  EXPECT_EQ(entries.back().event.text, reason);
  EXPECT_EQ(entries[entries.size() - 3].cycle, endCycle);
  EXPECT_EQ(m.c->memory.keyboard.latch, 'A');
  EXPECT_TRUE(log.has("INFO Input: recording ended at cycle " + std::to_string(endCycle) + ": " + reason));
  // With the journal ended, the tap is gone and posts are refused again.
  EXPECT_FALSE(post(*m.c, textInput(typeTyped, "B"))) << "the tap is gone";
}

// Paddle, button, held-key and card inputs that repeat the current value are not recorded. Text
// and all-keys-up are recorded every time.
TEST(InputJournal, StateLikeInputsAreRecordedOnlyWhenTheyChange) {
  struct Case {
    const char* name;
    std::vector<InputEvent> posted;
    size_t recorded;
  };
  // A card input whose first two values come from valueInput and whose third sits in the event's c
  // field. The third case differs only in that field, so it is recorded.
  auto card = [](i32 a, i32 b, i32 c) {
    InputEvent e = valueInput(typeCardInput, a, b);
    e.c = c;
    return e;
  };
  const std::vector<Case> cases = {
      {"a paddle moved to its value twice", {valueInput(typePaddle, 0, 9), valueInput(typePaddle, 0, 9)}, 1},
      {"two paddles", {valueInput(typePaddle, 0, 9), valueInput(typePaddle, 1, 9)}, 2},
      {"a button down, down, up",
       {valueInput(typeButton, 0, 1), valueInput(typeButton, 0, 1), valueInput(typeButton, 0, 0)},
       2},
      {"a key held twice", {valueInput(typeKeyMap, 40, 1), valueInput(typeKeyMap, 40, 1)}, 1},
      {"card input: the same bytes and flag", {card(1, 2, 1), card(1, 2, 1), card(1, 2, 0)}, 2},
      {"text is never coalesced", {textInput(typeTyped, "A"), textInput(typeTyped, "A")}, 2},
      {"all keys released twice", {valueInput(typeAllKeysUp), valueInput(typeAllKeysUp)}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandJournal m;
    ASSERT_TRUE(m.c->beginInputRecording());
    for (const InputEvent& event : c.posted) EXPECT_TRUE(post(*m.c, event));
    m.c->runFrame();
    EXPECT_EQ(inputsIn(m.c->inputJournalEntries()), c.recorded);
  }
}

TEST(InputJournal, RecordedInputsReachTheGameInputs) {
  struct Case {
    const char* name;
    InputEvent event;
    std::function<bool(const Memory&)> applied;
    u64 activity;  // input activity counted
  };
  // Returns a set-up step that sets the switch-line mode before recording starts. Modes 1 and 2
  // wire lines A and B in the cases below.
  auto mode = [](u8 lineMode) { return [lineMode](Memory& m) { m.gameInput.switchLineMode = lineMode; }; };
  const std::vector<std::pair<Case, std::function<void(Memory&)>>> cases = {
      {{"paddle 3", valueInput(typePaddle, 3, 0x1FF),
        [](const Memory& m) { return m.gameInput.paddles[3] == 0xFF; }, 1},
       {}},
      {{"paddle 4 is ignored", valueInput(typePaddle, 4, 9),
        [](const Memory& m) {
          // The value 0x1FF becomes 0xFF for paddle 3. Paddle 4 is out of range, so all four
          // paddles keep 0x80 and no activity is counted.
          return m.gameInput.paddles == std::array<u8, 4>{0x80, 0x80, 0x80, 0x80};
        },
        0},
       {}},
      {{"button 2", valueInput(typeButton, 2, 5), [](const Memory& m) { return m.gameInput.buttons[2] == 1; },
        1},
       {}},
      {{"Open-Apple", valueInput(typeOpenApple, 0, 1),
        [](const Memory& m) { return m.gameInput.openApple == 1; }, 1},
       {}},
      {{"switch line A, not wired", valueInput(typeSwitchLineA, 0, 1),
        [](const Memory& m) { return m.gameInput.switchLineA == 1; }, 0},
       {}},
      {{"switch line A, wired", valueInput(typeSwitchLineA, 0, 1),
        [](const Memory& m) { return m.gameInput.switchLineA == 1; }, 1},
       mode(1)},
      {{"switch line B, wired", valueInput(typeSwitchLineB, 0, 1),
        [](const Memory& m) { return m.gameInput.switchLineB == 1; }, 1},
       mode(2)},
      {{"digital joystick 1", valueInput(typeJoystick, 1, 0xFF),
        [](const Memory& m) { return m.gameInput.digitalJoystickBits[1] == 0x1F; }, 0},
       {}},
      {{"key 300 down", valueInput(typeKeyMap, 300, 1),
        [](const Memory& m) {
          // Key 300 is 4 × 64 + 44, so it sets bit 44 of keyMatrix[4].
          return m.keyboard.keyMatrix[4] == 1ull << 44 && m.keyboard.lastMatrixKey == 300 &&
                 m.keyboard.keyMatrixUsed == 1;
        },
        1},
       {}},
  };
  for (const auto& [c, setUp] : cases) {
    SCOPED_TRACE(c.name);
    HandJournal m;
    if (setUp) setUp(m.c->memory);
    ASSERT_TRUE(m.c->beginInputRecording());
    // One frame runs under recording before the post. The activity delta is then measured over
    // only the frame that applies the input.
    m.c->runFrame();
    EXPECT_TRUE(post(*m.c, c.event));
    const u64 before = inputActivityCounter.load();
    m.c->runFrame();
    EXPECT_TRUE(c.applied(m.c->memory));
    EXPECT_EQ(inputActivityCounter.load() - before, c.activity);
  }
}

}  // namespace
