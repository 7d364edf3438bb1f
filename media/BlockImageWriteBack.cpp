// CommitRequest::run for block images: one write-back of a backing's dirty
// blocks into its image file, on the executor's task.
//
// In order: wait for the backing's earlier write-backs (the barrier chain),
// take the process-wide block write-back mutex, then
//   - hand a folder-backed volume to the folder pass (BlockFolderWriteBack.cpp);
//   - refuse to touch a file that another program changed since it was
//     mounted, or anything at the name when it no longer names the mounted
//     file (the backing diverts to a guest copy at its next step);
//   - create the guest copy whole, moved into place without ever replacing
//     a file: a name someone else's file holds is passed over for the next
//     free one, so only a copy this backing made is ever patched (the image
//     writer's new copy, media/ImageFileWriter.h);
//   - else read the mounted file, patch the blocks in, write a temporary
//     sibling and swap it in for that file, and only for it, in one step
//     (the image writer's guarded write, media/ImageFileWriter.h).
// The image is replaced whole or not at all, and no temporary file is left.

#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "media/BlockWriteBack.h"
#include "media/ImageFileWriter.h"
#include "media/MediaSaveRegistry.h"
#include "platform/FileHandle.h"
#include "platform/IdentifiedFile.h"
#include "platform/ReplacedFile.h"
#include "services/CountText.h"
#include "services/Logger.h"
#include "services/PathWalk.h"
#include "services/TemporaryFile.h"

namespace fs = std::filesystem;

