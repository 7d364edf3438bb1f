#pragma once
// Feeds a capture run's WAV recording after every frame: the frames due for
// the emulated time so far (the recording's rate x the cycles run / the CPU
// clock, truncated) are rendered from the audio output's mix and appended.
// The timing comes from emulated cycles only, so two runs of the same
// command give the same file: the output follows emulated time from the
// pump's first cycle on, through stops of the machine, and its sources
// render in step with it, without a real-time latency of their own.

#include <vector>

#include "services/Types.h"

class AudioOutput;
class WavRecorder;

namespace qelp {

class AudioPump {
 public:
  // clockHz: the CPU cycles of one emulated second (the standard's nominal
  // clock times --speed); startCycle: the machine cycle the recording
  // starts at, from which advance counts.
  AudioPump(WavRecorder& recorder, AudioOutput& output, double clockHz, u64 startCycle);

  // Brings the recording up to `cyclesSinceStart` cycles of the run.
  void advance(u64 cyclesSinceStart);

 private:
  WavRecorder& recorder;       // not owned
  AudioOutput& output;         // not owned; the mix to record
  double clockHz;              // CPU cycles per emulated second
  u64 framesDone = 0;          // audio frames already written
  std::vector<float> scratch;  // one render's interleaved stereo frames
};

}  // namespace qelp
