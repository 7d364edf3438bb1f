#pragma once
// The guarded commit every save of a mounted disk image goes through, in the
// background or not, 5.25-inch or 3.5-inch. Before the medium's own writer
// touches the disk it makes sure that
//   - an older snapshot of a medium never overwrites a newer one already
//     written (saves carry generations, and stale ones are skipped);
//   - only the file that was mounted is ever written: the mounted file is
//     the file itself (its device and inode, kept from the mount), so when
//     the name no longer names it (deleted, moved, or now a FIFO, a device,
//     a folder, a link, or another file however alike), nothing at the name
//     is read or replaced;
//   - a file that another program changed while it was mounted is never
//     overwritten;
//   - in both cases the guest's version goes into a new sibling, the guest
//     copy "<stem>.guest-YYYYMMDD-HHMMSS<ext>", and one warning says why;
//     whichever step of the save finds the name no longer holding the file
//     (the judgement before the writer, the writer's read of the image, or
//     its swap), the save goes on into the guest copy;
//   - once diverted, every later save of that medium goes to the same copy,
//     as long as that name still holds the copy this program wrote.
//
// The process-wide registry remembers per file and medium the generation
// last written and the guest copy in use, and per file the identity it had
// right after this program last wrote it, so our own writes (a new file
// renamed into place) are not taken for another program's. Its mutex is
// held for the whole of every guarded commit, the writing included: at most
// one image save writes at a time.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "media/FileIdentity.h"
#include "media/ImageFileWriter.h"
#include "services/Types.h"

// Save generations and medium identities are drawn from this one counter: a
// draw is an atomic increment yielding the new value, so values never repeat.
extern std::atomic<u64> mediaSaveCounter;
inline u64 drawMediaSaveNumber() { return mediaSaveCounter.fetch_add(1) + 1; }

// Where a guarded save writes, and what it may replace there.
struct SaveTarget {
  std::string path;          // the image file, or its guest copy
  bool toGuestCopy = false;  // `path` is a guest copy, not the file the medium was loaded from
  // `path` is a new guest copy's name, free when it was chosen: the file
  // takes it only while it is still free (writeNewCopy).
  bool newCopy = false;
  // The file now at `path` that the write replaces, and nothing else
  // (writeImageFile); absent for a file that did not exist at mount. For a
  // new copy, absent with the bits of the image it stands for.
  FileIdentity replaces;
  // Set by the writer: the identity of the file it wrote, with the hash of
  // its bytes; left absent, the file at `path` is read back instead.
  FileIdentity written;
  // Set by the writer: the line that tells of the save, logged at INFO under
  // `savedCategory` once it is done, after the warning that says why the
  // disk now goes to a guest copy, when it just began to.
  std::string savedLine;
  const char* savedCategory = "Media";
  // Set by a writer that stopped at what it found at `path`: the file it
  // was to read or replace was no longer there (the save then goes to a new
  // guest copy), or another file took a new copy's name (the next is tried),
  // or another program held the folder's lock past the wait for the turn to
  // replace it (a new guest copy, which needs no turn; `noTurnReason` says
  // why).
  enum class Found { asExpected, anotherFile, nameTaken, noTurn };
  Found found = Found::asExpected;
  std::string noTurnReason;
};

// Writes a medium's image to `target`. False with the reason in `error`. A
// writer must not take the registry's mutex.
using MediaWriter = std::function<bool(SaveTarget& target, std::string& error)>;

// A writer's last step: `parts` go to `target` as it asks (a new copy, in
// place of the file it replaces, or to a file absent at mount), and
// `target.written` and `target.found` are set. False with the message in
// `error`.
bool writeSaveTarget(SaveTarget& target, ImageParts parts, std::string& error);

// The local time now as "%Y%m%d-%H%M%S".
std::string localTimeStamp();

class MediaSaveRegistry {
 public:
  struct SaveRecord {
    u64 lastGeneration = 0;    // newest snapshot written for this file and medium
    std::string divertedPath;  // the guest copy saves go to; empty when none
    FileIdentity copyWritten;  // that copy right after this program last wrote it
  };

  static MediaSaveRegistry& instance();

  std::mutex mutex;  // held for every guarded commit and every look at the maps
  // Key: canonical path, a line feed, the medium identity in decimal.
  std::unordered_map<std::string, SaveRecord> saves;
  // Canonical path -> the file's identity (with hash) right after our last in-place write.
  std::unordered_map<std::string, FileIdentity> ownWrites;
  // The "%Y%m%d-%H%M%S" stamp a new guest copy's name carries; asked once
  // per copy, with `mutex` held.
  std::function<std::string()> guestCopyStamp = localTimeStamp;
  // Where a test acts as another program could: called, with `mutex` held,
  // once a save has judged what it writes to (`path`) and before the writer
  // runs.
  std::function<void(const std::string& path)> betweenJudgingAndWritingForTests;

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

// What an image's name names now, beside the file that was mounted.
struct ImageNameCheck {
  enum class State {
    mountedFile,   // the mounted file itself, or the file this program last wrote there
    gone,          // nothing: deleted or moved away
    danglingLink,  // a link that leads nowhere
    unreadable,    // what is there cannot be looked at (`reason` says why)
    folder,
    fifo,
    device,
    socket,
    otherKind,  // some other entry that is not a regular file
    otherFile,  // a regular file, but not the one mounted (put in its place, or a link to it)
  };
  State state = State::gone;
  bool throughLink = false;  // the name itself is a symbolic link
  std::string reason;        // unreadable: the system's reason
  FileIdentity current;      // mountedFile: the file now there (size, time, device, inode)
};

// Looks at what `path` names (links followed, nothing opened) and compares
// it with the mounted file and, when given, this program's last write there.
ImageNameCheck checkImageName(const std::string& path, const FileIdentity& mountIdentity,
                              const FileIdentity* ownWrite);

// Words for a name that no longer names the mounted file, such as "it is
// now a FIFO"; empty for State::mountedFile.
std::string describeImageNameChange(const ImageNameCheck& check);

// Whether `path` still names the file mounted with `mountIdentity` (or the
// file this program last wrote there); true for a file absent at mount.
bool imageNameHoldsMountedFile(const std::string& path, const FileIdentity& mountIdentity);

// The external-change test of block images written in place: empty when
// `path` is still the mounted file (or the file this program last wrote
// there) and as it was mounted or as this program last wrote it; else what
// happened, in words ("it was changed by another program", "it is now a
// FIFO"). A file absent at mount always passes. `current` receives the file
// that passed.
std::string imageChangeSinceMount(const std::string& path, const FileIdentity& mountIdentity,
                                  FileIdentity* current = nullptr);
// imageChangeSinceMount's words for a file changed in place.
inline constexpr const char* imageChangedByAnotherProgram = "it was changed by another program";

// After an in-place write: remembers `written` (the new file, with the hash
// of its bytes) as this program's own write at `path`.
void recordOwnWrite(const std::string& path, const FileIdentity& written);
// The same for the `length` bytes just written to `path`, read back from there.
void recordOwnWrite(const std::string& path, const u8* data, size_t length);
