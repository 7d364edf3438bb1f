#pragma once
// Real-time pacing of the emulation worker: whole frames are paced against a
// monotonic deadline, not each slice. Every frame moves the deadline on by
// one frame period and the worker sleeps until it. A worker that falls
// behind runs the next frames without sleeping until it has caught up,
// unless it is more than 100 ms late: then the lost time is forgiven and the
// deadline restarts from now.

#include <condition_variable>
#include <functional>
#include <mutex>

#include "services/Types.h"

namespace qelp {

// The worker's time: the monotonic clock frames are paced against, the sleep
// until a frame's deadline and the paused worker's wait. The controller uses
// the host's steady clock; a test can put in its own, so that pacing is
// checked in emulated cycles and clock readings, not by the host's speed.
class PacingClock {
 public:
  virtual ~PacingClock() = default;
  virtual i64 nowNs() = 0;
  virtual void sleepNs(i64 ns) = 0;
  // Waits on `condition` (with `lock` held) until `wake` holds or `ns` passed.
  virtual void waitNs(std::unique_lock<std::mutex>& lock, std::condition_variable& condition, i64 ns,
                      const std::function<bool()>& wake) = 0;
};

// The host's steady clock, shared by every controller.
PacingClock& steadyPacingClock();

class FramePacer {
 public:
  static constexpr i64 resyncLatenessNs = 100'000'000;

  // Starts pacing from `nowNs` (the worker's start, and every paused wait).
  void restart(i64 nowNs) { deadline = nowNs; }

  // After a completed frame at `nowNs`: the nanoseconds to sleep, 0 to run on.
  i64 afterFrame(i64 nowNs, i64 framePeriodNs) {
    deadline += framePeriodNs;
    if (nowNs < deadline) return deadline - nowNs;
    if (nowNs - deadline > resyncLatenessNs) deadline = nowNs;
    return 0;
  }

  i64 deadlineNs() const { return deadline; }

 private:
  i64 deadline = 0;  // steady-clock nanoseconds at which the current frame should end
};

}  // namespace qelp
