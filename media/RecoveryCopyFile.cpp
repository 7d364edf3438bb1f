#include "media/RecoveryCopyFile.h"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "media/FileIdentity.h"
#include "media/ImageFileWriter.h"
#include "media/MediaSaveRegistry.h"

namespace {

constexpr int recoveryCopyNames = 999;  // numbered names tried for one copy

struct WrittenCopy {
  std::string path;       // the copy this process last wrote
  FileIdentity identity;  // the file right after that write
};

// Per image (canonical path), the copy this process wrote. The mutex also
// keeps two copies of one image from claiming names at the same time.
std::mutex writtenMutex;
std::unordered_map<std::string, WrittenCopy>& writtenCopies() {
  static auto* const copies =
      new std::unordered_map<std::string, WrittenCopy>();  // outlives background saves
  return *copies;
}

// Writes the copy in place of `replaces`, the copy at `name` this process
// wrote before, and of nothing else.
TempWriteOutcome writeAndRemember(const std::string& key, const std::string& name,
                                  const FileIdentity& replaces, std::span<const u8> bytes) {
  const TempWriteOutcome outcome = writeInPlaceOf(name, replaces, {bytes});
  if (outcome.failure == TempWriteOutcome::Failure::None) writtenCopies()[key] = {name, outcome.written};
  return outcome;
}

}  // namespace

std::string recoveryCopyName(const std::string& image, int n) {
  return image + (n >= 2 ? ".recovered-" + std::to_string(n) : std::string(".recovered")) + ".woz";
}

bool writeRecoveryCopy(const std::string& image, std::filesystem::perms imageBits, std::span<const u8> bytes,
                       std::string& path, std::string& error) {
  path.clear();
  error.clear();
  const std::string key = canonicalImagePath(image);
  std::lock_guard lock(writtenMutex);
  if (const auto found = writtenCopies().find(key); found != writtenCopies().end()) {
    const WrittenCopy own = found->second;
    const FileIdentity now = readFileIdentity(own.path, false);
    if (now.sameFileAs(own.identity) && now.size == own.identity.size &&
        now.lastWriteTime == own.identity.lastWriteTime) {
      const TempWriteOutcome outcome = writeAndRemember(key, own.path, own.identity, bytes);
      if (outcome.failure == TempWriteOutcome::Failure::None) {
        path = own.path;
        return true;
      }
      // A copy that changed meanwhile is left, and a new name claimed.
      if (outcome.failure != TempWriteOutcome::Failure::NotTheFile) {
        error = describeTempWriteFailure(outcome, own.path);
        return false;
      }
    }
  }
  for (int n = 1; n <= recoveryCopyNames; ++n) {
    const std::string candidate = recoveryCopyName(image, n);
    if (!nothingAt(candidate)) continue;
    const TempWriteOutcome outcome = writeNewCopy(candidate, imageBits, {bytes});
    if (outcome.failure == TempWriteOutcome::Failure::NameTaken) continue;
    if (outcome.failure != TempWriteOutcome::Failure::None) {
      error = outcome.ec ? "Cannot create " + candidate + ": " + outcome.ec.message()
                         : describeTempWriteFailure(outcome, candidate);
      return false;
    }
    writtenCopies()[key] = {candidate, outcome.written};
    path = candidate;
    return true;
  }
  error = "No free name for a recovery copy (" + recoveryCopyName(image, 1) + " and its " +
          std::to_string(recoveryCopyNames - 1) + " numbered variants all exist)";
  return false;
}
