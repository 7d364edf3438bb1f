/*
 * Turns emulated cycles into WAV frames: the constructor ties the output to emulated time, and
 * each advance renders and appends only the frames newly due.
 */
#include "frontend/AudioPump.h"

#include "audio/AudioOutput.h"
#include "audio/WavRecorder.h"

namespace qelp {

AudioPump::AudioPump(WavRecorder& recorder, AudioOutput& output, double clockHz, u64 startCycle)
    : recorder(recorder), output(output), clockHz(clockHz) {
  if (recorder.rate() > 0 && clockHz > 0) output.followEmulatedTime(startCycle, clockHz / recorder.rate());
}

void AudioPump::advance(u64 cyclesSinceStart) {
  if (!recorder.isRecording() || !(clockHz > 0)) return;
  // Counted from the start and truncated, so rounding never adds up: at 44100 Hz and 1020484
  // clock, 510242 cycles give 22050 frames.
  const auto due = static_cast<u64>(static_cast<double>(recorder.rate()) *
                                    static_cast<double>(cyclesSinceStart) / clockHz);
  if (due <= framesDone) return;
  const u64 frames = due - framesDone;
  scratch.assign(2 * frames, 0.0f);
  output.render(scratch.data(), static_cast<int>(frames));
  recorder.append(scratch.data(), frames);
  framesDone = due;
}

}  // namespace qelp
