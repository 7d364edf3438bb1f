/*
 * Emulates the speech chip as a CPU side and an audio side that share one object. The CPU side
 * (writeRegister, advance, setCpuClock) keeps the live registers and a countdown of CPU cycles per
 * phoneme, and raises the request when the countdown runs out. queueWrite records each write with
 * its card cycle in a ring buffer. render copies the live registers into the render registers
 * through beginWrite, replays each queued write once its cycle is reached, and voices the stretch
 * between writes with the back end chosen by ssi263BackEnd. An overflowing queue, emptyQueue,
 * reset and loadState drop the queue and flag the back ends to start again from the live
 * registers.
 */
#include "audio/Ssi263.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "audio/Ssi263Clips.h"
#include "core/ByteStream.h"

// Read with relaxed loads once per render block and once per sub-block, so a change takes effect
// from the next stretch of samples.
std::atomic<int> ssi263BackEnd{Ssi263::backEndClips};

namespace {

constexpr u8 registerMask = 7;
constexpr u8 codeMask = 0x3F;
constexpr u8 modeRequestBit = 0x04;  // state byte 30: requests enabled
constexpr int framesPerPhoneme = 16;
constexpr i64 referenceCyclesPerFrameUnit = 256;  // a frame is (16 - R) x (4 - D) x 256 cycles
// Maps a signed 16-bit clip sample to about -1 to 1.
constexpr float sampleScale = 1.0f / 32768.0f;

// CPU cycles for a span of reference-clock cycles, rounded up and kept to
// what a countdown holds.
i32 cpuCyclesFor(long double referenceCycles, i64 cpuClock, i64 referenceClock) {
  // Example: 65536 reference cycles with a 2045454 Hz CPU and a 1022727 Hz reference give exactly
  // 131072. A count of zero or less clamps to 1, so a countdown that is started is never 0.
  const long double cycles = std::ceil(referenceCycles * static_cast<long double>(cpuClock) /
                                       static_cast<long double>(referenceClock));
  return static_cast<i32>(std::clamp<long double>(cycles, 1, Ssi263::maxCycles));
}

}  // namespace

Ssi263::Ssi263()
    : writeQueue(static_cast<QueuedWrite*>(
          ::operator new (sizeof(QueuedWrite) * queueSlots, std::align_val_t{queueAlignment}))) {
  // operator new returns raw storage, so every slot is constructed before it is used.
  std::uninitialized_fill_n(writeQueue.get(), queueSlots, QueuedWrite{0, 0, 0});
  formantState.reset();
  // A null argument makes the model take the process-wide table, if one has been set.
  chipModel.init(nullptr);
}

// ---- CPU side ----

void Ssi263::beginWrite() {
  // Once the render registers are valid they change only through replayed writes. Copying again
  // would move them past queued writes that have not been replayed yet.
  if (renderValid) return;
  renderPhonemeReg = phonemeReg;
  renderInflection = inflectionReg;
  renderRate = rateReg;
  renderControl = controlReg;
  renderFilter = filterReg;
  renderMode = mode;
  renderValid = true;
}

// Mode 1 always counts as duration 3; otherwise bits 7-6 of the phoneme register give it, so 0x80
// gives 2.
int Ssi263::duration() const { return mode == 1 ? 3 : phonemeReg >> 6; }

int Ssi263::phonemeCycles() const {
  // Example: rate 0 and D 0 give 64 units, times 16 x 256 = 262144 reference cycles. Rate 0xF0
  // with D 3 gives 4096.
  const i64 frames = i64{16 - (rateReg >> 4)} * (4 - duration());
  return cpuCyclesFor(static_cast<long double>(frames * framesPerPhoneme * referenceCyclesPerFrameUnit),
                      cpuClock, referenceClock);
}

