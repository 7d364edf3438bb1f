#include "media/ImageFileWriter.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/FileHandle.h"
#include "services/AtomicFileWriter.h"
#include "services/Logger.h"

namespace {

void removeQuietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

TempWriteOutcome writeThroughTempSibling(const std::string& target,
                                         std::initializer_list<std::span<const u8>> parts) {
  using Failure = TempWriteOutcome::Failure;
  removeStaleTempFiles(target);
  TempWriteOutcome outcome;
  TempSibling created = createTempSibling(target, outcome.ec);
  const std::filesystem::path& temp = created.path;
  outcome.tempPath = temp.string();
  if (created.pathUnusable) {
    outcome.failure = Failure::TempPathUnusable;
    return outcome;
  }
  qelp::platform::FileHandle& file = created.file;
  if (!file.isOpen()) {
    outcome.failure = Failure::CannotOpen;
    return outcome;
  }
  bool written = true;
  for (const std::span<const u8> part : parts) {
    if (!part.empty() && !file.writeAll(part.data(), part.size(), outcome.ec)) {
      written = false;
      break;
    }
  }
  if (!file.close(outcome.ec)) written = false;
  if (!written) {
    outcome.failure = Failure::WriteFailed;
    removeQuietly(temp);
    return outcome;
  }
  if (!replaceFile(temp, target, outcome.ec)) {
    outcome.failure = Failure::CannotReplace;
    removeQuietly(temp);
  }
  return outcome;
}

bool writeFileAtomically(const std::string& target, std::string& error,
                         std::initializer_list<std::span<const u8>> parts) {
  using Failure = TempWriteOutcome::Failure;
  const TempWriteOutcome outcome = writeThroughTempSibling(target, parts);
  switch (outcome.failure) {
    case Failure::None:
      return true;
    case Failure::TempPathUnusable:
      error = "Temp path unusable " + outcome.tempPath + ": " + outcome.ec.message();
      break;
    case Failure::CannotOpen:
      error = "Cannot open " + outcome.tempPath + " for write";
      break;
    case Failure::WriteFailed:
      error = "Short write on " + outcome.tempPath;
      break;
    case Failure::CannotReplace:
      error = "Cannot replace " + target + ": " + outcome.ec.message();
      break;
  }
  return false;
}

void removeStaleTempFiles(const std::string& image) {
  if (image.empty()) return;
  const std::vector<std::filesystem::path> removed = removeStaleTempSiblings(image);
  if (removed.empty()) return;
  logInfo("Media", "Removed " + std::to_string(removed.size()) + " temporary file(s) beside " + image +
                       " left by a run that ended during a save");
}
