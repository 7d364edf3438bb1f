// decodeVolumeToFolder: the pass over a ProDOS volume's directory tree, the
// extraction of file data, and the summary (ProdosFolderEntry.cpp brings each
// extracted file into its host folder).

#include <algorithm>

#include "media/FileIdentity.h"
#include "media/ProdosLayout.h"
#include "media/ProdosVolumeDecoder.h"
#include "platform/FileTimes.h"
#include "services/CountText.h"
#include "services/Logger.h"
#include "services/PathWalk.h"

namespace fs = std::filesystem;
using qelp::platform::FolderHandle;

namespace qelp {

namespace {

constexpr const char* logCategory = "ProDOSVol";
// decodeVolumeToFolder refuses any image shorter than these seven blocks before it touches the
// host.
constexpr size_t smallestVolumeBytes = 7 * prodos::blockSize;
constexpr u32 volumeDepthCap = 51;      // entries served from the volume directory
constexpr u32 subdirectoryCap = 65536;  // entries served from any other directory
constexpr u8 storageSubdirectory = prodos::storageSubdirectory;

// Little-endian: bytes 0x34 0x12 give 0x1234.
u16 readU16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }

// A storage type of 0, one above the subdirectory type, or a zero-length name makes the slot
// inactive; every walk here skips such slots.
bool isActiveEntry(const u8* entry) {
  const u8 storage = prodos::storageTypeOf(entry[0]);
  return storage >= 1 && storage <= storageSubdirectory && prodos::nameLengthOf(entry[0]) != 0;
}

// "A.B.." gives "A.B"; a name made only of dots gives the empty string.
std::string withoutTrailingDots(const std::string& name) {
  const size_t end = name.find_last_not_of('.');
  return end == std::string::npos ? std::string() : name.substr(0, end + 1);
}

// The served folder as one canonical path without a trailing separator.
fs::path servedRootOf(const fs::path& folder, std::error_code& ec) {
  fs::path root = fs::weakly_canonical(folder, ec);
  // weakly_canonical can leave a trailing separator, seen as an empty filename: "/srv/vol/"
  // becomes "/srv/vol", while a root such as "/" is kept as it is.
  if (!ec && !root.empty() && !root.has_filename() && root.has_parent_path() && root != root.root_path())
    root = root.parent_path();
  return root;
}

// Rebuilds a host entry from a mount-time record; size is left 0 and the skip reason comes only
// from skippedAtMount.
HostEntry entryFromRecord(const MountRecord& record, const fs::path& folder) {
  HostEntry entry;
  const fs::path hostName(record.hostName);
  // Leading '/' or '\\' and root names are tested as well as is_absolute, so a name rooted in
  // either form is kept whole rather than joined under `folder`.
  const bool absolute = hostName.is_absolute() || record.hostName.starts_with('/') ||
                        record.hostName.starts_with('\\') || hostName.has_root_name();
  entry.hostPath = absolute ? hostName : folder / hostName;
  entry.isDirectory = record.isDirectory;
  entry.prodosName = record.prodosName;
  entry.fileType = record.fileType;
  entry.auxType = record.auxType;
  entry.size = 0;
  entry.skipReason = record.skippedAtMount ? skipAtMount : nullptr;
  entry.contentKnown = record.contentKnown;
  entry.fingerprint = record.fingerprint;
  entry.access = record.access;
  return entry;
}

}  // namespace

// totalBlocks drops any partial trailing block; the directory budget is the block count, raised to
// minDirectoryBudget for small volumes.
ProDOSVolumeDecoder::ProDOSVolumeDecoder(const std::vector<u8>& volume, FolderDecodeResult& result,
                                         std::optional<i64> lastSyncTime, FingerprintRegistry* fingerprints,
                                         bool convertText, const MountListings* mountListings)
    : volume(volume),
      totalBlocks(volume.size() / prodos::blockSize),
      result(result),
      lastSyncTime(lastSyncTime),
      fingerprints(fingerprints),
      convertText(convertText),
      mountListings(mountListings),
      directoryBudget(std::max(totalBlocks, minDirectoryBudget)) {}

