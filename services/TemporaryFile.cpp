#include "services/TemporaryFile.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/EntryTurn.h"
#include "platform/FolderTurn.h"
#include "platform/PlatformInfo.h"
#include "services/Types.h"

namespace qelp {

namespace {

using platform::EntryStatus;
using platform::FolderHandle;

std::atomic<u64> tempNameCounter{0};  // last number used in a temporary name

// ".<pid>-<n>.qelptmp" with the next number of the process-wide counter.
std::string tempNameSuffix() {
  const u64 n = tempNameCounter.fetch_add(1) + 1;
  std::string suffix(1, '.');
  suffix += std::to_string(platform::processId());
  suffix += '-';
  suffix += std::to_string(n);
  suffix += ".qelptmp";
  return suffix;
}

// A fresh temporary name for the entry `name` of `folder`.
std::string tempNameFor(const FolderHandle& folder, const std::string& name) {
  const std::string suffix = tempNameSuffix();
  return temporaryBaseName(name, suffix.size(), folder.maxNameBytes()) + suffix;
}

std::atomic<std::chrono::milliseconds::rep> turnWaitMs{10'000};

// "10 s", or "0.25 s" for a wait a test shortened.
std::string waitText(std::chrono::milliseconds wait) {
  const auto ms = wait.count();
  std::string text = std::to_string(ms / 1000);
  if (const auto rest = ms % 1000; rest != 0) {
    std::string fraction = std::to_string(1000 + rest).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += '.' + fraction;
  }
  return text + " s";
}

class TemporaryCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "temporary file"; }
  std::string message(int condition) const override {
    switch (condition) {
      case 1:
        return "another program moved the new file away from its temporary name, or put something else "
               "there, before it could take this name; nothing was put there";
      case 2:
        return "another program put something else at this name as soon as the new file took it; what the "
               "name holds is not the file written";
      case 4:
        return "something in its folder is in the way of the new file: each of the " +
               std::to_string(maxTempNameTries) + " temporary names it may take there is in use";
      case 5:
        return "another program put something at this name while the new file was written, which this "
               "run may not replace; it was left as it is";
      case 6:
        return "another program held the lock of its folder for " + waitText(TemporaryFile::turnWait()) +
               ", longer than this run waits for its turn to replace a file there; nothing was put there";
      case 7:
        return "another program held the lock of the file at this name for " +
               waitText(TemporaryFile::turnWait()) +
               ", longer than this run waits for its turn to replace it; nothing was put there";
      case 8:
        return "the file system here lends no locks, neither on its folder nor on the file at this name, so "
               "this run cannot take its turn with other runs that replace it; nothing was put there";
      case 9:
        return "its folder cannot be read and the file at this name cannot be opened, so neither can be "
               "locked and this run cannot take its turn with other runs that replace it; nothing was put "
               "there";
      default:
        return "another program removed this file, or put another in its place, while it was being "
               "written; what the name holds is not the file written";
    }
  }
  // Every name taken is still a name that exists, to callers that try the
  // next name as they do for one taken name.
  std::error_condition default_error_condition(int condition) const noexcept override {
    if (condition == 4) return std::errc::file_exists;
    return {condition, *this};
  }
};

const TemporaryCategory temporaryCategory;

// Held from the check before a rename to the check after it, inside the
// folder's turn where one is taken: the process's own placings in a folder
// without a turn take turns all the same.
std::mutex placingMutex;
std::mutex seamMutex;
TemporaryFile::Seam seamForTests;

void atSeam(TemporaryFile::Stage stage, const FolderHandle& folder, const std::string& tempName,
            const std::string& to) {
  TemporaryFile::Seam seam;
  {
    std::lock_guard lock(seamMutex);
    seam = seamForTests;
  }
  if (seam) seam(stage, folder, tempName, to);
}

bool isEntryOf(const EntryStatus& entry, const platform::FileIdentity& file) {
  return entry.kind == EntryStatus::Kind::regular && entry.identity.sameFileAs(file);
}

// `now` is the very entry `judged` was (a free name is never one).
bool isSameEntry(const EntryStatus& now, const EntryStatus& judged) {
  return judged.kind != EntryStatus::Kind::missing && now.kind == judged.kind &&
         now.identity.sameFileAs(judged.identity);
}

// Holds the file at `name` in use while an exchange may leave it at a
// temporary name for a moment, so that another run's sweep of stale
// temporaries never takes it before it goes back, or goes for good. Not
// open when it cannot be opened: a file this user cannot read is no file
// such a sweep would take either.
platform::FileHandle holdInUse(const FolderHandle& folder, const std::string& name) {
  std::error_code ec;
  platform::FileHandle held = folder.openFile(name, ec);
  if (held.isOpen()) held.lock(platform::EntryLock::inUse, ec);
  return held;
}

// The file made without a name, now named `name` in `folder`, held by a
// descriptor opened by that name where it can be, so that what is done to
// it shows under its name to a program that watches the folder (its close
// after writing, say); the same file, checked, and marked in use before
// the first descriptor lets go. Else the first descriptor.
platform::FileHandle heldByName(const FolderHandle& folder, const std::string& name,
                                const platform::FileIdentity& file, platform::FileHandle unnamed) {
  std::error_code ec;
  platform::FileHandle byName = folder.openForUpdate(name, ec);
  if (!byName.isOpen()) return unnamed;
  const std::optional<platform::FileStatus> opened = byName.status(ec);
  if (!opened || !opened->identity.sameFileAs(file)) return unnamed;
  if (!byName.lock(platform::EntryLock::inUse, ec) && ec != std::errc::no_lock_available) return unnamed;
  return byName;
}

// Times the name is judged again before a writer gives up on a name that
// keeps changing.
constexpr int maxJudgements = 8;

}  // namespace

