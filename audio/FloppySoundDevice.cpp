/*
 * Plays disk drive noise for a 5.25-inch or a 3.5-inch drive by resampling installed clips.
 * Emulator-side sink calls (motorChanged, headStepped, diskInOut and the rest) push small events
 * into pending under the mutex. renderMono on the audio side first applies any requested mode
 * change, swaps pending with draining, and turns each event into voice state through apply525Event
 * or apply35Event. It then mixes the active voices into the block with linear interpolation.
 * samplesRendered counts rendered frames and serves as the clock for the spin-down and step-loop
 * deadlines.
 */
#include "audio/FloppySoundDevice.h"

#include <algorithm>
#include <cmath>

namespace {

// Clip samples per output sample, or 0 when the clip cannot play (absent,
// too short, or a step outside (0, 1,000,000]).
double clipStep(const DriveNoiseClip& clip, double speed, u32 outputRate) {
  // A clip needs two samples so that interpolation has a following sample to use.
  if (clip.samples.size() < 2 || outputRate == 0) return 0.0;
  // Example: a 22,050 Hz clip at speed 1 into 44,100 Hz advances 0.5 clip samples per output
  // sample.
  const double step = clip.sampleRate * speed / outputRate;
  return step > 0.0 && step <= FloppySoundDevice::maxStep ? step : 0.0;
}

// The clip's value at a fractional position; `next` is the index after ⌊p⌋.
float interpolate(const std::vector<float>& samples, double position, size_t next) {
  const auto at = static_cast<size_t>(position);
  const double frac = position - static_cast<double>(at);
  // Example: samples 0.2 and 0.6 at position 3.25 give 0.3.
  return static_cast<float>(samples[at] + (samples[next] - samples[at]) * frac);
}

// Adds the clip looped from `position`; the sample after the last is the first.
void mixLoop(const DriveNoiseClip& clip, double& position, double speed, u32 rate, float g, float* out,
             int frames) {
  const double step = clipStep(clip, speed, rate);
  // An unplayable clip leaves position untouched, so it resumes if the rate later allows it.
  if (step == 0.0) return;
  const auto length = static_cast<double>(clip.samples.size());
  for (int i = 0; i < frames; ++i) {
    // Wraps a position that has run past either end: with length 1,000, 1,000.5 becomes 0.5, and a
    // negative remainder is moved up by one length.
    if (position >= length || position < 0.0) {
      position = std::fmod(position, length);
      if (position < 0.0) position += length;
    }
    const auto at = static_cast<size_t>(position);
    // The last sample interpolates toward the first, so the loop seam is continuous.
    out[i] += g * interpolate(clip.samples, position, at + 1 == clip.samples.size() ? 0 : at + 1);
    position += step;
  }
}

// Adds the clip once from `position` up to its end; the finished voice's
// position is the clip's length.
void mixOnce(const DriveNoiseClip& clip, double& position, double speed, u32 rate, float g, float* out,
             int frames) {
  const double step = clipStep(clip, speed, rate);
  const auto length = static_cast<double>(clip.samples.size());
  if (step == 0.0) {
    // An unplayable clip counts as finished at once.
    position = length;
    return;
  }
  int i = 0;
  // Stops before length - 1 so that at + 1 stays inside the clip.
  for (; i < frames && position >= 0.0 && position < length - 1.0; ++i) {
    const auto at = static_cast<size_t>(position);
    out[i] += g * interpolate(clip.samples, position, at + 1);
    position += step;
  }
  // Example: length 100, position 98.7 and step 0.5 mix once at 98.7, then 99.2 is set to 100,
  // which finished() reports as done.
  if (!(position >= 0.0 && position < length - 1.0)) position = length;
}

bool finished(const DriveNoiseClip& clip, double position) {
  return position >= static_cast<double>(clip.samples.size());
}

}  // namespace