void ProDOSVolumeDecoder::warn(const std::string& message) const { logWarn(logCategory, message); }

// Every failure is counted, but only the first maxNamesKept names are kept; decodeVolumeToFolder
// appends an ellipsis when more failed than were kept.
void ProDOSVolumeDecoder::noteFailedName(const std::string& name) {
  ++result.failed;
  if (result.failedNames.size() < maxNamesKept) result.failedNames.push_back(name);
}

// Names that fail isProdosName leave `failed` untouched; callers have already counted them in
// `skipped`.
void ProDOSVolumeDecoder::noteFailedNameWhenValid(const std::string& name) {
  if (isProdosName(name)) noteFailedName(name);
}

bool ProDOSVolumeDecoder::chainHasActiveEntry(u32 keyBlock) {
  // The walk of a chain ends at pointer 0, past the image, or where it runs
  // into a block already on it (a cycle): the answer for each block is
  // whether its own entries or those of the blocks after it hold an active
  // entry, and it is kept for later walks through the same blocks.
  const u64 blocks = std::min<u64>(totalBlocks, 65536);
  // -1 means not yet known, 0 no active entry from here on, 1 at least one; the table lives in the
  // decoder, so answers carry over between calls.
  if (activeFromBlock.empty()) activeFromBlock.assign(blocks, -1);
  const auto blockHasActive = [&](u32 block) {
    for (u32 slot = 0; slot < prodos::entriesPerBlock; ++slot) {
      if (isActiveEntry(volume.data() + prodos::slotOffset(block, slot))) return true;
    }
    return false;
  };
  std::vector<u32> path;
  std::unordered_map<u32, size_t> onPath;
  u32 block = keyBlock;
  // The walk also stops at a block whose answer is already memoised, or at one already on this
  // path.
  while (block != 0 && block < blocks && activeFromBlock[block] < 0 && !onPath.contains(block)) {
    onPath.emplace(block, path.size());
    path.push_back(block);
    block = readU16(volume.data() + prodos::blockOffset(block) + prodos::chainNextOffset);
  }
  bool after = false;
  size_t prefixEnd = path.size();
  // Stopping at pointer 0 or past the image leaves `after` false: nothing lies beyond.
  if (block != 0 && block < blocks) {
    if (activeFromBlock[block] >= 0) {
      after = activeFromBlock[block] == 1;
    } else {
      // A cycle: every block on it reaches the same blocks.
      prefixEnd = onPath.at(block);
      for (size_t i = prefixEnd; i < path.size(); ++i) after = after || blockHasActive(path[i]);
      for (size_t i = prefixEnd; i < path.size(); ++i) activeFromBlock[path[i]] = after ? 1 : 0;
    }
  }
  // Filled backwards so each block's answer includes the blocks after it: for chain 5 -> 7 -> 9 ->
  // 0 with an active entry only in 7, block 9 gets 0 and blocks 7 and 5 get 1.
  for (size_t i = prefixEnd; i-- > 0;) {
    after = after || blockHasActive(path[i]);
    activeFromBlock[path[i]] = after ? 1 : 0;
  }
  // A key block of 0 or outside the memo always answers false.
  return keyBlock != 0 && keyBlock < blocks && activeFromBlock[keyBlock] == 1;
}

