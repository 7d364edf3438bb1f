// EmulationController: the input journal (see control/InputJournal.h).

#include <algorithm>
#include <bit>
#include <cstdio>
#include <string>
#include <vector>

#include "control/EmulationController.h"
#include "control/InputJournal.h"
#include "core/ActivityCounters.h"
#include "core/WallClock.h"
#include "services/Logger.h"

namespace {

using State = EmulationController::InputJournalState;

// Event type codes stored in every journal entry. A journal handed to beginInputPlayback is read
// with this numbering, so renumbering makes stored entries apply as different events.
constexpr u8 typeKey = 1;
constexpr u8 typeKeyMap = 2;
constexpr u8 typeAllKeysUp = 3;
constexpr u8 typePaste = 4;
constexpr u8 typeRawBytes = 5;
constexpr u8 typeTypedText = 6;
// Paddle through digital joystick must stay consecutive: onInput treats the whole range 7..13 as
// state-like inputs, keyed by type and index.
constexpr u8 typePaddle = 7;
constexpr u8 typeButton = 8;
constexpr u8 typeOpenApple = 9;
constexpr u8 typeSolidApple = 10;
constexpr u8 typeSwitchLineA = 11;
constexpr u8 typeSwitchLineB = 12;
constexpr u8 typeDigitalJoystick = 13;
constexpr u8 typeCardInput = 14;
constexpr u8 typeSoftReset = 15;
constexpr u8 typeHardReset = 16;
constexpr u8 typeColdBoot = 17;
constexpr u8 typeSpeedChange = 18;
constexpr u8 typeCheck = 19;
constexpr u8 typeEnd = 20;

// Constants for stateHash, which mixes each byte FNV-1a style: xor the byte in, then multiply by
// the 64-bit FNV prime.
constexpr u64 hashSeed = 0x14650fb0739d0383ull;
constexpr u64 fnvPrime = 0x100000001b3ull;

// End reason used when outsideBytesCounter moves during a recording, because a replay could not
// feed those bytes again.
constexpr const char* outsideBytesReason =
    "bytes came in from outside (a serial peer, the network): a playback could not reproduce them";
constexpr const char* noEndEntryReason = "finished (the recording has no end entry)";

// Check entry: on playback, pumpInputJournal compares stateHash at this cycle with `hash` and
// stops the machine on a mismatch.
InputJournalEntry checkEntry(u64 cycle, u64 hash) {
  InputJournalEntry entry;
  entry.cycle = cycle;
  entry.event.type = typeCheck;
  entry.event.hash = hash;
  return entry;
}

// The rewind code only compares this count with one it saw earlier, so a relaxed increment is
// enough for it to notice a change.
void countActivity() { inputActivityCounter.fetch_add(1, std::memory_order_relaxed); }

// Stores `value` and counts the change when it differs.
void storeCounted(u8& field, u8 value, bool counts = true) {
  if (field == value) return;
  field = value;
  // With counts false the value still changes, but no rewind boundary is triggered.
  if (counts) countActivity();
}

template <typename... Args>
std::string formatted(size_t limit, const char* format, Args... args) {
  // One extra char for the terminator. Text longer than `limit` is cut off by snprintf.
  std::vector<char> text(limit + 1);
  std::snprintf(text.data(), text.size(), format, args...);
  return std::string(text.data());
}

}  // namespace

// ---- the tap ----