FloppySoundDevice::FloppySoundDevice() {
  // pending and draining are swapped each render, so both are reserved ahead.
  pending.reserve(64);
  draining.reserve(64);
}

// ---- clips ----

void FloppySoundDevice::install525Clips(std::array<DriveNoiseClip, clips525Count> clips) {
  clips525 = std::move(clips);
  // True if any one clip has samples; the sinks ignore events while the active drive size has
  // none.
  has525Clips =
      std::any_of(clips525.begin(), clips525.end(), [](const auto& c) { return !c.samples.empty(); });
}

void FloppySoundDevice::installExtraClips(std::array<DriveNoiseClip, extraClipsCount> clips) {
  extraClips = std::move(clips);
  extraClipMask = 0;
  for (size_t i = 0; i < extraClips.size(); ++i)
    if (!extraClips[i].samples.empty()) extraClipMask |= 1u << i;
}

void FloppySoundDevice::install35Clips(std::array<DriveNoiseClip, clips35Count> clips) {
  clips35 = std::move(clips);
  has35Clips = std::any_of(clips35.begin(), clips35.end(), [](const auto& c) { return !c.samples.empty(); });
  // is35 switches the sinks at once, while the voices change only at the next render, when
  // applyModeChange sees the request.
  is35 = true;
  modeRequest = 1;
}

// ---- controller ----

void FloppySoundDevice::setClockHz(double hz) {
  // A non-positive rate is ignored, so stepIntervalMs always divides by a positive value.
  if (hz > 0.0) clockHz.store(hz);
}

void FloppySoundDevice::setSampleRate(unsigned rate) {
  // 0 falls back to defaultSampleRate.
  sampleRate.store(rate == 0 ? defaultSampleRate : rate);
}

void FloppySoundDevice::onColdBoot() {
  if (!is35 || !has35Clips || !present35(6)) return;
  // exchange reports whether an earlier boot happened; only later boots queue a power-off sound
  // (if clip 7 exists) before the power-on.
  const bool before = poweredOnce.exchange(true);
  std::lock_guard<std::mutex> lock(mutex);
  if (before && present35(7)) pushEvent(powerEvent, 0, 0);
  pushEvent(powerEvent, 1, 0);
}

size_t FloppySoundDevice::pendingEvents() {
  std::lock_guard<std::mutex> lock(mutex);
  return pending.size();
}

// ---- FloppySoundSink ----

void FloppySoundDevice::pushEvent(u8 kind, u8 arg, u64 value) {
  // The caller holds the mutex. When full, the oldest droppedWhenFull events are erased in one
  // step before the new one is added.
  if (pending.size() >= maxPendingEvents) pending.erase(pending.begin(), pending.begin() + droppedWhenFull);
  pending.push_back({kind, arg, value});
}

void FloppySoundDevice::motorChanged(bool on, bool disk) {
  if (!(is35 ? has35Clips : has525Clips)) return;
  std::lock_guard<std::mutex> lock(mutex);
  pushEvent(on ? motorOnEvent : motorOffEvent, disk ? 1 : 0, 0);
  lastMotorOn = on;
  lastDiskPresent = disk;
}

void FloppySoundDevice::headStepped(int track, u64 cycle) {
  (void)track;
  if (!(is35 ? has35Clips : has525Clips)) return;
  std::lock_guard<std::mutex> lock(mutex);
  pushEvent(headStepEvent, 0, cycle);
}

void FloppySoundDevice::diskInserted() {
  if (!(is35 ? has35Clips : has525Clips)) return;
  std::lock_guard<std::mutex> lock(mutex);
  if (is35) {
    pushEvent(inOut35Event, 1, 0);
  } else {
    pushEvent(inserted525Event, 0, 0);
  }
}

