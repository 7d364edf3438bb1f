// ProDOSVolumeDecoder::writeFileEntry: one extracted file of the guest's
// volume brought into its host folder.
//
//   host name     the entry's host name, or the name it was served from
//   guest         unchanged (its fingerprint is the one last served or
//                 settled) or changed
//   host          changed since the last pass (a conflict marker, or a
//                 last-write time after the last sync), or not
//
//   guest unchanged                 leave the bytes; follow a type change
//                                   by renaming; settle lock and fingerprint
//   guest changed, host unchanged   replace (after renaming for a new type)
//   guest changed, host changed     keep the host file; store the guest's
//                                   bytes in .qelp-conflicts/<folder>/<name>

#include <algorithm>
#include <tuple>

#include "media/ProdosLayout.h"
#include "media/ProdosVolumeDecoder.h"
#include "services/Logger.h"

namespace fs = std::filesystem;
using qelp::platform::EntryStatus;
using qelp::platform::FileHandle;
using qelp::platform::FolderHandle;

namespace qelp {

namespace {

// Text files sample only this many bytes of the host file they replace, so a line end that first
// appears later in the file is not seen.
constexpr size_t lineEndSampleBytes = 65536;
// Conflict copies are tried as name, name.1 up to name.9999; when all of them are taken, the pass
// aborts.
constexpr int maxConflictCopies = 10000;
// The conflict folder sits at the root of the served folder and mirrors each folder's relative
// path beneath it.
const std::string conflictFolderName = ".qelp-conflicts";

enum class HostLineEnds { lf, crlf, cr };

// The line ends of the host file a text file replaces, from its first 64 KiB.
HostLineEnds hostLineEnds(const fs::path& current) {
  std::error_code ec;
  FileHandle file = FileHandle::openForSync(current, ec);
  u64 size = 0;
  // A file that cannot be opened, or is not a regular file, yields LF, which leaves the guest's
  // bytes as they are.
  if (!file.isOpen() || !file.isRegularFile(size, ec)) return HostLineEnds::lf;
  std::vector<u8> head(static_cast<size_t>(std::min<u64>(size, lineEndSampleBytes)));
  // The sample shrinks to the bytes actually read, so a short or failed read is judged only on
  // what arrived.
  head.resize(file.readUpTo(head.data(), head.size(), ec));
  bool crlf = false;
  bool cr = false;
  bool lf = false;
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r') {
      if (i + 1 < head.size() && head[i + 1] == '\n') crlf = true;
      cr = true;
    } else if (head[i] == '\n') {
      lf = true;
    }
  }
  // Any CR LF pair wins. Lone CRs count only when there is no LF at all, so "a\rb\nc" (CR and LF,
  // no pair) gives LF.
  if (crlf) return HostLineEnds::crlf;
  if (cr && !lf) return HostLineEnds::cr;
  return HostLineEnds::lf;
}

// Each LF in the data becomes the host's line end; LF mode leaves the data untouched.
void applyLineEnds(std::vector<u8>& data, HostLineEnds ends) {
  if (ends == HostLineEnds::cr) {
    // CR mode swaps bytes in place, so the size stays the same.
    std::replace(data.begin(), data.end(), u8{'\n'}, u8{'\r'});
  } else if (ends == HostLineEnds::crlf) {
    std::vector<u8> converted;
    // The reserve guesses one line per 16 bytes, and the vector grows past that if needed. For
    // example, "a\nb\n" (4 bytes) becomes "a\r\nb\r\n" (6 bytes).
    converted.reserve(data.size() + data.size() / 16);
    for (const u8 byte : data) {
      if (byte == '\n') converted.push_back('\r');
      converted.push_back(byte);
    }
    data.swap(converted);
  }
}

// Any kind other than missing, a folder or link included, counts as taken.
bool entryExists(const FolderHandle& folder, const std::string& name) {
  std::error_code ec;
  return folder.status(name, ec).kind != EntryStatus::Kind::missing;
}

}  // namespace

// The read-only bit is touched only when the guest's lock differs from the one last served or
// settled. The fingerprint is kept under the folder key plus "/" plus the ProDOS name, with locked
// meaning the write bit is clear. readChangeAndLock reads that same key back as its baseline on
// the next pass.
void ProDOSVolumeDecoder::recordWrittenFile(const DirectoryState& directory, const EntryWrite& write) {
  if (write.lockChanged) setHostReadOnly(directory.folder->handle, write.target, write.access, lockBits);
  if (write.servedWithContent) {
    recordFingerprint(fingerprints, hostPathKey(directory.folder->path) + "/" + write.name, write.fingerprint,
                      (write.access & prodos::accessWrite) == 0);
  }
}

