/*
 * Renders the card's two sound chips into output samples. Each render copies the card's base
 * registers and queued register writes under the card's mutex into a local ring. It then advances
 * a card-cycle position by a fixed number of cycles per output sample, applying each write at its
 * fractional place inside the sample it falls in. Each chip's integrated output goes through its
 * own second-order high-pass and a gain ramp, with speech optionally added, into left and right or
 * their average. Writes beyond the block stay in the ring for the next render.
 */
#include "audio/MockingboardAudioSource.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr float oneThird = 0.33333334f;
constexpr float highPassOmega = 62.831856f;  // pi x 20 Hz
constexpr float butterworthQ = 0.7071067f;
constexpr float sqrtTwo = 1.4142134f;

}  // namespace

// ---- high-pass ----

void MockingboardCard::AudioSrc::HighPass::setDcBlockerRate(u32 sampleRate) {
  // A zero or unchanged rate keeps the coefficients, so calling this on every render recomputes
  // them only when the rate moves.
  if (sampleRate == 0 || sampleRate == rate) return;
  rate = sampleRate;
  // k is the prewarped cutoff, about 0.00142 at 44,100 Hz; dividing by e normalises the
  // coefficients of a Butterworth high-pass so that the current output has weight one.
  const float k = std::tan(highPassOmega / static_cast<float>(sampleRate));
  const float c = k * k;
  const float e = butterworthQ * c + k + butterworthQ;
  b0 = butterworthQ / e;
  b1 = -sqrtTwo / e;
  b2 = butterworthQ / e;
  a1 = (c - 1.0f) * sqrtTwo / e;
  a2 = (butterworthQ * c - k + butterworthQ) / e;
}

float MockingboardCard::AudioSrc::HighPass::filter(float x) {
  // Direct form I: the two past inputs and two past outputs persist between calls, so each chip's
  // filter keeps its history across renders.
  const float y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
  x2 = x1;
  x1 = x;
  y2 = y1;
  y1 = y;
  return y;
}

// ---- construction ----

MockingboardCard::AudioSrc::AudioSrc(MockingboardCard& owner) : card(&owner), ring(ringSlots) {}

void MockingboardCard::AudioSrc::setSampleRate(unsigned rate) {
  // Reserving here lets render's later assign of the speech buffer fill blocks up to
  // speechBufferFloats without growing it.
  if (speechBuffer.capacity() < speechBufferFloats) speechBuffer.reserve(speechBufferFloats);
  sampleRate.store(rate ? rate : defaultSampleRate, std::memory_order_relaxed);
}

// Pacing switches to a fixed cycle count per output sample, from the caller's frame rate scaled by
// the card's clock ratio, starting at the card time of startCycle. While it is set, render skips
// its catch-up jump and flush time reset.
void MockingboardCard::AudioSrc::followTimeline(u64 startCycle, double cyclesPerFrame) {
  std::lock_guard<std::mutex> lock(card->mutex);
  followsTimeline = true;
  timelineCyclesPerSample = cyclesPerFrame * card->clockRatio;
  renderCycle = card->cardTimeAt(startCycle);
  renderFraction = 0;
}

void MockingboardCard::AudioSrc::renderMono(float* out, int frames) { render(out, nullptr, frames); }

bool MockingboardCard::AudioSrc::renderStereo(float* left, float* right, int frames) {
  render(left, right, frames);
  return true;
}

// ---- ring ----

void MockingboardCard::AudioSrc::ringPush(const AyWriteEvent& event) {
  ring[ringTail] = event;
  ringTail = (ringTail + 1) % ringSlots;
  // If the tail lands on the head, the ring would look empty, so the head moves on one and the
  // oldest write is lost; the ring holds at most ringSlots - 1 writes.
  if (ringTail == ringHead) ringHead = (ringHead + 1) % ringSlots;  // full: the oldest goes
}

void MockingboardCard::AudioSrc::ringDrop(u64 count) {
  ringHead = (ringHead + count) % ringSlots;
  // Once the ring is empty, both indices go back to zero; count must not exceed the ring's size.
  if (ringHead == ringTail) ringHead = ringTail = 0;
}

