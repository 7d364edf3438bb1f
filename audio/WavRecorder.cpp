#include "audio/WavRecorder.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <memory>
#include <system_error>

#include "platform/FileHandle.h"
#include "platform/FileMove.h"
#include "platform/HostFolders.h"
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

std::error_code errnoCode(int value) { return {value != 0 ? value : EIO, std::system_category()}; }

// Copies the whole of a stream, from its start, into an open file.
bool copyInto(std::FILE* from, qelp::platform::FileHandle& to, std::error_code& ec) {
  if (std::fseek(from, 0, SEEK_SET) != 0) {
    ec = errnoCode(errno);
    return false;
  }
  std::vector<char> chunk(1 << 16);
  for (;;) {
    const size_t got = std::fread(chunk.data(), 1, chunk.size(), from);
    if (got > 0 && !to.writeAll(chunk.data(), got, ec)) return false;
    if (got < chunk.size()) break;
  }
  ec = std::ferror(from) ? errnoCode(errno) : std::error_code();
  return !ec;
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

bool WavRecorder::openRecordingFile(const fs::path& path, std::string& error) {
  std::error_code ec;
  const auto failed = [&] {
    error = "cannot create " + path.string() + ": " + (ec ? ec : errnoCode(0)).message();
    return false;
  };
  if (isWrittenInPlace(path)) {
    // A pipe or a device takes the whole file at the end, so its bytes wait
    // in an unnamed file, not beside a target whose folder may take none.
    if (!resolveWriteTarget(path, ec)) return failed();
    qelp::platform::FileHandle unnamed =
        qelp::platform::FileHandle::createUnnamed(qelp::platform::tempFolder(), ec);
    if (unnamed.isOpen()) file = unnamed.releaseToStream("w+b", ec);
    return file ? true : failed();
  }
  // A new file under a fresh name, never one found there.
  TempSibling created = createTempSibling(path, ec);
  if (created.pathUnusable) {
    error = "cannot prepare " + created.path.string() + ": " + ec.message();
    return false;
  }
  if (created.file.isOpen()) file = created.file.releaseToStream("wb", ec);
  if (!file) {
    if (created.file.isOpen()) {
      created.file = {};
      removeQuietly(created.path);
    }
    return failed();
  }
  tempPath = created.path;
  return true;
}

bool WavRecorder::begin(const fs::path& path, unsigned rate, int channelCount, std::string& error) {
  discard();
  if (channelCount < 1 || channelCount > 0xFFFF) {
    error = "cannot record " + std::to_string(channelCount) + " channels";
    return false;
  }
  targetPath = path;
  tempPath.clear();
  if (!openRecordingFile(path, error)) return false;
  sampleRate = rate;
  channels = static_cast<u32>(channelCount);
  frameCount = 0;
  writeFailed = false;
  writeError = 0;
  std::array<u8, headerBytes> header{};
  writeWavHeader(header, sampleRate, channels, 0);
  if (std::fwrite(header.data(), 1, header.size(), file) != header.size()) {
    writeFailed = true;
    writeError = errno;
  }
  return true;
}

void WavRecorder::append(const float* frames, u64 count) {
  if (!file || count == 0) return;
  const u64 samples = count * channels;
  if (scratch.size() < samples) scratch.resize(samples);
  for (u64 i = 0; i < samples; ++i) scratch[i] = wavSampleFromFloat(frames[i]);
  if (std::fwrite(scratch.data(), sizeof(i16), samples, file) != samples && !writeFailed) {
    writeFailed = true;
    writeError = errno;
  }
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
  bool whole = !writeFailed;
  if (whole &&
      (std::fseek(file, 0, SEEK_SET) != 0 ||
       std::fwrite(header.data(), 1, header.size(), file) != header.size() || std::fflush(file) != 0)) {
    whole = false;
    writeError = errno;
  }
  if (!whole) {
    closeAndDelete();
    error = "cannot write " + targetPath.string() + ": " + errnoCode(writeError).message();
    return false;
  }
  std::error_code ec;
  if (isWrittenInPlace(targetPath)) {
    const bool written = writeIntoTarget(ec);
    closeAndDelete();
    if (!written) error = "cannot write " + targetPath.string() + ": " + ec.message();
    return written;
  }
  return publish(error);
}

std::FILE* WavRecorder::readableRecording(OwnedStream& reopened) const {
  if (tempPath.empty()) return file;  // the unnamed file is open for reading too
  reopened.reset(std::fopen(tempPath.c_str(), "rb"));
  return reopened.get();
}

bool WavRecorder::writeIntoTarget(std::error_code& ec) {
  if (!resolveWriteTarget(targetPath, ec)) return false;
  OwnedStream reopened;
  std::FILE* source = readableRecording(reopened);
  if (!source) {
    ec = errnoCode(errno);
    return false;
  }
  qelp::platform::FileHandle into = qelp::platform::FileHandle::openExistingForWriting(targetPath, ec);
  return into.isOpen() && copyInto(source, into, ec) && into.close(ec);
}

bool WavRecorder::publish(std::string& error) {
  std::error_code ec;
  if (!tempPath.empty()) {
    const bool closed = std::fclose(file) == 0;
    const int closeError = errno;
    file = nullptr;
    if (!closed) {
      closeAndDelete();
      error = "cannot write " + targetPath.string() + ": " + errnoCode(closeError).message();
      return false;
    }
    if (commitTempFile(tempPath, targetPath, ec)) {
      tempPath.clear();
      return true;
    }
  } else {
    // The pipe or device the recording was for is gone: a file takes its place.
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  const std::string why = ec.message();
  if (publishThroughCopy()) {
    closeAndDelete();
    return true;
  }
  const fs::path kept = keepRecording();
  // Kept where it is now: no longer a file of ours to delete.
  tempPath.clear();
  closeAndDelete();
  error = "cannot publish " + targetPath.string() + " (" + why + "); the recording is kept as " +
          (kept.empty() ? std::string("nothing: no copy could be made") : kept.string());
  return false;
}

bool WavRecorder::publishThroughCopy() {
  std::error_code ec;
  OwnedStream reopened;
  std::FILE* source = readableRecording(reopened);
  if (!source) return false;
  TempSibling second = createTempSibling(targetPath, ec);
  if (!second.file.isOpen()) return false;
  const bool copied = copyInto(source, second.file, ec) && second.file.close(ec);
  if (copied && commitTempFile(second.path, targetPath, ec)) return true;
  second.file = {};
  removeQuietly(second.path);
  return false;
}

fs::path WavRecorder::keepRecording() {
  const fs::path named = withoutTrailingSeparators(targetPath);
  const fs::path folder = tempPath.empty() ? resolveWriteTarget(named).parent_path() : tempPath.parent_path();
  const std::string stem = named.stem().string();
  for (int n = 1; n <= maxKeptNumber; ++n) {
    const std::string name = n == 1 ? stem + ".kept.wav" : stem + ".kept-" + std::to_string(n) + ".wav";
    const fs::path candidate = folder / name;
    // The name is claimed by the rename or the exclusive create itself, so
    // nothing found there, or put there meanwhile, is ever replaced.
    std::error_code ec;
    if (!tempPath.empty()) {
      if (qelp::platform::moveFileNoReplace(tempPath, candidate, ec)) return candidate;
    } else {
      qelp::platform::FileHandle copy = qelp::platform::FileHandle::createExclusive(candidate, ec);
      if (copy.isOpen()) {
        if (copyInto(file, copy, ec) && copy.close(ec)) return candidate;
        copy = {};
        removeQuietly(candidate);
        return {};
      }
    }
    if (ec != std::errc::file_exists) break;
  }
  return tempPath;
}

void WavRecorder::discard() {
  if (file) closeAndDelete();
}

void WavRecorder::closeAndDelete() {
  if (file) std::fclose(file);
  file = nullptr;
  if (!tempPath.empty()) removeQuietly(tempPath);
  tempPath.clear();
}
