#pragma once
// What every sound producer of the machine is to the mixer: a source of
// 32-bit float samples in [-1, 1] rendered on demand at the rate it was last
// told. The speaker, the cassette port, the drive noise and the Mockingboard
// implement both interfaces below.
//
// Threads: the mixer calls a source's render with the output's mutex held
// (on the host device's thread, or on the main thread for a WAV recording);
// a source takes its own mutex inside render, never the output's.

#include "services/Types.h"

class AudioSource {
 public:
  virtual ~AudioSource() = default;

  // Writes `frames` mono samples to `out`.
  virtual void renderMono(float* out, int frames) = 0;
  // Writes `frames` samples to each channel and returns true; a mono source
  // keeps this answer (false) and the mixer calls renderMono instead.
  virtual bool renderStereo(float* left, float* right, int frames) {
    (void)left;
    (void)right;
    (void)frames;
    return false;
  }

  // ---- the mixer's data about this source (written only by the mixer) ----
  float peak = 0.0f;       // decaying peak of the source's output
  float edgeRate = 0.0f;   // edges per second, refreshed about once a second of audio
  float lastLeft = 0.0f;   // last sample of the previous block (left, or mono)
  float lastRight = 0.0f;  // last right sample of the previous block (0 for a mono source)
  u32 edgeCount = 0;       // edges counted towards edgeRate
  u32 frameCount = 0;      // frames counted towards edgeRate
  float pan = 0.0f;        // mono sources only: -1 full left, 0 centre, +1 full right
};

// A source's output rate, told before it is mixed and again whenever the
// output's rate changes (possibly while it is not in any mix).
class RateAware {
 public:
  virtual ~RateAware() = default;
  // Samples per second to render at; 0 means 44,100.
  virtual void setSampleRate(unsigned rate) = 0;
};

// A source that can render in step with emulated time, as a capture run's
// recording needs, instead of trailing the machine at a latency of its own
// as real-time playback does.
class TimelineSource {
 public:
  virtual ~TimelineSource() = default;
  // From now on, block after block, render the emulated time from machine
  // cycle `startCycle` on, `cyclesPerFrame` machine cycles an output frame.
  // Called on the thread that renders, before its first block.
  virtual void followTimeline(u64 startCycle, double cyclesPerFrame) = 0;
};
