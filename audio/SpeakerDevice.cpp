/*
 * Turns flip stamps from the CPU thread into audio samples for the mixer. toggle writes each
 * stamp, through the clock mapping, into a lock-free inbox; drainInbox moves the inbox into the
 * growable ring under the mutex. Each renderMono runs three steps in order: takeBlock repositions
 * the cursor and moves the block's stamps into taken, synthesise integrates them into sub-samples
 * and filters them, and returnLeftovers puts back any stamps the block did not reach. flush and
 * the generation counter keep a render that is under way from restoring stamps that a flush has
 * wiped.
 */
#include "audio/SpeakerDevice.h"

#include <algorithm>
#include <cmath>
#include <numbers>

SpeakerDevice::SpeakerDevice() {
  taken.reserve(takenReserve);
  // A Blackman-windowed sinc with its zeros every 8 sub-samples: a cut-off
  // at an eighth of the sub-sample rate, half the output's Nyquist rate. x
  // steps from (0 - 31.5) pi/8 by pi/8 so the taps are symmetrical.
  double x = firstTapX;
  double sum = 0.0;
  for (size_t i = 0; i < tapCount; ++i) {
    const double sinc = std::fabs(x) < 1e-12 ? 1.0 : std::sin(x) / x;
    // The window runs over i / 63, so its first and last taps (i = 0 and 63) are equal and the
    // taper is symmetrical across all 64 taps.
    const double angle = 2.0 * std::numbers::pi * static_cast<double>(i) / 63.0;
    const double window = 0.42 - 0.5 * std::cos(angle) + 0.08 * std::cos(2.0 * angle);
    taps[i] = sinc * window;
    sum += taps[i];
    x += tapStepX;
  }
  // Dividing by this sum later gives the filter unity gain at DC, so a steady level passes through
  // unchanged.
  tapSum = sum == 0.0 ? 1.0 : sum;
}

SpeakerDevice::~SpeakerDevice() = default;

// ---- CPU side ----

double SpeakerDevice::mapCycle(u64 cycle) const {
  if (mapIdentity) return static_cast<double>(cycle);
  // Example: origin cycle 1000 at time 1000 with ratio 0.5 maps cycle 1200 to 1100. Times below
  // zero clamp to 0.
  const double time =
      (static_cast<double>(cycle) - static_cast<double>(mapOriginCycle)) * mapRatio + mapOriginTime;
  return std::max(0.0, time);
}

u64 SpeakerDevice::stampFor(u64 cycle) const {
  // Adding 0.5 before truncating rounds the mapped time to the nearest unit.
  return mapIdentity ? cycle : static_cast<u64>(mapCycle(cycle) + 0.5);
}

void SpeakerDevice::toggle(u64 cycle) {
  const u64 stamp = stampFor(cycle);
  const u64 tail = inboxTail.load(std::memory_order_relaxed);
  // The counters only grow, so tail minus head is the fill level even after the slot indices wrap.
  // A full inbox is drained here so the slot below is free.
  if (tail - inboxHead.load(std::memory_order_acquire) == inboxSize) {
    // Nobody rendered for a while: move the inbox into the ring ourselves.
    std::lock_guard lock(mutex);
    drainInbox();
  }
  // The mask works only because inboxSize is a power of two.
  inbox[tail & (inboxSize - 1)] = stamp;
  inboxTail.store(tail + 1, std::memory_order_release);
  newestToggle.store(stamp, std::memory_order_relaxed);
}

void SpeakerDevice::drainInbox() {
  u64 head = inboxHead.load(std::memory_order_relaxed);
  const u64 tail = inboxTail.load(std::memory_order_acquire);
  for (; head != tail; ++head) appendToRing(inbox[head & (inboxSize - 1)]);
  inboxHead.store(head, std::memory_order_release);
}