void FloppySoundDevice::diskInOut(int inserted) {
  if (!(is35 ? has35Clips : has525Clips)) return;
  if (is35) {
    std::lock_guard<std::mutex> lock(mutex);
    pushEvent(inOut35Event, static_cast<u8>(inserted), 0);
  } else if (insertForwarding == 1) {
    diskInserted();
  } else if ((inserted == 0 || inserted == 1) && presentExtra(inserted)) {
    std::lock_guard<std::mutex> lock(mutex);
    pushEvent(inOut525Event, static_cast<u8>(inserted), 0);
  }
}

void FloppySoundDevice::headAtStop(u64 cycle) {
  if (is35 || !has525Clips || !presentExtra(2)) return;
  std::lock_guard<std::mutex> lock(mutex);
  pushEvent(headAtStopEvent, 0, cycle);
}

void FloppySoundDevice::repeatNoise() {
  if (!is35 || !has35Clips || !present35(5)) return;
  std::lock_guard<std::mutex> lock(mutex);
  pushEvent(repeatEvent, 0, 0);
}

// ---- rendering ----

void FloppySoundDevice::renderMono(float* out, int frames) {
  if (frames < 1) return;
  // A mode change is applied first, so events drained in this block go to the new drive's voices.
  applyModeChange();
  if (is35Active) {
    render35(out, frames);
    return;
  }
  drainEvents();
  if (has525Clips) render525(out, frames);
  // The count advances even without clips, so deadlines keep moving.
  samplesRendered.fetch_add(static_cast<u64>(frames));
}

void FloppySoundDevice::applyModeChange() {
  if (modeRequest == modeApplied) return;
  modeApplied = modeRequest;
  // Every voice and pending sound of either mode is reset, so no clip of one drive sounds in the
  // other.
  startVoice = loopVoice = stopVoice = stepVoice = Voice{};
  stepRate = 1.0;
  stepActive = false;
  haveLastStep = false;
  fadeVoice = FadeVoice{};
  stepFadeIn = 0;
  insertActive = false;
  insertPosition = 0.0;
  extraVoice.store(-1);
  extraPosition = 0.0;
  extraNext = -1;
  loopActive = false;
  loopPosition = 0.0;
  loopFade = {};
  spinUp = step = insertEject = repeat = power = OneShot{};
  powerOnPending = false;
  is35Active = (modeApplied & 1) != 0;
  // A running motor keeps running in the new voices.
  if (motorOn) {
    if (is35Active) {
      loopActive = true;
    } else {
      loopVoice.clip = 4 + (diskPresent ? 1 : 0);
    }
  }
}

void FloppySoundDevice::drainEvents() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The swap keeps the lock short, so sinks are not blocked while events are applied.
    pending.swap(draining);
  }
  for (const FloppySoundEvent& event : draining) {
    if (is35Active) {
      apply35Event(event);
    } else {
      apply525Event(event);
    }
  }
  // Clearing keeps the capacity for the next swap.
  draining.clear();
}

double FloppySoundDevice::stepIntervalMs(u64 cycle) {
  // With no earlier step, or a cycle earlier than the last step, the result is 1e9 ms, which
  // counts as an isolated step.
  double interval = 1e9;
  if (haveLastStep && cycle > lastStepCycle) {
    // Example: 3,000 cycles at 1,000,000 Hz give 3 ms.
    interval = static_cast<double>(cycle - lastStepCycle) * 1000.0 / clockHz.load(std::memory_order_relaxed);
  } else if (haveLastStep && cycle == lastStepCycle) {
    interval = 0.0;
  }
  haveLastStep = true;
  lastStepCycle = cycle;
  return interval;
}

// The step voice's clip goes on sounding in the fade voice, fading out over
// 96 samples: a step loop keeps looping, a single step only if unfinished.
void FloppySoundDevice::moveStepToFade() {
  const int clip = stepVoice.clip;
  if (clip < 0) return;
  // Clips 0 to 3 are the step loops; any other clip is played once.
  const bool loops = clip <= 3;
  if (!loops && finished(clips525[clip], stepVoice.position)) return;
  fadeVoice = {clip, stepVoice.position, stepRate, loops, fadeSamples};
}

