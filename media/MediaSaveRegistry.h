#pragma once
// The guarded commit every save of a mounted disk image goes through, in the
// background or not, 5.25-inch or 3.5-inch. Before the medium's own writer
// touches the disk it makes sure that
//   - an older snapshot of a medium never overwrites a newer one already
//     written (saves carry generations, and stale ones are skipped);
//   - a file that another program changed while it was mounted is never
//     overwritten: the guest's version goes into a new sibling, the guest
//     copy "<stem>.guest-YYYYMMDD-HHMMSS<ext>", and one warning says so;
//   - once diverted, every later save of that medium goes to the same copy.
//
// The process-wide registry remembers per file and medium the generation
// last written and the guest copy in use, and per file the identity it had
// right after this program last wrote it, so our own writes are not taken
// for another program's. Its mutex is held for the whole of every guarded
// commit, the writing included: at most one image save writes at a time.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "media/FileIdentity.h"
#include "services/Types.h"

// Save generations and medium identities are drawn from this one counter: a
// draw is an atomic increment yielding the new value, so values never repeat.
extern std::atomic<u64> mediaSaveCounter;
inline u64 drawMediaSaveNumber() { return mediaSaveCounter.fetch_add(1) + 1; }

// Writes a medium's image to `target`; `toGuestCopy` says that the target is
// a guest copy rather than the file the medium was loaded from. False with
// the reason in `error`. A writer must not take the registry's mutex.
using MediaWriter = std::function<bool(const std::string& target, bool toGuestCopy, std::string& error)>;

class MediaSaveRegistry {
 public:
  struct SaveRecord {
    u64 lastGeneration = 0;    // newest snapshot written for this file and medium
    std::string divertedPath;  // the guest copy saves go to; empty when none
  };

  static MediaSaveRegistry& instance();

  std::mutex mutex;  // held for every guarded commit and every look at the maps
  // Key: canonical path, a line feed, the medium identity in decimal.
  std::unordered_map<std::string, SaveRecord> saves;
  // Canonical path -> the file's identity (with hash) right after our last in-place write.
  std::unordered_map<std::string, FileIdentity> ownWrites;

 private:
  MediaSaveRegistry() = default;
};

// The guarded save of one snapshot. `path` is the image as mounted,
// `mediumId` the medium's identity, `generation` the snapshot's (0 draws
// one), `mountIdentity` the file as it was mounted (with the hash of the
// bytes loaded). True when the save was written or skipped as stale;
// `divertedPath`, when given, receives the guest copy used (empty for
// `path`). False with the writer's text, or with the reason no guest copy
// could be created, in `error`.
bool commitGuarded(const std::string& path, u64 mediumId, u64 generation, const FileIdentity& mountIdentity,
                   std::string& error, std::string* divertedPath, const MediaWriter& writer);

// The registry key of a path: absolute and weakly canonical (links resolved
// as far as the path exists), else lexically normal.
std::string canonicalImagePath(const std::string& path);

// The name of guest copy number n (1 gives no suffix, 2 and up "-n") of
// `path` for a "%Y%m%d-%H%M%S" stamp.
std::string guestCopyName(const std::string& path, const std::string& stamp, int n);

// The external-change test of block images written in place: true when the
// file is as it was mounted, as this program last wrote it, or gone.
bool isImageUnchangedSinceMount(const std::string& path, const FileIdentity& mountIdentity);

// After an in-place write of `length` bytes: remembers the file's identity
// with the hash of those bytes as this program's own write.
void recordOwnWrite(const std::string& path, const u8* data, size_t length);