void SpeakerDevice::appendToRing(u64 stamp) {
  // Doubling starts once the ring is less than twice ringCount + 2 long. For example, 1024 slots
  // holding 512 stamps grow to 2048. The live stamps are copied out in order, with the oldest at
  // index 0.
  if (ring.size() < 2 * ringCount + 2) {
    std::vector<u64> grown(2 * ring.size());
    for (u64 i = 0; i < ringCount; ++i) grown[i] = ring[(ringHead + i) & ringMask()];
    ring = std::move(grown);
    ringHead = 0;
  }
  ring[(ringHead + ringCount) & ringMask()] = stamp;
  ++ringCount;
  if (ringCount > maxPendingToggles) {
    // Dropping the oldest in pairs keeps the level every later flip leaves.
    const u64 excess = ringCount - maxPendingToggles;
    // The drop is rounded up to an even count, so excess 1 drops 2 and excess 3 drops 4. An even
    // number of flips leaves the level of the remaining stamps unchanged.
    const u64 drop = (excess + 1) & ~u64{1};
    ringHead = (ringHead + drop) & ringMask();
    ringCount -= drop;
    droppedToggles.fetch_add(drop, std::memory_order_relaxed);
  }
}

u64 SpeakerDevice::pendingToggles() {
  std::lock_guard lock(mutex);
  drainInbox();
  return ringCount;
}

void SpeakerDevice::syncEmulationTime(u64 cycle) {
  if (!live) return;
  std::lock_guard lock(mutex);
  emulationReached = stampFor(cycle);
}

void SpeakerDevice::flush() {
  {
    std::lock_guard lock(mutex);
    ++generation;
    ringCount = 0;
    ringHead = 0;
    // Stamps still sitting in the inbox are discarded by jumping its head to its tail. The relaxed
    // load is safe because this thread is the one that writes the tail.
    inboxHead.store(inboxTail.load(std::memory_order_relaxed), std::memory_order_release);
    newestToggle.store(0, std::memory_order_relaxed);
    emulationReached = 0;
  }
  // This is set outside the lock. The renderer clears its cursor and filter at its next takeBlock.
  flushRequested.store(true);
}

void SpeakerDevice::setClockHz(double hz) {
  // Written as a negation so that NaN is rejected along with zero and negatives.
  if (!(hz > 0)) return;
  clockHz.store(hz, std::memory_order_relaxed);
  std::lock_guard lock(mutex);
  mapIdentity = true;
  mapRatio = 1.0;
  mapOriginCycle = 0;
  mapOriginTime = 0.0;
}

void SpeakerDevice::setClockMapping(u64 cycle, double nominalHz, double actualHz) {
  if (!(nominalHz > 0) || !(actualHz > 0)) return;
  clockHz.store(actualHz, std::memory_order_relaxed);
  std::lock_guard lock(mutex);
  // The origin time is computed with the old mapping before the ratio changes, so cycle values
  // just before and after the switch stay adjacent on the timeline.
  mapOriginTime = mapCycle(cycle);
  mapOriginCycle = cycle;
  mapRatio = actualHz / nominalHz;
  mapIdentity = mapRatio == 1.0 && mapOriginTime == static_cast<double>(cycle);
}

void SpeakerDevice::setSampleRate(unsigned rate) {
  sampleRate.store(rate == 0 ? defaultSampleRate : rate, std::memory_order_relaxed);
}

// ---- rendering ----

template <typename Predicate>
u64 SpeakerDevice::dropHeadWhile(Predicate drop) {
  u64 dropped = 0;
  while (ringCount > 0 && drop(ring[ringHead])) {
    ringHead = (ringHead + 1) & ringMask();
    --ringCount;
    // Each skipped stamp flips the level, so later stamps still see the level they would have had
    // if it had been rendered.
    level = !level;
    ++dropped;
  }
  return dropped;
}

void SpeakerDevice::clearRenderState() {
  cursor = 0;
  lastConsumedToggle = 0;
  phase = 0.0;
  level = false;
  history.fill(0.0);
  historyIndex = 0;
  dcPrevIn = 0.0;
  dcPrevOut = 0.0;
}