void Ssi263::writeRegister(int reg, u8 value) {
  reg &= registerMask;
  // Writing any of registers 0-2 drops a pending request, so the end of the next phoneme can raise
  // it again.
  if (reg <= 2) requestPending = false;
  switch (reg) {
    case 0:
      phonemeReg = value;
      // In standby the write only stores the code. Timing starts when CTL is released.
      if (!(controlReg & ctl)) {
        countdown = phonemeCycles();
        ++phonemeWrites;
        phonemeStarted = true;
      }
      break;
    case 1:
      inflectionReg = value;
      break;
    case 2: {
      const int oldRate = rateReg >> 4;
      rateReg = value;
      // Only a change in bits 7-4 affects timing; the inflection bits in the low nibble do not.
      if ((value >> 4) != oldRate) retime(oldRate);
      break;
    }
    case 3: {
      const bool wasStandby = (controlReg & ctl) != 0;
      controlReg = value;
      const bool standby = (value & ctl) != 0;
      if (wasStandby && !standby) {
        // A phoneme register of 0x40 or more (D or mode bits set) enables the request and sets the
        // mode: 0xC0 gives mode 3. A value below 0x40 leaves the mode unchanged.
        requestIrqEnabled = phonemeReg >= 0x40;
        if (requestIrqEnabled) mode = static_cast<u8>(phonemeReg >> 6);
        countdown = phonemeCycles();
        phonemeStarted = true;
      } else if (!wasStandby && standby) {
        requestPending = false;
        countdown = 0;
      }
      break;
    }
    default:
      filterReg = value;
      break;
  }
}

// A rate change finishes the running frame at the old rate; the frames
// still to come run at the new one.
void Ssi263::retime(int oldRate) {
  // Nothing is retimed in standby or while nothing is being timed.
  if ((controlReg & ctl) || countdown <= 0) return;
  const i64 d = duration();
  // Converts the CPU cycles left back to reference cycles, truncating.
  const i64 left = static_cast<i64>(static_cast<long double>(countdown) * referenceClock / cpuClock);
  if (left <= 0) return;
  i64 frameLeft = 0;
  i64 framesLeft = 0;
  // This is the first rate change in this phoneme, so the position is measured from the phoneme
  // start at the old rate. Example: rate 0, D 0, left 200000. Then elapsed is 62144, which is 3
  // frames of 16384 plus 12992, so 12 whole frames and 3392 cycles of the running frame remain.
  if (phonemeStarted) {
    const i64 elapsed = (16 - oldRate) * (4 - d) * 4096 - left;
    frameLeft = (16 - oldRate) * (1024 - 256 * d);
    framesLeft = 15;
    if (elapsed > 0) {
      if (elapsed % frameLeft != 0) {
        framesLeft = 15 - elapsed / frameLeft;
        frameLeft -= elapsed % frameLeft;
      } else {
        framesLeft = 16 - elapsed / frameLeft;
        frameLeft = 0;
      }
    }
  } else {
    // This is a later change, so it measures progress against the layout saved by the previous
    // retime. Whole frames passed are counted at that retime's frame length.
    const i64 elapsed = std::max<i64>(retimeRemaining - left, 0);
    frameLeft = retimeFrameLeft;
    framesLeft = retimeFramesLeft;
    if (elapsed < frameLeft) {
      frameLeft -= elapsed;
    } else {
      const i64 o = retimeFrameLength;
      framesLeft -= (elapsed - frameLeft) / o;
      const i64 r = (elapsed - frameLeft) % o;
      frameLeft = 0;
      if (r != 0) {
        frameLeft = o - r;
        framesLeft -= 1;
      }
    }
  }
  const i64 units = (16 - (rateReg >> 4)) * (4 - d);
  const i64 frameLength = referenceCyclesPerFrameUnit * units;
  // Landing exactly on a frame boundary starts a full frame at the new rate, which uses up one of
  // the frames left.
  if (frameLeft == 0) {
    frameLeft = frameLength;
    framesLeft = framesLeft <= 1 ? 0 : framesLeft - 1;
  }
  retimeFrameLeft = frameLeft;
  phonemeStarted = false;
  framesLeft = std::max<i64>(framesLeft, 0);
  // Continuing the example with a new rate of 8: 3392 + 12 x 32 x 256 = 101696 reference cycles.
  retimeRemaining = frameLeft + units * framesLeft * referenceCyclesPerFrameUnit;
  retimeFramesLeft = framesLeft;
  retimeFrameLength = frameLength;
  countdown = cpuCyclesFor(static_cast<long double>(retimeRemaining), cpuClock, referenceClock);
}