bool State::onInput(const InputEvent& event) {
  // The mode is read once without the lock, so the off case costs no locking. It is read again
  // under the mutex because begin and end change it under that same mutex. A true result means the
  // journal has taken the event (queued, or dropped during playback); false means the journal is
  // off.
  const i32 seen = mode.load();
  if (seen == playback) return true;  // live input is ignored during playback
  if (seen != recording) return false;
  std::lock_guard<std::mutex> lock(mutex);
  const i32 now = mode.load();
  if (now != recording) return now == playback;

  // State-like inputs are written down only when their value changes.
  bool stateLike = true;
  // The key is the type plus its index (key number, paddle, button). For example, paddle 0
  // reported at 128 twice is journaled once.
  std::pair<u8, i32> key;
  i64 value = 0;
  if (event.type == typeKeyMap || (event.type >= typePaddle && event.type <= typeDigitalJoystick)) {
    key = {event.type, event.a};
    value = event.b;
  } else if (event.type == typeCardInput) {
    key = {typeCardInput, 0};
    // Packs c, b and a into one value. For example, a=0x41, b=0x02, c=1 gives 0x010241. The key
    // index is fixed at 0, so only an exact repeat of the whole triple is dropped.
    value = static_cast<i64>(event.c) * 65536 | static_cast<i64>(event.b) * 256 | static_cast<i64>(event.a);
  } else {
    stateLike = false;
  }
  if (stateLike) {
    // The first report for a key is always kept, because lastValue is emptied when a recording
    // starts.
    auto [it, inserted] = lastValue.try_emplace(key, value);
    if (!inserted) {
      if (it->second == value) return true;
      it->second = value;
    }
  }
  // Queued events reach the machine only at the next pumpInputJournal, which applies them and
  // stamps them with that boundary's cycle. Playback can then apply them at the same instruction
  // boundary.
  pending.push_back(event);
  return true;
}

// Status has its own mutex, so reading it never waits on the event mutex held by onInput.
void State::setStatus(std::string text) {
  std::lock_guard<std::mutex> lock(statusMutex);
  statusText = std::move(text);
}

std::string State::status() const {
  std::lock_guard<std::mutex> lock(statusMutex);
  return statusText;
}

// ---- starting, ending and reading ----

bool EmulationController::beginInputRecording() {
  // Resets under j.mutex so onInput sees either off or a fully reset recording, never a
  // half-cleared one.
  State& j = *journal;
  {
    std::lock_guard<std::mutex> lock(j.mutex);
    if (j.mode.load() != State::off) return false;
    j.pending.clear();
    j.lastValue.clear();
    j.entries.clear();
    j.playIndex = 0;
    j.inputsPlayed = 0;
    j.checksPassed = 0;
    // Any later change to this counter ends the recording at the next boundary.
    j.outsideBytesSeen = outsideBytesCounter.load();
    // Makes the first pump write a check, so playback first verifies the starting state.
    j.nextCheckCycle = memory.cycleCounter;  // the first slice boundary writes a check
    j.lastPumpCycle = memory.cycleCounter;
    j.endReason.clear();
    j.mode = State::recording;
  }
  j.setStatus({});
  journalEnded = false;
  journalDiverged = false;
  memory.inputTap = &j;
  return true;
}

bool EmulationController::beginInputPlayback(std::vector<InputJournalEntry> entries) {
  // Entries must be in nondecreasing cycle order (equal cycles are allowed). Playback walks them
  // in order and would take an earlier cycle as divergence.
  const bool ordered = std::is_sorted(entries.begin(), entries.end(),
                                      [](const auto& x, const auto& y) { return x.cycle < y.cycle; });
  if (!ordered) return false;
  State& j = *journal;
  {
    std::lock_guard<std::mutex> lock(j.mutex);
    if (j.mode.load() != State::off) return false;
    j.pending.clear();
    j.lastValue.clear();
    j.entries = std::move(entries);
    j.playIndex = 0;
    j.inputsPlayed = 0;
    j.checksPassed = 0;
    j.endReason.clear();
    j.mode = State::playback;
  }
  j.setStatus({});
  journalEnded = false;
  journalDiverged = false;
  memory.inputTap = &j;
  return true;
}

