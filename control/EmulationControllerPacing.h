#pragma once
// Real-time pacing of the emulation worker: whole frames are paced against a
// monotonic deadline, not each slice. Every frame moves the deadline on by
// one frame period and the worker sleeps until it. A worker that falls
// behind runs the next frames without sleeping until it has caught up,
// unless it is more than 100 ms late: then the lost time is forgiven and the
// deadline restarts from now.

#include "services/Types.h"

namespace qelp {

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
