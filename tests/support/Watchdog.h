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

// The cap on a test's wait for something that takes moments: generous, so
// that a loaded host never reaches it, yet far below ctest's own timeout.
inline constexpr std::chrono::seconds waitCap{60 * sanitizerSlowdown};

class Watchdog {
 public:
  explicit Watchdog(std::string waitingFor, std::function<void()> nudge = {},
                    std::chrono::milliseconds cap = waitCap)
      : what(std::move(waitingFor)), nudge(std::move(nudge)), cap(cap), timer([this] { watch(); }) {}

  // Disarms; fails the test when the cap passed before the wait ended.
  ~Watchdog() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    changed.notify_all();
    timer.join();
    if (fired) ADD_FAILURE() << "gave up waiting for " << what << " after " << seconds(cap) << " s";
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  static long long seconds(std::chrono::milliseconds span) {
    return std::chrono::duration_cast<std::chrono::seconds>(span).count();
  }

  void watch() {
    std::unique_lock lock(mutex);
    if (changed.wait_for(lock, cap, [this] { return ended; })) return;
    fired = true;
    std::fprintf(stderr, "[watchdog] still waiting for %s after %lld s\n", what.c_str(), seconds(cap));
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
  const std::chrono::milliseconds cap;
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;  // the wait is over; guarded by `mutex`
  bool fired = false;  // the cap passed first; read after the join
  std::thread timer;   // last: started once everything it reads is set
};

}  // namespace qelp::test
