/*
 * Provides the host clock the pacer uses: nanoseconds from std::chrono::steady_clock, plain
 * sleeps, and the paused wait as a timed condition-variable wait.
 */
#include "control/EmulationControllerPacing.h"

#include <chrono>
#include <thread>

namespace qelp {

namespace {

class SteadyPacingClock final : public PacingClock {
 public:
  i64 nowNs() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void sleepNs(i64 ns) override { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); }
  void waitNs(std::unique_lock<std::mutex>& lock, std::condition_variable& condition, i64 ns,
              const std::function<bool()>& wake) override {
    // wait_for with a predicate returns early once wake holds and rechecks it after spurious
    // wakeups.
    condition.wait_for(lock, std::chrono::nanoseconds(ns), wake);
  }
};

}  // namespace

PacingClock& steadyPacingClock() {
  static SteadyPacingClock clock;
  return clock;
}

}  // namespace qelp
