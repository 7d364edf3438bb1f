/*
 * Keeps the last ringSize sampled program counters in a ring and, once it is full, reports a hang
 * when their span stays within confinedSpan, then a stillFrozen verdict after every further
 * ringSize confined samples.
 */
#include "control/HangSampler.h"

#include <algorithm>

namespace qelp {

// Index and ring stay as they are; clearing filled alone makes sample wait for ringSize fresh
// samples before judging again.
void HangSampler::restart() {
  filled = 0;
  reported = false;
  frozenFrames = 0;
}

HangSampler::Result HangSampler::sample(u16 pc) {
  ring[static_cast<size_t>(index)] = pc;
  index = (index + 1) % ringSize;
  filled = std::min(filled + 1, ringSize);
  Result result;
  if (filled < ringSize) return result;
  const auto [lowest, highest] = std::minmax_element(ring.begin(), ring.end());
  result.low = *lowest;
  result.high = *highest;
  // Example: samples between $0300 and $2400 span $2100, which exceeds $2000, so the confinement
  // and its report reset.
  if (static_cast<u32>(result.high - result.low) > confinedSpan) {
    reported = false;
    frozenFrames = 0;
  } else if (!reported) {
    reported = true;
    frozenFrames = 0;
    result.verdict = Verdict::hang;
  } else if (++frozenFrames >= ringSize) {
    frozenFrames = 0;
    result.verdict = Verdict::stillFrozen;
  }
  return result;
}

}  // namespace qelp