std::error_code temporaryMovedError() { return {1, temporaryCategory}; }
std::error_code targetTakenError() { return {2, temporaryCategory}; }
std::error_code placedFileGoneError() { return {3, temporaryCategory}; }
std::error_code temporaryNamesTakenError() { return {4, temporaryCategory}; }
std::error_code entryChangedError() { return {5, temporaryCategory}; }
std::error_code folderLockedError() { return {6, temporaryCategory}; }
std::error_code fileLockedError() { return {7, temporaryCategory}; }
std::error_code noLocksHereError() { return {8, temporaryCategory}; }
std::error_code nothingToLockError() { return {9, temporaryCategory}; }

bool isNoTurnError(const std::error_code& ec) {
  return ec == folderLockedError() || ec == fileLockedError() || ec == noLocksHereError() ||
         ec == nothingToLockError();
}

namespace {

// A writer's turn at one name, across processes: the folder's turn
// (platform/FolderTurn.h) where it can be had, taken once and held to the
// end of the placing, and the turn of the file the name holds
// (platform/EntryTurn.h), taken for each file judged. Either orders the
// runs of this program that exchange the name; where neither can be had,
// nothing is exchanged. One wait of turnWait() serves the whole placing.
class NameTurn final {
 public:
  // How the name stands once the turn is held.
  enum class At {
    judged,  // the turn is this writer's, and nothing says the name holds another file than the one judged
    other,   // the turn is this writer's, but the name holds another entry than the file judged
    failed,  // no turn (`ec`): the wait ran out, a stop came, or no lock of any kind can be had here
  };

