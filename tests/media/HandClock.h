#pragma once
// The media savers' steady clock (the autosave trackers' and the block
// backings'), standing still until moved by hand, for the life of this
// object.

#include <atomic>

#include "media/AutosaveTracker.h"
#include "services/Types.h"

namespace mediatest {

class HandClock {
 public:
  HandClock() {
    qelp::detail::setAutosaveTestClock([] { return now.load(); });
  }
  ~HandClock() { qelp::detail::setAutosaveTestClock(nullptr); }
  HandClock(const HandClock&) = delete;
  HandClock& operator=(const HandClock&) = delete;
  void advance(i64 ns) { now += ns; }
  i64 time() const { return now.load(); }

 private:
  static inline std::atomic<i64> now{1'000'000'000'000};
};

}  // namespace mediatest