// Keeps the lowercase-to-actual name map in step with a rename, so later entries of this folder
// resolve to the new name.
void ProDOSVolumeDecoder::noteRenamed(DirectoryState& directory, const EntryWrite& write) {
  directory.caseMap.erase(toLowerAscii(write.oldName));
  directory.caseMap[toLowerAscii(write.unique)] = write.unique;
}

// Each level is created and then opened from its parent's handle, starting at the served root.
// When no folder can be opened, the pass is aborted with the error.
bool ProDOSVolumeDecoder::openConflictFolder(const Folder& folder, FolderHandle& out) {
  std::vector<std::string> names{conflictFolderName};
  names.insert(names.end(), folder.relative.begin(), folder.relative.end());
  std::error_code ec;
  FolderHandle current = FolderHandle::open(servedRoot, ec);
  for (const std::string& name : names) {
    if (!current.isOpen() || !current.makeFolder(name, ec)) break;
    current = current.openFolder(name, ec);
  }
  if (!current.isOpen()) {
    result.message = "cannot create conflict folder: " + ec.message();
    aborted = true;
    return false;
  }
  out = std::move(current);
  return true;
}

// The stages share one EntryWrite and run in order; a stage that returns false ends this entry,
// whether it was skipped, settled or aborted. aux_type is little-endian, so the bytes $00 $20 give
// $2000.
void ProDOSVolumeDecoder::writeFileEntry(const u8* entry, const std::string& name,
                                         const std::string& workName, std::vector<u8>& data, u64 fingerprint,
                                         DirectoryState& directory) {
  EntryWrite write{
      .name = name,
      .workName = workName,
      .fingerprint = fingerprint,
      .fileType = entry[prodos::entry::fileType],
      .auxType = static_cast<u16>(entry[prodos::entry::auxType] | entry[prodos::entry::auxType + 1] << 8),
      .access = entry[prodos::entry::access]};
  // This stage must run first: it sets hostCandidate and exists, which nameServedFile reads.
  if (!chooseHostName(write, directory)) return;
  if (!readChangeAndLock(write, directory)) return;
  if (!nameServedFile(write, directory)) return;
  if (!prepareWrite(write, data, directory)) return;
  if (!keepHostChanges(write, data, directory)) return;
  replaceHostFile(write, data, directory);
}

// A safe name gets the usual host name for its type. A name that cannot be used as it stands is
// dot-escaped with the type suffix added, and any other name is skipped. The result is then
// matched against the folder's existing names, which also gives whether it exists.
bool ProDOSVolumeDecoder::chooseHostName(EntryWrite& write, DirectoryState& directory) {
  const Folder& folder = *directory.folder;
  if (isSafeHostName(write.workName)) {
    write.hostCandidate = hostNameForEntry(write.workName, write.fileType, write.auxType);
  } else if (const std::optional<std::string> escaped = escapeDotName(write.workName)) {
    write.hostCandidate = *escaped + typeSuffix(write.fileType, write.auxType);
  } else {
    warn("decode: skipping unsafe file name under " + folder.path.string());
    ++result.skipped;
    noteFailedNameWhenValid(write.workName);
    return false;
  }
  std::tie(write.hostCandidate, write.exists) =
      resolveExistingHostName(folder.path, write.hostCandidate, directory.caseMap);
  return true;
}

bool ProDOSVolumeDecoder::readChangeAndLock(EntryWrite& write, const DirectoryState& directory) {
  const auto servedAt = directory.filesByName.find(write.name);
  write.served = servedAt == directory.filesByName.end() ? nullptr : servedAt->second;
  // unchanged and lockChanged are worked out only for entries served with known content.
  write.servedWithContent = write.served && write.served->contentKnown;
  const bool guestLocked = (write.access & prodos::accessWrite) == 0;
  if (write.servedWithContent) {
    const FingerprintLookup recorded =
        lookupFingerprint(fingerprints, hostPathKey(directory.folder->path) + "/" + write.name);
    // A fingerprint settled by an earlier pass takes precedence over the one recorded at mount
    // time.
    const u64 baseline = recorded.found ? recorded.fingerprint : write.served->fingerprint;
    write.unchanged = baseline == write.fingerprint;
    const bool servedLocked =
        recorded.found ? recorded.locked : (write.served->access & prodos::accessWrite) == 0;
    write.lockChanged = guestLocked != servedLocked;
  }
  std::error_code ec;
  // unchanged can only be true when served is set, so the dereference here has a record behind it.
  return !(write.unchanged && !fs::exists(write.served->hostPath, ec));  // the host's deletion stands
}

