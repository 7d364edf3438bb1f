#include "audio/WavRecorder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <system_error>

#include "platform/FileHandle.h"
#include "platform/FileMove.h"
#include "services/AtomicFileWriter.h"

static_assert(std::endian::native == std::endian::little, "WAV samples are written in the host's byte order");

namespace {

namespace fs = std::filesystem;

void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

void putU16(u8* at, u32 value) {
  at[0] = static_cast<u8>(value);
  at[1] = static_cast<u8>(value >> 8);
}

void putU32(u8* at, u32 value) {
  putU16(at, value & 0xFFFF);
  putU16(at + 2, value >> 16);
}

// Copies the whole of `from` into an open file.
bool copyInto(const fs::path& from, qelp::platform::FileHandle& to) {
  std::ifstream in(from, std::ios::binary);
  std::vector<char> chunk(1 << 16);
  std::error_code ec;
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<size_t>(in.gcount());
    if (got > 0 && !to.writeAll(chunk.data(), got, ec)) return false;
  }
  return in.eof();
}

}  // namespace

i16 wavSampleFromFloat(float sample) {
  if (std::isnan(sample)) return 0;
  const double clamped = std::clamp(static_cast<double>(sample), -1.0, 1.0);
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

bool WavRecorder::begin(const fs::path& path, unsigned rate, int channelCount, std::string& error) {
  discard();
  if (channelCount < 1 || channelCount > 0xFFFF) {
    error = "cannot record " + std::to_string(channelCount) + " channels";
    return false;
  }
  targetPath = path;
  std::error_code ec;
  // A new file under a fresh name, never one found there.
  TempSibling created = createTempSibling(path, ec);
  tempPath = created.path;
  if (created.pathUnusable) {
    error = "cannot prepare " + tempPath.string() + ": " + ec.message();
    return false;
  }
  file = created.file.isOpen() ? created.file.releaseToStream("wb", ec) : nullptr;
  if (!file) {
    if (created.file.isOpen()) {
      created.file = {};
      removeQuietly(tempPath);
    }
    error = "cannot create " + tempPath.string();
    return false;
  }
  sampleRate = rate;
  channels = static_cast<u32>(channelCount);
  frameCount = 0;
  writeFailed = false;
  std::array<u8, headerBytes> header{};
  writeWavHeader(header, sampleRate, channels, 0);
  if (std::fwrite(header.data(), 1, header.size(), file) != header.size()) writeFailed = true;
  return true;
}

void WavRecorder::append(const float* frames, u64 count) {
  if (!file || count == 0) return;
  const u64 samples = count * channels;
  if (scratch.size() < samples) scratch.resize(samples);
  for (u64 i = 0; i < samples; ++i) scratch[i] = wavSampleFromFloat(frames[i]);
  if (std::fwrite(scratch.data(), sizeof(i16), samples, file) != samples) writeFailed = true;
  frameCount += count;
}

bool WavRecorder::finish(std::string& error, const fs::path& target) {
  if (!target.empty()) targetPath = target;
  if (!file) {
    error = "no recording in progress";
    return false;
  }
  std::array<u8, headerBytes> header{};
  writeWavHeader(header, sampleRate, channels, frameCount);
  const bool headerWritten = !writeFailed && std::fseek(file, 0, SEEK_SET) == 0 &&
                             std::fwrite(header.data(), 1, header.size(), file) == header.size();
  const bool closed = std::fclose(file) == 0;
  file = nullptr;
  if (!closed || !headerWritten) {
    error = "write failed: " + tempPath.string();
    removeQuietly(tempPath);
    return false;
  }

  std::error_code ec;
  if (commitTempFile(tempPath, targetPath, ec)) return true;
  const std::string why = ec.message();
  if (publishThroughCopy()) {
    removeQuietly(tempPath);
    return true;
  }
  const fs::path kept = keepRecording();
  error =
      "cannot publish " + targetPath.string() + " (" + why + "); the recording is kept as " + kept.string();
  return false;
}

bool WavRecorder::publishThroughCopy() {
  std::error_code ec;
  TempSibling second = createTempSibling(targetPath, ec);
  if (!second.file.isOpen()) return false;
  const bool copied = copyInto(tempPath, second.file) && second.file.close(ec);
  if (copied && commitTempFile(second.path, targetPath, ec)) return true;
  second.file = {};
  removeQuietly(second.path);
  return false;
}

fs::path WavRecorder::keepRecording() {
  const fs::path folder = tempPath.parent_path();
  const std::string stem = targetPath.stem().string();
  for (int n = 1; n <= maxKeptNumber; ++n) {
    const std::string name = n == 1 ? stem + ".kept.wav" : stem + ".kept-" + std::to_string(n) + ".wav";
    const fs::path candidate = folder / name;
    // The name is claimed by the rename itself, so nothing found there, or
    // put there meanwhile, is ever replaced.
    std::error_code ec;
    if (qelp::platform::moveFileNoReplace(tempPath, candidate, ec)) return candidate;
    if (ec != std::errc::file_exists) break;
  }
  return tempPath;
}

void WavRecorder::discard() {
  if (!file) return;
  std::fclose(file);
  file = nullptr;
  removeQuietly(tempPath);
}
