#pragma once
// How the folder write-back changes files in a served host folder: atomic
// writes that either replace a file or never touch an existing one, a byte
// comparison so that identical contents are never rewritten, the host
// write permission following the guest's lock, and the file's last-write
// time stamped with the pass's start. Every change is made relative to an
// open handle of the file's folder, by name, without following a link at
// the name, so a link planted while a pass runs cannot lead a write out of
// the folder.
//
// The fingerprint registry remembers between passes what the guest last
// saw of each file and which host files were found changed on the host.
// It is an ordered set of byte strings holding two kinds of entries:
//   "<folder key>/<ProDOS name>" \0 "<16 hex digits>" ('L' | 'U')
//       the fingerprint of the entry's bytes as the guest last had them,
//       and whether the guest's entry was locked
//   "<host path>"  (no zero byte)
//       a conflict marker: that host file was changed on the host while the
//       guest changed it too; markers are only ever added
// Because a key is followed by its zero byte, the entry of one key is found
// and replaced by a prefix search that never touches a longer key.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "platform/FileIdentity.h"
#include "platform/FolderHandle.h"
#include "services/Types.h"

namespace qelp {

using FingerprintRegistry = std::set<std::string>;

// The write bits that the guest's lock took from host files of one served
// folder, so that an unlock gives back what the file had. They are kept by
// the file's identity, so they follow the file through a rename, and a
// later file at an old name is another file and takes none, even one given
// the old file's inode number.
// Entries of files that are gone are dropped before each pass. Used under
// the served folder's registry mutex, which its owner holds for a pass.
class HostLockBits {
 public:
  // The bits a lock took from the file `file`, found at `where`.
  void remember(const platform::FileIdentity& file, std::filesystem::perms bits,
                const std::filesystem::path& where);
  // The bits of that file, forgotten once taken; none when nothing was kept.
  std::optional<std::filesystem::perms> take(const platform::FileIdentity& file);
  // Drops the entries of files that are gone: no longer found, by their
  // identity, in the folder they were locked in (a rename there keeps them).
  void forgetGone();
  size_t size() const { return entries.size(); }

 private:
  struct Kept {
    std::filesystem::perms bits;   // the write bits the lock took
    std::filesystem::path folder;  // the folder the file was locked in
  };
  std::map<platform::FileIdentity, Kept> entries;
};

// A served folder's registry with the lock its owner holds for a whole pass.
struct FolderFingerprintRegistry {
  std::mutex mutex;              // held by the write-back for a whole folder pass
  FingerprintRegistry registry;  // fingerprint entries and conflict markers
  HostLockBits lockBits;         // write bits the guest's locks took from this folder's files
};

enum class WriteOutcome {
  unchanged = 0,  // the file already holds exactly these bytes; nothing written
  written = 1,    // the bytes are in place
  nameTaken = 2,  // exclusive mode: something else has the name
  error = 3,      // nothing changed; the reason is in the error text
};

// The writers' one temporary file (services/TemporaryFile.h) in the folder
// handle, then a rename in that folder, not writeBufferAtomically: the file
// must be written relative to a folder handle, never through a link, and
// exclusive mode must never replace.
//
// Puts `bytes` at `target`, the entry target.filename() of the open folder
// `folder` (target's path is for messages), through a temporary file that is
// flushed and then moved into place. Replace mode puts the file there
// whatever regular file was there, with that file's owner, group and
// permission bits as far as platform/ReplacedFile.h allows (a read-only
// target stays read-only); exclusive mode never moves over an existing
// entry, and its new file takes nothing from anything (0666 less the
// umask). A link at the name is never followed: replace mode fails,
// exclusive mode finds the name taken. A temporary file never outlives a
// failed call. With `writeTime` (a file time), the new file's last-write
// time is set to it through the file itself before the file takes its name,
// and `writeTime` receives the time read back (0 when it could not be set).
WriteOutcome writeHostFileAtomically(const platform::FolderHandle& folder,
                                     const std::filesystem::path& target, std::span<const u8> bytes,
                                     bool exclusive, std::string& errorText, i64* writeTime = nullptr);

// The regular file at `path` (links followed) holds exactly `bytes`.
bool fileContentEquals(const std::filesystem::path& path, std::span<const u8> bytes);
// The regular file `name` of the folder (a link is not followed) holds exactly `bytes`.
bool fileContentEquals(const platform::FolderHandle& folder, const std::string& name,
                       std::span<const u8> bytes);

// Makes the file `name` of the folder writable when the access byte's
// write-enable bit ($02) is set, read-only (no write bit for anyone) when
// it is clear; warns with `target` when that fails. An unlock gives back
// the write bits that a lock kept in `lockBits` took from that very file,
// else the owner's write bit, never a bit the umask withholds. Without
// `lockBits` nothing is kept.
void setHostReadOnly(const platform::FolderHandle& folder, const std::filesystem::path& target, u8 access,
                     HostLockBits* lockBits);

// The last-write time of the entry `name` of the folder as a file time;
// false when it cannot be read.
bool readWriteTime(const platform::FolderHandle& folder, const std::string& name, i64& time);

struct FingerprintLookup {
  bool found = false;
  u64 fingerprint = 0;  // of the bytes the guest last had
  bool locked = false;  // the guest's entry was locked
};

// The fingerprint entry of `key`; nothing found without a registry. An
// entry of the right length whose digits do not start as hexadecimal throws
// std::invalid_argument (such entries are never written).
FingerprintLookup lookupFingerprint(const FingerprintRegistry* registry, const std::string& key);
// Replaces every fingerprint entry of `key` with one for these values.
void recordFingerprint(FingerprintRegistry* registry, const std::string& key, u64 fingerprint, bool locked);

}  // namespace qelp
