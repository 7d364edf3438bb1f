/*
 * Converts interleaved float frames to 16-bit samples, gathers them in `pending` and streams them
 * through `output` after a header written for 0 frames. begin must come first: it opens the
 * output, resets the counters and writes that header so the samples start at byte 44. finish
 * flushes what is still gathered, then rewrites the header at offset 0 with the real frame count
 * before publishing. Write errors met while streaming are not checked here and only show when
 * finish completes.
 */
#include "audio/WavRecorder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <system_error>

static_assert(std::endian::native == std::endian::little, "WAV samples are written in the host's byte order");

namespace {

namespace fs = std::filesystem;

// Little-endian whatever the host's order, as the RIFF size fields need.
void putU16(u8* at, u32 value) {
  at[0] = static_cast<u8>(value);
  at[1] = static_cast<u8>(value >> 8);
}

void putU32(u8* at, u32 value) {
  putU16(at, value & 0xFFFF);
  putU16(at + 2, value >> 16);
}

}  // namespace

i16 wavSampleFromFloat(float sample) {
  if (std::isnan(sample)) return 0;
  const double clamped = std::clamp(static_cast<double>(sample), -1.0, 1.0);
  // Examples: 0.5 gives 16383.5, rounded to 16384; -1.0 gives -32767, so -32768 never appears.
  return static_cast<i16>(std::round(clamped * 32767.0));  // halves away from zero
}

void writeWavHeader(std::array<u8, WavRecorder::headerBytes>& header, unsigned rate, unsigned channels,
                    u64 frames) {
  const u64 blockBytes = static_cast<u64>(channels) * 2;
  // The size fields saturate at the last whole frame below the cap.
  const u64 cap = blockBytes == 0 ? 0 : WavRecorder::maxDataBytes - WavRecorder::maxDataBytes % blockBytes;
  const u64 dataBytes = blockBytes == 0 ? 0 : std::min(frames, cap / blockBytes) * blockBytes;
  u8* h = header.data();
  std::copy_n("RIFF", 4, h);
  putU32(h + 4, static_cast<u32>(dataBytes + 36));
  std::copy_n("WAVE", 4, h + 8);
  std::copy_n("fmt ", 4, h + 12);
  putU32(h + 16, 16);
  putU16(h + 20, 1);
  putU16(h + 22, channels);
  putU32(h + 24, rate);
  putU32(h + 28, static_cast<u32>(static_cast<u64>(rate) * blockBytes));
  putU16(h + 32, static_cast<u32>(blockBytes));
  putU16(h + 34, 16);
  std::copy_n("data", 4, h + 36);
  putU32(h + 40, static_cast<u32>(dataBytes));
}

WavRecorder::~WavRecorder() { discard(); }

qelp::OutputOptions WavRecorder::outputOptions() { return {.seekable = true, .keptExtension = ".wav"}; }

bool WavRecorder::begin(const fs::path& path, unsigned rate, int channelCount, qelp::OutputError& error) {
  // Abandons any recording already under way before this one replaces it.
  discard();
  error = {};
  // The channel count goes into a 16-bit header field, hence the upper bound.
  if (channelCount < 1 || channelCount > 0xFFFF) {
    error.code = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  output = qelp::OutputFile::open(path, outputOptions(), error);
  if (!output.isOpen()) return false;
  sampleRate = rate;
  channels = static_cast<u32>(channelCount);
  frameCount = 0;
  pending.clear();
  std::array<u8, headerBytes> header{};
  writeWavHeader(header, sampleRate, channels, 0);
  qelp::OutputError ignored;  // a failure sticks to the output and shows at finish
  (void)output.write(header.data(), header.size(), ignored);
  return true;
}

void WavRecorder::append(const float* frames, u64 count) {
  if (!output.isOpen() || count == 0) return;
  const u64 samples = count * channels;
  for (u64 i = 0; i < samples; ++i) pending.push_back(wavSampleFromFloat(frames[i]));
  // Checked once per call, so `pending` may pass the threshold by up to one call's samples.
  if (pending.size() >= pendingSamples) writePending();
  frameCount += count;
}

void WavRecorder::writePending() {
  if (pending.empty()) return;
  qelp::OutputError ignored;  // a failure sticks to the output and shows at finish
  (void)output.write(pending.data(), pending.size() * sizeof(i16), ignored);
  pending.clear();
}

qelp::OutputOutcome WavRecorder::finish() {
  qelp::OutputOutcome outcome;
  if (!output.isOpen()) {
    outcome.error.code = std::make_error_code(std::errc::bad_file_descriptor);
    return outcome;
  }
  writePending();
  std::array<u8, headerBytes> header{};
  writeWavHeader(header, sampleRate, channels, frameCount);
  // A header that cannot be rewritten leaves the file's sizes wrong, so the recording is
  // abandoned.
  if (!output.writeAt(0, header.data(), header.size(), outcome.error)) {
    output.abandon();
    return outcome;
  }
  return output.commitOrKeep();
}

void WavRecorder::discard() {
  pending.clear();
  output.abandon();
}