void FloppySoundDevice::apply525Event(const FloppySoundEvent& event) {
  const u32 rate = sampleRate.load(std::memory_order_relaxed);
  switch (event.kind) {
    case motorOnEvent: {
      const bool disk = event.arg != 0;
      // A motor-on cancels a pending spin-down.
      spinningDown = false;
      if (motorOn) {
        diskPresent = disk;
        // Motor already running: only the loop changes clip to match the disk.
        loopVoice.clip = disk ? 5 : 4;
      } else {
        motorOn = true;
        diskPresent = disk;
        // A fresh start plays start clip 7 or 6 once, then loop 5 or 4, and drops any stop sound.
        startVoice = {disk ? 7 : 6, 0.0};
        loopVoice = {disk ? 5 : 4, 0.0};
        stopVoice.clip = -1;
      }
      break;
    }
    case motorOffEvent:
      if (motorOn && !spinningDown) {
        spinningDown = true;
        // The deadline is in rendered samples: at 44,100 Hz, every 100 ms of spinDownMs adds
        // 4,410.
        spinDownEnd = samplesRendered.load() + static_cast<u64>(rate) * spinDownMs / 1000;
      }
      break;
    case headStepEvent: {
      // Intervals are at least 1 ms, so stepRate below never divides by zero.
      const double v = std::max(1.0, stepIntervalMs(event.value));
      if (v <= 50.0) {
        // Faster steps choose faster loops: 2 ms picks clip 0, 6 ms clip 1, 12 ms clip 2 and 40 ms
        // clip 3.
        const int clip = v <= 3.0 ? 0 : v <= 9.0 ? 1 : v <= 15.0 ? 2 : 3;
        if (present525(clip) && clips525[clip].naturalStepMs > 0.0) {
          stepActive = true;
          // A change of loop clip hands the old clip to the fade voice and fades the new one in.
          if (stepVoice.clip != clip) {
            moveStepToFade();
            stepVoice = {clip, 0.0};
            stepFadeIn = fadeSamples;
          }
          // Example: a natural step of 6 ms at 4 ms intervals plays at 1.5; a rate that is not
          // positive or is above 4 becomes 1.
          stepRate = clips525[clip].naturalStepMs / v;
          if (!(stepRate > 0.0) || stepRate > 4.0) stepRate = 1.0;
          // The loop keeps sounding until stepLoopHoldMs pass with no further step.
          stepEnd = samplesRendered.load() + static_cast<u64>(rate) * stepLoopHoldMs / 1000;
          break;
        }
      }
      // A slow step, or a missing loop clip, plays the single-step clip once from its start.
      moveStepToFade();
      stepActive = false;
      stepVoice = {singleStepClip, 0.0};
      stepRate = 1.0;
      stepFadeIn = 0;
      break;
    }
    case inserted525Event:
      insertActive = true;
      insertPosition = 0.0;
      break;
    case inOut525Event: {
      const int a = event.arg;
      if (!presentExtra(a)) break;
      const int playing = extraVoice.load();
      // In/out clips 0 and 1 do not cut each other off; the later one waits in extraNext, and a
      // newer request replaces it there.
      if (playing != 0 && playing != 1) {
        extraVoice.store(a);
        extraPosition = 0.0;
      } else {
        extraNext = a;
      }
      break;
    }
    case headAtStopEvent: {
      if (!presentExtra(2)) break;
      const int playing = extraVoice.load();
      if (playing == 0 || playing == 1) break;
      // The head-stop clip is not retriggered during its first 12 ms: for a 44,100 Hz clip,
      // positions below 529.2.
      if (playing == 2 && extraPosition < 0.012 * extraClips[2].sampleRate) break;
      extraVoice.store(2);
      extraPosition = 0.0;
      break;
    }
    default:
      break;  // the 3.5-inch kinds
  }
}

