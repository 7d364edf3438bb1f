#pragma once
// Writing a ProDOS volume back into the host folder it is served from.
//
// A block device can serve a host folder to the guest as a ProDOS volume;
// when it writes back, the volume as the guest left it goes into the folder
// in one pass: every directory becomes a host folder, every seedling,
// sapling or tree file a host file (named as media/HostNames.h says), and
// what the host changed since the last pass is respected:
//   guest unchanged                  the host file is left as it is (a host
//                                    edit or deletion stands); only its
//                                    read-only bit follows the guest's lock,
//                                    and a new type renames it
//   guest changed, host not          the host file is replaced
//   guest changed, host too          the host file stays; the guest's copy
//                                    goes to .qelp-conflicts/<folder>/<name>
//                                    (then <name>.1, <name>.2 ...)
// The pass never deletes anything on the host, and never writes outside
// the served folder: every folder is entered through a handle opened from
// its parent without following links, and every file is created, replaced,
// renamed, stamped and made read-only by name relative to its folder's
// handle.
//
// A hostile volume costs bounded work: the walk enters at most
// max(blocks, 2048) subdirectories, 16 levels deep, walks each directory
// block once (cycles and cross-links are cut), follows no pointer past the
// image, reads at most 1 GiB of file data and writes at most 512 MiB.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "media/HostFileStore.h"
#include "services/Types.h"

namespace qelp {

// One host entry as it was served when the volume was built.
struct MountRecord {
  std::string hostName;         // its path, relative to its folder or absolute
  std::string prodosName;       // the ProDOS name it was served under
  bool isDirectory = false;     // a folder
  bool skippedAtMount = false;  // left out of the volume
  bool contentKnown = false;    // fingerprint and access describe the served content
  u8 fileType = 0;              // ProDOS file_type served
  u16 auxType = 0;              // ProDOS aux_type served
  u64 fingerprint = 0;          // fnv1a64 of the served bytes
  u8 access = 0xE3;             // ProDOS access byte served
};

// Folder path key (hostPathKey) -> that folder's entries, in served order.
using MountListings = std::map<std::string, std::vector<MountRecord>>;

// The mount listings a folder-backed block device keeps for its write-backs.
struct FolderMountListings {
  MountListings listings;
};

// The summary of one pass.
struct FolderDecodeResult {
  bool ok = false;
  std::string message;                     // the error, or the warning of a partial pass
  u64 written = 0;                         // host files written or renamed
  u64 skipped = 0;                         // entries left out, conflicts included
  u64 failed = 0;                          // entries that could not be written
  u64 conflicts = 0;                       // guest copies stored in the conflict folder
  std::vector<std::string> conflictNames;  // ProDOS names of the first 4 conflicts
  std::vector<std::string> failedNames;    // names of the first 4 failures
  u64 directories = 0;                     // subdirectories entered
  u64 skippedDirectories = 0;              // subdirectory entries not entered
  bool truncated = false;                  // a bound cut the walk short
  i64 syncTime = 0;                        // file time for the next pass's lastSyncTime
  bool hasSyncTime = false;
};

// One pass, synchronous. `lastSyncTime` is the previous pass's syncTime (a
// file time, 100-ns units since 1601); without one, a host file the guest
// was not served is never overwritten. The caller holds the registry's lock
// for the whole pass. With `convertText`, text files ($04) get LF line ends,
// or the line ends of the host file they replace. `lockBits`, the served
// folder's (may be null), keeps the write bits the guest's locks take, for
// its unlocks; entries of files gone since are dropped first. An error
// while listing a host folder throws std::filesystem::filesystem_error.
FolderDecodeResult decodeVolumeToFolder(const std::vector<u8>& volume, const std::string& hostFolder,
                                        std::optional<i64> lastSyncTime, FingerprintRegistry* fingerprints,
                                        bool convertText, const MountListings* mountListings,
                                        HostLockBits* lockBits = nullptr);

// Every CR, LF and CR LF becomes LF (mode 0, guest to host) or CR (mode 1).
void convertLineEnds(std::vector<u8>& bytes, int mode);

}  // namespace qelp