bool Ssi263::advance(i64 n) {
  // Nothing is counted in standby, when no phoneme is timed, or for n of zero or less.
  if (countdown <= 0 || (controlReg & ctl) || n <= 0) return false;
  if (n < countdown) {
    countdown -= static_cast<i32>(n);
    return false;
  }
  // The phoneme ended; the same one starts again.
  const i64 length = std::max(phonemeCycles(), 1);
  phonemeStarted = true;
  // The overshoot carries into the repeat. Example: countdown 100, n 250, length 1000 leaves 850.
  countdown = static_cast<i32>(length - (n - countdown) % length);
  // Only the rising edge is reported; while the request stays pending, later phoneme ends return
  // false.
  if (requestPending) return false;
  requestPending = true;
  return requestIrqEnabled;
}

void Ssi263::setCpuClock(double hz) {
  // Rejects zero, negatives, NaN, infinities and rates beyond the range of i64.
  if (!(hz > 0) || !std::isfinite(hz) || hz >= 9.2e18) return;
  const auto a = static_cast<i64>(std::floor(hz + 0.5));
  if (a <= 0 || a == cpuClock) return;
  if (countdown > 0) {
    // Keeps the same real time left: 1000 cycles at 1022727 Hz become 2000 at 2045454 Hz.
    const long double scaled = std::ceil(static_cast<long double>(countdown) * a / cpuClock);
    countdown = static_cast<i32>(std::min<long double>(scaled, maxCycles));
  }
  cpuClock = a;
}

void Ssi263::queueWrite(int reg, u8 value, u64 cycle) {
  writeQueue[queueWriteIndex] = {cycle, static_cast<u8>(reg & registerMask), value};
  queueWriteIndex = (queueWriteIndex + 1) % queueSlots;
  // One slot is always left free, so a write index that reaches the read index means the ring
  // overflowed.
  if (queueWriteIndex == queueReadIndex) {
    // Full: everything queued goes, and the audio side starts over from
    // the CPU's registers.
    queueReadIndex = queueWriteIndex = 0;
    renderValid = false;
    chipModelNeedsInit = true;
  }
}

void Ssi263::emptyQueue() {
  queueReadIndex = queueWriteIndex = 0;
  renderValid = false;
  formantNeedsReset = true;
  chipModelNeedsInit = true;
}

// A partial reset keeps every register and only forces standby.
void Ssi263::reset(bool full) {
  requestIrqEnabled = false;
  countdown = 0;
  phonemeStarted = true;
  requestPending = false;
  queueReadIndex = queueWriteIndex = 0;
  renderValid = false;
  chipModelNeedsInit = true;
  if (!full) {
    controlReg |= ctl;
    return;
  }
  phonemeReg = 0xC0;
  inflectionReg = 0;
  rateReg = 0;
  controlReg = ctl;
  filterReg = silentFilter;
  mode = 0;
  phonemeWrites = 0;
  phoneme = 0;
  clipPosition = 0;
  clipFraction = 0;
  renderControl = ctl;
  renderPhonemeReg = 0;
  renderFilter = 0;
}

// ---- audio side ----

Ssi263::Voice Ssi263::renderVoice() const {
  return {renderInflection, renderRate, renderControl, renderPhonemeReg, renderFilter, renderMode};
}

Ssi263::Voice Ssi263::cpuVoice() const {
  return {inflectionReg, rateReg, controlReg, phonemeReg, filterReg, mode};
}