  // Holds the turn of `to` in `folder` for an exchange with `judged`.
  At holdFor(const FolderHandle& folder, const std::string& tempName, const std::string& to,
             const platform::FileIdentity& judged, std::error_code& ec) {
    const auto waiting = [&] { atSeam(TemporaryFile::Stage::waitingForTurn, folder, tempName, to); };
    if (!folderTried) {
      deadline = std::chrono::steady_clock::now() + TemporaryFile::turnWait();
      folderTried = true;
      folderTurn = platform::FolderTurn::take(folder, deadline, waiting, ec);
      if (ec == platform::turnTakenError()) ec = folderLockedError();
      if (ec) return At::failed;
    }
    if (fileTurn.isHeld() && fileTurn.file().sameFileAs(judged)) return At::judged;
    fileTurn = {};  // let go first: the file judged may be the very one held
    fileTurn = platform::EntryTurn::take(folder, to, deadline, waiting, ec);
    if (ec == platform::entryTurnTakenError()) ec = fileLockedError();
    if (ec) return At::failed;
    if (fileTurn.isHeld()) return fileTurn.file().sameFileAs(judged) ? At::judged : At::other;
    if (fileTurn.foundNoFile()) return At::other;
    if (folderTurn.isHeld()) return At::judged;
    const auto lendsNoLocks = [](const std::error_code& why) {
      return why && why != std::errc::permission_denied && why != std::errc::operation_not_permitted;
    };
    ec = lendsNoLocks(folderTurn.whyNone()) || lendsNoLocks(fileTurn.whyNone()) ? noLocksHereError()
                                                                                : nothingToLockError();
    return At::failed;
  }

  // The file out of the exchange is held under this writer's lock.
  [[nodiscard]] bool holdsFileLock() const { return fileTurn.isHeld(); }

 private:
  std::chrono::steady_clock::time_point deadline;  // when the wait for the turns gives up
  bool folderTried = false;                        // the folder's turn was asked for
  platform::FolderTurn folderTurn;                 // held where the folder lends one
  platform::EntryTurn fileTurn;                    // the turn of the file the name held last
};

}  // namespace

bool isToleratedSyncFailure(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
         ec == std::errc::invalid_argument || ec == std::errc::not_supported ||
         ec == std::errc::read_only_file_system;
}

std::string temporaryBaseName(const std::string& name, std::size_t suffixBytes, std::size_t limit) {
  if (name.size() + suffixBytes <= limit) return name;
  std::size_t keep = limit > suffixBytes ? limit - suffixBytes : 0;
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return name.substr(0, keep);
}

TemporaryFile::~TemporaryFile() { discard(); }

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : handle(std::move(other.handle)),
      home(std::move(other.home)),
      tempName(std::exchange(other.tempName, {})),
      written(other.written),
      own(other.own),
      final(other.final),
      finalGiven(std::exchange(other.finalGiven, false)),
      setIdWaiting(std::exchange(other.setIdWaiting, false)),
      writingDone(std::exchange(other.writingDone, false)),
      changeRefused(std::exchange(other.changeRefused, false)),
      placedFolder(std::move(other.placedFolder)),
      placedName(std::exchange(other.placedName, {})) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    discard();
    handle = std::move(other.handle);
    home = std::move(other.home);
    tempName = std::exchange(other.tempName, {});
    written = other.written;
    own = other.own;
    final = other.final;
    finalGiven = std::exchange(other.finalGiven, false);
    setIdWaiting = std::exchange(other.setIdWaiting, false);
    writingDone = std::exchange(other.writingDone, false);
    changeRefused = std::exchange(other.changeRefused, false);
    placedFolder = std::move(other.placedFolder);
    placedName = std::exchange(other.placedName, {});
  }
  return *this;
}

