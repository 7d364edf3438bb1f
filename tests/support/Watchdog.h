#pragma once
// A cap on a wait that has no timeout of its own: a call that may block for
// ever in the test's own thread (opening a FIFO nobody reads, a write into
// a full pipe, the join of a thread that waits for a stop).
//
// Armed around the wait, it counts down on a thread of its own. Should the
// cap pass first, it says on standard error what was waited for and calls
// `nudge` again and again (every few milliseconds) until the wait ends: the
// nudge gives the blocked call what it waits for (opens the FIFO's other
// end, drains the pipe), so the test goes on, and the destructor fails it
// with the same words. A wait with no nudge, or one that the nudges do not
// end within half a minute, ends the test program with abort(), as nothing
// else could: ctest then reports it at once instead of at its own timeout.
//
// The cap counts from when the wait began: the moment the watchdog is armed
// unless the test says the wait began earlier (a poll that already gave up,
// say). Both messages give the time really waited.
//
//   {
//     Watchdog watchdog("the writer to give way to the stop", [&] { drain(fifo); });
//     writer.join();
//   }

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace qelp::test {

// How many times slower the sanitizer builds run the program and the tests
// (a whole-program run under AddressSanitizer takes about five times as long).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int sanitizerSlowdown = 5;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr int sanitizerSlowdown = 5;
#else
inline constexpr int sanitizerSlowdown = 1;
#endif
#else
inline constexpr int sanitizerSlowdown = 1;
#endif

// A sanitizer build: its runtime reads /proc (the program's own name, the
// threads LeakSanitizer stops), so it cannot run where /proc is empty.
inline constexpr bool builtWithSanitizers = sanitizerSlowdown != 1;

// The cap on a test's wait for something that takes moments: generous, so
// that a loaded host never reaches it, yet far below ctest's own timeout.
inline constexpr std::chrono::seconds waitCap{60 * sanitizerSlowdown};

// The time waited since `start`, in seconds to a tenth ("61.3"), as a failed
// wait reports it: a wait cut short at a cap below a second still shows.
inline std::string secondsWaitedSince(std::chrono::steady_clock::time_point start) {
  const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", waited.count());
  return text;
}

class Watchdog {
 public:
  explicit Watchdog(std::string waitingFor, std::function<void()> nudge = {},
                    std::chrono::milliseconds cap = waitCap,
                    std::chrono::steady_clock::time_point waitBegan = std::chrono::steady_clock::now())
      : what(std::move(waitingFor)),
        nudge(std::move(nudge)),
        waitBegan(waitBegan),
        deadline(waitBegan + cap),
        timer([this] { watch(); }) {}

  // Disarms; fails the test when the cap passed before the wait ended.
  ~Watchdog() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    changed.notify_all();
    timer.join();
    if (!waitedAtCap.empty())
      ADD_FAILURE() << "gave up waiting for " << what << " after " << waitedAtCap << " s";
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void watch() {
    std::unique_lock lock(mutex);
    if (changed.wait_until(lock, deadline, [this] { return ended; })) return;
    waitedAtCap = secondsWaitedSince(waitBegan);
    std::fprintf(stderr, "[watchdog] still waiting for %s after %s s\n", what.c_str(), waitedAtCap.c_str());
    const auto giveUp = std::chrono::steady_clock::now() + graceAfterNudges;
    while (nudge && std::chrono::steady_clock::now() < giveUp) {
      lock.unlock();
      nudge();
      lock.lock();
      if (changed.wait_for(lock, nudgeInterval, [this] { return ended; })) return;
    }
    std::fprintf(stderr, "[watchdog] nothing ends the wait for %s: ending the test program\n", what.c_str());
    std::fflush(stderr);
    std::abort();
  }

  static constexpr std::chrono::seconds graceAfterNudges{30};
  static constexpr std::chrono::milliseconds nudgeInterval{5};

  const std::string what;
  const std::function<void()> nudge;
  const std::chrono::steady_clock::time_point waitBegan;
  const std::chrono::steady_clock::time_point deadline;  // the cap after waitBegan
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;       // the wait is over; guarded by `mutex`
  std::string waitedAtCap;  // seconds waited when the cap passed, empty before; read after the join
  std::thread timer;        // last: started once everything it reads is set
};

}  // namespace qelp::test
