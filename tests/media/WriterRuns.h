#pragma once
// One run of each of the program's writers that put a new file in place of
// an old one, for the tests that try them all (in-process, and in the
// program they run as another user). The target is a 232,960-byte nibble
// image (a whole 5.25-inch disk), so that every writer takes it: an output
// written whole, an output published at its open and written on (a trace),
// a saved disk image, an image file that was not there when it was mounted,
// a block write-back, a file of a served host folder, a media cache entry.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "acquire/MediaCacheFiles.h"
#include "media/BlockWriteBack.h"
#include "media/DiskImage.h"
#include "media/FileIdentity.h"
#include "media/HostFileStore.h"
#include "media/ImageFileWriter.h"
#include "platform/FolderHandle.h"
#include "services/OutputFile.h"
#include "services/OutputLog.h"

namespace writerruns {

inline constexpr std::size_t imageBytes = 232960;
inline constexpr std::size_t blockBytes = 512;

// How a writer's run went: whether it said it wrote the file, why not, and
// the kept copy it names, if any.
struct Outcome {
  bool written = false;
  std::string reason;
  std::string kept;
};

inline std::vector<u8> newBytes() { return std::vector<u8>(imageBytes, 0xA5); }

inline Outcome fromOutput(const qelp::OutputOutcome& outcome) {
  return {outcome.written(), outcome.error.code.message(), outcome.kept.string()};
}

inline Outcome asOutput(const std::string& target) {
  const std::vector<u8> bytes = newBytes();
  return fromOutput(qelp::writeOutputWhole(target, bytes.data(), bytes.size()));
}

// Published at its open, then written on: the set-ID bits it takes over go
// on after the last write.
inline Outcome asTrace(const std::string& target) {
  qelp::OutputError error;
  std::unique_ptr<qelp::OutputLog> log = qelp::OutputLog::open(target, error);
  if (!log) return {false, error.code.message(), {}};
  const std::vector<u8> bytes = newBytes();
  log->write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return fromOutput(log->close());
}

// The guest changes one nibble of the mounted disk, which is then saved.
inline Outcome asDiskSave(const std::string& target) {
  DiskImage image;
  image.writeBackEnabled = true;
  if (!image.load(target)) return {false, image.lastError, {}};
  image.pokeNibble(3, 100, 0xD5);
  const bool saved = image.flush();
  return {saved, image.lastError, {}};
}

inline Outcome asUnmountedImage(const std::string& target) {
  const std::vector<u8> bytes = newBytes();
  const TempWriteOutcome outcome = writeThroughTempSibling(target, {{bytes.data(), bytes.size()}});
  return {outcome.failure == TempWriteOutcome::Failure::None, describeTempWriteFailure(outcome, target), {}};
}

// A write-back of block 2 of the volume the image holds.
inline qelp::CommitRequest blockRequest(const std::string& target) {
  qelp::CommitRequest request;
  request.valid = true;
  request.imagePath = target;
  request.dataOffset = 0;
  request.dataLength = 280 * blockBytes;
  request.changedElsewhere = std::make_shared<std::atomic<int>>(0);
  request.copyWritten = std::make_shared<std::atomic<bool>>(false);
  return request;
}

inline Outcome asBlockWriteBack(const std::string& target) {
  qelp::CommitRequest request = blockRequest(target);
  request.mountIdentity = readFileIdentity(target, true);
  request.dirtyBlocks = {2};
  request.blockBytes.assign(blockBytes, 0x5A);
  std::string message;
  const bool saved = request.run(message);
  return {saved, message, {}};
}

inline Outcome inHostFolder(const std::string& target) {
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::path(target).parent_path();
  const qelp::platform::FolderHandle handle = qelp::platform::FolderHandle::open(folder, ec);
  if (!handle.isOpen()) return {false, ec.message(), {}};
  const std::vector<u8> bytes = newBytes();
  std::string error;
  return {qelp::writeHostFileAtomically(handle, target, bytes, false, error) == qelp::WriteOutcome::written,
          error,
          {}};
}

inline Outcome asCacheEntry(const std::string& target) {
  const std::vector<u8> bytes = newBytes();
  std::string error;
  const bool written = writeBufferAtomicallyCreatingFolders(target, bytes, error);
  return {written, error, {}};
}

struct Writer {
  const char* name;
  Outcome (*run)(const std::string& target);
};

inline constexpr Writer everyWriter[] = {
    {"output", asOutput},
    {"trace", asTrace},
    {"disk-save", asDiskSave},
    {"unmounted-image", asUnmountedImage},
    {"block-write-back", asBlockWriteBack},
    {"host-folder", inHostFolder},
    {"cache", asCacheEntry},
};

}  // namespace writerruns
