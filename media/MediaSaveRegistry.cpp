/*
 * Saves the guest's disk back to a mounted image file only while the name still holds the file
 * that was mounted and no other program changed it in place; otherwise the save goes to a numbered
 * guest copy beside it. A process-wide registry, guarded by one mutex, keys a record on canonical
 * path plus medium id, holding the last generation written, the guest copy in use and what was
 * written there. It also holds, per canonical path, the identity of this program's own last write.
 * commitGuarded judges the target, calls the writer, and on a diversion writes a new guest copy.
 * Later saves of that medium go to the copy as long as it still holds what was written.
 */
#include "media/MediaSaveRegistry.h"

#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>

#include "media/ImageFileWriter.h"
#include "platform/FileIdentity.h"
#include "platform/ReplacedFile.h"
#include "services/Logger.h"

namespace fs = std::filesystem;
using qelp::platform::FileKind;

std::atomic<u64> mediaSaveCounter{0};

namespace {

constexpr const char* logCategory = "Media";
constexpr int guestCopyNames = 999;  // numbered names tried for one guest copy

bool sameSizeAndTime(const FileIdentity& a, const FileIdentity& b) {
  return a.size == b.size && a.lastWriteTime == b.lastWriteTime;
}

// The pointer points into the registry's map, so callers use it under registry.mutex or copy the
// identity out before releasing the lock.
const FileIdentity* findOwnWrite(MediaSaveRegistry& registry, const std::string& canonical) {
  const auto found = registry.ownWrites.find(canonical);
  return found == registry.ownWrites.end() ? nullptr : &found->second;
}

// No content hash is set here, so comparisons of this identity rest on size, time and the file
// identity taken from the status.
FileIdentity mediaIdentity(const qelp::platform::FileStatus& stat) {
  FileIdentity identity;
  identity.exists = true;
  identity.size = static_cast<i64>(stat.size);
  identity.lastWriteTime = stat.modifiedNanos;
  identity.file = stat.identity;
  identity.permissions = stat.permissions;
  return identity;
}

// Whether another program changed the mounted file `current` (the file the
// name still names) in place since it was mounted or since this program
// last wrote it: its size and time, then the hash of its bytes, read from
// that very file. A file that cannot be read counts as unchanged; the
// writer then reports its own failure.
bool changedInPlace(const std::string& path, const FileIdentity& current, const FileIdentity& mountIdentity,
                    const FileIdentity* own) {
  // Fast path: size and time as at mount mean no change, without reading the bytes.
  if (sameSizeAndTime(current, mountIdentity)) return false;
  if (own && own->exists && sameSizeAndTime(current, *own)) return false;
  // Reached only when size or time differ from both; a touched file whose bytes still hash like
  // the mount or the own write counts as unchanged below.
  const FileIdentity hashed = readFileIdentity(path, true);
  // When the read fails, or the name now holds another file than the one judged, the change is
  // left to the writer and the name checks to report.
  if (!hashed.exists || !hashed.sameFileAs(current)) return false;
  // A zero hash means none was recorded, so it is not compared.
  if (mountIdentity.contentHash != 0 && mountIdentity.contentHash == hashed.contentHash) return false;
  if (own && own->contentHash != 0 && own->contentHash == hashed.contentHash) return false;
  return true;
}

// Why a save goes to a new guest copy, and the warning once it did:
// `before` + the guest copy + `after`.
struct DiversionNotice {
  std::string why;
  std::string before;
  std::string after;
};

// The warning is logged as before + guest copy path + after, once the copy was written.
DiversionNotice changedNotice(const std::string& path) {
  const std::string why = path + " was changed by another program while it was mounted";
  return {why, why + ". It was left as that program wrote it; the disk as the guest sees it is saved to ",
          " from now on. This run goes on with the guest's disk; to use the changed file, start a new run "
          "with it."};
}

DiversionNotice nameNotice(const std::string& path, const ImageNameCheck& check) {
  const std::string why = path + " is no longer the file that was mounted: " + describeImageNameChange(check);
  return {why,
          why + ". Nothing at that name was read or replaced; the disk as the guest sees it is saved to ",
          " from now on. This run goes on with the guest's disk."};
}

DiversionNotice noTurnNotice(const std::string& path, const std::string& reason) {
  const std::string why = path + " was not replaced: " + reason;
  return {why, why + ". The disk as the guest sees it is saved to ",
          " from now on. This run goes on with the guest's disk."};
}

DiversionNotice lostCopyNotice(const std::string& copy, const ImageNameCheck& check) {
  const std::string why =
      copy + " is no longer the guest copy this run wrote: " + describeImageNameChange(check);
  return {why, why + ". It was left as it is; the disk as the guest sees it is saved to ", " from now on."};
}

// Writes the guest's version of `path` to a new guest copy under the first
// free name, through `writer` as a new copy (`target`): it takes its name
// only while that is still free, so no existing entry is ever opened or
// replaced by it, and a name taken meanwhile is passed over for the next.
// The copy stands for the image mounted: it takes that file's bits less the
// umask, as cp would (its owner's alone when they are not known), never a
// set-ID bit.
bool writeNewGuestCopy(const std::string& path, const std::string& stamp, fs::perms imageBits,
                       const DiversionNotice& notice, const MediaWriter& writer, SaveTarget& target,
                       std::string& error) {
  // Names run disk.guest-STAMP.dsk for n = 1, then disk.guest-STAMP-2.dsk up to -999.
  for (int n = 1; n <= guestCopyNames; ++n) {
    const std::string candidate = guestCopyName(path, stamp, n);
    // A quick pre-check only; the writer in new-copy mode still refuses a name taken meanwhile,
    // handled below.
    if (!nothingAt(candidate)) continue;
    // Reset so the found state, the written identity and the replaced identity of a failed earlier
    // write do not carry into this try.
    target = SaveTarget{};
    target.path = candidate;
    target.toGuestCopy = true;
    target.newCopy = true;
    // writeSaveTarget hands these bits to writeNewCopy.
    target.replaces.permissions = imageBits;
    error.clear();
    if (writer(target, error)) return true;
    // The name was taken between the check and the create: the next number is tried.
    if (target.found == SaveTarget::Found::nameTaken) continue;
    error = notice.why + ", and no guest copy could be made beside it: " + error;
    return false;
  }
  // All 999 names exist, so nothing was written anywhere.
  error = notice.why + ", and no guest copy could be made beside it: No free name for a guest copy of " +
          path + " (" + guestCopyName(path, stamp, 1) + " and its " + std::to_string(guestCopyNames - 1) +
          " numbered variants all exist); nothing was saved";
  return false;
}

// After a write to `target` failed: why the save goes to a new guest copy
// instead, when the name no longer holds the file the write was to replace
// (the writer found another file there, or a look now does); empty when it
// still does, or when the file was absent at mount.
std::optional<DiversionNotice> diversionAfterFailure(MediaSaveRegistry& registry, const std::string& path,
                                                     const std::string& canonical,
                                                     const FileIdentity& mountIdentity,
                                                     const MediaSaveRegistry::SaveRecord& record,
                                                     const SaveTarget& target) {
  // A refused turn diverts whatever the name now holds.
  if (target.found == SaveTarget::Found::noTurn) return noTurnNotice(target.path, target.noTurnReason);
  const bool toOldCopy = target.toGuestCopy;
  // With no file at mount there is nothing to compare the name against, so the failure stays a
  // plain error.
  if (!toOldCopy && !mountIdentity.exists) return std::nullopt;
  // A guest copy is checked only against what this run last wrote to it; the image name also
  // accepts this program's own last write.
  ImageNameCheck check = toOldCopy ? checkImageName(target.path, record.copyWritten, nullptr)
                                   : checkImageName(path, mountIdentity, findOwnWrite(registry, canonical));
  if (check.state == ImageNameCheck::State::mountedFile) {
    // The name still holds the mounted file and the writer found no other file: an ordinary write
    // failure, returned to the caller unchanged.
    if (target.found != SaveTarget::Found::anotherFile) return std::nullopt;
    check.state = ImageNameCheck::State::otherFile;  // put back since, or changed in between
  }
  return toOldCopy ? lostCopyNotice(target.path, check) : nameNotice(path, check);
}

}  // namespace