void FloppySoundDevice::render525(float* out, int frames) {
  const float g = gain;
  const u64 rendered = samplesRendered.load();
  // At the spin-down deadline the start and loop voices stop and the stop clip plays once.
  if (spinningDown && rendered >= spinDownEnd) {
    spinningDown = false;
    motorOn = false;
    loopVoice.clip = -1;
    startVoice.clip = -1;
    stopVoice = {motorStopClip, 0.0};
  }
  // The start clip plays before the loop; the loop begins only in the block after the start clip
  // finishes.
  if (startVoice.clip >= 0) {
    mixOnce525(startVoice.clip, startVoice.position, speed, g, out, frames);
    if (finished(clips525[startVoice.clip], startVoice.position)) startVoice.clip = -1;
  } else if (motorOn && loopVoice.clip >= 0) {
    mixLoop525(loopVoice.clip, loopVoice.position, speed, g, out, frames);
  }
  if (stopVoice.clip >= 0) {
    mixOnce525(stopVoice.clip, stopVoice.position, speed, g, out, frames);
    if (finished(clips525[stopVoice.clip], stopVoice.position)) stopVoice.clip = -1;
  }
  // When the hold runs out inside this block, the loop fades out and one single-step sound
  // follows.
  if (stepActive && rendered + static_cast<u64>(frames) >= stepEnd) {
    moveStepToFade();
    stepActive = false;
    stepVoice = {singleStepClip, 0.0};
    stepRate = 1.0;
  }
  mixFade(out, frames, g);
  mixStep(out, frames, g);
  if (insertActive) {
    // The insert sound reuses the single-step clip at normal speed and 1.1 times the gain.
    mixOnce525(singleStepClip, insertPosition, 1.0, g * 1.1f, out, frames);
    if (finished(clips525[singleStepClip], insertPosition)) insertActive = false;
  }
  mixExtra(out, frames, g);
}

void FloppySoundDevice::mixFade(float* out, int frames, float g) {
  int done = 0;
  while (fadeVoice.count > 0 && fadeVoice.clip >= 0 && done < frames) {
    // Chunks fit the scratch buffer; each sample is weighted (count - i) / fadeSamples, a linear
    // ramp down to 1/fadeSamples.
    const int chunk = std::min({static_cast<int>(fadeVoice.count), frames - done, scratchChunk});
    std::fill_n(scratch.begin(), chunk, 0.0f);
    if (fadeVoice.loops) {
      mixLoop525(fadeVoice.clip, fadeVoice.position, fadeVoice.rate, g * 0.9f, scratch.data(), chunk);
    } else {
      mixOnce525(fadeVoice.clip, fadeVoice.position, fadeVoice.rate, g * 0.9f, scratch.data(), chunk);
    }
    for (int i = 0; i < chunk; ++i)
      out[done + i] += scratch[i] * static_cast<float>(fadeVoice.count - i) / fadeSamples;
    fadeVoice.count -= static_cast<u32>(chunk);
    done += chunk;
  }
  // A finished fade frees the voice.
  if (fadeVoice.count == 0) fadeVoice.clip = -1;
}