bool ProDOSVolumeDecoder::nameServedFile(EntryWrite& write, DirectoryState& directory) {
  const Folder& folder = *directory.folder;
  bool sameName = false;
  if (write.served) {
    write.oldName = plainLastElement(write.served->hostPath);
    // The old host name is reused only when no other entry of this folder has already claimed it.
    if (!write.oldName.empty() && !directory.claimedNames.contains(write.oldName)) {
      if (write.fileType == write.served->fileType && write.auxType == write.served->auxType) {
        write.hostCandidate = write.oldName;
        sameName = true;
      } else if (!write.exists) {
        write.renameFrom = write.oldName;
      }
    }
  }
  // Claiming the candidate of a skipped entry first steers uniqueHostName away from that name.
  if (directory.skippedLowerNames.contains(toLowerAscii(write.hostCandidate)))
    directory.claimedNames.insert(write.hostCandidate);
  write.unique =
      uniqueHostName(write.hostCandidate, directory.claimedNames, directory.claimedLowerNames, sameName);
  // A rename is kept only when it would land exactly on the candidate name.
  if (write.unique != write.hostCandidate) write.renameFrom.reset();
  write.sameName = sameName;
  write.target = folder.path / write.unique;

  // An unchanged file keeps its bytes: it is settled where it is, or
  // renamed for a new type.
  if (!write.unchanged) return true;
  // Unchanged and under the same name: no bytes are written; only the lock and fingerprint are
  // settled.
  if (sameName && write.unique == write.hostCandidate) {
    if (isInsideServedFolder(write.target, servedRoot)) recordWrittenFile(directory, write);
    return false;
  }
  std::error_code ec;
  // Unchanged with a new type: the file is renamed without replacing anything and counted as
  // written. If the rename fails, the entry falls through to a full write.
  if (write.renameFrom && isInsideServedFolder(write.target, servedRoot) &&
      isInsideServedFolder(folder.path / *write.renameFrom, servedRoot) &&
      folder.handle.renameNoReplace(*write.renameFrom, write.unique, ec)) {
    ++result.written;
    noteRenamed(directory, write);
    recordWrittenFile(directory, write);
    return false;
  }
  return true;
}

bool ProDOSVolumeDecoder::prepareWrite(EntryWrite& write, std::vector<u8>& data,
                                       const DirectoryState& directory) {
  const fs::path& folderPath = directory.folder->path;
  if (convertText && write.fileType == 0x04)
    applyLineEnds(data, hostLineEnds(folderPath / write.renameFrom.value_or(write.unique)));
  std::error_code ec;
  // A link whose target already holds these exact bytes is left alone.
  if (write.sameName && fs::is_symlink(fs::symlink_status(write.target, ec)) &&
      fileContentEquals(write.target, data))
    return false;
  if (!isInsideServedFolder(write.target, servedRoot)) {
    warn("decode: refusing " + write.target.string() + " \u2014 it resolves outside the served folder");
    ++result.skipped;
    noteFailedName(write.workName);
    return false;
  }
  // A rename source outside the served folder is dropped, and a new file is written instead.
  if (write.renameFrom && !isInsideServedFolder(folderPath / *write.renameFrom, servedRoot))
    write.renameFrom.reset();
  return true;
}

