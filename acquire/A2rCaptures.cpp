// The capture choice, the loop search and the conversion to 125 ns ticks.

#include <algorithm>
#include <limits>

#include "acquire/A2rFluxConverter.h"

namespace {

constexpr u64 maxU64 = std::numeric_limits<u64>::max();
constexpr u64 wozTickPs = 125'000;
constexpr u8 fluxContinues = 255;

// Clamps at the largest value instead of wrapping, so the end of a search window near the top of
// the range still lies after every time.
u64 saturatingAdd(u64 a, u64 b) { return a > maxU64 - b ? maxU64 : a + b; }

u64 absoluteDifference(u64 a, u64 b) { return a > b ? a - b : b - a; }

// The index of the first transition at or after `time`.
size_t firstAtOrAfter(const std::vector<u64>& times, size_t from, u64 time) {
  // The times must be in nondecreasing order, as `offer` builds them. The search starts at `from`,
  // and the result is `times.size()` when every time is earlier.
  return static_cast<size_t>(
      std::lower_bound(times.begin() + static_cast<ptrdiff_t>(from), times.end(), time) - times.begin());
}

}  // namespace

void A2rCaptureChoice::offer(i32 location, u8 captureType, bool solved, std::span<const u8> flux, u64 tickPs,
                             u64 nominalRevolution) {
  if (location < 0 || location >= locations) return;
  const u64 count = static_cast<u64>(
      std::count_if(flux.begin(), flux.end(), [](u8 byte) { return byte != fluxContinues; }));
  // A capture made only of 255 bytes, or of no bytes, has no transition and never replaces the one
  // chosen so far.
  if (count == 0) return;
  std::optional<A2rCapture>& current = chosen[static_cast<size_t>(location)];
  // A solved capture is never replaced, not even by another solved one, and an unsolved capture
  // never replaces a solved one.
  const bool wins = !current || (solved && !current->solved) ||
                    (!solved && !current->solved && count > current->transitionCount);
  if (!wins) return;

  A2rCapture capture;
  capture.location = location;
  capture.captureType = captureType;
  capture.solved = solved;
  capture.nominalRevolution = nominalRevolution;
  capture.transitionCount = count;
  // The ticks up to the last transition; the times are that many ticks at most.
  u64 lastTransitionTicks = 0;
  // The first pass stops counting at the last real transition, so trailing 255 bytes cannot trip
  // the overflow test.
  u64 ticks = 0;
  for (const u8 byte : flux) {
    ticks += byte;
    if (byte != fluxContinues) lastTransitionTicks = ticks;
  }
  capture.timesOverflow = tickPs != 0 && lastTransitionTicks > maxU64 / tickPs;
  if (!capture.timesOverflow) {
    capture.transitions.reserve(count);
    ticks = 0;
    for (const u8 byte : flux) {
      ticks += byte;
      // With bytes 10, 255, 3 and `tickPs` 125,000, the transitions lie at ticks 10 and 268, that
      // is at 1,250,000 ps and 33,500,000 ps.
      if (byte != fluxContinues) capture.transitions.push_back(ticks * tickPs);
    }
  }
  // Replacing the optional frees the capture it held, so each location keeps one capture at a
  // time.
  current = std::move(capture);
}

bool A2rCapture::findLoop(const A2rCapture& capture, size_t& start, size_t& end, bool& bySimilarity) {
  const std::vector<u64>& t = capture.transitions;
  const size_t n = t.size();
  if (n < minTransitions) return false;
  // `s` is the first transition at least 1 ms after the first one. It must leave 512 intervals
  // after it, or there is nothing to compare.
  const size_t s = firstAtOrAfter(t, 0, saturatingAdd(t[0], skipPs));
  if (s + comparedIntervals >= n) return false;
  const u64 revolution = capture.nominalRevolution != 0 ? capture.nominalRevolution : defaultRevolutionPs;
  // This is ±4 %: the default 200 ms turn gives a window of 192 to 208 ms after `t[s]`.
  const u64 tolerance = revolution / 25;
  const u64 target = saturatingAdd(t[s], revolution);
  const u64 latest = saturatingAdd(target, tolerance);

  bool haveBest = false;
  size_t best = 0;
  u64 bestScore = 0;
  for (size_t i = firstAtOrAfter(t, s, target - tolerance);
       i < n && t[i] <= latest && i + comparedIntervals < n; ++i) {
    u64 score = 0;
    bool abandoned = false;
    for (size_t j = 0; j < comparedIntervals; ++j) {
      // The score sums the absolute differences of matching intervals. A candidate stops as soon
      // as it reaches the best score, so on a tie the earlier candidate wins.
      score = saturatingAdd(score, absoluteDifference(t[s + j + 1] - t[s + j], t[i + j + 1] - t[i + j]));
      if (haveBest && score >= bestScore) {
        abandoned = true;
        break;
      }
    }
    if (!abandoned) {
      haveBest = true;
      best = i;
      bestScore = score;
    }
  }
  start = s;
  if (haveBest) {
    end = best;
    bySimilarity = true;
    return true;
  }
  // With no candidate in the window, the loop ends at the first transition one nominal turn after
  // the start. It fails when there is none.
  end = firstAtOrAfter(t, s, target);
  bySimilarity = false;
  return end < n && end > s;
}

u64 fluxTickBytes(const std::vector<u64>& transitions, size_t first, size_t end, u64 base) {
  u64 count = 0;
  u64 previous = 0;
  for (size_t i = first; i < end; ++i) {
    const u64 elapsed = transitions[i] - base;
    // Rounds half up. For example, 187,500 ps is 1 tick with 62,500 ps left over, which rounds to
    // 2 ticks.
    const u64 tick = elapsed / wozTickPs + (elapsed % wozTickPs >= wozTickPs / 2 ? 1 : 0);
    // A transition on or before the previous tick is dropped, and so is one that rounds to tick 0.
    if (tick <= previous) continue;
    // A delta of 300 takes 300/255 + 1 = 2 bytes (255, 45), and a delta of 255 also takes 2 (255,
    // 0), as `fluxToTicks` writes them.
    count += (tick - previous) / fluxContinues + 1;
    previous = tick;
  }
  return count;
}

std::vector<u8> fluxToTicks(const std::vector<u64>& transitions, size_t first, size_t end, u64 base) {
  std::vector<u8> bytes;
  bytes.reserve(end > first ? end - first : 0);
  u64 previous = 0;
  for (size_t i = first; i < end; ++i) {
    const u64 elapsed = transitions[i] - base;
    const u64 tick = elapsed / wozTickPs + (elapsed % wozTickPs >= wozTickPs / 2 ? 1 : 0);
    if (tick <= previous) continue;
    u64 delta = tick - previous;
    for (; delta >= fluxContinues; delta -= fluxContinues) bytes.push_back(fluxContinues);
    bytes.push_back(static_cast<u8>(delta));
    previous = tick;
  }
  return bytes;
}
