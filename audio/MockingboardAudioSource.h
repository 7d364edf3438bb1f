#pragma once
// The Mockingboard's sound source: turns the card's queue of timed AY
// register writes into float samples when the audio output pulls a block.
//
// It keeps its own copy of both chips' registers and one generator a chip,
// replays each write at its exact place inside the output sample, trails
// the CPU by a fixed latency, removes DC with a 20 Hz high-pass a chip and
// puts AY 1 on the left, AY 2 on the right. A card with speech adds the
// SSI-263's samples, rendered under the card's mutex from the same card
// time, to both sides.
//
// Pacing: the source renders the card-clock span that ends 40 ms plus one
// block behind the newest card time it has seen, and jumps back to that
// latency when it falls more than 100 ms behind or comes within 10 ms of
// the newest write. A capture run's recording sets it on the emulated
// timeline instead (followTimeline): block after block it renders the card
// time the audio pump has reached, with no latency and no jumps.
//
// It starts from the registers as they stood before the oldest write still
// queued, so each queued write is heard at its own cycle, never early.
// Everything here belongs to the thread that pulls the audio output, except
// the clock fields and the rate, which the card's setters store (relaxed
// atomics).

#include <array>
#include <atomic>
#include <vector>

#include "audio/AudioSource.h"
#include "audio/AyCapture.h"
#include "audio/AyChannelGenerator.h"
#include "audio/MockingboardCard.h"
#include "services/Types.h"

class MockingboardCard::AudioSrc final : public AudioSource, public RateAware, public TimelineSource {
 public:
  // ---- constants ----
  static constexpr size_t ringSlots = 32769;   // holds 32,768 events
  static constexpr u64 ringKeep = 16384;       // events kept after a block; the rest apply silently
  static constexpr float defaultGain = 0.35f;  // AY output at full volume on one channel: 1/3 x 0.35
  static constexpr float gainRampSeconds = 0.005f;
  static constexpr size_t speechBufferFloats = 8192;
  static constexpr u32 defaultSampleRate = 44100;

  // A second-order Butterworth high-pass at 20 Hz, in single precision.
  struct HighPass {
    u32 rate = 0;  // the sample rate the coefficients are for
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;  // history

    // New coefficients for `sampleRate` (nothing for 0 or the same rate); the history is kept.
    void setDcBlockerRate(u32 sampleRate);
    float filter(float x);
  };

  // ---- configuration ----
  MockingboardCard* card;  // not owned
  std::atomic<u32> sampleRate{defaultSampleRate};
  float gain = defaultGain;
  bool muted = false;  // nothing sets it
  std::atomic<double> cpuClockHz{MockingboardCard::defaultCpuClockHz};
  std::atomic<double> timingClockHz{0.0};
  std::atomic<double> nominalClockHz{0.0};

  // ---- rendering state ----
  float currentGain = 0.0f;
  bool gainInitialised = false;
  std::vector<float> speechBuffer;                      // the speech chip's samples for one block
  std::array<AyChannelGenerator, 2> generator;          // AY 1, AY 2
  std::array<AyChannelGenerator::Registers, 2> regs{};  // registers as the synthesis sees them
  bool regsValid = false;
  u64 renderCycle = 0;             // card-clock position of the next output sample
  double renderFraction = 0;       // and its fraction
  std::vector<AyWriteEvent> ring;  // ringSlots events taken from the card
  u64 ringHead = 0;
  u64 ringTail = 0;
  u32 seenGeneration = 0;  // the card's queueGeneration last seen
  std::array<HighPass, 2> highPass;
  bool followsTimeline = false;        // rendering the pump's card time, without pacing
  double timelineCyclesPerSample = 0;  // card cycles an output sample on that timeline

  // ---- construction ----
  explicit AudioSrc(MockingboardCard& owner);

  // ---- rendering ----
  // The mix of both chips.
  void renderMono(float* out, int frames) override;
  // AY 1 to the left, AY 2 to the right; true.
  bool renderStereo(float* left, float* right, int frames) override;
  // The output rate (0 means 44,100); makes room for a block of speech.
  void setSampleRate(unsigned rate) override;
  // Renders from the card time of machine cycle `startCycle` on,
  // `cyclesPerFrame` machine cycles an output sample, with no latency; a
  // flush no longer restarts the time base.
  void followTimeline(u64 startCycle, double cyclesPerFrame) override;

 private:
  // A block: right null renders the mono mix into left.
  void render(float* left, float* right, int frames);
  u64 ringSize() const { return (ringTail + ringSlots - ringHead) % ringSlots; }
  const AyWriteEvent& ringAt(u64 index) const { return ring[(ringHead + index) % ringSlots]; }
  void ringPush(const AyWriteEvent& event);
  void ringDrop(u64 count);
  void applyEvent(const AyWriteEvent& event);
};