void FloppySoundDevice::mixStep(float* out, int frames, float g) {
  const int clip = stepVoice.clip;
  if (clip < 0) return;
  // Single steps and any voice not in an active loop play once and free the voice when done.
  if (!(stepActive && clip <= 3)) {
    mixOnce525(clip, stepVoice.position, stepRate, g * 0.9f, out, frames);
    if (finished(clips525[clip], stepVoice.position)) stepVoice.clip = -1;
    return;
  }
  int done = 0;
  while (stepFadeIn >= 1 && done < frames) {
    const int chunk = std::min(frames - done, scratchChunk);
    std::fill_n(scratch.begin(), chunk, 0.0f);
    mixLoop525(clip, stepVoice.position, stepRate, g * 0.9f, scratch.data(), chunk);
    for (int i = 0; i < chunk; ++i) {
      float weight = 1.0f;
      if (stepFadeIn >= 1) {
        // The fade-in ramps up from weight 0 on the first sample after a clip change.
        weight = static_cast<float>(fadeSamples - stepFadeIn) / fadeSamples;
        --stepFadeIn;
      }
      out[done + i] += scratch[i] * weight;
    }
    done += chunk;
  }
  // Frames after the fade-in are mixed at full weight straight into out.
  if (done < frames) mixLoop525(clip, stepVoice.position, stepRate, g * 0.9f, out + done, frames - done);
}

void FloppySoundDevice::mixExtra(float* out, int frames, float g) {
  const u32 rate = sampleRate.load(std::memory_order_relaxed);
  int voice = extraVoice.load();
  for (int i = 0; i < frames && voice >= 0; ++i) {
    const DriveNoiseClip& clip = extraClips[voice];
    // Extra clips play at their own rate, without the speed factor.
    const double step = presentExtra(voice) && rate ? static_cast<double>(clip.sampleRate) / rate : 0.0;
    // An unplayable clip stops the voice and drops nothing else.
    if (clip.samples.size() < 2 || !(step > 0.0 && step <= maxStep)) {
      voice = -1;
      break;
    }
    const auto at = static_cast<size_t>(extraPosition);
    out[i] += g * interpolate(clip.samples, extraPosition, at + 1);
    extraPosition += step;
    // At the clip's last interpolable position the queued clip, if any, follows from its start.
    if (extraPosition >= static_cast<double>(clip.samples.size() - 1)) {
      voice = extraNext;
      extraNext = -1;
      extraPosition = 0.0;
    }
  }
  // The atomic is written once per block with the voice left after the loop.
  extraVoice.store(voice);
}

// ---- 3.5-inch ----

void FloppySoundDevice::apply35Event(const FloppySoundEvent& event) {
  const u32 rate = sampleRate.load(std::memory_order_relaxed);
  switch (event.kind) {
    case motorOnEvent:
      spinningDown = false;
      // A motor-on during a fade-out stops the fade at once.
      loopFade.count = 0;
      if (!loopActive) {
        loopActive = true;
        motorOn = true;
        loopPosition = 0.0;
        // The spin-up clip plays only when the loop starts, not on a repeated motor-on.
        if (present35(1)) spinUp = {true, 0.0};
      }
      diskPresent = event.arg != 0;
      break;
    case motorOffEvent:
      if (loopActive && !spinningDown) {
        spinningDown = true;
        spinDownEnd = samplesRendered.load() + static_cast<u64>(rate) * spinDownMs / 1000;
      }
      break;
    case headStepEvent: {
      const double v = std::max(1.0, stepIntervalMs(event.value));
      // A step within 120 ms of the last one does not restart a step clip that is still playing;
      // the interval is still recorded.
      if (step.active && step.position + 1.0 < static_cast<double>(clips35[2].samples.size()) && v <= 120.0)
        break;
      step = {true, 0.0};
      break;
    }
    case inserted525Event:
    case inOut35Event: {
      // inserted525Event and an in/out argument other than 0 play clip 3 (insert); argument 0
      // plays clip 4.
      const int clip = event.kind == inserted525Event || event.arg != 0 ? 3 : 4;
      if (present35(clip)) {
        insertEjectClip = clip;
        insertEject = {true, 0.0};
      }
      break;
    }
    case repeatEvent:
      if (!present35(5)) break;
      // The repeat clip is not retriggered before 70% of it has played.
      if (repeat.active && repeat.position < 0.7 * static_cast<double>(clips35[5].samples.size())) break;
      repeat = {true, 0.0};
      break;
    case powerEvent: {
      int clip = -1;
      if (event.arg != 0) {
        // A power-on during the power-off clip waits; render35 starts it when that clip ends.
        if (power.active && powerClip == 7) {
          powerOnPending = true;
          break;
        }
        if (present35(6)) clip = 6;
      } else if (present35(7)) {
        clip = 7;
      }
      if (clip < 0) break;
      powerClip = clip;
      powerOnPending = false;
      power = {true, 0.0};
      break;
    }
    default:
      break;  // kinds above 6
  }
}

