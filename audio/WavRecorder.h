#pragma once
// A 16-bit PCM WAV recording of the capture run's mix, written through the
// one writer of outputs (services/OutputFile.h). The samples stream into a
// new temporary file beside the target; finish writes the final sizes into
// the header and publishes the file by replacing the target. A recording is
// never lost: when the target cannot be replaced it is kept beside it as
// "<stem>.kept.wav" (or "<stem>.kept-<n>.wav", n = 2-999, the first name
// nothing holds; no existing file is ever replaced), and when no such name
// is free it stays at the temporary path. A kept copy is an ordinary new
// file (mode 0666 less the umask).
//
// A target that is a FIFO or a device (/dev/stdout among them) is never
// replaced: the recording is held in a nameless file in the system's
// temporary folder, and finish writes the whole file, final header first,
// into the target; a stop request that ends the wait for its reader keeps
// the recording beside it as above.
//
// Layout (little-endian): "RIFF", data + 36, "WAVE", "fmt ", 16, 1 (PCM),
// channels, rate, rate x channels x 2, channels x 2, 16, "data", data size,
// then the samples. The size fields saturate at the largest whole frame
// count below 0xFFFFFFDB bytes; the samples themselves are all written.
//
// Failures come back as values; nothing is logged here.

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "services/OutputFile.h"
#include "services/Types.h"

class WavRecorder {
 public:
  static constexpr size_t headerBytes = 44;
  static constexpr u32 maxDataBytes = 0xFFFFFFDB;  // the size fields saturate below this
  static constexpr size_t pendingSamples = 32768;  // samples gathered before they are written

  // What a recording needs of its file: the header is written again at the
  // end, and a kept copy is named ".wav". The check before a run asks the
  // writer's judgement with these.
  static qelp::OutputOptions outputOptions();

  WavRecorder() = default;
  // Discards an unfinished recording.
  ~WavRecorder();
  WavRecorder(const WavRecorder&) = delete;
  WavRecorder& operator=(const WavRecorder&) = delete;

  // Starts a recording for `path` (abandoning one under way): opens the
  // output and writes a header for 0 frames. False with the writer's reason
  // (invalid argument for a channel count outside 1-65535).
  [[nodiscard]] bool begin(const std::filesystem::path& path, unsigned rate, int channels,
                           qelp::OutputError& error);
  // Appends `count` interleaved float frames: each sample clamped to
  // [-1, 1], scaled by 32,767 and rounded half away from zero (NaN is 0). A
  // write error is remembered for finish; the frames are counted anyway.
  void append(const float* frames, u64 count);
  // Completes the header and publishes the file at the path given to begin.
  // The outcome's error tells why it was not (the recording, when it could
  // not be written whole, is deleted; when only the target refused it, it
  // is kept and the outcome says where). Not recording: "bad file descriptor".
  [[nodiscard]] qelp::OutputOutcome finish();
  // Closes and deletes an unfinished recording; nothing when none is open.
  void discard();

  bool isRecording() const { return output.isOpen(); }
  u64 framesRecorded() const { return frameCount; }
  unsigned rate() const { return sampleRate; }

 private:
  // Hands the gathered samples to the output.
  void writePending();

  qelp::OutputFile output;  // the recording's file, not open when no recording is
  u32 sampleRate = 0;
  u32 channels = 0;
  u64 frameCount = 0;        // frames appended so far
  std::vector<i16> pending;  // converted samples not yet written
};

// The 44-byte header of a recording of `frames` frames.
void writeWavHeader(std::array<u8, WavRecorder::headerBytes>& header, unsigned rate, unsigned channels,
                    u64 frames);

// One float sample as a 16-bit sample: clamped, x 32,767, halves away from zero, NaN 0.
i16 wavSampleFromFloat(float sample);