// caseMap keeps the first host name seen for each lower-cased spelling, used later to match
// existing folders case-insensitively.
void ProDOSVolumeDecoder::buildDirectoryState(DirectoryState& directory) {
  const Folder& folder = *directory.folder;
  std::error_code ec;
  for (const std::string& name : folder.handle.entryNames(ec))
    directory.caseMap.try_emplace(toLowerAscii(name), name);

  const std::string key = hostPathKey(folder.path);
  const auto listed = mountListings ? mountListings->find(key) : MountListings::const_iterator();
  // A listing recorded at mount for this folder replaces a fresh scan of the host.
  if (mountListings && listed != mountListings->end()) {
    for (const MountRecord& record : listed->second)
      directory.listing.push_back(entryFromRecord(record, folder.path));
  } else {
    u64 symlinkSkips = 0;
    directory.listing = scanHostFolder(folder.path, servedRoot, symlinkSkips);
  }

  // The volume directory (empty relative path) serves at most 51 entries, any subdirectory at most
  // 65536.
  const u64 cap = folder.relative.empty() ? volumeDepthCap : subdirectoryCap;
  u64 served = 0;
  // The maps hold pointers into directory.listing, so the listing must not change size afterwards.
  // Skipped entries and those past the cap still claim their host names, so no decoded entry takes
  // them; for each ProDOS name the first entry wins.
  for (const HostEntry& entry : directory.listing) {
    if (entry.skipReason || served >= cap) {
      const std::string name = entry.hostPath.filename().string();
      directory.claimedNames.insert(name);
      directory.skippedLowerNames.insert(toLowerAscii(name));
      continue;
    }
    ++served;
    (entry.isDirectory ? directory.dirsByName : directory.filesByName).try_emplace(entry.prodosName, &entry);
  }
}

void ProDOSVolumeDecoder::decodeDirectory(u32 keyBlock, const Folder& folder, u64 depth) {
  if (aborted) return;
  // An over-deep directory is reported only when its chain holds an active entry, so empty ones
  // pass silently.
  if (depth > maxDepth) {
    if (keyBlock != 0 && chainHasActiveEntry(keyBlock)) {
      warn("decode: too deep to save under " + folder.path.string());
      noteFailedName(folder.path.filename().string() + "/... (too deep)");
    }
    return;
  }

  DirectoryState directory;
  directory.folder = &folder;
  buildDirectoryState(directory);

  u32 block = keyBlock;
  for (u32 walked = 0;; ++walked) {
    // Reaching the chain limit is reported only when a valid block still follows; a chain that
    // ends exactly there is not truncated.
    if (walked >= maxChainBlocks) {
      if (block != 0 && block < totalBlocks) {
        warn("decode: directory chain longer than the volume under " + folder.path.string());
        result.truncated = true;
      }
      return;
    }
    if (block == 0 || block >= totalBlocks) return;
    // visitedBlocks spans the whole decode, so a block reached from a second directory or through
    // a cycle is never walked twice.
    if (!visitedBlocks.insert(static_cast<u16>(block)).second) {
      warn("decode: directory block " + std::to_string(block) +
           " already walked (cyclic volume) \u2014 stopping chain under " + folder.path.string());
      return;
    }
    for (u32 slot = 0; slot < prodos::entriesPerBlock; ++slot) {
      const u8* entry = volume.data() + prodos::slotOffset(block, slot);
      if (!isActiveEntry(entry)) continue;
      const std::string name = prodos::slotName(entry);
      const u16 keyPointer = readU16(entry + prodos::entry::keyPointer);
      // An entry whose key block is 0 or past the volume cannot be read; it is skipped.
      if (keyPointer == 0 || keyPointer >= totalBlocks) {
        ++result.skipped;
        noteFailedNameWhenValid(name);
        continue;
      }
      const u8 storage = prodos::storageTypeOf(entry[0]);
      if (storage == storageSubdirectory) {
        bool endWalk = false;
        decodeSubdirectory(entry, name, directory, depth, endWalk);
        // endWalk stops only this directory's walk; the parent carries on, but its next
        // subdirectory meets the same empty budget or the aborted flag.
        if (endWalk) return;
      } else if (storage >= prodos::storageSeedling && storage <= prodos::storageTree) {
        decodeFile(entry, name, directory);
      } else {
        ++result.skipped;  // Pascal areas, extended files with a resource fork, ...
        noteFailedNameWhenValid(name);
      }
      if (aborted) return;
    }
    // The next block in the chain comes from the link field of the current one; 0 ends the walk at
    // the top of the loop.
    block = readU16(volume.data() + prodos::blockOffset(block) + prodos::chainNextOffset);
  }
}