// When recording, drains pending events. Without atLastStamp, they are applied and stamped at the
// current cycle, followed by a check and the end entry at that cycle. With atLastStamp, they are
// still applied but not journaled, and the end goes at the later of the last entry and the last
// pump. For example, last entry 1000 and last pump 1200 put the end at 1200.
void EmulationController::endInputJournal(const char* reason, bool atLastStamp) {
  State& j = *journal;
  const std::string text = reason ? reason : "";
  const i32 mode = j.mode.load();
  // Returns at once when off, so calling it again after an end changes nothing.
  if (mode == State::off) return;
  u64 endCycle = memory.cycleCounter;
  if (mode == State::recording) {
    std::vector<InputEvent> taken;
    {
      std::lock_guard<std::mutex> lock(j.mutex);
      taken.swap(j.pending);
      j.mode = State::off;
    }
    memory.inputTap = nullptr;
    if (!atLastStamp) {
      for (InputEvent& event : taken) {
        applyJournalEntry(event);
        j.entries.push_back({endCycle, std::move(event)});
      }
      j.entries.push_back(checkEntry(endCycle, stateHash()));
    } else {
      for (const InputEvent& event : taken) applyJournalEntry(event);
      endCycle = std::max(j.entries.empty() ? 0 : j.entries.back().cycle, j.lastPumpCycle);
    }
    InputJournalEntry end;
    end.cycle = endCycle;
    end.event.type = typeEnd;
    end.event.text = text;
    j.entries.push_back(std::move(end));
    j.endReason = text;
    journalEnded = true;
    j.setStatus("Recording ended: " + text);
  } else {
    {
      std::lock_guard<std::mutex> lock(j.mutex);
      j.mode = State::off;
    }
    memory.inputTap = nullptr;
    j.setStatus("Playback ended: " + text);
  }
  // A clock hook installed for the journal must not outlive it.
  if (qelp::wallClockHook.function || qelp::wallClockHook.context) qelp::wallClockHook = {};
  logInfo("Input", std::string(mode == State::recording ? "recording" : "playback") + " ended at cycle " +
                       std::to_string(endCycle) + ": " + text);
}

// Any mode other than recording or playback reports as 0.
int EmulationController::journalMode() const {
  const i32 mode = journal->mode.load();
  return mode == State::recording || mode == State::playback ? mode : 0;
}

const std::vector<InputJournalEntry>& EmulationController::inputJournalEntries() const {
  return journal->entries;
}

std::string EmulationController::inputJournalStatus() const { return journal->status(); }

// Hashes the cycle counter (low byte first), PC low then high, A, X, Y, P and SP, then the 65,536
// bytes copyCpuView fills. A 64 KiB buffer is allocated on each call.
u64 EmulationController::stateHash() const {
  u64 hash = hashSeed;
  auto mix = [&hash](u8 byte) { hash = (hash ^ byte) * fnvPrime; };
  for (int shift = 0; shift < 64; shift += 8) mix(static_cast<u8>(memory.cycleCounter >> shift));
  for (u8 byte : {static_cast<u8>(cpu.PC), static_cast<u8>(cpu.PC >> 8), cpu.A, cpu.X, cpu.Y, cpu.P, cpu.SP})
    mix(byte);
  std::vector<u8> view(0x10000, 0);
  memory.copyCpuView(view.data());
  for (u8 byte : view) mix(byte);
  return hash;
}

// ---- the slice boundary ----

