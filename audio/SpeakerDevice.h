#pragma once
// The Apple II's one-bit speaker. Every access to $C030-$C03F flips it; the
// CPU thread only stamps each flip on a timeline of CPU cycles (mapped
// through the speed setting), and the audio side rebuilds the square wave
// from the stamps when the mixer pulls it:
//
//   stamps --> 4 box sub-samples per output sample (the fraction of each
//              sub-sample the speaker spent high)
//          --> 64-tap windowed sinc over the last 64 sub-samples
//          --> DC blocker y = c.y' + x - x', c = 0.995^(44100/rate)
//          --> x 0.4 x volume
//
// The render cursor trails the newest flip by G = 0.1 s of timeline against
// a real device: when the emulation runs more than T = 0.2 s ahead it jumps
// to G behind the newest flip, and when it has overtaken the pending flips
// it jumps back to G before the oldest. In a capture run the audio pump
// renders in step with the emulation and no jump happens.
//
// Pending flips wait in a ring (doubling as needed, at most 16,384; the
// oldest are dropped in pairs so the level of the rest is unchanged). A
// flush (cold boot, hard reset) empties it and starts a new generation, so
// a render under way discards what it took instead of returning it.
//
// Threads: toggle, flush and the clock calls run on the CPU thread; render
// runs on the device's thread or the capture run's main thread. A flip
// costs the CPU thread no lock: its stamp goes into a single-producer inbox
// of 4,096, which whoever holds the mutex moves into the ring in order (the
// renderer at each take, the CPU thread itself when the inbox is full), so
// the ring's rules see every stamp as if it had been added at once. The
// mutex covers only bookkeeping (at most three short holds per block, never
// the filter); the render state belongs to the rendering thread.

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "audio/AudioSource.h"
#include "core/SoundDevices.h"
#include "services/Types.h"

class SpeakerDevice final : public AudioSource, public RateAware, public SpeakerSink {
 public:
  // ---- constants ----
  static constexpr double defaultClockHz = 1022727.0;
  static constexpr double latencySeconds = 0.1;    // G: how far the cursor trails the newest flip
  static constexpr u64 maxPendingToggles = 16384;  // ring cap
  static constexpr size_t initialRingSize = 1024;  // a power of two
  static constexpr u64 inboxSize = 4096;           // a power of two
  static constexpr size_t takenReserve = 2048;
  static constexpr int subSamples = 4;  // box-integrated sub-samples per output sample
  static constexpr size_t tapCount = 64;
  static constexpr double firstTapX = -12.370021073509811;  // (0 - 31.5) x pi/8
  static constexpr double tapStepX = 0.39269908169872414;   // pi/8
  static constexpr double outputGain = 0.4;
  static constexpr double dcCoefficientAt44100 = 0.995;
  static constexpr u32 defaultSampleRate = 44100;
  static constexpr double liveMinimumStaleSeconds = 0.25;  // live mode's least stale threshold
  static constexpr double liveConsumeGapSeconds = 0.05;    // live re-anchoring waits this long after a flip

  // ---- configuration (read without the mutex) ----
  std::atomic<double> clockHz{defaultClockHz};  // timeline units per second
  std::atomic<float> volume{1.0f};
  std::atomic<bool> muted{false};  // zeros out, but stamps are still consumed
  std::atomic<u32> sampleRate{defaultSampleRate};
  // Live mode follows syncEmulationTime instead of the newest flip alone;
  // nothing switches it on.
  bool live = false;

  // ---- clock mapping (the CPU thread's; changed under the mutex) ----
  u64 mapOriginCycle = 0;      // the cycle where the current mapping starts
  double mapOriginTime = 0.0;  // its timeline value
  double mapRatio = 1.0;       // timeline units per cycle after it
  bool mapIdentity = true;     // stamps are the cycles themselves

  // ---- flips on their way from the CPU thread (single producer) ----
  std::vector<u64> inbox = std::vector<u64>(inboxSize);  // stamps, slot = index mod inboxSize
  std::atomic<u64> inboxTail{0};                         // stamps put in, advanced by the CPU thread
  std::atomic<u64> inboxHead{0};                         // stamps moved to the ring, advanced under the mutex