TemporaryFile TemporaryFile::create(const FolderHandle& folder, const std::string& name,
                                    std::error_code& ec) {
  TemporaryFile temp;
  temp.home = folder.duplicate(ec);
  if (!temp.home.isOpen()) return {};
  // Made without a name and marked in use before it takes one, where the
  // file system and /proc allow: a sweep of leftovers never finds it
  // unmarked, not even for an instant, so it never takes a live writer's
  // file for a killed run's.
  platform::FileHandle unnamed = folder.createUnnamedFile(ec, platform::privateFileMode);
  if (unnamed.isOpen()) {
    atSeam(Stage::made, folder, {}, name);
    std::error_code noLocks;  // none here: no sweep could take it either
    (void)unnamed.lock(platform::EntryLock::inUse, noLocks);
    if (!temp.adopt(unnamed, ec)) return {};
  }
  for (int tries = 0; tries < maxTempNameTries; ++tries) {
    const std::string candidate = tempNameFor(folder, name);
    if (unnamed.isOpen()) {
      if (folder.nameUnnamedFile(unnamed, candidate, ec)) {
        temp.handle = heldByName(folder, candidate, temp.written, std::move(unnamed));
        temp.tempName = candidate;
        return temp;
      }
      // Whatever holds the name, and whoever's it is, stays as it is.
      if (ec == std::errc::file_exists) continue;
      if (ec != std::errc::not_supported) return {};
      unnamed = {};  // no way to name it here: made with its name instead
    }
    platform::FileHandle made = folder.createFile(candidate, ec, platform::privateFileMode);
    if (!made.isOpen()) {
      if (ec == std::errc::file_exists) continue;
      return {};
    }
    atSeam(Stage::made, folder, candidate, name);
    if (!temp.adopt(made, ec)) {
      made = {};
      std::error_code ignored;
      folder.remove(candidate, ignored);  // made this instant, never handed out
      return {};
    }
    // In use from now on: no sweep of leftovers takes it. A sweep that
    // judged it in the instant before holds it, or has removed it: the
    // sweep finishes its job and the next name is taken. (A file system
    // without such locks has no sweep that could take it either.)
    std::error_code lockError;
    const bool locked = made.lock(platform::EntryLock::inUse, lockError);
    if (!locked && lockError == std::errc::resource_unavailable_try_again) continue;
    if (!isEntryOf(folder.status(candidate, lockError), temp.written)) continue;
    temp.handle = std::move(made);
    temp.tempName = candidate;
    return temp;
  }
  ec = temporaryNamesTakenError();
  return {};
}

bool TemporaryFile::adopt(const platform::FileHandle& made, std::error_code& ec) {
  const std::optional<platform::FileStatus> status = made.status(ec);
  if (!status || !made.attributes(own, ec)) return false;
  written = status->identity;
  return true;
}

bool TemporaryFile::sync(std::error_code& ec) {
  if (handle.sync(ec) || isToleratedSyncFailure(ec)) {
    ec.clear();
    return true;
  }
  return false;
}

void TemporaryFile::takeFinalAttributes(const EntryStatus& replaced, platform::ReplacedBits bits,
                                        platform::SetIdBits setIdBits, SetIdTiming timing) {
  final = platform::takeOverOwner(handle, replaced, bits, setIdBits);
  finalGiven = true;
  const std::filesystem::perms now =
      timing == SetIdTiming::afterWrites ? platform::withoutSetIdBits(final.permissions) : final.permissions;
  setIdWaiting = now != final.permissions;
  // After the owner: a change of owner clears the set-ID bits.
  std::error_code ignored;
  handle.setPermissions(now, ignored);
}

void TemporaryFile::takeCopyAttributes(std::filesystem::perms bits) {
  std::error_code ignored;
  if (finalGiven && (final.ownerId != own.ownerId || final.groupId != own.groupId))
    handle.setOwner(own.ownerId, own.groupId, ignored);
  final = own;
  final.permissions = platform::copyBits(bits);
  finalGiven = true;
  setIdWaiting = false;
  handle.setPermissions(final.permissions, ignored);
}

void TemporaryFile::giveBack() {
  if (finalGiven) takeCopyAttributes(platform::withoutSetIdBits(final.permissions));
}

bool TemporaryFile::isAt(const FolderHandle& folder, const std::string& name) const {
  std::error_code ec;
  const EntryStatus entry = folder.status(name, ec);
  return !ec && isEntryOf(entry, written);
}

bool TemporaryFile::finishWriting(std::error_code& ec) {
  if (writingDone) return true;
  platform::FileHandle reading = handle.reopenForReading(ec);
  if (!reading.isOpen()) {
    // Without /proc, or with bits that let nobody read it, the file stays
    // held as it was; it is closed once in place instead.
    ec.clear();
    writingDone = true;
    return true;
  }
  // The file stays marked in use while it still has its temporary name.
  std::error_code lockError;
  if (!reading.lock(platform::EntryLock::inUse, lockError)) {
    writingDone = true;
    return true;
  }
  if (!handle.close(ec)) return false;
  handle = std::move(reading);
  writingDone = true;
  return true;
}

