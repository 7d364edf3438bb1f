#include "media/ImageFileWriter.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/FileHandle.h"
#include "platform/FileIdentity.h"
#include "platform/FolderHandle.h"
#include "services/AtomicFileWriter.h"
#include "services/Logger.h"

namespace fs = std::filesystem;
using qelp::platform::EntryStatus;
using qelp::platform::FolderHandle;
using Failure = TempWriteOutcome::Failure;

namespace {

void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

void removeQuietly(const FolderHandle& folder, const std::string& name) {
  std::error_code ignored;
  folder.remove(name, ignored);
}

fs::path folderOf(const fs::path& file) {
  const fs::path folder = file.parent_path();
  return folder.empty() ? fs::path(".") : folder;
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
  return entry.kind == EntryStatus::Kind::regular && entry.device == file.device && entry.inode == file.inode;
}

FileIdentity identityOfEntry(const EntryStatus& entry, u64 contentHash) {
  FileIdentity identity;
  identity.exists = true;
  identity.size = static_cast<i64>(entry.size);
  identity.lastWriteTime = entry.modifiedSeconds * 1'000'000'000 + entry.modifiedNanoseconds;
  identity.contentHash = contentHash;
  identity.device = entry.device;
  identity.inode = entry.inode;
  return identity;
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

TempWriteOutcome writeThroughTempSibling(const std::string& target, ImageParts parts) {
  removeStaleTempFiles(target);
  TempWriteOutcome outcome;
  outcome.folder = folderOf(resolveWriteTarget(fs::path(target))).string();
  TempSibling created = createTempSibling(target, outcome.ec);
  outcome.failure = creationFailure(created);
  if (outcome.failure != Failure::None) return outcome;
  const fs::path& temp = created.path;
  qelp::platform::FileHandle& file = created.file;
  bool written = writeParts(file, parts, outcome.ec);
  std::error_code closeError;
  if (!file.close(closeError) && written) {
    written = false;
    outcome.ec = closeError;
  }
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

TempWriteOutcome writeInPlaceOf(const std::string& target, const FileIdentity& replaces, ImageParts parts) {
  removeStaleTempFiles(target);
  TempWriteOutcome outcome;
  std::error_code& ec = outcome.ec;
  const std::optional<fs::path> resolved = resolveWriteTarget(fs::path(target), ec);
  if (!resolved) {
    outcome.failure = Failure::CannotReplace;
    return outcome;
  }
  const fs::path named = withoutTrailingSeparators(*resolved);
  const std::string name = named.filename().string();
  outcome.folder = folderOf(named).string();
  const FolderHandle folder = FolderHandle::open(outcome.folder, ec);
  if (!folder.isOpen()) {
    outcome.failure = Failure::CannotCreate;
    return outcome;
  }
  const EntryStatus before = folder.status(name, ec);
  if (ec) {
    outcome.failure = Failure::CannotReplace;
    return outcome;
  }
  if (!isEntryOf(before, replaces)) {
    outcome.failure = Failure::NotTheFile;
    return outcome;
  }

  TempSibling created = createTempSibling(folder, name, ec);
  outcome.failure = creationFailure(created);
  if (outcome.failure != Failure::None) return outcome;
  const std::string temp = created.path.string();
  qelp::platform::FileHandle& file = created.file;
  bool written = writeParts(file, parts, ec);
  if (written && !file.sync(ec) && !toleratedSyncFailure(ec)) written = false;
  if (written) {
    // The image keeps its permission bits, a read-only one included.
    std::error_code ignored;
    file.setPermissions(before.permissions & fs::perms::mask, ignored);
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
  if (!statusError && made.kind == EntryStatus::Kind::regular) {
    outcome.written = identityOfEntry(made, hashOfParts(parts));
    // The birth time, which the folder's status does not give, read by name.
    const auto placed = qelp::platform::entryIdentity(fs::path(outcome.folder) / name, statusError);
    if (placed && placed->device == made.device && placed->inode == made.inode)
      outcome.written.bornTime = placed->bornNanos;
  }
  return outcome;
}

TempWriteOutcome writeImageFile(const std::string& target, const FileIdentity& replaces, ImageParts parts) {
  return replaces.exists ? writeInPlaceOf(target, replaces, parts) : writeThroughTempSibling(target, parts);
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

void removeStaleTempFiles(const std::string& image) {
  if (image.empty()) return;
  const std::vector<std::filesystem::path> removed = removeStaleTempSiblings(image);
  if (removed.empty()) return;
  logInfo("Media", "Removed " + std::to_string(removed.size()) + " temporary file(s) beside " + image +
                       " left by a run that ended during a save");
}
