/*
 * Writes, compares, locks and time-stamps host files through an open folder handle, and reads and
 * writes fingerprint entries. writeHostFileAtomically inspects the name and returns early when the
 * bytes already match. Otherwise it writes and syncs a temporary file, may stamp its time, and
 * only then moves it into place. setHostReadOnly and HostLockBits work as a pair: a lock records
 * the write bits it removed under the file's identity, and an unlock takes them back.
 */
#include "media/HostFileStore.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/FileOwner.h"
#include "platform/FileTimes.h"
#include "platform/ReplacedFile.h"
#include "services/Logger.h"
#include "services/OutputTarget.h"
#include "services/TemporaryFile.h"

namespace fs = std::filesystem;
using qelp::platform::EntryStatus;
using qelp::platform::FileHandle;
using qelp::platform::FolderHandle;

namespace qelp {

namespace {

constexpr const char* logCategory = "ProDOSVol";
constexpr size_t compareChunkBytes = 65536;
constexpr size_t fingerprintDigits = 16;
// The file counts as host-writable when any of these bits is set, and a lock clears all three.
constexpr fs::perms writeBits = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;

// The rest of an open file holds exactly `bytes`.
bool openFileHolds(FileHandle& file, std::span<const u8> bytes) {
  std::error_code ec;
  u64 size = 0;
  // A size mismatch fails before any byte is read; the size comes from the open handle, so it
  // describes the file actually being read.
  if (!file.isOpen() || !file.isRegularFile(size, ec) || size != bytes.size()) return false;
  // With empty bytes the chunk is empty and the loop never runs, so only the one-byte probe below
  // decides.
  std::vector<u8> chunk(std::min(bytes.size(), compareChunkBytes));
  for (size_t at = 0; at < bytes.size(); at += chunk.size()) {
    const size_t want = std::min(chunk.size(), bytes.size() - at);
    if (file.readUpTo(chunk.data(), want, ec) != want || ec) return false;
    if (std::memcmp(chunk.data(), bytes.data() + at, want) != 0) return false;
  }
  u8 beyond = 0;
  return file.readUpTo(&beyond, 1, ec) == 0 && !ec;  // the file did not grow meanwhile
}

// Sets the last-write time of the open file to `time` (a file time) and
// returns the time read back from it; 0 when it could not be set.
i64 stampThroughDescriptor(FileHandle& file, i64 time) {
  i64 seconds = 0;
  i64 nanoseconds = 0;
  platform::unixFromFileTime(time, seconds, nanoseconds);
  std::error_code ec;
  if (!file.setModifiedTime(seconds, nanoseconds, ec)) return 0;
  const std::optional<platform::FileStatus> status = file.status(ec);
  if (!status) return 0;
  constexpr i64 nanosPerSecond = 1'000'000'000;
  // Floor division, so a time before 1970 still yields nanoseconds in 0..999,999,999:
  // -1,500,000,000 ns becomes -2 s and 500,000,000 ns.
  i64 readSeconds = status->modifiedNanos / nanosPerSecond;
  i64 readNanos = status->modifiedNanos % nanosPerSecond;
  if (readNanos < 0) {
    readNanos += nanosPerSecond;
    --readSeconds;
  }
  return platform::fileTimeFromUnix(readSeconds, readNanos);
}

}  // namespace

WriteOutcome writeHostFileAtomically(const FolderHandle& folder, const fs::path& target,
                                     std::span<const u8> bytes, bool exclusive, std::string& errorText,
                                     i64* writeTime) {
  const std::string name = target.filename().string();
  std::error_code ec;
  const EntryStatus before = folder.status(name, ec);
  if (ec) {
    errorText = "cannot inspect " + target.string() + ": " + ec.message();
    return WriteOutcome::error;
  }
  // A link is never followed: exclusive mode treats it as a taken name, and replace mode fails
  // with the too-many-links message.
  if (before.kind == EntryStatus::Kind::symlink) {
    if (exclusive) return WriteOutcome::nameTaken;
    errorText = "cannot inspect " + target.string() + ": " +
                std::make_error_code(std::errc::too_many_symbolic_link_levels).message();
    return WriteOutcome::error;
  }
  if (before.kind != EntryStatus::Kind::missing) {
    // Identical bytes are tested before the exclusive check, so exclusive mode reports unchanged,
    // not nameTaken, for a file that already holds them.
    if (fileContentEquals(folder, name, bytes)) return WriteOutcome::unchanged;
    if (exclusive) return WriteOutcome::nameTaken;
  }

  TemporaryFile temp = TemporaryFile::create(folder, name, ec);
  // The messages name the file and its folder, never the temporary name.
  const std::string cannotWrite = "cannot write " + target.string() + ": ";
  if (!temp.isOpen()) {
    if (ec == qelp::temporaryNamesTakenError()) {
      errorText = cannotWrite + ec.message();  // in the words of every writer
    } else {
      errorText = cannotWrite +
                  (ec == std::errc::file_exists ? "something in its folder is in the way of the new file ("
                                                : "its folder does not take the new file (") +
                  ec.message() + ")";
    }
    return WriteOutcome::error;
  }
  if ((!bytes.empty() && !temp.file().writeAll(bytes.data(), bytes.size(), ec)) || !temp.sync(ec)) {
    errorText = cannotWrite + "writing the new file failed (" + ec.message() + ")";
    return WriteOutcome::error;  // the temporary discards itself
  }
  // The stamp comes before the move, so the file takes its name already carrying the time; the
  // caller receives the time read back, not the one it asked for.
  if (writeTime) *writeTime = stampThroughDescriptor(temp.file(), *writeTime);
  std::error_code moveError;
  bool placed = false;
  if (exclusive) {
    // A new file whatever is found at the name meanwhile, which it never
    // replaces.
    temp.takeFinalAttributes(EntryStatus{}, platform::ReplacedBits::exactly,
                             platform::SetIdBits::withOwnerOrGroup);
    placed = temp.place(folder, name, moveError);
  } else {
    // It replaces what was judged at the name above, and takes its owner,
    // group and bits from that; an entry put there since is judged as the
    // outputs judge one.
    placed = temp.placeInsteadOf(
        folder, name, before, {},
        [&folder](const EntryStatus& now, std::error_code& judgeError) {
          return mayReplaceChangedEntry(folder, now, judgeError);
        },
        moveError);
  }
  // Placing alone is not success: finish must also succeed, or moveError is reported.
  if (placed && temp.finish(moveError)) return WriteOutcome::written;
  if (exclusive && moveError == std::errc::file_exists) return WriteOutcome::nameTaken;
  errorText =
      (exclusive ? "cannot publish " : "cannot replace ") + target.string() + ": " + moveError.message();
  return WriteOutcome::error;
}

bool fileContentEquals(const fs::path& path, std::span<const u8> bytes) {
  std::error_code ec;
  FileHandle file = FileHandle::openForSync(path, ec);
  return openFileHolds(file, bytes);
}

bool fileContentEquals(const FolderHandle& folder, const std::string& name, std::span<const u8> bytes) {
  std::error_code ec;
  FileHandle file = folder.openFile(name, ec);
  return openFileHolds(file, bytes);
}

void HostLockBits::remember(const platform::FileIdentity& file, fs::perms bits, const fs::path& where) {
  fs::path folder = where.parent_path();
  // A bare name has no parent, so the current folder stands in; forgetGone later opens this folder
  // to look for the file.
  if (folder.empty()) folder = ".";
  // Locking the same file a second time overwrites the kept bits and folder.
  entries[file] = {bits, folder};
}

std::optional<fs::perms> HostLockBits::take(const platform::FileIdentity& file) {
  const auto found = entries.find(file);
  if (found == entries.end()) return std::nullopt;
  const fs::perms bits = found->second.bits;
  // Taking forgets the entry, so a second unlock of the same file gets no kept bits.
  entries.erase(found);
  return bits;
}

void HostLockBits::forgetGone() {
  std::map<fs::path, std::set<platform::FileIdentity>> present;  // per folder, the files in it now
  for (const auto& [identity, kept] : entries) {
    // Each folder is listed once, however many entries share it.
    if (present.count(kept.folder)) continue;
    // The set is created before the open, so a folder that cannot be opened keeps an empty set,
    // and every entry locked in it is dropped below.
    std::set<platform::FileIdentity>& files = present[kept.folder];
    std::error_code ec;
    const FolderHandle folder = FolderHandle::open(kept.folder, ec);
    if (!folder.isOpen()) continue;
    for (const std::string& name : folder.entryNames(ec)) {
      const EntryStatus entry = folder.status(name, ec);
      if (!ec && entry.kind == EntryStatus::Kind::regular) files.insert(entry.identity);
    }
  }
  std::erase_if(entries, [&](const auto& entry) { return !present[entry.second.folder].count(entry.first); });
}

void setHostReadOnly(const FolderHandle& folder, const fs::path& target, u8 access, HostLockBits* lockBits) {
  const std::string name = target.filename().string();
  std::error_code ec;
  const EntryStatus status = folder.status(name, ec);
  if (ec || status.kind != EntryStatus::Kind::regular) return;
  const fs::perms mode = status.permissions;
  const bool hostReadOnly = (mode & writeBits) == fs::perms::none;
  // Bit $02 clear means the guest locked the entry; when the host's write bits already agree,
  // nothing is done.
  const bool guestLocked = (access & 0x02) == 0;
  if (hostReadOnly == guestLocked) return;
  fs::perms wanted = mode & ~writeBits;
  if (!guestLocked) {
    std::optional<fs::perms> kept;
    if (lockBits) kept = lockBits->take(status.identity);
    // Example: a lock kept owner and group write and the umask is 022, so only owner write comes
    // back; with no kept bits, owner write is the candidate.
    const fs::perms granted = kept.value_or(fs::perms::owner_write) & ~platform::processUmask();
    if (granted == fs::perms::none) return;  // the umask allows no write bit
    wanted |= granted;
  }
  // Changed through the file itself, once it is known to be the file
  // looked at: another file put at the name meanwhile is never changed.
  FileHandle file = folder.openFile(name, ec);
  const std::optional<platform::FileStatus> opened = file.isOpen() ? file.status(ec) : std::nullopt;
  // A different file at the name is treated as an error, so its permissions are never changed.
  if (opened && !opened->identity.sameFileAs(status.identity)) ec = platform::entryReplacedError();
  if (!opened || ec || !file.setPermissions(wanted, ec)) {
    logWarn(logCategory,
            "decode: cannot set the read-only bit on " + target.string() + " (" + ec.message() + ")");
    return;
  }
  // This is recorded only after the lock has succeeded, and it holds exactly the write bits the
  // lock removed.
  if (guestLocked && lockBits) lockBits->remember(status.identity, mode & writeBits, target);
}

bool readWriteTime(const FolderHandle& folder, const std::string& name, i64& time) {
  std::error_code ec;
  const EntryStatus status = folder.status(name, ec);
  if (ec || status.kind == EntryStatus::Kind::missing) return false;
  time = platform::fileTimeFromUnix(status.modifiedSeconds, status.modifiedNanoseconds);
  return true;
}

FingerprintLookup lookupFingerprint(const FingerprintRegistry* registry, const std::string& key) {
  if (!registry) return {};
  std::string prefix = key;
  prefix.push_back('\0');
  const auto entry = registry->lower_bound(prefix);
  // Key "A" matches "A\0" plus 16 digits and one flag, 19 bytes in all; a longer key never matches
  // because its next byte is not zero.
  if (entry == registry->end() || !entry->starts_with(prefix) ||
      entry->size() != prefix.size() + fingerprintDigits + 1)
    return {};
  FingerprintLookup found;
  found.found = true;
  found.fingerprint = std::stoull(entry->substr(prefix.size(), fingerprintDigits), nullptr, 16);
  found.locked = entry->back() == 'L';
  return found;
}

void recordFingerprint(FingerprintRegistry* registry, const std::string& key, u64 fingerprint, bool locked) {
  if (!registry) return;
  std::string prefix = key;
  prefix.push_back('\0');
  auto entry = registry->lower_bound(prefix);
  while (entry != registry->end() && entry->starts_with(prefix)) entry = registry->erase(entry);
  char digits[fingerprintDigits + 1];
  // Zero-padded lowercase hex, always 16 digits, so the length test in lookupFingerprint holds.
  std::snprintf(digits, sizeof digits, "%016" PRIx64, fingerprint);
  registry->insert(prefix + digits + (locked ? 'L' : 'U'));
}

}  // namespace qelp
