/*
 * Emulates a cassette port in both directions, driven by the CPU thread and heard through the
 * audio thread. On output, toggleOutput times each level flip, recordInterval stores the interval
 * in recordedPulses and turns it into a sample run, appendOutputRun puts that run in a lock-free
 * single-producer inbox, and drainRunInbox (always under runsMutex) merges it into the runs deque
 * that renderRuns plays. On input, readInputBit reports playLevel, which advancePlayback moves
 * forward or backward through playbackPulses. loadAudio switches to tape-audio mode, where
 * renderMono plays the decoder's frames instead of the runs. Every method that reads cycleCount
 * calls catchUpClock first.
 */
#include "audio/CassetteDevice.h"

#include <algorithm>
#include <cmath>

namespace {

// The field is 30 bits wide, so a longer open interval saturates here instead of spilling into the
// level bit 62.
constexpr u64 maxStatusInterval = 0x3FFFFFFF;  // bits 32-61 of the status word
// As fadeIn counts down from 64 to 1, the factor 1 - fade x fadeStep rises from 0 to 63/64, one
// step per sample.
constexpr float fadeStep = 1.0f / 64.0f;

// Motor noise: a 95 Hz hum and a decaying 1,300 Hz click over hiss, under a
// fast attack and an exponential decay.
constexpr double humOmega = 596.90265;   // 2 pi 95
constexpr double clickOmega = 8168.141;  // 2 pi 1300
constexpr u32 noiseBurstDivisor = 14;    // the burst lasts 1/14 s
// A 32-bit linear congruential generator whose wrapping multiply-add supplies the hiss in
// buildMotorNoise.
constexpr u32 lcgMultiplier = 1664525;
constexpr u32 lcgIncrement = 1013904223;

}  // namespace

// Closes the decoder under decoderMutex before its members are destroyed.
CassetteDevice::~CassetteDevice() { stopAudioFile(); }

// ---- output side ----

u8 CassetteDevice::toggleOutput() {
  // cycleCount is read below as the time of this flip.
  catchUpClock();
  u64 previous = lastToggleCycle;
  // The first access opens recording: the queue is emptied and previous equals cycleCount, so no
  // interval is recorded for it.
  if (!intervalOpen) {
    // The whole list's address space at once: pages are only backed as they
    // fill, and the list never moves while a guest writes a long tape.
    recordedPulses.reserve(maxRecordedPulses);
    clearOutputRuns();
    startLevel = level;
    lastToggleCycle = cycleCount;
    intervalOpen = true;
    previous = cycleCount;
  }
  toggleScratch.clear();
  // Normal case: the cycles since the previous flip become one pulse at the level that is ending.
  if (cycleCount > previous) {
    recordInterval(cycleCount - previous);
  } else if (cycleCount == previous && !recordedPulses.empty()) {
    recordInterval(0);
  } else if (recordedPulses.empty()) {
    startLevel = !level;
  }
  lastToggleCycle = cycleCount;
  level = !level;
  return level ? 0x80 : 0x00;
}

// Called before level flips, so the run it queues carries the level that just ended.
void CassetteDevice::recordInterval(u64 interval) {
  // Example: 0 becomes 1 and 5,000,000,000 becomes 4,294,967,295, so each interval fits a u32
  // slot.
  const u64 value = std::clamp<u64>(interval, 1, 0xFFFFFFFFu);
  // When the list is full the interval is dropped but still heard as a run.
  if (recordedPulses.size() >= maxRecordedPulses) {
    recordOverflow = true;
  } else {
    recordedPulses.push_back(static_cast<u32>(value));
  }
  // A pause empties the queue: 60,000 cycles clears it, while 50,000 still plays as a run.
  if (value > longestPlayedInterval) {
    clearOutputRuns();
  } else {
    appendOutputRun(static_cast<unsigned>(value), level);
  }
}