bool ProDOSVolumeDecoder::keepHostChanges(EntryWrite& write, const std::vector<u8>& data,
                                          const DirectoryState& directory) {
  const Folder& folder = *directory.folder;
  const std::string currentName = write.renameFrom.value_or(write.unique);
  const fs::path current = folder.path / currentName;
  const std::string marker = current.lexically_normal().string();
  // A marker left in the registry by an earlier conflict keeps this file counted as host-changed.
  bool hostChanged = fingerprints && fingerprints->contains(marker);
  if (!hostChanged && lastSyncTime) {
    i64 writeTime = 0;
    hostChanged = readWriteTime(folder.handle, currentName, writeTime) && writeTime > *lastSyncTime;
  } else if (!hostChanged) {
    // Without a last pass to compare with, a host file the guest was not
    // served for this entry is one the guest never saw: it is kept.
    const bool servedFile = write.served && currentName == write.oldName;
    // Without a previous sync time, an existing file other than the one served for this entry is
    // treated as a host change.
    hostChanged = !servedFile && entryExists(folder.handle, currentName);
  }
  if (!hostChanged) return true;

  // The marker is stored so that later passes keep treating the host file as changed.
  if (fingerprints) fingerprints->insert(marker);
  // When the host already holds these exact bytes and no rename is pending, there is nothing to
  // store.
  if (!write.renameFrom && fileContentEquals(folder.handle, currentName, data)) return false;
  fs::path copyFolder = servedRoot / conflictFolderName;
  for (const std::string& element : folder.relative) copyFolder /= element;
  // The copy's path is checked before any conflict folder is created.
  if (!isInsideServedFolder(copyFolder / write.unique, servedRoot)) {
    noteFailedName(write.workName);
    ++result.skipped;
    return false;
  }
  FolderHandle copies;
  if (!openConflictFolder(folder, copies)) return false;
  if (data.size() > writeBudget) {
    warn("decode: 512 MB written this pass \u2014 no conflict copy of " + write.workName);
    noteFailedName(write.workName);
    ++result.skipped;
    return false;
  }
  std::optional<fs::path> stored;
  // For example, when NOTES.txt and NOTES.txt.1 are taken, the copy lands at NOTES.txt.2. An
  // unchanged outcome means an identical copy already exists there.
  for (int k = 0; k < maxConflictCopies && !stored; ++k) {
    const fs::path candidate = copyFolder / (k == 0 ? write.unique : write.unique + "." + std::to_string(k));
    if (!isInsideServedFolder(candidate, servedRoot)) break;
    std::string error;
    switch (writeHostFileAtomically(copies, candidate, data, true, error)) {
      case WriteOutcome::error:
        result.message = error;
        aborted = true;
        return false;
      case WriteOutcome::nameTaken:
        break;
      case WriteOutcome::unchanged:
      case WriteOutcome::written:
        stored = candidate;
        break;
    }
  }
  if (!stored) {
    result.message = "cannot reserve a conflict copy for " + write.unique;
    aborted = true;
    return false;
  }
  // Cannot underflow, since data.size() was checked against the budget above.
  writeBudget -= data.size();
  ++result.conflicts;
  if (result.conflictNames.size() < maxNamesKept) result.conflictNames.push_back(write.workName);
  warn("host kept " + current.string() + "; guest copy stored at " + stored->string());
  ++result.skipped;
  return false;
}

void ProDOSVolumeDecoder::replaceHostFile(EntryWrite& write, const std::vector<u8>& data,
                                          DirectoryState& directory) {
  const FolderHandle& handle = directory.folder->handle;
  const std::string currentName = write.renameFrom.value_or(write.unique);
  // An over-budget file is still processed when its content equals the host's, since nothing new
  // would be written.
  if (data.size() > writeBudget && !fileContentEquals(handle, currentName, data)) {
    warn("decode: 512 MB written this pass \u2014 not writing " + write.workName);
    ++result.skipped;
    noteFailedName(write.workName);
    return;
  }
  bool renamedNow = false;
  // Renaming first lets the write below replace the renamed file. If the rename fails, the new
  // file is written beside the old one.
  if (write.renameFrom) {
    std::error_code ec;
    if (handle.renameNoReplace(*write.renameFrom, write.unique, ec)) {
      logInfo("ProDOSVol",
              "decode: " + write.oldName + " \u2192 " + write.unique + " (type/aux changed by the guest)");
      noteRenamed(directory, write);
      renamedNow = true;
    } else {
      warn("decode: cannot rename " + (directory.folder->path / currentName).string() + " to " +
           write.unique + " (" + ec.message() + "); writing a new file beside it");
    }
  }
  std::string error;
  // stamped starts at the pass start time and may be updated by the write; newestWriteTime keeps
  // the latest stamp of the pass.
  i64 stamped = passStartTime;
  switch (writeHostFileAtomically(handle, write.target, data, false, error, &stamped)) {
    case WriteOutcome::error:
      result.message = error;
      aborted = true;
      warn("decode: " + error);
      return;
    case WriteOutcome::written:
      ++result.written;
      // The min clamps the budget at zero.
      writeBudget -= std::min<u64>(data.size(), writeBudget);
      newestWriteTime = std::max(newestWriteTime, stamped);
      break;
    case WriteOutcome::unchanged:
    case WriteOutcome::nameTaken:
      // A rename with no new bytes still counts as one write.
      if (renamedNow) ++result.written;
      break;
  }
  // Lock and fingerprint are settled after every outcome except an error.
  recordWrittenFile(directory, write);
}

}  // namespace qelp
