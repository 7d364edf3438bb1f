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

constexpr size_t lineEndSampleBytes = 65536;
constexpr int maxConflictCopies = 10000;
const std::string conflictFolderName = ".qelp-conflicts";

enum class HostLineEnds { lf, crlf, cr };

// The line ends of the host file a text file replaces, from its first 64 KiB.
HostLineEnds hostLineEnds(const fs::path& current) {
  std::error_code ec;
  FileHandle file = FileHandle::openForSync(current, ec);
  u64 size = 0;
  if (!file.isOpen() || !file.isRegularFile(size, ec)) return HostLineEnds::lf;
  std::vector<u8> head(static_cast<size_t>(std::min<u64>(size, lineEndSampleBytes)));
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
  if (crlf) return HostLineEnds::crlf;
  if (cr && !lf) return HostLineEnds::cr;
  return HostLineEnds::lf;
}

void applyLineEnds(std::vector<u8>& data, HostLineEnds ends) {
  if (ends == HostLineEnds::cr) {
    std::replace(data.begin(), data.end(), u8{'\n'}, u8{'\r'});
  } else if (ends == HostLineEnds::crlf) {
    std::vector<u8> converted;
    converted.reserve(data.size() + data.size() / 16);
    for (const u8 byte : data) {
      if (byte == '\n') converted.push_back('\r');
      converted.push_back(byte);
    }
    data.swap(converted);
  }
}

bool entryExists(const FolderHandle& folder, const std::string& name) {
  std::error_code ec;
  return folder.status(name, ec).kind != EntryStatus::Kind::missing;
}

}  // namespace

void ProDOSVolumeDecoder::recordWrittenFile(const DirectoryState& directory, const fs::path& target,
                                            const std::string& name, u64 fingerprint, u8 access,
                                            bool lockChanged, bool servedWithContent) {
  if (lockChanged) setHostReadOnly(directory.folder->handle, target, access);
  if (servedWithContent) {
    recordFingerprint(fingerprints, hostPathKey(directory.folder->path) + "/" + name, fingerprint,
                      (access & prodos::accessWrite) == 0);
  }
}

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