// Local time as YYYYMMDD-HHMMSS, the stamp form used in guest copy names.
std::string localTimeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32] = {};
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

MediaSaveRegistry& MediaSaveRegistry::instance() {
  // Never destroyed: background saves may still run while statics go away.
  static MediaSaveRegistry* const registry = new MediaSaveRegistry();
  return *registry;
}

// Different spellings of one image share registry records through this key; a link resolves to its
// target where weakly_canonical can follow it. When making the path absolute fails, the path is
// returned as given; when canonicalising fails, its lexical normal form.
std::string canonicalImagePath(const std::string& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return path;
  const fs::path canonical = fs::weakly_canonical(absolute, ec);
  if (!ec && !canonical.empty()) return canonical.string();
  return absolute.lexically_normal().string();
}

// Example: "/d/game.dsk", stamp S, n = 3 gives "/d/game.guest-S-3.dsk"; n = 1 gives
// "/d/game.guest-S.dsk".
std::string guestCopyName(const std::string& path, const std::string& stamp, int n) {
  const fs::path original(path);
  std::string name = original.stem().string() + ".guest-" + stamp;
  if (n >= 2) {
    name += '-';
    name += std::to_string(n);
  }
  name += original.extension().string();
  return (original.parent_path() / name).string();
}

// Looks twice: first at the entry itself without following a link (missing means gone), then
// through it (missing now means a link leading nowhere). Only a regular file is compared, and
// current is filled only when it is the mounted one.
ImageNameCheck checkImageName(const std::string& path, const FileIdentity& mountIdentity,
                              const FileIdentity* ownWrite) {
  using State = ImageNameCheck::State;
  ImageNameCheck check;
  std::error_code ec;
  const auto entry = qelp::platform::linkStatus(path, ec);
  if (!entry) {
    check.state = ec == std::errc::no_such_file_or_directory ? State::gone : State::unreadable;
    check.reason = ec.message();
    return check;
  }
  check.throughLink = entry->kind == FileKind::symlink;
  const auto named = qelp::platform::fileStatus(path, ec);
  if (!named) {
    check.state = ec == std::errc::no_such_file_or_directory ? State::danglingLink : State::unreadable;
    check.reason = ec.message();
    return check;
  }
  switch (named->kind) {
    case FileKind::regular:
      break;
    case FileKind::directory:
      check.state = State::folder;
      return check;
    case FileKind::fifo:
      check.state = State::fifo;
      return check;
    case FileKind::characterDevice:
    case FileKind::blockDevice:
      check.state = State::device;
      return check;
    case FileKind::socket:
      check.state = State::socket;
      return check;
    default:
      check.state = State::otherKind;
      return check;
  }
  const FileIdentity current = mediaIdentity(*named);
  // A file this program last wrote at the name counts as the mounted file too.
  const bool mounted = current.sameFileAs(mountIdentity) || (ownWrite && current.sameFileAs(*ownWrite));
  check.state = mounted ? State::mountedFile : State::otherFile;
  if (mounted) check.current = current;
  return check;
}