void CassetteDevice::appendOutputRun(unsigned cycles, bool runLevelHigh) {
  if (!outputLive || cycles == 0) return;
  // Example: 1,000 cycles at 44,100 Hz and 1,022,727 Hz give 43.12, so 43 samples play and 0.12
  // carries into the next run.
  const double s = sampleRate.load(std::memory_order_relaxed) * static_cast<double>(cycles) /
                       clockHz.load(std::memory_order_relaxed) +
                   sampleCarry;
  const auto n = static_cast<u32>(s);
  sampleCarry = s - n;
  // A run shorter than one sample only adds to sampleCarry, so many short intervals still add up
  // to the right length.
  if (n == 0) return;
  const u64 tail = runInboxTail.load(std::memory_order_relaxed);
  // When the inbox is full, the producer drains it itself under runsMutex so no unread slot is
  // overwritten.
  if (tail - runInboxHead.load(std::memory_order_acquire) == runInboxSize) {
    std::lock_guard<std::mutex> lock(runsMutex);
    drainRunInbox();
  }
  // The mask works because runInboxSize is a power of two.
  runInbox[tail & (runInboxSize - 1)] = {n, runLevelHigh ? runLevel : -runLevel};
  // The release store publishes the slot before the acquire load in drainRunInbox can see the new
  // tail.
  runInboxTail.store(tail + 1, std::memory_order_release);
}

void CassetteDevice::drainRunInbox() {
  const u64 tail = runInboxTail.load(std::memory_order_acquire);
  u64 head = runInboxHead.load(std::memory_order_relaxed);
  for (; head != tail; ++head) {
    const OutputRun& run = runInbox[head & (runInboxSize - 1)];
    // Consecutive runs of one level merge, so the deque holds one entry per level change.
    if (runs.empty() || runs.back().level != run.level) {
      runs.push_back(run);
    } else {
      runs.back().samples += run.samples;
    }
    queuedSamples += run.samples;
    // Over the cap the oldest runs go; the min keeps queuedSamples from wrapping below zero.
    while (runs.size() > maxQueuedRuns) {
      queuedSamples -= std::min<u64>(queuedSamples, runs.front().samples);
      runs.pop_front();
    }
  }
  // Releasing head lets the producer's acquire load see the freed slots.
  runInboxHead.store(head, std::memory_order_release);
}

void CassetteDevice::collectRuns() {
  std::lock_guard<std::mutex> lock(runsMutex);
  drainRunInbox();
}

void CassetteDevice::clearOutputRuns() {
  std::lock_guard<std::mutex> lock(runsMutex);
  // Resets the carry along with the queue, so the next run starts on a whole sample.
  sampleCarry = 0.0;
  smoothed = 0.0f;
  fadeIn.store(fadeInSamples, std::memory_order_relaxed);
  runs.clear();
  // Setting head to tail discards runs still waiting in the inbox; only the CPU thread writes
  // tail.
  runInboxHead.store(runInboxTail.load(std::memory_order_relaxed), std::memory_order_release);
  queuedSamples = 0;
  runsStarted = false;
}

// appendOutputRun divides by clockHz, so 0 or a negative value is stored as 1.0.
void CassetteDevice::setClockHz(double hz) { clockHz.store(std::max(hz, 1.0)); }

// ---- recording status ----

u64 CassetteDevice::statusWord() {
  catchUpClock();
  const u64 count = std::min<u64>(recordedPulses.size(), 0xFFFFFFFFu);
  u64 pending = 0;
  // pending stays 0 before the first access and while the clock has not moved past the last flip.
  if (intervalOpen && cycleCount > lastToggleCycle) {
    pending = std::min<u64>(cycleCount - lastToggleCycle, maxStatusInterval);
  }
  // Example: 3 pulses, 1,000 pending cycles, level high and an open interval give 3 | 1000 << 32 |
  // 1 << 62 | 1 << 63.
  return count | pending << 32 | static_cast<u64>(level) << 62 | static_cast<u64>(intervalOpen) << 63;
}

void CassetteDevice::closeRecordingInterval() {
  catchUpClock();
  // Cycles of the unfinished interval, capped to a u32.
  u64 pending = cycleCount > lastToggleCycle ? std::min<u64>(cycleCount - lastToggleCycle, 0xFFFFFFFFu) : 0;
  // A high stretch after at least one pulse is stored as a final pulse (at least 1 cycle), and
  // nothing is carried over.
  if (level && intervalOpen && !recordedPulses.empty()) {
    if (recordedPulses.size() >= maxRecordedPulses) {
      recordOverflow = true;
    } else {
      recordedPulses.push_back(static_cast<u32>(std::max<u64>(pending, 1)));
    }
    pending = 0;
  }
  // Rebases the clock so an unstored low interval survives: last flip at 1,000 and clock at 1,500
  // give cycleCount 500 with lastToggleCycle 0, so the next flip records 500.
  cycleCount = pending;
  level = false;
  lastToggleCycle = 0;
  // Keeps the auto-restart idle measure on the rebased clock.
  lastInputReadCycle = pending;
}