void FloppySoundDevice::render35(float* out, int frames) {
  drainEvents();
  if (has35Clips) {
    const float g = gain;
    if (spinningDown && samplesRendered.load() >= spinDownEnd) {
      // At the deadline the loop stops and its position carries into the fade voice, so the fade
      // continues the same sound.
      loopFade = {fadeSamples, loopPosition};
      spinningDown = false;
      motorOn = false;
      loopActive = false;
    }
    if (loopActive) {
      // Clip 0 is the motor loop, played at the drive speed and 0.85 times the gain.
      mix35(0, true, loopPosition, speed, g * 0.85f, out, frames);
    } else {
      int done = 0;
      while (loopFade.count > 0 && done < frames) {
        const int chunk = std::min({static_cast<int>(loopFade.count), frames - done, scratchChunk});
        std::fill_n(scratch.begin(), chunk, 0.0f);
        mix35(0, true, loopFade.position, speed, g * 0.85f, scratch.data(), chunk);
        for (int i = 0; i < chunk; ++i)
          out[done + i] += scratch[i] * static_cast<float>(loopFade.count - i) / fadeSamples;
        loopFade.count -= static_cast<u32>(chunk);
        done += chunk;
      }
    }
    mixVoice35(spinUp, 1, speed, g, out, frames);
    mixVoice35(step, 2, 1.0, g * 0.9f, out, frames);
    mixVoice35(insertEject, insertEjectClip, 1.0, g, out, frames);
    mixVoice35(repeat, 5, 1.0, g, out, frames);
    mixVoice35(power, powerClip, 1.0, g * 0.9f, out, frames);
    // A power-on that waited starts in the block after the power-off clip ends.
    if (!power.active && powerOnPending && present35(6)) {
      powerClip = 6;
      power = {true, 0.0};
      powerOnPending = false;
    }
  }
  samplesRendered.fetch_add(static_cast<u64>(frames));
}

void FloppySoundDevice::mixVoice35(OneShot& voice, int clip, double speedFactor, float g, float* out,
                                   int frames) const {
  if (!voice.active) return;
  // A missing or already finished clip frees the voice without mixing.
  if (!present35(clip) || finished(clips35[clip], voice.position)) {
    voice.active = false;
    return;
  }
  mix35(clip, false, voice.position, speedFactor, g, out, frames);
  if (finished(clips35[clip], voice.position)) voice.active = false;
}

// ---- clip players ----

void FloppySoundDevice::mixLoop525(int clip, double& position, double speedFactor, float g, float* out,
                                   int frames) const {
  // The output rate is read on every call, so a rate change takes effect at the next block.
  mixLoop(clips525[clip], position, speedFactor, sampleRate.load(std::memory_order_relaxed), g, out, frames);
}

void FloppySoundDevice::mixOnce525(int clip, double& position, double speedFactor, float g, float* out,
                                   int frames) const {
  mixOnce(clips525[clip], position, speedFactor, sampleRate.load(std::memory_order_relaxed), g, out, frames);
}

void FloppySoundDevice::mix35(int clip, bool loop, double& position, double speedFactor, float g, float* out,
                              int frames) const {
  const u32 rate = sampleRate.load(std::memory_order_relaxed);
  if (loop) {
    mixLoop(clips35[clip], position, speedFactor, rate, g, out, frames);
  } else {
    mixOnce(clips35[clip], position, speedFactor, rate, g, out, frames);
  }
}
