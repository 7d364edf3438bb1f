#include "audio/TapeAudioDecoder.h"

#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>

namespace {

constexpr long feedFrames = 1024;  // file frames handed to the converter at a time
// One converter for every file, so a file decodes to the same samples on every run.
constexpr int converterType = SRC_SINC_MEDIUM_QUALITY;

}  // namespace

struct TapeAudioDecoder::State {
  SNDFILE* file = nullptr;
  SF_INFO info{};
  SRC_STATE* converter = nullptr;  // null when the file is at the output rate
  u32 outputRate = 0;
  double ratio = 1.0;              // output frames per file frame
  std::vector<float> interleaved;  // one read of the file, all channels
  std::vector<float> mono;         // the same frames averaged

  // Reads up to `frames` (at most feedFrames) file frames as mono into
  // `mono`; returns the count.
  long readMono(long frames) {
    frames = std::min(frames, feedFrames);
    const int channels = std::max(info.channels, 1);
    interleaved.resize(static_cast<size_t>(feedFrames) * static_cast<size_t>(channels));
    mono.resize(feedFrames);
    const sf_count_t got = sf_readf_float(file, interleaved.data(), frames);
    if (got <= 0) return 0;
    for (sf_count_t i = 0; i < got; ++i) {
      float sum = 0.0f;
      for (int c = 0; c < channels; ++c) sum += interleaved[static_cast<size_t>(i * channels + c)];
      mono[static_cast<size_t>(i)] = sum / static_cast<float>(channels);
    }
    return static_cast<long>(got);
  }
};

TapeAudioDecoder::TapeAudioDecoder() = default;

TapeAudioDecoder::~TapeAudioDecoder() { close(); }

long TapeAudioDecoder::feed(void* userData, float** data) {
  State& s = *static_cast<State*>(userData);
  const long got = s.readMono(feedFrames);
  *data = s.mono.data();
  return got;
}

bool TapeAudioDecoder::open(const std::string& path, u32 outputRate) {
  close();
  auto next = std::make_unique<State>();
  next->file = sf_open(path.c_str(), SFM_READ, &next->info);
  if (!next->file) return false;
  if (next->info.samplerate <= 0 || next->info.channels <= 0 || outputRate == 0) {
    sf_close(next->file);
    return false;
  }
  // Floats come back in [-1, 1] whatever the file's sample format.
  sf_command(next->file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  next->outputRate = outputRate;
  next->ratio = static_cast<double>(outputRate) / next->info.samplerate;
  if (static_cast<u32>(next->info.samplerate) != outputRate) {
    int error = 0;
    next->converter = src_callback_new(&TapeAudioDecoder::feed, converterType, 1, &error, next.get());
    if (!next->converter) {
      sf_close(next->file);
      return false;
    }
  }
  state = std::move(next);
  return true;
}

void TapeAudioDecoder::close() {
  if (!state) return;
  if (state->converter) src_delete(state->converter);
  sf_close(state->file);
  state.reset();
}

bool TapeAudioDecoder::isOpen() const { return state != nullptr; }

u64 TapeAudioDecoder::read(float* out, u64 frames) {
  if (!state || frames == 0) return 0;
  if (!state->converter) {
    u64 done = 0;
    while (done < frames) {
      const long got = state->readMono(static_cast<long>(std::min<u64>(frames - done, feedFrames)));
      if (got <= 0) break;
      std::copy_n(state->mono.begin(), got, out + done);
      done += static_cast<u64>(got);
    }
    return done;
  }
  const long got = src_callback_read(state->converter, state->ratio, static_cast<long>(frames), out);
  return got > 0 ? static_cast<u64>(got) : 0;
}

u64 TapeAudioDecoder::lengthFrames() const {
  if (!state || state->info.frames <= 0 || state->info.frames == SF_COUNT_MAX) return 0;
  return static_cast<u64>(static_cast<double>(state->info.frames) * state->ratio);
}

bool TapeAudioDecoder::seek(u64 frame) {
  if (!state) return false;
  const auto fileFrame = static_cast<sf_count_t>(static_cast<double>(frame) / state->ratio);
  if (sf_seek(state->file, fileFrame, SEEK_SET) < 0) return false;
  if (state->converter) src_reset(state->converter);
  return true;
}