void ProDOSVolumeDecoder::writeFileEntry(const u8* entry, const std::string& name,
                                         const std::string& workName, std::vector<u8>& data, u64 fingerprint,
                                         DirectoryState& directory) {
  const Folder& folder = *directory.folder;
  const FolderHandle& handle = folder.handle;
  const u8 fileType = entry[prodos::entry::fileType];
  const u16 auxType =
      static_cast<u16>(entry[prodos::entry::auxType] | entry[prodos::entry::auxType + 1] << 8);
  const u8 access = entry[prodos::entry::access];

  // Host name.
  std::string hostCandidate;
  if (isSafeHostName(workName)) {
    hostCandidate = hostNameForEntry(workName, fileType, auxType);
  } else if (const std::optional<std::string> escaped = escapeDotName(workName)) {
    hostCandidate = *escaped + typeSuffix(fileType, auxType);
  } else {
    warn("decode: skipping unsafe file name under " + folder.path.string());
    ++result.skipped;
    noteFailedNameWhenValid(workName);
    return;
  }
  bool exists = false;
  std::tie(hostCandidate, exists) = resolveExistingHostName(folder.path, hostCandidate, directory.caseMap);

  // Change and lock state.
  const auto servedAt = directory.filesByName.find(name);
  const HostEntry* served = servedAt == directory.filesByName.end() ? nullptr : servedAt->second;
  const bool servedWithContent = served && served->contentKnown;
  const bool guestLocked = (access & prodos::accessWrite) == 0;
  bool unchanged = false;
  bool lockChanged = true;
  if (servedWithContent) {
    const FingerprintLookup recorded = lookupFingerprint(fingerprints, hostPathKey(folder.path) + "/" + name);
    const u64 baseline = recorded.found ? recorded.fingerprint : served->fingerprint;
    unchanged = baseline == fingerprint;
    const bool servedLocked = recorded.found ? recorded.locked : (served->access & prodos::accessWrite) == 0;
    lockChanged = guestLocked != servedLocked;
  }
  std::error_code ec;
  if (unchanged && !fs::exists(served->hostPath, ec)) return;  // the host's deletion stands

  // The name of the served file.
  std::string oldName;
  bool sameName = false;
  std::optional<std::string> renameFrom;  // a name in this folder
  if (served) {
    oldName = plainLastElement(served->hostPath);
    if (!oldName.empty() && !directory.claimedNames.contains(oldName)) {
      if (fileType == served->fileType && auxType == served->auxType) {
        hostCandidate = oldName;
        sameName = true;
      } else if (!exists) {
        renameFrom = oldName;
      }
    }
  }
  if (directory.skippedLowerNames.contains(toLowerAscii(hostCandidate)))
    directory.claimedNames.insert(hostCandidate);
  const std::string unique =
      uniqueHostName(hostCandidate, directory.claimedNames, directory.claimedLowerNames, sameName);
  if (unique != hostCandidate) renameFrom.reset();
  const fs::path target = folder.path / unique;
  const auto settle = [&] {
    recordWrittenFile(directory, target, name, fingerprint, access, lockChanged, servedWithContent);
  };
  const auto renamed = [&] {
    directory.caseMap.erase(toLowerAscii(oldName));
    directory.caseMap[toLowerAscii(unique)] = unique;
  };

  if (unchanged) {
    if (sameName && unique == hostCandidate) {
      if (isInsideServedFolder(target, servedRoot)) settle();
      return;
    }
    if (renameFrom && isInsideServedFolder(target, servedRoot) &&
        isInsideServedFolder(folder.path / *renameFrom, servedRoot) &&
        handle.renameNoReplace(*renameFrom, unique, ec)) {
      ++result.written;
      renamed();
      settle();
      return;
    }
  }

  // The write path.
  if (convertText && fileType == 0x04)
    applyLineEnds(data, hostLineEnds(folder.path / renameFrom.value_or(unique)));
  if (sameName && fs::is_symlink(fs::symlink_status(target, ec)) && fileContentEquals(target, data)) return;
  if (!isInsideServedFolder(target, servedRoot)) {
    warn("decode: refusing " + target.string() + " \u2014 it resolves outside the served folder");
    ++result.skipped;
    noteFailedName(workName);
    return;
  }
  if (renameFrom && !isInsideServedFolder(folder.path / *renameFrom, servedRoot)) renameFrom.reset();

  // Did the host change the file since the last pass?
  const std::string currentName = renameFrom.value_or(unique);
  const fs::path current = folder.path / currentName;
  const std::string marker = current.lexically_normal().string();
  bool hostChanged = fingerprints && fingerprints->contains(marker);
  if (!hostChanged && lastSyncTime) {
    i64 writeTime = 0;
    hostChanged = readWriteTime(handle, currentName, writeTime) && writeTime > *lastSyncTime;
  } else if (!hostChanged) {
    // Without a last pass to compare with, a host file the guest was not
    // served for this entry is one the guest never saw: it is kept.
    const bool servedFile = served && currentName == oldName;
    hostChanged = !servedFile && entryExists(handle, currentName);
  }

  if (hostChanged) {
    if (fingerprints) fingerprints->insert(marker);
    if (!renameFrom && fileContentEquals(handle, currentName, data)) return;
    fs::path copyFolder = servedRoot / conflictFolderName;
    for (const std::string& element : folder.relative) copyFolder /= element;
    if (!isInsideServedFolder(copyFolder / unique, servedRoot)) {
      noteFailedName(workName);
      ++result.skipped;
      return;
    }
    FolderHandle copies;
    if (!openConflictFolder(folder, copies)) return;
    if (data.size() > writeBudget) {
      warn("decode: 512 MB written this pass \u2014 no conflict copy of " + workName);
      noteFailedName(workName);
      ++result.skipped;
      return;
    }
    std::optional<fs::path> stored;
    for (int k = 0; k < maxConflictCopies && !stored; ++k) {
      const fs::path candidate = copyFolder / (k == 0 ? unique : unique + "." + std::to_string(k));
      if (!isInsideServedFolder(candidate, servedRoot)) break;
      std::string error;
      switch (writeHostFileAtomically(copies, candidate, data, true, error)) {
        case WriteOutcome::error:
          result.message = error;
          aborted = true;
          return;
        case WriteOutcome::nameTaken:
          break;
        case WriteOutcome::unchanged:
        case WriteOutcome::written:
          stored = candidate;
          break;
      }
    }
    if (!stored) {
      result.message = "cannot reserve a conflict copy for " + unique;
      aborted = true;
      return;
    }
    writeBudget -= data.size();
    ++result.conflicts;
    if (result.conflictNames.size() < maxNamesKept) result.conflictNames.push_back(workName);
    warn("host kept " + current.string() + "; guest copy stored at " + stored->string());
    ++result.skipped;
    return;
  }

  // Replace.
  if (data.size() > writeBudget && !fileContentEquals(handle, currentName, data)) {
    warn("decode: 512 MB written this pass \u2014 not writing " + workName);
    ++result.skipped;
    noteFailedName(workName);
    return;
  }
  bool renamedNow = false;
  if (renameFrom) {
    if (handle.renameNoReplace(*renameFrom, unique, ec)) {
      logInfo("ProDOSVol", "decode: " + oldName + " \u2192 " + unique + " (type/aux changed by the guest)");
      renamed();
      renamedNow = true;
    } else {
      warn("decode: cannot rename " + current.string() + " to " + unique + " (" + ec.message() +
           "); writing a new file beside it");
    }
  }
  std::string error;
  switch (writeHostFileAtomically(handle, target, data, false, error)) {
    case WriteOutcome::error:
      result.message = error;
      aborted = true;
      warn("decode: " + error);
      return;
    case WriteOutcome::written:
      ++result.written;
      writeBudget -= std::min<u64>(data.size(), writeBudget);
      stampWriteTime(handle, unique, passStartTime, newestWriteTime);
      break;
    case WriteOutcome::unchanged:
    case WriteOutcome::nameTaken:
      if (renamedNow) ++result.written;
      break;
  }
  settle();
}

}  // namespace qelp
