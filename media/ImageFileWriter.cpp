#include "media/ImageFileWriter.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/FileHandle.h"
#include "platform/FolderHandle.h"
#include "platform/LinkFollowing.h"
#include "platform/ReplacedFile.h"
#include "services/AtomicFileWriter.h"
#include "services/CountText.h"
#include "services/Logger.h"
#include "services/PathWalk.h"

namespace fs = std::filesystem;
using qelp::WalkedPath;
using qelp::platform::EntryStatus;
using qelp::platform::FolderHandle;
using Failure = TempWriteOutcome::Failure;

namespace {

void removeQuietly(const FolderHandle& folder, const std::string& name) {
  std::error_code ignored;
  folder.remove(name, ignored);
}

// Why a temporary sibling could not be made; None when it is open.
Failure creationFailure(const TempSibling& created) {
  if (created.pathUnusable) return Failure::TempPathUnusable;
  return created.file.isOpen() ? Failure::None : Failure::CannotCreate;
}

// The file system may refuse to flush without endangering the data.
bool toleratedSyncFailure(const std::error_code& ec) {
  return ec == std::errc::invalid_argument || ec == std::errc::not_supported ||
         ec == std::errc::read_only_file_system;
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

FileIdentity identityOfEntry(const EntryStatus& entry, u64 contentHash) {
  FileIdentity identity;
  identity.exists = true;
  identity.size = static_cast<i64>(entry.size);
  identity.lastWriteTime = entry.modifiedSeconds * 1'000'000'000 + entry.modifiedNanoseconds;
  identity.contentHash = contentHash;
  identity.file = entry.identity;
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

// Puts the new file `temp` in place of `name`, only while `name` is the
// file `replaces`: the two entries are exchanged in one step, and the entry
// that came out is checked; when it is not that file, the exchange is
// undone. Without the exchange (a file system that lacks it) the entry is
// checked just before a plain rename.
Failure swapIn(const FolderHandle& folder, const std::string& temp, const std::string& name,
               const FileIdentity& replaces, std::error_code& ec) {
  if (folder.exchange(temp, name, ec)) {
    std::error_code statusError;
    if (isEntryOf(folder.status(temp, statusError), replaces)) {
      removeQuietly(folder, temp);
      return Failure::None;
    }
    std::error_code undoError;
    folder.exchange(temp, name, undoError);
    removeQuietly(folder, temp);
    return Failure::NotTheFile;
  }
  if (ec != std::errc::not_supported) {
    removeQuietly(folder, temp);
    return Failure::CannotReplace;
  }
  std::error_code statusError;
  if (!isEntryOf(folder.status(name, statusError), replaces)) {
    removeQuietly(folder, temp);
    return Failure::NotTheFile;
  }
  if (!folder.rename(temp, name, ec)) {
    removeQuietly(folder, temp);
    return Failure::CannotReplace;
  }
  return Failure::None;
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
  TempSibling created = createTempSibling(folder, walked->name, outcome.ec);
  outcome.failure = creationFailure(created);
  if (outcome.failure != Failure::None) return outcome;
  qelp::platform::FileHandle& file = created.file;
  bool written = writeParts(file, parts, outcome.ec);
  std::error_code closeError;
  if (!file.close(closeError) && written) {
    written = false;
    outcome.ec = closeError;
  }
  if (!written) {
    outcome.failure = Failure::WriteFailed;
    removeQuietly(folder, created.name);
    return outcome;
  }
  if (!replaceFileAt(folder, created.name, folder, walked->name, qelp::platform::ReplacedBits::exactly,
                     qelp::platform::SetIdBits::withOwnerOrGroup, outcome.ec)) {
    outcome.failure = Failure::CannotReplace;
    removeQuietly(folder, created.name);
  }
  return outcome;
}

TempWriteOutcome writeInPlaceOf(const std::string& target, const FileIdentity& replaces, ImageParts parts,
                                const BetweenJudgingAndOpening& betweenJudgingAndOpening) {
  removeStaleTempFiles(target);
  TempWriteOutcome outcome;
  std::error_code& ec = outcome.ec;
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

  TempSibling created = createTempSibling(folder, name, ec);
  outcome.failure = creationFailure(created);
  if (outcome.failure != Failure::None) return outcome;
  const std::string& temp = created.name;
  qelp::platform::FileHandle& file = created.file;
  bool written = writeParts(file, parts, ec);
  if (written && !file.sync(ec) && !toleratedSyncFailure(ec)) written = false;
  if (written) {
    // The image's owner, group and bits, a read-only image's included.
    qelp::platform::takeOverAttributes(file, before, qelp::platform::ReplacedBits::exactly,
                                       qelp::platform::SetIdBits::withOwnerOrGroup);
    ec.clear();
  }
  std::error_code closeError;
  if (!file.close(closeError) && written) {
    written = false;
    ec = closeError;
  }
  if (!written) {
    outcome.failure = Failure::WriteFailed;
    removeQuietly(folder, temp);
    return outcome;
  }
  std::error_code statusError;
  const EntryStatus made = folder.status(temp, statusError);

  outcome.failure = swapIn(folder, temp, name, replaces, ec);
  if (outcome.failure != Failure::None) return outcome;
  std::error_code ignored;
  folder.sync(ignored);
  if (!statusError && made.kind == EntryStatus::Kind::regular)
    outcome.written = identityOfEntry(made, hashOfParts(parts));
  return outcome;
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
  }
  return {};
}

bool writeFileAtomically(const std::string& target, std::string& error, ImageParts parts) {
  const TempWriteOutcome outcome = writeThroughTempSibling(target, parts);
  if (outcome.failure == Failure::None) return true;
  error = describeTempWriteFailure(outcome, target);
  return false;
}

void releaseClaimedName(const std::string& path, const FileIdentity& claimed) {
  std::error_code ec;
  const std::optional<WalkedPath> walked = qelp::walkPath(fs::path(path), ec, qelp::FinalLink::keep);
  if (walked && walked->entry.size == 0 && isEntryOf(walked->entry, claimed))
    removeQuietly(walked->folder, walked->name);
}

void removeStaleTempFiles(const std::string& image) {
  if (image.empty()) return;
  const std::vector<std::filesystem::path> removed = removeStaleTempSiblings(image);
  if (removed.empty()) return;
  logInfo("Media", "Removed " + counted(removed.size(), "temporary file") + " beside " + image +
                       " left by a run that ended during a save");
}