// The text follows ": " in the notices; empty when the name still holds the mounted file.
std::string describeImageNameChange(const ImageNameCheck& check) {
  using State = ImageNameCheck::State;
  const std::string now = check.throughLink ? "it is now a link to " : "it is now ";
  switch (check.state) {
    case State::mountedFile:
      return {};
    case State::gone:
      return "it was deleted or moved away";
    case State::danglingLink:
      return "it is now a link that leads nowhere";
    case State::unreadable:
      return "what is there now cannot be looked at (" + check.reason + ")";
    case State::folder:
      return now + "a folder";
    case State::fifo:
      return now + "a FIFO";
    case State::device:
      return now + "a device";
    case State::socket:
      return now + "a socket";
    case State::otherKind:
      return now + "something that is not a regular file";
    case State::otherFile:
      return check.throughLink ? "it is now a link to another file" : "another file was put in its place";
  }
  return {};
}

// The registry lock is held through judging and writing, so saves of every medium run one at a
// time and the own-write records stay in step with the files.
bool commitGuarded(const std::string& path, u64 mediumId, u64 generation, const FileIdentity& mountIdentity,
                   std::string& error, std::string* divertedPath, const MediaWriter& writer) {
  // Generation 0 draws a fresh number, so such a save is never older than a recorded one.
  if (generation == 0) generation = drawMediaSaveNumber();
  if (divertedPath) divertedPath->clear();
  const std::string canonical = canonicalImagePath(path);
  const std::string key = canonical + '\n' + std::to_string(mediumId);

  MediaSaveRegistry& registry = MediaSaveRegistry::instance();
  std::lock_guard lock(registry.mutex);
  MediaSaveRegistry::SaveRecord& record = registry.saves[key];
  // Strictly greater: a save of generation 5 after 7 was written is skipped and reports success,
  // while an equal generation writes again.
  if (record.lastGeneration > generation) {
    // A newer snapshot of this medium is already on disk.
    error.clear();
    if (divertedPath) *divertedPath = record.divertedPath;
    return true;
  }

  SaveTarget target;
  target.path = path;
  std::optional<DiversionNotice> newDiversion;
  // Once diverted, a medium keeps saving to its copy while that copy still holds what was last
  // written there; otherwise yet another copy is started.
  if (!record.divertedPath.empty()) {
    const ImageNameCheck copy = checkImageName(record.divertedPath, record.copyWritten, nullptr);
    if (copy.state == ImageNameCheck::State::mountedFile) {
      target.path = record.divertedPath;
      target.toGuestCopy = true;
      target.replaces = copy.current;
    } else {
      newDiversion = lostCopyNotice(record.divertedPath, copy);
    }
  } else if (mountIdentity.exists) {
    const FileIdentity* own = findOwnWrite(registry, canonical);
    const ImageNameCheck name = checkImageName(path, mountIdentity, own);
    if (name.state != ImageNameCheck::State::mountedFile) {
      newDiversion = nameNotice(path, name);
    } else if (changedInPlace(path, name.current, mountIdentity, own)) {
      newDiversion = changedNotice(path);
    } else {
      target.replaces = name.current;
    }
  }

  if (!newDiversion) {
    // Test seam: lets a test change the file between the judgement and the write.
    if (registry.betweenJudgingAndWritingForTests) registry.betweenJudgingAndWritingForTests(target.path);
    if (!writer(target, error)) {
      // Found at a later step than the judgement above: diverted the same.
      newDiversion = diversionAfterFailure(registry, path, canonical, mountIdentity, record, target);
      if (!newDiversion) return false;
    }
  }
  // The new copy takes the permission bits the image had at mount.
  if (newDiversion && !writeNewGuestCopy(path, registry.guestCopyStamp(), mountIdentity.permissions,
                                         *newDiversion, writer, target, error)) {
    return false;
  }
  // The generation is recorded only after something was written.
  record.lastGeneration = generation;
  // The writer's own identity of the result is preferred; otherwise the file is read back with its
  // hash.
  const FileIdentity written = target.written.exists ? target.written : readFileIdentity(target.path, true);
  if (target.toGuestCopy) {
    record.copyWritten = written;
    // The warning is logged only by the save that starts a diversion; later saves to the same copy
    // stay quiet.
    if (newDiversion) {
      record.divertedPath = target.path;
      logWarn(logCategory, newDiversion->before + target.path + newDiversion->after);
    }
    if (divertedPath) *divertedPath = target.path;
  } else {
    // Recorded so that later judgements accept this write as the mounted file rather than a
    // stranger's.
    registry.ownWrites[canonical] = written;
  }
  if (!target.savedLine.empty()) logInfo(target.savedCategory, target.savedLine);
  return true;
}

