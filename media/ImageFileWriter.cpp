#include "media/ImageFileWriter.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/FileHandle.h"
#include "platform/FolderHandle.h"
#include "platform/LinkFollowing.h"
#include "platform/ReplacedFile.h"
#include "platform/StopRequest.h"
#include "services/AtomicFileWriter.h"
#include "services/CountText.h"
#include "services/Logger.h"
#include "services/OutputTarget.h"
#include "services/PathWalk.h"
#include "services/TemporaryFile.h"

namespace fs = std::filesystem;
using qelp::WalkedPath;
using qelp::platform::EntryStatus;
using qelp::platform::FolderHandle;
using Failure = TempWriteOutcome::Failure;
using qelp::TemporaryFile;

namespace {

// Why a temporary sibling could not be made: every name tried was taken,
// or the folder refused.
Failure creationFailure(const std::error_code& ec) {
  return ec == std::errc::file_exists ? Failure::TempPathUnusable : Failure::CannotCreate;
}

bool writeParts(qelp::platform::FileHandle& file, ImageParts parts, std::error_code& ec) {
  for (const std::span<const u8> part : parts) {
    if (!part.empty() && !file.writeAll(part.data(), part.size(), ec)) return false;
  }
  return true;
}

u64 hashOfParts(ImageParts parts) {
  u64 hash = fnv1a64OffsetBasis;
  for (const std::span<const u8> part : parts) hash = fnv1a64From(hash, part.data(), part.size());
  return hash == 0 ? 1 : hash;
}

bool isEntryOf(const EntryStatus& entry, const FileIdentity& file) {
  return entry.kind == EntryStatus::Kind::regular && entry.identity.sameFileAs(file.file);
}

// The identity of the file written, read through its own descriptor.
FileIdentity identityWritten(const TemporaryFile& temp, u64 contentHash) {
  std::error_code ec;
  const std::optional<qelp::platform::FileStatus> status = temp.file().status(ec);
  if (!status) return {};
  FileIdentity identity;
  identity.exists = true;
  identity.size = static_cast<i64>(status->size);
  identity.lastWriteTime = status->modifiedNanos;
  identity.contentHash = contentHash;
  identity.file = status->identity;
  identity.permissions = status->permissions;
  return identity;
}

// Walks `target` to the folder the new file goes in; empty, with the
// failure in `outcome`, when the walk cannot get there. The folder is named
// in messages as the walk found it.
std::optional<WalkedPath> walkToImage(const std::string& target, TempWriteOutcome& outcome) {
  std::optional<WalkedPath> walked = qelp::walkPath(withoutTrailingSeparators(fs::path(target)), outcome.ec);
  if (!walked) {
    const fs::path folder = fs::path(target).parent_path();
    outcome.folder = folder.empty() ? "." : folder.string();
    outcome.failure =
        outcome.ec == qelp::platform::linkNotFollowedError() ? Failure::CannotReplace : Failure::CannotCreate;
    return std::nullopt;
  }
  outcome.folder = walked->shownFolder.empty() ? "." : walked->shownFolder.string();
  return walked;
}

// A temporary sibling of `name` in `folder` holding `parts`, flushed, with
// the attributes it takes over from `replaced`; not open, with the failure
// in `outcome`, when it could not be made or written.
TemporaryFile writeTemporary(const FolderHandle& folder, const std::string& name, const EntryStatus& replaced,
                             ImageParts parts, TempWriteOutcome& outcome) {
  TemporaryFile temp = TemporaryFile::create(folder, name, outcome.ec);
  if (!temp.isOpen()) {
    outcome.failure = creationFailure(outcome.ec);
    return temp;
  }
  if (!writeParts(temp.file(), parts, outcome.ec) || !temp.sync(outcome.ec)) {
    outcome.failure = Failure::WriteFailed;
    return {};  // the temporary discards itself
  }
  // The image's owner, group and bits, a read-only image's included.
  temp.takeFinalAttributes(replaced, qelp::platform::ReplacedBits::exactly,
                           qelp::platform::SetIdBits::withOwnerOrGroup);
  return temp;
}

// The failure of a placing that did not happen.
Failure placingFailure(const std::error_code& ec) {
  if (qelp::isNoTurnError(ec) || ec == qelp::platform::stopRequestedError()) return Failure::NoTurn;
  return ec == qelp::temporaryMovedError() || ec == qelp::targetTakenError() ? Failure::Lost
                                                                             : Failure::CannotReplace;
}

// Closes a file in place; a close that fails leaves it not whole.
void finishPlaced(TemporaryFile& temp, TempWriteOutcome& outcome) {
  if (temp.finish(outcome.ec)) return;
  outcome.failure = outcome.ec == qelp::placedFileGoneError() ? Failure::Lost : Failure::WriteFailed;
}

}  // namespace

