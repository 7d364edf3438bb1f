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

std::string describeTempWriteFailure(const TempWriteOutcome& outcome, const std::string& target,
                                     const TempWriteWording& wording) {
  using Failure = TempWriteOutcome::Failure;
  switch (outcome.failure) {
    case Failure::None:
      break;
    case Failure::TempPathUnusable:
      return wording.tempPathUnusable + outcome.tempPath + ": " + outcome.ec.message();
    case Failure::CannotOpen:
      return wording.cannotOpen + target + " for write" + (outcome.ec ? ": " + outcome.ec.message() : "");
    case Failure::WriteFailed:
      return wording.writeFailed + outcome.tempPath;
    case Failure::CannotReplace:
      return wording.cannotReplace + target + ": " + outcome.ec.message();
  }
  return {};
}

bool writeFileAtomically(const std::string& target, std::string& error,
                         std::initializer_list<std::span<const u8>> parts) {
  static constexpr TempWriteWording wording = {"Temp path unusable ", "Cannot open ", "Short write on ",
                                               "Cannot replace "};
  const TempWriteOutcome outcome = writeThroughTempSibling(target, parts);
  if (outcome.failure == TempWriteOutcome::Failure::None) return true;
  error = describeTempWriteFailure(outcome, target, wording);
  return false;
}

void removeStaleTempFiles(const std::string& image) {
  if (image.empty()) return;
  const std::vector<std::filesystem::path> removed = removeStaleTempSiblings(image);
  if (removed.empty()) return;
  logInfo("Media", "Removed " + std::to_string(removed.size()) + " temporary file(s) beside " + image +
                       " left by a run that ended during a save");
}