// Translates the writer's failures into Found states, which commitGuarded and writeNewGuestCopy
// use to choose between diverting, trying the next name and failing.
bool writeSaveTarget(SaveTarget& target, ImageParts parts, std::string& error) {
  const TempWriteOutcome outcome = target.newCopy
                                       ? writeNewCopy(target.path, target.replaces.permissions, parts)
                                       : writeImageFile(target.path, target.replaces, parts);
  using Failure = TempWriteOutcome::Failure;
  if (outcome.failure == Failure::NotTheFile) target.found = SaveTarget::Found::anotherFile;
  if (outcome.failure == Failure::NameTaken) target.found = SaveTarget::Found::nameTaken;
  if (outcome.failure == Failure::NoTurn) {
    target.found = SaveTarget::Found::noTurn;
    target.noTurnReason = outcome.ec.message();
  }
  if (outcome.failure != Failure::None) {
    // For a new copy with a system error, the message names the copy; a taken name uses the
    // general description.
    error = target.newCopy && outcome.ec && outcome.failure != Failure::NameTaken
                ? "Cannot create the guest copy " + target.path + ": " + outcome.ec.message()
                : describeTempWriteFailure(outcome, target.path);
    return false;
  }
  target.written = outcome.written;
  return true;
}

// The own write is copied out under the lock so that the file system is looked at without holding
// it; a file absent at mount always passes.
bool imageNameHoldsMountedFile(const std::string& path, const FileIdentity& mountIdentity) {
  if (!mountIdentity.exists) return true;
  const std::string canonical = canonicalImagePath(path);
  std::optional<FileIdentity> own;
  {
    MediaSaveRegistry& registry = MediaSaveRegistry::instance();
    std::lock_guard lock(registry.mutex);
    if (const FileIdentity* found = findOwnWrite(registry, canonical)) own = *found;
  }
  return checkImageName(path, mountIdentity, own ? &*own : nullptr).state ==
         ImageNameCheck::State::mountedFile;
}