// ---- tape input ----

u8 CassetteDevice::readInputBit() {
  // While rewinding, the level is reported without catching up the clock or checking for a
  // restart.
  if (rewinding()) return playLevel ? 0x00 : 0x80;
  catchUpClock();
  // Auto-restart needs a partly played pulse tape and a gap: last read at 1,000,000 means a read
  // after cycle 1,511,363 restarts it.
  if (restartRequested || (autoRestart && tapeLoaded && !playbackPulses.empty() && pulseIndex > 0 &&
                           cycleCount > lastInputReadCycle + autoRestartIdleCycles)) {
    restartTape(tapeLoaded && !playbackPulses.empty());
  }
  lastInputReadCycle = cycleCount;
  return playLevel ? 0x00 : 0x80;
}

void CassetteDevice::restartTape(bool startPlaying) {
  playLevel = initialLevel;
  pulseIndex = 0;
  pulseRemaining = 0;
  playing.store(startPlaying ? 1 : 0);
  restartRequested = false;
  clearOutputRuns();
  // Only a restart that plays calls wakeMachineClock.
  if (startPlaying) wakeMachineClock();
}

void CassetteDevice::stopRewind() {
  restartRequested = false;
  playing.store(0);
  playLevel = initialLevel;
  lastInputReadCycle = cycleCount;
  pulseIndex = 0;
  pulseRemaining = 0;
  // Clearing playbackPending makes rewinding() false.
  playbackPending = 0;
  rewindCarry = 0;
}

void CassetteDevice::advancePlayback(unsigned cycles) {
  if (rewinding()) {
    if (tapePaused) return;
    if (!tapeLoaded || playbackPulses.empty() || pulseIndex == 0) {
      stopRewind();
      return;
    }
    // The cycles are weighted by 20: 100 elapsed cycles plus a carry of 0 give 2,000 to spend on
    // pulses.
    u64 t = rewindCarry + static_cast<u64>(cycles) * rewindSpeed;
    // Walks back one pulse per step, flipping playLevel each time; with pulses 1,500 then 800
    // before pulseIndex, 2,000 passes the 1,500 and stores 500 as the carry against the 800.
    while (pulseIndex > 0) {
      const u64 pulse = std::max<u32>(playbackPulses[pulseIndex - 1], 1);
      if (t < pulse) {
        rewindCarry = t;
        return;
      }
      t -= pulse;
      --pulseIndex;
      playLevel = !playLevel;
    }
    // Reaching the first pulse ends the rewind and drops any queued sound.
    stopRewind();
    clearOutputRuns();
    return;
  }

  // Play path; a paused tape keeps its position.
  if (!playing.load(std::memory_order_relaxed) || playbackPulses.empty() || cycles == 0 || tapePaused) return;
  u64 left = cycles;
  while (playing.load(std::memory_order_relaxed)) {
    if (pulseRemaining == 0) {
      // Past the last pulse, playback stops.
      if (pulseIndex >= playbackPulses.size()) {
        playing.store(0);
        return;
      }
      pulseRemaining = std::max<u32>(playbackPulses[pulseIndex], 1);
      ++pulseIndex;
    }
    // Example: pulses 300 and 500 with 400 cycles: the 300 ends with 100 left, then the 500 is
    // entered with 400 remaining.
    if (left < pulseRemaining) {
      pulseRemaining -= left;
      return;
    }
    left -= pulseRemaining;
    // The run is the pulse's full length at its level, queued only when the pulse ends.
    const u64 length = std::max<u32>(playbackPulses[pulseIndex - 1], 1);
    appendOutputRun(static_cast<unsigned>(length), playLevel);
    pulseRemaining = 0;
    playLevel = !playLevel;
    // Stops as soon as the last pulse ends, without waiting for another call.
    if (pulseIndex >= playbackPulses.size()) playing.store(0);
    if (left == 0) return;
  }
}

// ---- the tape ----

