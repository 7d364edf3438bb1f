#pragma once
// The media savers' steady clock (the autosave trackers', the block
// backings' and the 3.5-inch images'), standing still until moved by hand,
// for the life of this object.

#include <atomic>

#include "media/AutosaveTracker.h"
#include "services/Types.h"

namespace qelp::test {

class HandClock {
 public:
  HandClock() {
    qelp::detail::setAutosaveTestClock([] { return now.load(); });
  }
  ~HandClock() { qelp::detail::setAutosaveTestClock(nullptr); }
  HandClock(const HandClock&) = delete;
  HandClock& operator=(const HandClock&) = delete;
  void advance(i64 ns) { now += ns; }
  void advanceMillis(i64 ms) { advance(ms * 1'000'000); }
  i64 time() const { return now.load(); }

 private:
  static inline std::atomic<i64> now{1'000'000'000'000};
};

}  // namespace qelp::test