void SpeakerDevice::renderMono(float* out, int frames) {
  if (frames < 1) return;
  Block block;
  if (!takeBlock(frames, block)) {
    std::fill_n(out, frames, 0.0f);
    return;
  }
  synthesise(out, frames, block);
  returnLeftovers(block);
}

bool SpeakerDevice::takeBlock(int frames, Block& block) {
  // The flush is honoured before any cursor logic, so the cursor starts again from 0.
  if (flushRequested.exchange(false)) clearRenderState();
  const u32 rate = sampleRate.load(std::memory_order_relaxed);
  if (rate == 0) return false;

  const double clock = clockHz.load(std::memory_order_relaxed);
  // At the default clock: G = 102272 units. T = 204545 outside live mode, and 255681 + 102272 =
  // 357953 in live mode.
  const u64 latency = static_cast<u64>(latencySeconds * clock);     // G
  const u64 newest = newestToggle.load(std::memory_order_relaxed);  // H
  const u64 stale =
      live ? static_cast<u64>(std::max(liveMinimumStaleSeconds, latencySeconds) * clock) + latency
           : static_cast<u64>(2.0 * latencySeconds * clock);  // T

  // The emulation ran more than T ahead: jump to G behind the newest flip.
  if (cursor + stale < newest) {
    std::lock_guard lock(mutex);
    drainInbox();
    // Pending flips earlier than the new cursor could never be rendered, so they are dropped here
    // and the level follows them.
    const u64 dropped = dropHeadWhile([&](u64 stamp) { return stamp < newest - latency; });
    droppedToggles.fetch_add(dropped, std::memory_order_relaxed);
    resyncCount.fetch_add(1, std::memory_order_relaxed);
    cursor = newest - latency;
    phase = 0.0;
  }

  // Outside the mutex; taken belongs to the rendering thread.
  taken.clear();
  std::lock_guard lock(mutex);
  drainInbox();
  block.generation = generation;

  // Stamps far beyond the newest flip are left over from a timeline that moved back.
  const u64 strays = dropHeadWhile([&](u64 stamp) { return stamp > newest + stale; });
  discardedToggles += strays;
  droppedToggles.fetch_add(strays, std::memory_order_relaxed);

  // The cursor overtook the pending flips: back to G before the oldest.
  if (ringCount > 0) {
    const u64 head = ring[ringHead];
    // The second test catches a newest flip that lies behind the cursor, such as after a timeline
    // moved back.
    if (head + stale < cursor || newest < cursor) {
      cursor = head > latency ? head - latency : 0;
      phase = 0.0;
      resyncCount.fetch_add(1, std::memory_order_relaxed);
    }
  }

  if (live && emulationReached > cursor &&
      cursor > lastConsumedToggle + static_cast<u64>(liveConsumeGapSeconds * clock)) {
    const u64 lag = emulationReached - cursor;
    // Re-anchoring happens only when the lag falls outside G/2 to 1.5G. It also waits until the
    // last rendered flip is at least liveConsumeGapSeconds old.
    if (lag < latency / 2 || lag > latency + latency / 2) {
      u64 target = emulationReached > latency ? emulationReached - latency : 0;
      // The target is never placed past the oldest pending flip, so that flip is not skipped.
      if (ringCount > 0) target = std::min(target, ring[ringHead]);
      if (target > cursor || ringCount == 0 || ring[ringHead] > cursor) {
        cursor = target;
        phase = 0.0;
        resyncCount.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }

  const u64 behind = dropHeadWhile([&](u64 stamp) { return stamp < cursor; });
  droppedToggles.fetch_add(behind, std::memory_order_relaxed);

  // Example: 1022727 Hz at 44100 Hz with 4 sub-samples gives about 5.798 units per sub-sample.
  block.unitsPerSub = clock / (static_cast<double>(rate) * subSamples);
  if (ringCount > 0) {
    // The limit is the block's span plus 2 units of slack. For example, 512 frames reach about
    // 11874 + 2 units past the cursor.
    const u64 limit = static_cast<u64>(frames * block.unitsPerSub * subSamples) + 2 + cursor;
    while (ringCount > 0 && ring[ringHead] <= limit) {
      taken.push_back(ring[ringHead]);
      ringHead = (ringHead + 1) & ringMask();
      --ringCount;
    }
  }
  // Scaling the exponent keeps the same cut-off in seconds at any rate. At 48000 Hz the
  // coefficient is about 0.9954.
  block.dcCoefficient = std::pow(dcCoefficientAt44100, 44100.0 / static_cast<double>(rate));
  return true;
}

void SpeakerDevice::synthesise(float* out, int frames, Block& block) {
  const double e = block.unitsPerSub;
  const float gain = volume.load(std::memory_order_relaxed);
  const bool silent = muted.load(std::memory_order_relaxed);
  size_t k = block.consumed;
  for (int i = 0; i < frames; ++i) {
    for (int sub = 0; sub < subSamples; ++sub) {
      // The fraction of this sub-sample the speaker spent high.
      const double end = phase + e;
      // Only whole units advance the cursor. Example: phase 0.5 plus 5.8 gives end 6.3, boundary
      // cursor + 6, and a new phase of 0.3.
      const u64 whole = static_cast<u64>(end);
      const u64 boundary = cursor + whole;
      double high = 0.0;
      double t = phase;
      while (k < taken.size() && taken[k] <= boundary) {
        // A stamp already behind the cursor counts at offset 0, and times never go backwards
        // within the sub-sample.
        const double at = std::max(taken[k] > cursor ? static_cast<double>(taken[k] - cursor) : 0.0, t);
        if (level) high += at - t;
        level = !level;
        lastConsumedToggle = taken[k];
        ++k;
        t = at;
      }
      if (level) high += end - t;
      historyIndex = (historyIndex + 1) & (tapCount - 1);
      history[historyIndex] = high / e;
      cursor = boundary;
      phase = end - static_cast<double>(whole);
    }

    // The slot after the newest entry holds the oldest, so the convolution runs from oldest to
    // newest.
    const u32 oldest = (historyIndex + 1) & (tapCount - 1);
    double acc = 0.0;
    for (size_t j = 0; j < tapCount; ++j) acc += taps[j] * history[(oldest + j) & (tapCount - 1)];
    const double x = acc / tapSum;
    // The DC blocker subtracts the previous input and leaks the previous output. It runs even when
    // muted, so its state stays current.
    const double y = block.dcCoefficient * dcPrevOut + (x - dcPrevIn);
    dcPrevIn = x;
    dcPrevOut = y;
    out[i] = silent ? 0.0f : static_cast<float>(gain * (y * outputGain));
  }
  // The stamps from k onwards were not reached in this block.
  block.consumed = k;
}

void SpeakerDevice::returnLeftovers(const Block& block) {
  if (block.consumed >= taken.size()) return;
  const u64 left = taken.size() - block.consumed;
  std::lock_guard lock(mutex);
  // If a flush came between the take and now, the generations differ and putting these stamps back
  // would bring back a timeline that was wiped.
  if (generation != block.generation) {
    // A flush made them obsolete.
    discardedToggles += left;
    droppedToggles.fetch_add(left, std::memory_order_relaxed);
    return;
  }
  // Walking backwards and stepping the head back each time leaves the oldest leftover at the head
  // again. Any stamp that does not fit in a full ring is counted as dropped.
  for (size_t i = taken.size(); i-- > block.consumed;) {
    if (ringCount >= ring.size()) {
      droppedToggles.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    ringHead = (ringHead - 1) & ringMask();
    ring[ringHead] = taken[i];
    ++ringCount;
  }
}
