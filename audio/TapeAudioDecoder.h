#pragma once
// A sound file read as the tape's audio: mono float samples at the output
// rate. libsndfile decodes the file (WAV, FLAC, Ogg Vorbis, Opus, MP3), the
// channels of each frame are averaged, and libsamplerate converts the rate
// with one fixed converter, so the same file always gives the same samples.
//
// Lengths and positions are in frames at the output rate: the file's own
// frames scaled by output rate / file rate.

#include <memory>
#include <string>
#include <vector>

#include "services/Types.h"

class TapeAudioDecoder {
 public:
  TapeAudioDecoder();
  ~TapeAudioDecoder();
  TapeAudioDecoder(const TapeAudioDecoder&) = delete;
  TapeAudioDecoder& operator=(const TapeAudioDecoder&) = delete;

  // Opens the file for reading at `outputRate`; false when libsndfile
  // cannot decode it (nothing stays open then).
  bool open(const std::string& path, u32 outputRate);
  void close();
  bool isOpen() const;
  // Up to `frames` samples into `out`; fewer at the end of the file.
  u64 read(float* out, u64 frames);
  // The file's frames at the output rate, or 0 when the file cannot tell.
  u64 lengthFrames() const;
  // Moves to that output frame (the file position it maps to, the converter
  // restarted); false when the file cannot seek there.
  bool seek(u64 frame);

 private:
  struct State;
  // Fills the converter's input with mono frames of the file (libsamplerate's callback).
  static long feed(void* userData, float** data);
  std::unique_ptr<State> state;
};