void ProDOSVolumeDecoder::decodeSubdirectory(const u8* entry, const std::string& name,
                                             DirectoryState& directory, u64 depth, bool& endWalk) {
  const Folder& folder = *directory.folder;
  // Host names are tried in order: the name without trailing dots if safe, else its escaped form,
  // else the subdirectory is skipped whole.
  const std::string workName = withoutTrailingDots(name);
  std::string hostCandidate;
  if (isSafeHostName(workName)) {
    hostCandidate = workName;
  } else if (const std::optional<std::string> escaped = escapeDotName(workName)) {
    hostCandidate = *escaped;
  } else {
    warn("decode: skipping unsafe subdir name under " + folder.path.string());
    ++result.skipped;
    ++result.skippedDirectories;
    noteFailedNameWhenValid(workName);
    return;
  }
  const u16 keyPointer = readU16(entry + prodos::entry::keyPointer);
  // A key block already walked means the tree loops back on itself, so the subdirectory is not
  // entered.
  if (visitedBlocks.contains(keyPointer)) {
    warn("decode: subdir '" + workName + "' points at already-walked block " + std::to_string(keyPointer) +
         " (cyclic volume) \u2014 skipping");
    ++result.skippedDirectories;
    return;
  }
  // The budget is spent one per created subdirectory; once it is gone every later subdirectory is
  // refused and the result is marked truncated.
  if (directoryBudget == 0) {
    warn("decode: directory budget (" + std::to_string(minDirectoryBudget) +
         ") exhausted \u2014 host tree is partial");
    ++result.skippedDirectories;
    result.truncated = true;
    endWalk = true;
    return;
  }

  std::string folderName;
  bool reused = false;
  // The host folder served for this ProDOS name at mount is reused, unless a decoded entry has
  // already claimed that name.
  const auto served = directory.dirsByName.find(name);
  if (served != directory.dirsByName.end()) {
    const std::string oldName = plainLastElement(served->second->hostPath);
    if (!oldName.empty() && !directory.claimedNames.contains(oldName)) {
      folderName = oldName;
      reused = true;
    }
  }
  if (!reused) {
    // Otherwise an existing host entry matching case-insensitively is reused only if it is a
    // folder; a file of that name leaves the candidate as is.
    const auto [existing, exists] = resolveExistingHostName(folder.path, hostCandidate, directory.caseMap);
    std::error_code ec;
    folderName = exists && fs::is_directory(folder.path / existing, ec) ? existing : hostCandidate;
  }
  const std::string hostName =
      uniqueHostName(folderName, directory.claimedNames, directory.claimedLowerNames, reused);
  const fs::path path = folder.path / hostName;
  const auto refuse = [&](const std::string& message) {
    warn(message);
    ++result.skipped;
    ++result.skippedDirectories;
    noteFailedName(workName);
  };
  const std::string outside =
      "decode: refusing subdir " + path.string() + " \u2014 it resolves outside the served folder";
  // The path is checked against the served root before anything is created on the host.
  if (!isInsideServedFolder(path, servedRoot)) return refuse(outside);
  std::error_code ec;
  if (!folder.handle.makeFolder(hostName, ec))
    return refuse("cannot create subdir " + path.string() + ": " + ec.message());
  // The child is opened through the parent's handle, so the check above and the opening both
  // concern the same parent folder.
  Folder child{path, folder.handle.openFolder(hostName, ec), folder.relative};
  if (!child.handle.isOpen()) {
    // The name was checked above; a link put there since is refused here.
    const bool link = ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::not_a_directory;
    return refuse(link ? outside : "cannot create subdir " + path.string() + ": " + ec.message());
  }
  child.relative.push_back(hostName);

  // Budget and count change only once the child folder is actually open.
  --directoryBudget;
  ++result.directories;
  decodeDirectory(readU16(entry + prodos::entry::keyPointer), child, depth + 1);
  if (aborted) endWalk = true;
}