bool TemporaryFile::place(const FolderHandle& toFolder, const std::string& to, std::error_code& ec) {
  return finishWriting(ec) && renameToFree(toFolder, to, ec);
}

bool TemporaryFile::renameToFree(const FolderHandle& toFolder, const std::string& to, std::error_code& ec) {
  // The process's own placings never come between another's rename and its
  // check: only another program can.
  std::lock_guard lock(placingMutex);
  atSeam(Stage::beforeCheck, home, tempName, to);
  if (tempName.empty() || !isAt(home, tempName)) {
    ec = temporaryMovedError();
    return false;
  }
  atSeam(Stage::beforeRename, home, tempName, to);
  if (!home.renameNoReplaceTo(tempName, toFolder, to, ec)) {
    // Whatever the name holds now, the file itself becomes a plain copy of
    // this user's again: nothing of another's is left on it.
    giveBack();
    return false;
  }
  return settle(toFolder, to, ec);
}

bool TemporaryFile::settle(const FolderHandle& toFolder, const std::string& to, std::error_code& ec) {
  atSeam(Stage::afterRename, home, tempName, to);
  if (!isAt(toFolder, to)) {
    // Renamed away from its temporary name, and gone from the target: at no
    // name of this run's (the file is still held open).
    ec = targetTakenError();
    return false;
  }
  tookName(toFolder, to);
  ec.clear();
  return true;
}

void TemporaryFile::tookName(const FolderHandle& toFolder, const std::string& to) {
  tempName.clear();
  // No temporary any more: a writer that replaces this file in its turn
  // takes its lock, and waits for nobody's in-use mark on it.
  handle.releaseLock();
  std::error_code ignored;
  placedFolder = toFolder.duplicate(ignored);
  placedName = to;
  // The new name survives a power cut once the folder is flushed; a folder
  // that cannot be flushed still holds it.
  toFolder.sync(ignored);
}

bool TemporaryFile::placeInsteadOf(const FolderHandle& toFolder, const std::string& to,
                                   const EntryStatus& judged, const FinalAttributes& attributes,
                                   const JudgeAgain& judgeAgain, std::error_code& ec) {
  changeRefused = false;
  return finishWriting(ec) && placeJudged(toFolder, to, judged, attributes, judgeAgain, ec);
}

bool TemporaryFile::placeInsteadOfWhileWriting(const FolderHandle& toFolder, const std::string& to,
                                               const EntryStatus& judged, const FinalAttributes& attributes,
                                               const JudgeAgain& judgeAgain, std::error_code& ec) {
  changeRefused = false;
  return placeJudged(toFolder, to, judged, attributes, judgeAgain, ec);
}

bool TemporaryFile::placeJudged(const FolderHandle& toFolder, const std::string& to, EntryStatus judged,
                                const FinalAttributes& attributes, const JudgeAgain& judgeAgain,
                                std::error_code& ec) {
  // The owner, group and bits come only from what was judged at the open:
  // an entry put at the name since, even one the rule lets this file
  // replace, gives it nothing of its own.
  const EntryStatus judgedFirst = judged;
  // A free name is taken without a turn: a rename that never replaces an
  // entry moves nobody's. An exchange waits for the name's turn (see
  // NameTurn), and checks what came out: a file judged that another writer
  // replaced meanwhile comes back at once, in the turn, and the name is
  // judged again. The process's own lock is only ever taken inside the
  // turn.
  NameTurn turn;
  std::unique_lock lock(placingMutex, std::defer_lock);
  for (int judgement = 1;; ++judgement) {
    giveBack();
    takeFinalAttributes(judgedFirst, attributes.bits, attributes.setIdBits, attributes.timing);
    Replaced replaced = Replaced::changed;
    if (judged.kind == EntryStatus::Kind::regular) {
      if (lock.owns_lock()) lock.unlock();
      const NameTurn::At at = turn.holdFor(toFolder, tempName, to, judged.identity, ec);
      if (at == NameTurn::At::failed) {
        giveBack();
        return false;
      }
      lock.lock();
      if (at == NameTurn::At::judged)
        replaced = renameInsteadOf(toFolder, to, judged, turn.holdsFileLock(), ec);
    } else {
      if (!lock.owns_lock()) lock.lock();
      replaced = renameInsteadOf(toFolder, to, judged, false, ec);
    }
    if (replaced == Replaced::done) return true;
    if (replaced == Replaced::failed) {
      giveBack();
      return false;
    }
    std::error_code statusError;
    const EntryStatus now = toFolder.status(to, statusError);
    if (statusError) {
      ec = statusError;
      giveBack();
      return false;
    }
    ec.clear();
    if (judgement == maxJudgements || !judgeAgain || !judgeAgain(now, ec)) {
      if (!ec || judgement == maxJudgements) ec = entryChangedError();
      // The entry judged itself (a folder where a free name was hoped
      // for) did not change: the new file just cannot replace it.
      changeRefused = !isSameEntry(now, judged);
      giveBack();
      return false;
    }
    judged = now;
    atSeam(Stage::judgedAgain, home, tempName, to);
  }
}