int EmulationController::pumpInputJournal(int cycles) {
  // Returns the cycle count for the next slice: unchanged, shortened to the next entry, or 0 after
  // a divergence.
  State& j = *journal;
  const i32 mode = j.mode.load();
  if (mode == State::off) return cycles;
  const u64 now = memory.cycleCounter;

  if (mode == State::recording) {
    j.lastPumpCycle = now;
    // The entries written so far are kept; the end call closes them with a check and end entry at
    // this cycle.
    if (outsideBytesCounter.load() != j.outsideBytesSeen) {
      endInputJournal(outsideBytesReason, false);
      return cycles;
    }
    std::vector<InputEvent> taken;
    {
      std::lock_guard<std::mutex> lock(j.mutex);
      // Swapping out the queue keeps the lock short; events are applied without j.mutex, so
      // onInput can keep queueing.
      taken.swap(j.pending);
    }
    for (InputEvent& event : taken) {
      applyJournalEntry(event);
      j.entries.push_back({now, std::move(event)});
    }
    if (now >= j.nextCheckCycle) {
      j.entries.push_back(checkEntry(now, stateHash()));
      // The next check comes one check interval later, using the PAL length for standard 1 and
      // NTSC otherwise.
      j.nextCheckCycle = now + (videoStandard.load() == 1 ? journalCheckCyclesPal : journalCheckCyclesNtsc);
    }
    return cycles;
  }

  // Applies every entry stamped with the current cycle in order, then shortens the slice to reach
  // the next one.
  for (;;) {
    if (j.playIndex >= j.entries.size()) {
      endInputJournal(noEndEntryReason, false);
      return cycles;
    }
    const InputJournalEntry& entry = j.entries[j.playIndex];
    if (entry.cycle > now) {
      // End the slice exactly where the next entry applies.
      const u64 ahead = entry.cycle - now;
      // For example, now=1000, next entry 1250 and cycles=500 returns 250. If cycles <= 0 or the
      // entry is at least a slice away, cycles is returned unchanged.
      return cycles > 0 && ahead < static_cast<u64>(cycles) ? static_cast<int>(ahead) : cycles;
    }
    if (entry.cycle < now) {
      // An instruction ran across the entry's cycle.
      journalDiverged = true;
      endInputJournal(
          formatted(200,
                    "the machine left the recording before cycle %llu: no instruction ended where "
                    "the next input was made (%llu inputs played, %llu checks passed)",
                    static_cast<unsigned long long>(entry.cycle),
                    static_cast<unsigned long long>(j.inputsPlayed),
                    static_cast<unsigned long long>(j.checksPassed))
              .c_str(),
          false);
      setRunState(0);
      return 0;  // the machine stays where it left the recording
    }
    // Advanced before the entry is handled, so a check or end entry is never looked at twice.
    ++j.playIndex;
    const InputEvent& event = entry.event;
    if (event.type == typeCheck) {
      if (stateHash() == event.hash) {
        ++j.checksPassed;
        // On a match, the loop goes on to further entries stamped with the same cycle.
        continue;
      }
      journalDiverged = true;
      endInputJournal(
          formatted(160,
                    "the machine left the recording before cycle %llu (%llu inputs played, %llu "
                    "checks passed)",
                    static_cast<unsigned long long>(now), static_cast<unsigned long long>(j.inputsPlayed),
                    static_cast<unsigned long long>(j.checksPassed))
              .c_str(),
          false);
      setRunState(0);
      return 0;
    }
    if (event.type == typeEnd) {
      endInputJournal(formatted(160, "finished - %llu inputs played, %llu checks passed",
                                static_cast<unsigned long long>(j.inputsPlayed),
                                static_cast<unsigned long long>(j.checksPassed))
                          .c_str(),
                      false);
      return cycles;
    }
    applyJournalEntry(event);
    // Speed entries are left out of the input count shown in the end reasons.
    if (event.type != typeSpeedChange) ++j.inputsPlayed;
  }
}

// Written straight into entries at the current cycle, not through the pending queue. The speed is
// bit_cast to u64, so the double comes back bit for bit.
void EmulationController::recordSpeedChange(double effective, double budgetClock, double timing,
                                            double speed) {
  State& j = *journal;
  if (j.mode.load() != State::recording) return;
  InputJournalEntry entry;
  entry.cycle = memory.cycleCounter;
  entry.event.type = typeSpeedChange;
  entry.event.x0 = effective;
  entry.event.x1 = budgetClock;
  entry.event.x2 = timing;
  entry.event.raw = std::bit_cast<u64>(speed);
  j.entries.push_back(std::move(entry));
}

// ---- applying events ----