  // ---- pending flips (under the mutex) ----
  std::mutex mutex;
  std::vector<u64> ring =
      std::vector<u64>(initialRingSize);  // stamps, oldest at ringHead; a power of two long
  u64 ringHead = 0;
  u64 ringCount = 0;
  u32 generation = 0;                  // incremented by every flush
  u64 emulationReached = 0;            // live mode: timeline value the emulation has reached
  u64 discardedToggles = 0;            // stamps thrown away as stale or flushed
  std::atomic<u64> newestToggle{0};    // stamp of the last flip (written under the mutex)
  std::atomic<u64> droppedToggles{0};  // statistics
  std::atomic<u64> resyncCount{0};
  std::atomic<bool> flushRequested{false};  // the next render clears its filter

  // ---- render state (the rendering thread) ----
  std::vector<u64> taken;                  // stamps moved out of the ring for the block
  u64 cursor = 0;                          // timeline position of the render
  u64 lastConsumedToggle = 0;              // stamp of the last flip rendered
  double phase = 0.0;                      // fraction of a timeline unit past cursor
  bool level = false;                      // the speaker's level; false = low
  std::array<double, tapCount> history{};  // box-integrated sub-samples, a ring
  u32 historyIndex = 0;                    // newest entry of history
  double dcPrevIn = 0.0;                   // DC blocker state
  double dcPrevOut = 0.0;
  std::array<double, tapCount> taps{};  // the windowed sinc
  double tapSum = 1.0;                  // sum of the taps (1 if they sum to 0)

  // ---- construction ----
  SpeakerDevice();
  ~SpeakerDevice() override;
  SpeakerDevice(const SpeakerDevice&) = delete;
  SpeakerDevice& operator=(const SpeakerDevice&) = delete;

  // ---- CPU side ----
  // One flip at this machine cycle ($C030-$C03F).
  void toggle(u64 cycle) override;
  // Live mode only: the emulation has run up to this cycle.
  void syncEmulationTime(u64 cycle);
  // Forgets every pending flip; the next render starts from a clear filter.
  void flush();
  // A new CPU clock (ignored unless > 0); the mapping returns to identity.
  void setClockHz(double hz);
  // From `cycle` on, each cycle counts actualHz / nominalHz timeline units
  // (ignored unless both are > 0); the timeline stays continuous.
  void setClockMapping(u64 cycle, double nominalHz, double actualHz);
  // The timeline value of a cycle, before rounding; on the CPU thread.
  double mapCycle(u64 cycle) const;
  // The flips waiting to be rendered (the inbox moved into the ring first).
  u64 pendingToggles();

  // ---- RateAware ----
  void setSampleRate(unsigned rate) override;

  // ---- AudioSource ----
  // Writes `frames` samples (nothing at all for frames < 1).
  void renderMono(float* out, int frames) override;

  // ---- the three steps of a render ----
  // What renderMono takes from the CPU side for one block, then hands back.
  struct Block {
    u32 generation = 0;      // the ring's generation when the stamps were taken
    double unitsPerSub = 0;  // timeline units per sub-sample
    double dcCoefficient = 0;
    size_t consumed = 0;  // taken stamps the synthesis has used
  };
  // Catches up, drops stale flips and moves the block's stamps into `taken`.
  // False when there is nothing to synthesise (rate 0: the block is zeros).
  bool takeBlock(int frames, Block& block);
  // Writes the block's samples from the stamps taken.
  void synthesise(float* out, int frames, Block& block);
  // Puts the stamps the block did not reach back at the head of the ring,
  // unless a flush came meanwhile.
  void returnLeftovers(const Block& block);

 private:
  // Moves the inbox into the ring; the caller holds the mutex.
  void drainInbox();
  // One stamp into the ring: doubling when needed, then the cap.
  void appendToRing(u64 stamp);
  // Ring positions wrap with a mask: the ring starts at a power of two and doubles.
  u64 ringMask() const { return ring.size() - 1; }
  // The stamp of a cycle: the cycle itself, or the mapping rounded.
  u64 stampFor(u64 cycle) const;
  // Drops the oldest pending stamps while `drop` says so, flipping the level
  // per stamp; the caller holds the mutex. Returns how many went.
  template <typename Predicate>
  u64 dropHeadWhile(Predicate drop);
  void clearRenderState();
};