TemporaryFile::Replaced TemporaryFile::renameInsteadOf(const FolderHandle& toFolder, const std::string& to,
                                                       const EntryStatus& judged, bool replacedLocked,
                                                       std::error_code& ec) {
  // placingMutex is held by placeJudged, and the name's turn for an
  // exchange.
  atSeam(Stage::beforeCheck, home, tempName, to);
  if (tempName.empty() || !isAt(home, tempName)) {
    ec = temporaryMovedError();
    return Replaced::failed;
  }
  atSeam(Stage::beforeRename, home, tempName, to);
  if (judged.kind != EntryStatus::Kind::regular) {
    // A free name is taken only while it is free.
    if (!home.renameNoReplaceTo(tempName, toFolder, to, ec))
      return ec == std::errc::file_exists ? Replaced::changed : Replaced::failed;
    return settle(toFolder, to, ec) ? Replaced::done : Replaced::failed;
  }
  switch (exchangeFor(toFolder, to, judged.identity, replacedLocked, ec)) {
    case Exchanged::placed:
      return Replaced::done;
    case Exchanged::notThere:
      return Replaced::changed;
    case Exchanged::failed:
      return Replaced::failed;
  }
  return Replaced::failed;
}

TemporaryFile::Swap TemporaryFile::swapInFor(const std::string& to, const platform::FileIdentity& expected,
                                             std::error_code& ec) {
  if (!finishWriting(ec)) return Swap::failed;
  NameTurn turn;
  switch (turn.holdFor(home, tempName, to, expected, ec)) {
    case NameTurn::At::judged:
      break;
    case NameTurn::At::other:
      return Swap::notTheFile;
    case NameTurn::At::failed:
      return Swap::failed;
  }
  std::lock_guard lock(placingMutex);
  atSeam(Stage::beforeCheck, home, tempName, to);
  if (tempName.empty() || !isAt(home, tempName)) {
    ec = temporaryMovedError();
    return Swap::failed;
  }
  atSeam(Stage::beforeRename, home, tempName, to);
  switch (exchangeFor(home, to, expected, turn.holdsFileLock(), ec)) {
    case Exchanged::placed:
      return Swap::done;
    case Exchanged::notThere:
      return Swap::notTheFile;
    case Exchanged::failed:
      return Swap::failed;
  }
  return Swap::failed;
}