namespace qelp {

namespace {

constexpr const char* logCategory = "HDV";
constexpr u64 bytesPerBlock = 512;
constexpr u64 maxImageBytes = 67108864;  // 64 MiB

// Serialises every block write-back of the process.
std::mutex& blockWriteBackMutex() {
  static std::mutex mutex;
  return mutex;
}

bool fail(std::string& message, std::string text) {
  message = std::move(text);
  logWarn(logCategory, message);
  return false;
}

// Why a write-back found the image replaced after the look that passed it.
constexpr const char* replacedWords = "another file was put in its place";

// How a write-back that leaves the image as it is ends its message.
constexpr const char* copyAtTheNextSave =
    ": your disk goes to a copy beside it (.guest-\u2026) at the next save (repeat the command).";

// Names tried for a guest copy: the planned one, then "<stem>-2<ext>" up to this.
constexpr int maxGuestCopyNames = 100;

fs::path guestCopyCandidate(const fs::path& planned, int n) {
  if (n == 1) return planned;
  return planned.parent_path() /
         (planned.stem().string() + "-" + std::to_string(n) + planned.extension().string());
}

}  // namespace

bool CommitRequest::createGuestCopy(std::string& message, std::string* note) {
  const fs::path planned(imagePath);
  for (int n = 1; n <= maxGuestCopyNames; ++n) {
    const fs::path copy = guestCopyCandidate(planned, n);
    if (!nothingAt(copy.string())) continue;
    const TempWriteOutcome outcome =
        writeNewCopy(copy.string(), mountIdentity.permissions, {{wholeCopy.data(), wholeCopy.size()}});
    if (outcome.failure == TempWriteOutcome::Failure::NameTaken) continue;  // taken meanwhile: the next name
    if (outcome.failure != TempWriteOutcome::Failure::None)
      return fail(message, outcome.ec
                               ? "Cannot create the copy " + copy.string() + ": " + outcome.ec.message()
                               : describeTempWriteFailure(outcome, copy.string()));
    if (guestCopyPath) *guestCopyPath = copy.string();
    if (copyWritten) copyWritten->store(true);
    recordOwnWrite(copy.string(), outcome.written);
    if (note) *note = "saved to a copy: " + copy.string();
    logInfo(logCategory, "Saved the whole volume to the copy " + copy.string());
    return true;
  }
  return fail(message, "Cannot create the copy " + imagePath + ": " +
                           std::make_error_code(std::errc::file_exists).message());
}

bool CommitRequest::run(std::string& message, i64* syncTime, std::string* note) {
  if (!valid) return true;

  // Unwinds in reverse: the write-back mutex is unlocked first, then the
  // barrier released, also when the write-back ends by an exception.
  struct ReleaseOnExit {
    std::shared_ptr<Block512Backing::CommitBarrier> barrier;
    ~ReleaseOnExit() {
      if (barrier) barrier->release();
    }
  } releaseOnExit{ticket ? ticket->barrier : nullptr};
  if (releaseOnExit.barrier) releaseOnExit.barrier->waitForPredecessors();
  const std::lock_guard lock(blockWriteBackMutex());

  if (folderBacked) return runFolderPass(message, syncTime, note);

  const bool copyExists = copyWritten && copyWritten->load();
  if (!wholeCopy.empty() && !copyExists) return createGuestCopy(message, note);
  // Once the copy exists, write-backs go to the name it took.
  return patchImage(copyExists && guestCopyPath && !guestCopyPath->empty() ? *guestCopyPath : imagePath,
                    message);
}

bool CommitRequest::divertLater(const std::string& path, const std::string& change, std::string& message) {
  if (changedElsewhere) changedElsewhere->store(1);
  const std::string what =
      change == imageChangedByAnotherProgram
          ? " was changed by another program since it was mounted; QELP did not write into it"
          : " is no longer the file that was mounted (" + change +
                "); QELP did not read or write anything there";
  return fail(message, path + what + copyAtTheNextSave);
}

bool CommitRequest::patchImage(const std::string& path, std::string& message) {
  FileIdentity current;
  const std::string change = imageChangeSinceMount(path, mountIdentity, &current);
  if (!change.empty()) return divertLater(path, change, message);

  // Patch: the whole file with the dirty blocks in place, read from the
  // mounted file itself, never from anything else found at its name.
  std::error_code ec;
  const platform::FileIdentity expected = current.file;
  platform::IdentifiedFile in =
      platform::IdentifiedFile::open(path, current.exists ? &expected : nullptr, ec);
  if (!in.isOpen() && current.exists && (in.found() || ec == std::errc::no_such_file_or_directory))
    return divertLater(path, replacedWords, message);
  if (!in.isOpen()) return fail(message, "Cannot open " + path + " for read");
  const u64 size = in.found()->size;
  if (size > maxImageBytes || dataOffset > size || dataLength > size - dataOffset)
    return fail(message, "Source image changed size before save: " + path);
  std::vector<u8> buffer(static_cast<size_t>(size));
  if (in.readUpTo(buffer.data(), buffer.size(), ec) != size) return fail(message, "Short read on " + path);
  in = {};
  for (size_t i = 0; i < dirtyBlocks.size(); ++i) {
    const u64 block = dirtyBlocks[i];
    // The backing's blocks lie inside its data; a request that says
    // otherwise is refused rather than written past the buffer.
    if ((block + 1) * bytesPerBlock > dataLength || (i + 1) * bytesPerBlock > blockBytes.size())
      return fail(message, "Block " + std::to_string(block) + " lies outside the volume in " + path);
    std::memcpy(buffer.data() + dataOffset + block * bytesPerBlock, blockBytes.data() + i * bytesPerBlock,
                bytesPerBlock);
  }

  const TempWriteOutcome outcome = current.exists
                                       ? writeInPlaceOf(path, current, {{buffer.data(), buffer.size()}})
                                       : writeThroughTempSibling(path, {{buffer.data(), buffer.size()}});
  if (outcome.failure == TempWriteOutcome::Failure::NotTheFile)
    return divertLater(path, replacedWords, message);
  if (outcome.failure == TempWriteOutcome::Failure::NoTurn) {
    if (changedElsewhere) changedElsewhere->store(1);
    return fail(message, path + " was not replaced (" + outcome.ec.message() + ")" + copyAtTheNextSave);
  }
  if (outcome.failure != TempWriteOutcome::Failure::None)
    return fail(message, describeTempWriteFailure(outcome, path));
  if (outcome.written.exists) {
    recordOwnWrite(path, outcome.written);
  } else {
    recordOwnWrite(path, buffer.data(), buffer.size());
  }
  logInfo(logCategory, "Saved " + counted(dirtyBlocks.size(), "modified block") + " to " + path);
  return true;
}

}  // namespace qelp