void EmulationController::applyJournalEntry(const InputEvent& event) {
  // Used by both the recording and playback paths, so a recorded event changes the machine the
  // same way both times.
  switch (event.type) {
    case typeCardInput:
      // Card input goes to every card in slots 1 onward that accepts it.
      for (int slot = 1; slot < SlotBus::slotCount; ++slot) {
        SlotPeripheral* card = memory.slotBus.card(slot);
        if (card && card->acceptsCardInput()) {
          card->cardInput(static_cast<u8>(event.a), static_cast<u8>(event.b), event.c != 0);
        }
      }
      break;
    case typeSoftReset:
      softReset();
      break;
    case typeHardReset:
      hardReset();
      break;
    case typeColdBoot:
      coldBoot();
      break;
    case typeSpeedChange:
      applyClockRates(event.x0, event.x1, event.x2, std::bit_cast<double>(event.raw));
      break;
    case typeCheck:
    case typeEnd:
    case 21:
      break;
    default:
      applyInputEvent(event);
      break;
  }
}

void EmulationController::applyInputEvent(const InputEvent& event) {
  Keyboard& keyboard = memory.keyboard;
  Memory::GameInput& game = memory.gameInput;
  // Without iieMode, letters are folded to upper case. For example, 'q' (0x71) becomes 'Q' (0x51).
  const bool upperCase = !memory.iieMode;
  const u8 on = event.b != 0 ? 1 : 0;
  switch (event.type) {
    case typeKey: {
      int key = event.a;
      if (upperCase && key >= 'a' && key <= 'z') key -= 'a' - 'A';
      keyboard.pressKey(key);
      break;
    }
    case typeKeyMap: {
      if (event.a < 0 || event.a >= Keyboard::matrixKeys) break;
      std::lock_guard<std::mutex> lock(keyboard.mutex);
      // 64 keys per word. For example, key 70 is word 1, bit 6.
      u64& word = keyboard.keyMatrix[static_cast<size_t>(event.a) / 64];
      const u64 bit = 1ull << (event.a % 64);
      // Activity is counted only when the bit actually flips.
      if (((word & bit) != 0) != (on != 0)) countActivity();
      if (on) {
        word |= bit;
        keyboard.lastMatrixKey = static_cast<u16>(event.a);
        keyboard.heldKeyCharValid = 0;
      } else {
        word &= ~bit;
      }
      keyboard.keyMatrixUsed = 1;
      break;
    }
    case typeAllKeysUp: {
      std::lock_guard<std::mutex> lock(keyboard.mutex);
      if (std::any_of(keyboard.keyMatrix.begin(), keyboard.keyMatrix.end(), [](u64 w) { return w != 0; }))
        countActivity();
      keyboard.keyMatrix.fill(0);
      keyboard.keyMatrixUsed = 1;
      break;
    }
    case typePaste:
      (void)keyboard.pasteText(event.text.data(), event.text.size(), upperCase);
      break;
    case typeRawBytes:
      (void)keyboard.injectRaw(reinterpret_cast<const u8*>(event.text.data()), event.text.size());
      break;
    case typeTypedText:
      (void)keyboard.typeText(event.text.data(), event.text.size(), upperCase);
      break;
    case typePaddle:
      // Indices outside the range (paddles 0-3, buttons 0-2, joysticks 0-1) are ignored.
      if (event.a >= 0 && event.a < 4)
        storeCounted(game.paddles[static_cast<size_t>(event.a)], static_cast<u8>(event.b));
      break;
    case typeButton:
      if (event.a >= 0 && event.a < 3) storeCounted(game.buttons[static_cast<size_t>(event.a)], on);
      break;
    case typeOpenApple:
      storeCounted(game.openApple, on);
      break;
    case typeSolidApple:
      storeCounted(game.solidApple, on);
      break;
    case typeSwitchLineA:
      // Switch line A counts as activity only when it is routed to PB2 or a switch-line mode is
      // set. Line B counts only when a mode is set.
      storeCounted(game.switchLineA, on, game.switchLineAToPb2 || game.switchLineMode != 0);
      break;
    case typeSwitchLineB:
      storeCounted(game.switchLineB, on, game.switchLineMode != 0);
      break;
    case typeDigitalJoystick:
      if (event.a >= 0 && event.a < 2)
        game.digitalJoystickBits[static_cast<size_t>(event.a)] = static_cast<u8>(event.b & 0x1F);
      break;
    default:
      break;
  }
}