TemporaryFile::Exchanged TemporaryFile::exchangeFor(const FolderHandle& toFolder, const std::string& to,
                                                    const platform::FileIdentity& expected,
                                                    bool replacedLocked, std::error_code& ec) {
  // The turn is held, so no run of this program sweeps the entry that comes
  // out; a lock on it keeps it from one that takes no turn: the turn's own
  // lock of the file, or the in-use lock.
  const platform::FileHandle replacedHeld = replacedLocked ? platform::FileHandle() : holdInUse(toFolder, to);
  if (!home.exchangeWith(tempName, toFolder, to, ec)) {
    if (ec == std::errc::not_supported) return renameAfterLook(toFolder, to, expected, ec);
    if (ec != std::errc::no_such_file_or_directory) return Exchanged::failed;
    // One of the two names is gone: the target's, or the file's own.
    if (!isAt(home, tempName)) {
      ec = temporaryMovedError();
      return Exchanged::failed;
    }
    ec.clear();
    return Exchanged::notThere;
  }
  atSeam(Stage::afterRename, home, tempName, to);
  std::error_code statusError;
  const bool oursAtTarget = isAt(toFolder, to);
  const bool expectedCameOut = isEntryOf(home.status(tempName, statusError), expected);
  if (oursAtTarget && expectedCameOut) {
    // The file replaced now has the temporary name, and goes while it is
    // the one expected.
    std::error_code ignored;
    if (isEntryOf(home.status(tempName, ignored), expected)) home.remove(tempName, ignored);
    tookName(toFolder, to);
    atSeam(Stage::checked, home, {}, to);
    ec.clear();
    return Exchanged::placed;
  }
  // Undone only while this file is at the name: once another program has
  // taken it from there, an undo would only move that program's entries.
  if (oursAtTarget) {
    std::error_code undoError;
    home.exchangeWith(tempName, toFolder, to, undoError);
  }
  atSeam(Stage::checked, home, tempName, to);
  return whereAfterUndo(toFolder, to, ec);
}

TemporaryFile::Exchanged TemporaryFile::whereAfterUndo(const FolderHandle& toFolder, const std::string& to,
                                                       std::error_code& ec) {
  if (isAt(home, tempName)) {
    ec.clear();
    return Exchanged::notThere;
  }
  if (isAt(toFolder, to)) {
    // The undo could not move it back (what came out is gone from the
    // temporary name, or may not be moved): the file is the one at the
    // name. What came out, if it is still there, stays: it is not ours.
    tookName(toFolder, to);
    ec.clear();
    return Exchanged::placed;
  }
  // Taken from the name by another program: at no name of this run's.
  ec = targetTakenError();
  return Exchanged::failed;
}

TemporaryFile::Exchanged TemporaryFile::renameAfterLook(const FolderHandle& toFolder, const std::string& to,
                                                        const platform::FileIdentity& expected,
                                                        std::error_code& ec) {
  // No exchange on this file system: the entry is checked just before a
  // plain rename.
  std::error_code statusError;
  if (!isEntryOf(toFolder.status(to, statusError), expected)) {
    ec.clear();
    return Exchanged::notThere;
  }
  if (!home.renameTo(tempName, toFolder, to, ec)) return Exchanged::failed;
  return settle(toFolder, to, ec) ? Exchanged::placed : Exchanged::failed;
}

bool TemporaryFile::finish(std::error_code& ec) {
  // A file placed whole was checked as it took its name; one written on in
  // place since may have been taken away meanwhile.
  if (!writingDone && !placedName.empty() && !isAt(placedFolder, placedName)) {
    closeQuietly();
    ec = placedFileGoneError();
    return false;
  }
  if (setIdWaiting) {
    std::error_code ignored;
    handle.setPermissions(final.permissions, ignored);
    setIdWaiting = false;
  }
  return handle.close(ec);
}

void TemporaryFile::discard() {
  if (!tempName.empty() && home.isOpen() && isAt(home, tempName)) {
    std::error_code ignored;
    home.remove(tempName, ignored);
  }
  tempName.clear();
  closeQuietly();
}

void TemporaryFile::closeQuietly() {
  std::error_code ignored;
  handle.close(ignored);
}

void TemporaryFile::setSeamForTests(Seam seam) {
  std::lock_guard lock(seamMutex);
  seamForTests = std::move(seam);
}

std::chrono::milliseconds TemporaryFile::turnWait() { return std::chrono::milliseconds(turnWaitMs.load()); }

void TemporaryFile::setTurnWaitForTests(std::chrono::milliseconds wait) { turnWaitMs.store(wait.count()); }

}  // namespace qelp