TempWriteOutcome writeThroughTempSibling(const std::string& target, ImageParts parts,
                                         const BetweenJudgingAndOpening& betweenJudgingAndOpening) {
  removeStaleTempFiles(target);
  TempWriteOutcome outcome;
  const std::optional<WalkedPath> walked = walkToImage(target, outcome);
  if (!walked) return outcome;
  if (betweenJudgingAndOpening) betweenJudgingAndOpening();
  const FolderHandle& folder = walked->folder;
  // What the name held when the save began is what the new file replaces,
  // and takes its owner, group and bits from; an entry put there since is
  // judged as the outputs judge one.
  const EntryStatus& judged = walked->entry;
  TemporaryFile temp = writeTemporary(folder, walked->name, judged, parts, outcome);
  if (!temp.isOpen()) return outcome;
  const auto sameRule = [&folder](const EntryStatus& now, std::error_code& ec) {
    return qelp::mayReplaceChangedEntry(folder, now, ec);
  };
  if (!temp.placeInsteadOf(folder, walked->name, judged, {}, sameRule, outcome.ec)) {
    outcome.failure = temp.refusedChange() ? Failure::NotTheFile : placingFailure(outcome.ec);
    return outcome;
  }
  finishPlaced(temp, outcome);
  return outcome;
}

TempWriteOutcome writeInPlaceOf(const std::string& target, const FileIdentity& replaces, ImageParts parts,
                                const BetweenJudgingAndOpening& betweenJudgingAndOpening) {
  removeStaleTempFiles(target);
  TempWriteOutcome outcome;
  const std::optional<WalkedPath> walked = walkToImage(target, outcome);
  if (!walked) return outcome;
  const FolderHandle& folder = walked->folder;
  const std::string& name = walked->name;
  const EntryStatus& before = walked->entry;
  if (!isEntryOf(before, replaces)) {
    outcome.failure = Failure::NotTheFile;
    return outcome;
  }
  if (betweenJudgingAndOpening) betweenJudgingAndOpening();

  TemporaryFile temp = writeTemporary(folder, name, before, parts, outcome);
  if (!temp.isOpen()) return outcome;
  switch (temp.swapInFor(name, replaces.file, outcome.ec)) {
    case TemporaryFile::Swap::done:
      break;
    case TemporaryFile::Swap::notTheFile:
      outcome.failure = Failure::NotTheFile;
      return outcome;
    case TemporaryFile::Swap::failed:
      outcome.failure = placingFailure(outcome.ec);
      return outcome;
  }
  outcome.written = identityWritten(temp, hashOfParts(parts));
  finishPlaced(temp, outcome);
  if (outcome.failure != Failure::None) outcome.written = {};
  return outcome;
}