// Each index pointer supplies up to one block of `remaining`: with 512-byte blocks, 1,300 bytes
// read as 512, 512 and 276. Pointer 0 is a sparse block read as zeros; a pointer past the volume
// returns false with the bytes read so far left in `out`.
bool ProDOSVolumeDecoder::readIndexBlockData(u32 indexBlock, u64& remaining, std::vector<u8>& out) const {
  const u8* index = volume.data() + prodos::blockOffset(indexBlock);
  for (u32 i = 0; i < prodos::pointersPerIndexBlock && remaining > 0; ++i) {
    const u64 count = std::min<u64>(remaining, prodos::blockSize);
    const u32 pointer = prodos::indexPointer(index, i);
    if (pointer >= totalBlocks) return false;
    if (pointer == 0) {
      out.insert(out.end(), count, 0);
    } else {
      const u8* data = volume.data() + prodos::blockOffset(pointer);
      out.insert(out.end(), data, data + count);
    }
    remaining -= count;
  }
  return true;
}

void ProDOSVolumeDecoder::decodeFile(const u8* entry, const std::string& name, DirectoryState& directory) {
  const u8 storage = prodos::storageTypeOf(entry[0]);
  // The end of file is a 24-bit field; a sapling has its own ceiling, seedlings and trees share
  // the larger one.
  const u64 eof = prodos::readU24LE(entry + prodos::entry::eof);
  const u64 limit = storage == prodos::storageSapling ? prodos::saplingMaxBytes : prodos::maxFileBytes;
  if (eof > limit) {
    warn("skipping oversize file in decode: " + name);
    ++result.skipped;
    noteFailedNameWhenValid(name);
    return;
  }
  if (eof > readBudget) {
    warn("decode: 1024 MB read this pass \u2014 not reading " + name);
    ++result.skipped;
    noteFailedNameWhenValid(name);
    return;
  }
  // The whole eof is charged before reading, so a file later found truncated still uses its full
  // share of the pass's budget.
  readBudget -= eof;

  const u32 keyPointer = readU16(entry + prodos::entry::keyPointer);
  std::vector<u8> data;
  data.reserve(eof);
  u64 remaining = eof;
  // A seedling is one data block; an eof beyond it is padded with zeros.
  if (storage == prodos::storageSeedling) {
    const u8* block = volume.data() + prodos::blockOffset(keyPointer);
    const u64 count = std::min<u64>(eof, prodos::blockSize);
    data.insert(data.end(), block, block + count);
    data.resize(eof, 0);
  } else if (storage == prodos::storageSapling) {
    // The false return is not checked here; a short result is detected by size instead.
    readIndexBlockData(keyPointer, remaining, data);
    if (data.size() < eof) warn("sapling file truncated on decode: " + name);
  } else {
    const u8* master = volume.data() + prodos::blockOffset(keyPointer);
    // Each master-index pointer covers a whole sapling's worth; pointer 0 stands for that many
    // zero bytes, or fewer at the end of the file.
    for (u32 i = 0; i < prodos::pointersPerIndexBlock && remaining > 0; ++i) {
      const u32 pointer = prodos::indexPointer(master, i);
      if (pointer == 0) {
        const u64 count = std::min<u64>(remaining, prodos::saplingMaxBytes);
        data.insert(data.end(), count, 0);
        remaining -= count;
      } else if (pointer >= totalBlocks || !readIndexBlockData(pointer, remaining, data)) {
        break;
      }
    }
    if (data.size() < eof) warn("tree file truncated on decode: " + name);
  }

  // The fingerprint is taken over the bytes as stored on the volume, before any line-end
  // conversion.
  const u64 fingerprint = fnv1a64(data.data(), data.size());
  // Only entries of file type 0x04 are converted, and only when convertText is set.
  if (convertText && entry[prodos::entry::fileType] == 0x04) convertLineEnds(data, 0);
  writeFileEntry(entry, name, withoutTrailingDots(name), data, fingerprint, directory);
}