bool CassetteDevice::loadAudio(const std::string& path) {
  stopAudioFile();
  // The pulse list is cleared, so the tape is only the sound file.
  playbackPulses.clear();
  {
    std::lock_guard<std::mutex> lock(decoderMutex);
    // The file is decoded at the current output rate; setSampleRate reopens it when the rate
    // changes.
    if (!decoder.open(path, sampleRate.load())) {
      lastError = "Cannot decode audio: " + path;
      tapeAudioMode.store(false);
      tapeLoaded = false;
      audioPath.clear();
      return false;
    }
    decoderOpen = true;
    decodedPosition = 0;
    decodedLength = decoder.lengthFrames();
    tapeAudioMode.store(true);
  }
  audioPath = path;
  tapeLoaded = true;
  restartRequested = false;
  // Loaded but stopped; startTape begins playback.
  playing.store(0);
  initialLevel = false;
  clearOutputRuns();
  // Moving to mode 2 rebuilds the motor noise burst.
  updateNoiseMode();
  lastError.clear();
  return true;
}

void CassetteDevice::stopAudioFile() {
  std::lock_guard<std::mutex> lock(decoderMutex);
  if (decoderOpen) {
    decoder.close();
    decoderOpen = false;
  }
  decodedPosition = 0;
  decodedLength = 0;
}

void CassetteDevice::updateNoiseMode() {
  // The burst is rebuilt only when this mode changes, so swapping one pulse tape for another makes
  // no noise.
  const u32 mode = !tapeLoaded ? 0 : (tapeAudioMode.load() ? 2 : 1);
  if (mode == noiseMode) return;
  noiseMode = mode;
  buildMotorNoise();
}

void CassetteDevice::buildMotorNoise() {
  std::lock_guard<std::mutex> lock(runsMutex);
  const u32 rate = sampleRate.load() < 2 ? 1 : sampleRate.load();
  // At 44,100 Hz the burst has 3,150 samples; at rate 1 it is empty and nothing is heard.
  noise.resize(rate / noiseBurstDivisor);
  // The same seed each time gives the same hiss on every build.
  u32 x = motorNoiseSeed;
  for (size_t i = 0; i < noise.size(); ++i) {
    const double t = static_cast<float>(i) / static_cast<float>(rate);
    // At the burst's end (t = 1/14 s) the envelope is about 0.12; the attack reaches 1 at 2.5 ms.
    const double envelope = std::exp(-30.0 * t);
    const double attack = std::min(400.0 * t, 1.0);
    const double hum = 0.45 * std::sin(humOmega * t);
    const double click = 0.3 * std::sin(clickOmega * t) * std::exp(-120.0 * t);
    x = x * lcgMultiplier + lcgIncrement;
    // The state read as signed and scaled by 2^-31 lies in [-1, 1) before the 0.25 level.
    const double hiss = static_cast<i32>(x) * (1.0 / 2147483648.0) * 0.25;
    noise[i] = static_cast<float>((click + hum + hiss) * attack * envelope * 0.35);
  }
  // Both renderers play each burst sample once, from here to the end.
  noiseIndex = 0;
}

void CassetteDevice::insertTape(std::vector<u32> pulses, bool startLevelHigh) {
  // The list is moved in, and playback is left stopped at the first pulse.
  playbackPulses = std::move(pulses);
  tapeLoaded = true;
  initialLevel = startLevelHigh;
  playLevel = startLevelHigh;
  pulseIndex = 0;
  pulseRemaining = 0;
  playing.store(0);
  updateNoiseMode();
}

void CassetteDevice::startTape() {
  catchUpClock();
  // Clearing playbackPending cancels a rewind in progress.
  playbackPending = 0;
  restartTape(tapeLoaded);
  // The idle time for auto-restart counts from the start.
  lastInputReadCycle = cycleCount;
}

void CassetteDevice::startRewind() {
  catchUpClock();
  playing.store(0);
  rewindCarry = 0;
  // Makes rewinding() true; advancePlayback then walks the tape back.
  playbackPending = 1;
  wakeMachineClock();
}

// ---- RateAware ----