void Ssi263::render(float* out, int n, u32 sampleRate, double startCycle, double cyclesPerSample) {
  if (n <= 0 || sampleRate == 0) return;
  // Without cycle spacing the queue is left alone, and the block is voiced from the live
  // registers.
  if (cyclesPerSample <= 0) {
    renderPhonemes(out, n, sampleRate, cpuVoice());
    return;
  }
  beginWrite();
  const bool chipModelActive =
      ssi263BackEnd.load(std::memory_order_relaxed) == backEndChipModel && Ssi263ChipModel::tablePresent();
  double t = startCycle;
  int done = 0;
  for (;;) {
    // Applies, in order, every write due at or before the current card time.
    while (queueReadIndex != queueWriteIndex && static_cast<double>(writeQueue[queueReadIndex].cycle) <= t) {
      replay(writeQueue[queueReadIndex], chipModelActive);
      queueReadIndex = (queueReadIndex + 1) % queueSlots;
    }
    int k = n - done;
    if (queueReadIndex != queueWriteIndex) {
      // Renders only up to the sample of the next write, and at least one sample so the loop moves
      // on. Example: a write 45 cycles ahead at 22.5 cycles a sample gives 2 samples; one 10
      // cycles ahead gives 1.
      const double ahead = (static_cast<double>(writeQueue[queueReadIndex].cycle) - t) / cyclesPerSample;
      if (k > ahead) k = std::max(1, static_cast<int>(ahead));
    }
    renderPhonemes(out + done, k, sampleRate, renderVoice());
    done += k;
    if (done >= n) break;
    t += k * cyclesPerSample;
  }
}

void Ssi263::replay(const QueuedWrite& w, bool chipModelActive) {
  // The model takes writes directly only while it is live and set up. Otherwise it is flagged so
  // its next block rebuilds it from the render registers.
  if (chipModelActive && !chipModelNeedsInit) {
    chipModelWrite(w.reg, w.value);
  } else {
    chipModelNeedsInit = true;
  }
  auto restart = [this](u8 code) {
    phoneme = code & codeMask;
    clipPosition = 0;
    clipFraction = 0;
  };
  switch (w.reg) {
    case 0:
      renderPhonemeReg = w.value;
      if (!(renderControl & ctl)) restart(w.value);
      break;
    case 1:
      renderInflection = w.value;
      break;
    case 2:
      renderRate = w.value;
      break;
    case 3: {
      const bool wasStandby = (renderControl & ctl) != 0;
      renderControl = w.value;
      if (wasStandby && !(w.value & ctl)) {
        // Follows the same rule as writeRegister: only a phoneme register of 0x40 or more sets the
        // mode.
        if (renderPhonemeReg >= 0x40) renderMode = static_cast<u8>(renderPhonemeReg >> 6);
        restart(renderPhonemeReg);
      }
      break;
    }
    default:
      renderFilter = w.value;
      break;
  }
}

void Ssi263::renderPhonemes(float* out, int n, u32 sampleRate, const Voice& v) {
  const int backEnd = ssi263BackEnd.load(std::memory_order_relaxed);
  if (backEnd == backEndChipModel && Ssi263ChipModel::tablePresent()) {
    renderChipModel(out, n, sampleRate, v);
    return;
  }
  // Leaving a back end flags it to start clean, so switching back never resumes from stale state.
  chipModelNeedsInit = true;
  if (backEnd == backEndFormants) {
    renderFormants(out, n, sampleRate, v);
    return;
  }
  formantNeedsReset = true;
  renderClips(out, n, sampleRate, v);
}

// ---- recorded clips ----

