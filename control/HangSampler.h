#pragma once
// Finds a guest stuck in a small loop: the worker samples the program
// counter once per completed frame into a ring of 180 (about 3 s on NTSC).
// Once the ring is full and every sample lies within $2000 bytes, the first
// verdict is a hang; then every further 180 confined frames say the machine
// is still frozen. Leaving the range for a ring's width starts over.

#include <array>

#include "services/Types.h"

namespace qelp {

class HangSampler {
 public:
  static constexpr int ringSize = 180;         // frames in the window
  static constexpr u32 confinedSpan = 0x2000;  // widest PC range that counts as one loop

  enum class Verdict { none, hang, stillFrozen };
  struct Result {
    Verdict verdict = Verdict::none;
    u16 low = 0;   // smallest sampled PC
    u16 high = 0;  // largest sampled PC
  };

  // The 6502 does not run (a card's CPU owns the bus): the window starts over.
  void restart();
  // One frame's sample.
  Result sample(u16 pc);

 private:
  std::array<u16, ringSize> ring{};  // program counters, one per frame
  int index = 0;                     // next ring slot
  int filled = 0;                    // samples since the window restarted, at most ringSize
  bool reported = false;             // a hang was reported for the current confinement
  int frozenFrames = 0;              // frames since the last report
};

}  // namespace qelp