// A CR LF pair becomes one line end, as does a lone CR or LF; mode 0 writes LF, any other mode CR.
// "A\r\nB\rC" becomes "A\nB\nC" in mode 0. Compaction is in place because `out` never passes `in`.
void convertLineEnds(std::vector<u8>& bytes, int mode) {
  const u8 lineEnd = mode == 0 ? '\n' : '\r';
  size_t out = 0;
  for (size_t in = 0; in < bytes.size(); ++in) {
    const u8 byte = bytes[in];
    if (byte == '\r' || byte == '\n') {
      if (byte == '\r' && in + 1 < bytes.size() && bytes[in + 1] == '\n') ++in;
      bytes[out++] = lineEnd;
    } else {
      bytes[out++] = byte;
    }
  }
  bytes.resize(out);
}

FolderDecodeResult decodeVolumeToFolder(const std::vector<u8>& volume, const std::string& hostFolder,
                                        std::optional<i64> lastSyncTime, FingerprintRegistry* fingerprints,
                                        bool convertText, const MountListings* mountListings,
                                        HostLockBits* lockBits) {
  FolderDecodeResult result;
  if (volume.size() < smallestVolumeBytes) {
    result.message = "volume image too small (need \u2265 " + counted(smallestVolumeBytes, "byte") + ")";
    return result;
  }
  if (volume.size() % prodos::blockSize != 0) {
    result.message = "volume image is not a whole number of 512-byte blocks";
    return result;
  }
  std::error_code ec;
  (void)qelp::walkToFolder(hostFolder, ec, qelp::MissingFolders::make);
  if (ec) {
    result.message = "cannot create host folder '" + hostFolder + "': " + ec.message();
    return result;
  }

  ProDOSVolumeDecoder decoder(volume, result, lastSyncTime, fingerprints, convertText, mountListings);
  // Lock bits for files that no longer exist are dropped before the pass begins.
  if (lockBits) lockBits->forgetGone();
  decoder.lockBits = lockBits;
  decoder.passStartTime = platform::currentFileTime();
  // The served root found here bounds every later isInsideServedFolder check, and the root handle
  // is opened on it.
  decoder.servedRoot = servedRootOf(hostFolder, ec);
  ProDOSVolumeDecoder::Folder root{hostFolder, {}, {}};
  if (!ec && !decoder.servedRoot.empty()) root.handle = FolderHandle::open(decoder.servedRoot, ec);
  if (ec || decoder.servedRoot.empty() || !root.handle.isOpen()) {
    result.message = "cannot resolve host folder '" + hostFolder + "'";
    return result;
  }

  decoder.decodeDirectory(prodos::volumeDirectoryKeyBlock, root, 0);

  // The sync time is the later of the pass start and the newest file written during it.
  result.syncTime = std::max(decoder.passStartTime, decoder.newestWriteTime);
  result.hasSyncTime = true;
  // An aborted pass returns with its sync time but without ok and without a message.
  if (decoder.aborted) return result;
  // A truncated tree alone still ends with ok set; only its message warns that the host tree is
  // partial.
  if (result.truncated) {
    result.message = "volume directory graph exceeded the decode bounds; host folder holds a partial tree";
    logWarn(logCategory, "decode: " + result.message);
  }
  // Any file that could not be written leaves ok false and replaces the message with the list of
  // failed names.
  if (result.failed > 0) {
    std::string names;
    for (const std::string& name : result.failedNames) names += (names.empty() ? "" : ", ") + name;
    if (result.failed > result.failedNames.size()) names += ", \u2026";
    result.message = counted(result.failed, "file") + " could not be written to '" + hostFolder +
                     "': " + names + " (name not usable on the host, or outside the folder)";
    logWarn(logCategory, "decode: " + result.message);
    return result;
  }
  result.ok = true;
  return result;
}

}  // namespace qelp