void Ssi263::renderClips(float* out, int n, u32 sampleRate, const Voice& v) {
  if ((v.control & ctl) || phoneme == 0) return;
  // Codes 0-2 share clip 0, and code n from 3 on uses clip n - 2.
  const Ssi263Clip& clip = ssi263Clips[phoneme <= 2 ? 0 : std::min<u32>(phoneme, 63) - 2];
  if (clip.length == 0) return;
  if (clipPosition >= clip.length) {
    clipPosition = 0;
    clipFraction = 0;
  }
  // The amplitude nibble scales the clip from 0 to 1; the silent filter value mutes it.
  const float weight = v.filter == silentFilter ? 0.0f : static_cast<float>(v.control & 0x0F) / 15.0f;
  const int d = v.phonemeReg >> 6;
  const bool fastest = v.mode == 1;
  // D 3 or mode 1 averages and skips 4 samples at a time, D 2 skips 2, and D 0 skips 1.
  const u64 stride = fastest || d == 3 ? 4 : d == 2 ? 2 : 1;
  const bool fiveFourths = !fastest && d == 1;  // from each position 2 mod 5 a double step: about 1.2 times
  const float step = static_cast<float>(ssi263ClipRate) / static_cast<float>(sampleRate);
  for (int i = 0; i < n; ++i) {
    const u64 at = clip.offset + clipPosition;
    if (at >= ssi263ClipSampleCount) return;
    int sum = 0;
    // With fewer than stride samples left before the clip end, the sample is 0.
    if (clipPosition + stride <= clip.length) {
      for (u64 j = 0; j < stride; ++j) sum += static_cast<int>(ssi263ClipSamples[at + j] * weight);
    }
    out[i] += static_cast<float>(sum / static_cast<int>(stride)) * sampleScale;
    clipFraction += step;
    // Several clip positions can pass per output sample when the output rate is below the clip
    // rate.
    while (clipFraction >= 1.0f) {
      clipFraction -= 1.0f;
      clipPosition += fiveFourths ? (clipPosition % 5 == 2 ? 2 : 1) : stride;
      if (clipPosition >= clip.length) clipPosition = 0;
    }
  }
}

// ---- formant synthesiser ----

void Ssi263::resetFormants() { formantState.reset(); }

void Ssi263::setFormantRate(u32 rate) { formantState.setRate(rate); }

void Ssi263::renderFormants(float* out, int n, u32 sampleRate, const Voice& v) {
  if (formantNeedsReset) {
    formantNeedsReset = false;
    resetFormants();
  }
  if (formantState.rate != sampleRate) setFormantRate(sampleRate);
  Ssi263FormantParameters p;
  p.phoneme = phoneme & codeMask;
  p.amplitude = v.control & 0x0F;
  p.articulation = (v.control >> 4) & 7;
  // Builds the 12-bit inflection: inflection 0x10 and rate 0x0D give 128 + 5 + 2048 = 2181.
  p.inflection = v.inflection * 8u + (v.rate & 7u) + 2048u * ((v.rate >> 3) & 1u);
  p.filter = v.filter;
  p.voicingAllowed = !(v.control & ctl) && v.filter != silentFilter;
  p.referenceClock = referenceClock;
  formantState.render(out, n, sampleRate, p);
}

// ---- snapshot ----

void Ssi263::saveState(std::vector<u8>& out) const {
  // 5 registers, countdown, pending flag, write count, code, position, fraction bits and mode byte
  // make 31 bytes.
  out.insert(out.end(), {phonemeReg, inflectionReg, rateReg, controlReg, filterReg});
  appendU32LE(out, static_cast<u32>(countdown));
  out.push_back(requestPending ? 1 : 0);
  appendU32LE(out, phonemeWrites);
  appendU32LE(out, phoneme);
  appendU64LE(out, clipPosition);
  u32 fractionBits = 0;
  std::memcpy(&fractionBits, &clipFraction, sizeof fractionBits);
  appendU32LE(out, fractionBits);
  // Bits 1-0 hold the mode and bit 2 holds the request enable.
  out.push_back(static_cast<u8>((mode & 3) | (requestIrqEnabled ? modeRequestBit : 0)));
}