// Empty when the name still holds the mounted file unchanged, and then current receives its
// identity; otherwise the text of what changed, and current stays empty.
std::string imageChangeSinceMount(const std::string& path, const FileIdentity& mountIdentity,
                                  FileIdentity* current) {
  if (current) *current = {};
  if (!mountIdentity.exists) return {};
  const std::string canonical = canonicalImagePath(path);
  std::optional<FileIdentity> own;
  {
    MediaSaveRegistry& registry = MediaSaveRegistry::instance();
    std::lock_guard lock(registry.mutex);
    if (const FileIdentity* found = findOwnWrite(registry, canonical)) own = *found;
  }
  const FileIdentity* ownWrite = own ? &*own : nullptr;
  const ImageNameCheck name = checkImageName(path, mountIdentity, ownWrite);
  if (name.state != ImageNameCheck::State::mountedFile) return describeImageNameChange(name);
  if (changedInPlace(path, name.current, mountIdentity, ownWrite)) return imageChangedByAnotherProgram;
  if (current) *current = name.current;
  return {};
}

void recordOwnWrite(const std::string& path, const FileIdentity& written) {
  const std::string canonical = canonicalImagePath(path);
  MediaSaveRegistry& registry = MediaSaveRegistry::instance();
  std::lock_guard lock(registry.mutex);
  registry.ownWrites[canonical] = written;
}

// The identity is read without hashing, and its hash is taken from the bytes passed in rather than
// from the file.
void recordOwnWrite(const std::string& path, const u8* data, size_t length) {
  FileIdentity identity = readFileIdentity(path, false);
  if (identity.exists) identity.contentHash = fnv1a64NonZero(data, length);
  recordOwnWrite(path, identity);
}
