#pragma once
// A 16-bit PCM WAV recording of the capture run's mix. The samples stream
// into a new temporary file beside the target; finish writes the final
// sizes into the header and publishes the file by replacing the target. A
// recording is never lost: when the target cannot be replaced it is kept
// beside it as "<stem>.kept.wav" (or "<stem>.kept-<n>.wav", n = 2-999, the
// first name nothing holds; no existing file is ever replaced), and when no
// such name is free it stays at the temporary path; the error names it. A
// kept copy is an ordinary new file (mode 0666 less the umask).
//
// A target that is a FIFO or a device (/dev/stdout among them) is never
// replaced: the recording is held in an unnamed file in the system's
// temporary folder, and finish writes the whole file, final header first,
// into the target.
//
// Layout (little-endian): "RIFF", data + 36, "WAVE", "fmt ", 16, 1 (PCM),
// channels, rate, rate x channels x 2, channels x 2, 16, "data", data size,
// then the samples. The size fields saturate at the largest whole frame
// count below 0xFFFFFFDB bytes; the samples themselves are all written.
//
// Failures come back as text; nothing is logged here.

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "services/Types.h"

class WavRecorder {
 public:
  static constexpr size_t headerBytes = 44;
  static constexpr u32 maxDataBytes = 0xFFFFFFDB;  // the size fields saturate below this
  static constexpr int maxKeptNumber = 999;        // "<stem>.kept-999.wav" is the last name tried

  WavRecorder() = default;
  // Discards an unfinished recording.
  ~WavRecorder();
  WavRecorder(const WavRecorder&) = delete;
  WavRecorder& operator=(const WavRecorder&) = delete;

  // Starts a recording for `path` (abandoning one under way): creates the
  // temporary file and writes a header for 0 frames. False with the reason
  // ("cannot prepare <temp>: <why>" when something else holds the temporary
  // name, else "cannot create <path>: <why>").
  [[nodiscard]] bool begin(const std::filesystem::path& path, unsigned rate, int channels,
                           std::string& error);
  // Appends `count` interleaved float frames: each sample clamped to
  // [-1, 1], scaled by 32,767 and rounded half away from zero (NaN is 0). A
  // write error is remembered for finish; the frames are counted anyway.
  void append(const float* frames, u64 count);
  // Completes the header and publishes the file at `target`, or at the path
  // given to begin when `target` is empty. False with the reason: "no
  // recording in progress", "cannot write <target>: <why>" (the recording
  // could not be written whole and is deleted, or a FIFO or device target
  // did not take it), or "cannot publish <target> (<why>); the recording is
  // kept as <path>".
  [[nodiscard]] bool finish(std::string& error, const std::filesystem::path& target = {});
  // Closes and deletes an unfinished recording; nothing when none is open.
  void discard();

  bool isRecording() const { return file != nullptr; }
  u64 framesRecorded() const { return frameCount; }
  unsigned rate() const { return sampleRate; }
  // The temporary file being written; empty when there is none or it has
  // no name (a recording for a FIFO or a device).
  const std::filesystem::path& temporaryPath() const { return tempPath; }

 private:
  struct StreamCloser {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
  };
  using OwnedStream = std::unique_ptr<std::FILE, StreamCloser>;

  // Opens the file the recording streams into; false with the reason.
  bool openRecordingFile(const std::filesystem::path& path, std::string& error);
  // Replaces the target with the finished recording, else keeps it beside.
  bool publish(std::string& error);
  // The finished recording open for reading from its start: the unnamed
  // file itself, or the temporary file opened again into `reopened`.
  std::FILE* readableRecording(OwnedStream& reopened) const;
  // Writes the whole recording into the FIFO or device at the target.
  bool writeIntoTarget(std::error_code& ec);
  // Publishes through a second temporary copy of the recording.
  bool publishThroughCopy();
  // Moves or copies the recording to the first free kept name; the path it
  // ends up at (the temporary path, or empty for an unnamed recording, when
  // no name could be claimed).
  std::filesystem::path keepRecording();
  // Closes the stream and deletes the temporary file, if it has a name.
  void closeAndDelete();

  std::FILE* file = nullptr;         // the recording's stream, null when no recording is open
  std::filesystem::path targetPath;  // where the recording is published
  std::filesystem::path tempPath;    // the temporary sibling being written; empty: an unnamed file
  u32 sampleRate = 0;
  u32 channels = 0;
  u64 frameCount = 0;        // frames appended so far
  bool writeFailed = false;  // a write came up short
  int writeError = 0;        // errno of the first write that came up short
  std::vector<i16> scratch;  // conversion buffer, grown to the largest block
};

// The 44-byte header of a recording of `frames` frames.
void writeWavHeader(std::array<u8, WavRecorder::headerBytes>& header, unsigned rate, unsigned channels,
                    u64 frames);

// One float sample as a 16-bit sample: clamped, x 32,767, halves away from zero, NaN 0.
i16 wavSampleFromFloat(float sample);