void MockingboardCard::AudioSrc::applyEvent(const AyWriteEvent& event) {
  // Only the low bit selects the chip. A reset clears registers 0 to 13 and resets the generator
  // without writing a register.
  const auto chip = static_cast<size_t>(event.chip & 1);
  if (event.reg == AyWriteEvent::chipReset) {
    std::fill_n(regs[chip].begin(), 14, u8{0});
    generator[chip].reset();
    return;
  }
  regs[chip][event.reg & 15] = event.value;
  // Any write to register 13, even of the same value, flags the shape as written for the
  // generator.
  if ((event.reg & 15) == 13) generator[chip].shapeWritten = true;
}

// ---- rendering ----

void MockingboardCard::AudioSrc::render(float* left, float* right, int frames) {
  if (frames < 1) return;
  const u32 rate = sampleRate.load(std::memory_order_relaxed);
  const auto count = static_cast<size_t>(frames);
  // A zero rate would divide below, so the block is filled with silence.
  if (rate == 0) {
    std::fill_n(left, count, 0.0f);
    if (right) std::fill_n(right, count, 0.0f);
    return;
  }

  // Take the registers and the queued writes from the card.
  std::array<AyChannelGenerator::Registers, 2> cardRegs;
  bool flushed = false;
  bool resetGenerators = false;
  bool resetTimeBase = false;
  u64 now = 0;
  std::array<bool, 2> ay8913{};
  {
    std::lock_guard<std::mutex> lock(card->mutex);
    cardRegs = card->queueBaseRegs;
    // A new generation means the card discarded its queue: the writes in the local ring are
    // dropped, and the card's base registers replace the local ones.
    if (card->queueGeneration != seenGeneration) {
      seenGeneration = card->queueGeneration;
      ringHead = ringTail = 0;
      flushed = true;
      resetGenerators = card->resetGeneratorsOnFlush;
      resetTimeBase = card->resetTimeBaseOnFlush;
      card->resetTimeBaseOnFlush = false;
    }
    // Moves every queued write into the ring and empties the card's queue, so each write reaches
    // one render.
    for (u64 i = card->queueHead; i != card->queueTail; i = (i + 1) % queueSlots)
      ringPush(card->writeQueue[i]);
    card->queueHead = card->queueTail = 0;
    card->rebaseQueue();
    // The render trails whichever is later: the last queued write or the card clock.
    now = std::max(card->lastQueuedCycle, card->cardClock);
    for (int chip = 0; chip < 2; ++chip) ay8913[static_cast<size_t>(chip)] = card->usesAy8913(chip);
  }

  if (!regsValid || flushed) {
    regs = cardRegs;
    regsValid = true;
    if (flushed && resetGenerators)
      for (AyChannelGenerator& g : generator) g.reset();
    if (flushed && resetTimeBase && !followsTimeline) {
      renderCycle = 0;
      renderFraction = 0;
    }
  }

  // Pacing: E card cycles an output sample; g is 20 ms of card cycles.
  const double cpuHz = cpuClockHz.load(std::memory_order_relaxed);
  const double timingHz = timingClockHz.load(std::memory_order_relaxed);
  const double nominalHz = nominalClockHz.load(std::memory_order_relaxed);
  const double u = timingHz > 0 ? cpuHz / timingHz : 1.0;
  const double clock = nominalHz > 0 ? nominalHz : cpuHz;
  // For example, with no timing clock u is 1, and at a 1,022,727 Hz clock and 44,100 Hz this gives
  // about 23.19 cycles per sample, with g20ms at 20,454 cycles.
  const double cyclesPerSample = followsTimeline ? timelineCyclesPerSample : u * clock / rate;
  const auto g20ms = static_cast<u64>(u * clock / 50.0);
  const auto blockCycles = static_cast<u64>(frames * cyclesPerSample);
  // If the render has fallen more than a block plus five 20 ms periods behind now, or has come
  // within a block plus half a period of now or past it, it jumps to trail now by a block plus 40
  // ms. The first test keeps that subtraction from underflowing.
  if (!followsTimeline && blockCycles + 2 * g20ms < now &&
      ((renderCycle < now && 5 * g20ms + blockCycles < now - renderCycle) ||
       now < renderCycle + g20ms / 2 + blockCycles)) {
    renderCycle = now - blockCycles - 2 * g20ms;
    renderFraction = 0;
  }

  // Writes from before the block change the registers without sound.
  const u64 queued = ringSize();
  u64 consumed = 0;
  // Writes at or before the render position are applied at once, changing registers without sound
  // for time already past.
  for (; consumed < queued && ringAt(consumed).cycle <= renderCycle; ++consumed) applyEvent(ringAt(consumed));

  // The clock is counted in ticks of eight cycles, so ticksPerSample is the number of ticks in one
  // output sample.
  const float ticksPerSample = static_cast<float>(clock * 0.125 / rate);
  const float perTick = 1.0f / ticksPerSample;
  for (HighPass& filter : highPass) filter.setDcBlockerRate(rate);
  const float targetGain = muted ? 0.0f : gain;
  if (!gainInitialised) {
    currentGain = targetGain;
    gainInitialised = true;
  }
  // The gain moves by gainStep per sample, so going from zero to one takes gainRampSeconds and
  // mute or gain changes do not jump.
  const float gainStep = 1.0f / (static_cast<float>(rate) * gainRampSeconds);

  // Speech, from the same card time on, added to both sides.
  const float* speech = nullptr;
  if (card->speech) {
    speechBuffer.assign(count, 0.0f);
    // Speech renders under the card's mutex, from the same card time and cycles per sample as the
    // chips.
    std::lock_guard<std::mutex> lock(card->mutex);
    card->speech->render(speechBuffer.data(), frames, rate, static_cast<double>(renderCycle) + renderFraction,
                         cyclesPerSample);
    speech = speechBuffer.data();
  }

  for (size_t frame = 0; frame < count; ++frame) {
    // The fractional part is carried from sample to sample so rounding does not drift. At 23.19
    // cycles per sample, renderCycle gains 23 on most samples and 24 on the one where the fraction
    // passes one.
    const double start = static_cast<double>(renderCycle) + renderFraction;
    renderFraction += cyclesPerSample;
    const double whole = std::floor(renderFraction);
    renderCycle += static_cast<u64>(whole);
    renderFraction -= whole;
    u64 sampleEnd = consumed;
    while (sampleEnd < queued && ringAt(sampleEnd).cycle <= renderCycle) ++sampleEnd;

    std::array<float, 2> filtered{};
    for (size_t chip = 0; chip < 2; ++chip) {
      AyChannelGenerator& gen = generator[chip];
      float integral = 0.0f;
      float position = 0.0f;
      for (u64 i = consumed; i < sampleEnd; ++i) {
        const AyWriteEvent& event = ringAt(i);
        if ((event.chip & 1) != chip) continue;
        // This is the write's place inside the sample, from 0 to 1. Clamping to the previous
        // position keeps the pieces in order: a write at 0.4 first renders 0.4 of the sample's
        // ticks with the old registers.
        const double offset = (static_cast<double>(event.cycle) - start) / cyclesPerSample;
        const float p = std::clamp(static_cast<float>(offset), position, 1.0f);
        integral += renderAy(ay8913[chip], gen, regs[chip], (p - position) * ticksPerSample);
        applyEvent(event);
        position = p;
      }
      // After the last write, the rest of the sample is rendered. Dividing the sum by
      // ticksPerSample averages it over the sample before the one-third scale and the filter.
      integral += renderAy(ay8913[chip], gen, regs[chip], (1.0f - position) * ticksPerSample);
      filtered[chip] = highPass[chip].filter(integral * perTick * oneThird);
    }
    consumed = sampleEnd;

    if (currentGain < targetGain) currentGain = std::min(currentGain + gainStep, targetGain);
    if (currentGain > targetGain) currentGain = std::max(currentGain - gainStep, targetGain);
    const float h = speech ? speech[frame] : 0.0f;
    if (right) {
      left[frame] = (filtered[0] + h) * currentGain;
      right[frame] = (filtered[1] + h) * currentGain;
    } else {
      // Mono averages the two chips, then adds speech at full weight.
      left[frame] = ((filtered[0] + filtered[1]) * 0.5f + h) * currentGain;
    }
  }

  // Consumed writes are dropped. Any writes beyond ringKeep are applied without sound and dropped
  // too, so the ring stays bounded while the register state stays current.
  ringDrop(consumed);
  const u64 waiting = ringSize();
  if (waiting > ringKeep) {
    const u64 surplus = waiting - ringKeep;
    for (u64 i = 0; i < surplus; ++i) applyEvent(ringAt(i));
    ringDrop(surplus);
  }
}