void Ssi263::loadState(const u8* data, size_t size) {
  if (!data || size < stateBytesWithoutMode) return;
  ByteReader in(data, size);
  phonemeReg = in.readU8();
  inflectionReg = in.readU8();
  rateReg = in.readU8();
  controlReg = in.readU8();
  filterReg = in.readU8();
  countdown = static_cast<i32>(in.readU32());
  requestPending = in.readU8() != 0;
  phonemeWrites = in.readU32();
  // The register holds six bits of code: a larger value would pick a clip
  // past the index.
  phoneme = in.readU32() & codeMask;
  clipPosition = in.readU64();
  const u32 fractionBits = in.readU32();
  std::memcpy(&clipFraction, &fractionBits, sizeof clipFraction);
  // NaN fails this test too, so it is reset to 0.
  if (!(clipFraction >= 0.0f && clipFraction < 1.0f)) clipFraction = 0;
  if (size >= stateBytes) {
    const u8 modeByte = in.readU8();
    mode = modeByte & 3;
    requestIrqEnabled = (modeByte & modeRequestBit) != 0;
  } else {
    // A 30-byte state has no mode byte, so the mode is derived as a CTL release would derive it,
    // with 3 for a register below 0x40.
    requestIrqEnabled = phonemeReg >= 0x40;
    mode = requestIrqEnabled ? static_cast<u8>(phonemeReg >> 6) : 3;
    if (!(controlReg & ctl) && countdown == 0) countdown = phonemeCycles();
  }
  queueReadIndex = queueWriteIndex = 0;
  renderValid = false;
  phonemeStarted = true;
  formantNeedsReset = true;
  chipModelNeedsInit = true;
}

// ---- chip model ----

void Ssi263::chipModelWrite(int reg, u8 value) {
  const bool active = !(shadow[3] & ctl);
  // The model starts speaking once a phoneme is written while running, or once CTL is released.
  if ((reg == 0 && active) || (reg == 3 && !active && !(value & ctl))) modelStarted = true;
  holdCount = 0;
  // Filter writes to 4-7 all go to slot 4.
  const int k = std::min(reg, 4);
  shadow[static_cast<size_t>(k)] = value;
  chipModel.writeRegister(k, value);
}

void Ssi263::renderChipModel(float* out, int n, u32 sampleRate, const Voice& v) {
  formantNeedsReset = true;
  if (chipModelNeedsInit) {
    chipModelNeedsInit = false;
    chipModel.init(nullptr);
    clockRemainder = 0;
    lastSample = 0;
    // The shadow starts in standby, so writing control last below is seen as a CTL release
    // whenever the voice is running.
    shadow = {v.phonemeReg, 0, 0, ctl, silentFilter};
    modelStarted = false;
    const std::array<std::pair<int, u8>, 4> setUp = {
        {{0, v.phonemeReg}, {1, v.inflection}, {2, v.rate}, {4, v.filter}}};
    for (const auto& [reg, value] : setUp) {
      shadow[static_cast<size_t>(reg)] = value;
      chipModel.writeRegister(reg, value);
      holdCount = 0;
    }
    if ((shadow[3] & ctl) && !(v.control & ctl)) modelStarted = true;
    shadow[3] = v.control;
    chipModel.writeRegister(3, v.control);
    // setMode ignores 0, so only a nonzero mode is carried over.
    if (v.mode != 0) chipModel.setMode(v.mode);
  }
  // Stays silent until the model is started and has a table.
  if (!modelStarted || !chipModel.table) return;
  const bool standby = (shadow[3] & ctl) != 0;
  if (!standby) holdCount = 0;
  const u64 clock = static_cast<u64>(std::max<i64>(referenceClock, 0));
  for (int i = 0; i < n; ++i) {
    i16 s = lastSample;
    // In standby, after standbyHoldSamples identical samples with the glide settled, the model is
    // no longer clocked and its last sample repeats.
    if (holdCount < standbyHoldSamples) {
      // Reference clocks per sample, with the remainder carried: 1022727 Hz at 44100 gives 23
      // clocks and carries 8427.
      const u64 a = clock + clockRemainder;
      chipModel.run(a / sampleRate);
      clockRemainder = a % sampleRate;
      s = chipModel.output();
      if (standby) {
        const bool unchanged = s == lastSample && (chipModel.sequencer.reg1 & 0xF8) == chipModel.glide;
        holdCount = unchanged ? holdCount + 1 : 0;
      }
      lastSample = s;
    }
    out[i] += static_cast<float>(s) * modelScale;
  }
}