TempWriteOutcome writeNewCopy(const std::string& target, std::filesystem::perms imageBits, ImageParts parts) {
  TempWriteOutcome outcome;
  const std::optional<WalkedPath> walked =
      qelp::walkPath(withoutTrailingSeparators(fs::path(target)), outcome.ec, qelp::FinalLink::keep);
  if (!walked) {
    const fs::path folder = fs::path(target).parent_path();
    outcome.folder = folder.empty() ? "." : folder.string();
    outcome.failure = Failure::CannotCreate;
    return outcome;
  }
  outcome.folder = walked->shownFolder.empty() ? "." : walked->shownFolder.string();
  const FolderHandle& folder = walked->folder;
  TemporaryFile temp = TemporaryFile::create(folder, walked->name, outcome.ec);
  if (!temp.isOpen()) {
    outcome.failure = creationFailure(outcome.ec);
    return outcome;
  }
  if (!writeParts(temp.file(), parts, outcome.ec) || !temp.sync(outcome.ec)) {
    outcome.failure = Failure::WriteFailed;
    return outcome;  // the temporary discards itself
  }
  temp.takeCopyAttributes(imageBits == fs::perms::unknown ? qelp::platform::privateFileMode : imageBits);
  // Whole before it has a name of its own: a run killed before this leaves
  // no empty copy, only a temporary the next save sweeps.
  if (!temp.place(folder, walked->name, outcome.ec)) {
    outcome.failure = outcome.ec == std::errc::file_exists ? Failure::NameTaken : placingFailure(outcome.ec);
    return outcome;
  }
  outcome.written = identityWritten(temp, hashOfParts(parts));
  finishPlaced(temp, outcome);
  if (outcome.failure != Failure::None) outcome.written = {};
  return outcome;
}

bool nothingAt(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

TempWriteOutcome writeImageFile(const std::string& target, const FileIdentity& replaces, ImageParts parts,
                                const BetweenJudgingAndOpening& betweenJudgingAndOpening) {
  return replaces.exists ? writeInPlaceOf(target, replaces, parts, betweenJudgingAndOpening)
                         : writeThroughTempSibling(target, parts, betweenJudgingAndOpening);
}
std::string describeTempWriteFailure(const TempWriteOutcome& outcome, const std::string& target) {
  const std::string reason = outcome.ec ? " (" + outcome.ec.message() + ")" : std::string();
  switch (outcome.failure) {
    case Failure::None:
      break;
    case Failure::TempPathUnusable:
      // Said in the words every writer gives when all its temporary names are taken.
      if (outcome.ec == qelp::temporaryNamesTakenError())
        return "Cannot save " + target + ": " + outcome.ec.message();
      return "Cannot save " + target + ": something in its folder " + outcome.folder +
             " is in the way of the new file" + reason;
    case Failure::CannotCreate:
      return "Cannot save " + target + ": its folder " + outcome.folder +
             " does not take the new file that replaces it" + reason;
    case Failure::WriteFailed:
      return "Cannot save " + target + ": writing the new file failed" + reason;
    case Failure::CannotReplace:
      return "Cannot replace " + target + ": " + outcome.ec.message();
    case Failure::NotTheFile:
      return "Cannot save " + target +
             ": it is no longer the file this save was to replace, and was left as it is";
    case Failure::Lost:
    case Failure::NoTurn:
      return "Cannot save " + target + ": " + outcome.ec.message();
    case Failure::NameTaken:
      return "Cannot save " + target + ": another file took that name first, and was left as it is";
  }
  return {};
}

bool writeFileAtomically(const std::string& target, std::string& error, ImageParts parts) {
  const TempWriteOutcome outcome = writeThroughTempSibling(target, parts);
  if (outcome.failure == Failure::None) return true;
  error = describeTempWriteFailure(outcome, target);
  return false;
}

void removeStaleTempFiles(const std::string& image) {
  if (image.empty()) return;
  std::vector<std::filesystem::path> removed = removeStaleTempSiblings(image);
  for (std::filesystem::path& copy : removeStaleCopyTempSiblings(image)) removed.push_back(std::move(copy));
  if (removed.empty()) return;
  logInfo("Media", "Removed " + counted(removed.size(), "temporary file") + " beside " + image +
                       " left by a run that ended during a save");
}