void CassetteDevice::setSampleRate(unsigned rate) {
  // 0 and 1 both become 1; an unchanged rate returns at once.
  const u32 r = rate <= 1 ? 1 : rate;
  const u32 old = sampleRate.load();
  if (r == old) return;
  sampleRate.store(r);
  bool reopen = false;
  u64 position = 0;
  {
    std::lock_guard<std::mutex> lock(decoderMutex);
    reopen = decoderOpen && !audioPath.empty();
    position = decodedPosition;
  }
  if (!reopen) return;
  const bool wasRestartRequested = restartRequested;
  const bool wasPlaying = playing.load() != 0;
  const bool wasInitialLevel = initialLevel;
  // The copy keeps the argument apart from the member that loadAudio clears or reassigns;
  // loadAudio also resets playing and initialLevel, which are restored below.
  if (!loadAudio(std::string(audioPath))) return;
  restartRequested = wasRestartRequested;
  playing.store(wasPlaying ? 1 : 0);
  initialLevel = wasInitialLevel;
  // The frame position scales with the rate: frame 44,100 at 44,100 Hz becomes 48,000 at 48,000
  // Hz.
  const u64 target = static_cast<u64>(static_cast<double>(position) * r / std::max<u32>(old, 1));
  std::lock_guard<std::mutex> lock(decoderMutex);
  // With an unknown length (0) or a failed seek, the reopened file stays at its start.
  if (target < decodedLength && decoder.seek(target)) decodedPosition = target;
}

// ---- AudioSource ----

void CassetteDevice::renderMono(float* out, int frames) {
  if (frames < 1) return;
  if (tapeAudioMode.load(std::memory_order_relaxed)) {
    renderTapeAudio(out, frames);
  } else {
    renderRuns(out, frames);
  }
}

void CassetteDevice::renderRuns(float* out, int frames) {
  std::lock_guard<std::mutex> lock(runsMutex);
  // Runs from the CPU thread reach the queue once per block.
  drainRunInbox();
  if (tapePaused) {
    std::fill_n(out, frames, 0.0f);
    smoothed = 0.0f;
    return;
  }
  const float g = gain();
  // At 44,100 Hz the prebuffer is 1,764 samples.
  const auto prebuffer = static_cast<u64>(sampleRate.load(std::memory_order_relaxed) * prebufferSeconds);
  const bool tapePlaying = playing.load(std::memory_order_relaxed) != 0;
  for (int i = 0; i < frames; ++i) {
    // Playback starts at once when no tape plays; while one plays, it waits until the prebuffer is
    // queued.
    if (!runsStarted && !runs.empty() && (queuedSamples >= prebuffer || !tapePlaying)) runsStarted = true;
    float e = 0.0f;
    if (runsStarted) {
      if (runs.empty()) {
        // A queue that runs dry stops, and the prebuffer wait starts again.
        runsStarted = false;
      } else {
        OutputRun& run = runs.front();
        e = run.level;
        --run.samples;
        if (queuedSamples > 0) --queuedSamples;
        if (run.samples == 0) runs.pop_front();
      }
    }
    const u32 fade = fadeIn.load(std::memory_order_relaxed);
    if (fade != 0) {
      e *= 1.0f - static_cast<float>(fade) * fadeStep;
      fadeIn.fetch_sub(1, std::memory_order_relaxed);
    }
    // One-pole smoother: stepping from 0 to 0.22 gives 0.0726, then about 0.121.
    smoothed = (e - smoothed) * smoothing + smoothed;
    float sample = smoothed * g;
    // The noise burst is added after smoothing, at full gain.
    if (noiseIndex < noise.size()) sample += g * noise[noiseIndex++];
    out[i] = sample;
  }
}

void CassetteDevice::renderTapeAudio(float* out, int frames) {
  std::lock_guard<std::mutex> decoderLock(decoderMutex);
  if (!decoderOpen || !playing.load(std::memory_order_relaxed) || tapePaused) {
    std::fill_n(out, frames, 0.0f);
    return;
  }
  // The decoder writes straight into out; the gain and fade are applied in place.
  const u64 got = decoder.read(out, static_cast<u64>(frames));
  decodedPosition += got;
  const float g = gain();
  for (u64 i = 0; i < got; ++i) {
    float sample = g * tapeAudioGain * out[i];
    const u32 fade = fadeIn.load(std::memory_order_relaxed);
    if (fade != 0) {
      sample *= 1.0f - static_cast<float>(fade) * fadeStep;
      fadeIn.fetch_sub(1, std::memory_order_relaxed);
    }
    out[i] = sample;
  }
  // A short read leaves silence for the rest of the block.
  std::fill(out + got, out + frames, 0.0f);
  // A read that returns nothing marks the end of the file and stops playback.
  if (got == 0) playing.store(0);
  // runsMutex is taken after decoderMutex, the one order used for the two locks.
  std::lock_guard<std::mutex> runsLock(runsMutex);
  for (int i = 0; i < frames && noiseIndex < noise.size(); ++i) out[i] += g * noise[noiseIndex++];
}
