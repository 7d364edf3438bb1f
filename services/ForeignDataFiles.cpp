#include "services/ForeignDataFiles.h"

#include <mutex>
#include <system_error>
#include <utility>

#include "platform/FileOwner.h"
#include "platform/HeldEntry.h"
#include "services/AppPaths.h"
#include "services/Logger.h"
#include "services/TextEscape.h"
#include "services/UserText.h"

namespace fs = std::filesystem;

namespace {

bool trusted(unsigned ownerId) {
  return ownerId == qelp::platform::processUserId() || ownerId == qelp::platform::rootUserId;
}

std::string shown(const fs::path& path) { return escapeOutsideText(path.string()); }

std::string reasonText(const ForeignDataFile& file) {
  if (file.owned == file.candidate && !file.throughLink) return "it belongs to " + userText(file.ownerId);
  return ownerOnTheWayText(file);
}

}  // namespace

std::string ownerOnTheWayText(const ForeignDataFile& file) {
  std::string what;
  if (file.throughLink)
    what = "what the link " + shown(file.owned) + " leads to";
  else if (file.owned == file.candidate)
    what = shown(file.owned);
  else
    what = "the folder " + shown(file.owned);
  return what + " belongs to " + userText(file.ownerId);
}

namespace {

// The walk down to one candidate: each entry is held, then judged, and the
// next one is looked up in the folder held.
class JudgedWalk final {
 public:
  JudgedWalk(const fs::path& folder, const fs::path& name,
             qelp::MissingFolders missing = qelp::MissingFolders::fail)
      : start(folder),
        relativeName(name),
        candidate(folder.empty() ? name : folder / name),
        at(folder),
        missingFolders(missing) {}

  // `openIt`: open the file found when no other user controls the way.
  DataFileWalk run(bool openIt, const std::function<void()>& betweenJudgingAndOpening) {
    std::error_code ec;
    // Held once: the folder searched is the one judged, whatever its path
    // names meanwhile.
    return runFrom(qelp::platform::HeldEntry::hold(start, ec), openIt, betweenJudgingAndOpening);
  }

  // The same from `here`, the start folder held already.
  DataFileWalk runFrom(qelp::platform::HeldEntry here, bool openIt,
                       const std::function<void()>& betweenJudgingAndOpening) {
    std::error_code ec;
    if (!here.isHeld() || !judge(here, start.empty() ? fs::path(".") : start, false)) return {};
    std::vector<std::string> parts;
    for (const fs::path& part : relativeName)
      if (!part.empty() && part != ".") parts.push_back(part.string());
    if (parts.empty()) return {};
    for (size_t i = 0; i < parts.size(); ++i) {
      at = at.empty() ? fs::path(parts[i]) : at / parts[i];
      qelp::platform::HeldEntry entry = here.child(parts[i], ec);
      // A missing folder is made in the folder held and judged (never in
      // one another user controls), then held and judged in its turn.
      if (!entry.isHeld() && ec == std::errc::no_such_file_or_directory &&
          missingFolders == qelp::MissingFolders::make && !foreign && here.makeFolder(parts[i], ec))
        entry = here.child(parts[i], ec);
      if (!entry.isHeld()) {
        failure = ec;
        return {};
      }
      if (!judge(entry, at, false)) return {};
      const std::optional<qelp::platform::FileStatus> status = entry.status(ec);
      if (!status) return {};
      const bool isLink = status->kind == qelp::platform::FileKind::symlink;
      if (isLink) {
        // Followed only now that the link itself is judged: the link held,
        // not whatever has its name by now.
        qelp::platform::HeldEntry target = entry.linkTarget(here, ec);
        if (!target.isHeld() || !judge(target, at, true)) return {};
        entry = std::move(target);
      }
      if (i + 1 < parts.size()) {
        here = std::move(entry);  // a part that is no folder ends the walk at the next name
        continue;
      }
      const bool opening = openIt && !foreign;
      if (opening && betweenJudgingAndOpening) betweenJudgingAndOpening();
      DataFileWalk walk;
      walk.file = DataFile::fromHeld(candidate.string(), entry, &here, isLink, opening);
      walk.foreign = foreign;
      reached = std::move(entry);
      return walk;
    }
    return {};
  }

  // The first entry of another user's that the run judged, wherever it ended.
  const std::optional<ForeignDataFile>& firstForeign() const { return foreign; }
  // What the walk ended at (a link followed), judged; nothing held when it
  // did not get there.
  qelp::platform::HeldEntry takeReached() { return std::move(reached); }
  // Why an entry on the way could not be held (or made); clear otherwise.
  const std::error_code& firstFailure() const { return failure; }

 private:
  // Notes the first entry another user owns; false when the owner cannot be read.
  bool judge(const qelp::platform::HeldEntry& entry, const fs::path& shown, bool throughLink) {
    std::error_code ec;
    const std::optional<unsigned> owner = entry.ownerId(ec);
    if (!owner) return false;
    if (!foreign && !trusted(*owner)) foreign = ForeignDataFile{candidate, shown, throughLink, *owner};
    return true;
  }

  fs::path start;                          // where the walk starts; empty: the current folder
  fs::path relativeName;                   // the name walked down
  fs::path candidate;                      // folder/name as the search names it
  fs::path at;                             // the entry walked to, named the same way
  std::optional<ForeignDataFile> foreign;  // the first entry of another user's
  qelp::platform::HeldEntry reached;       // the entry the walk ended at
  qelp::MissingFolders missingFolders;     // whether a missing folder on the way is made
  std::error_code failure;                 // why an entry on the way could not be held
};

}  // namespace

DataFileWalk walkToDataFile(const fs::path& folder, const fs::path& name,
                            const std::function<void()>& betweenJudgingAndOpening) {
  return JudgedWalk(folder, name).run(true, betweenJudgingAndOpening);
}

std::optional<ForeignDataFile> foreignEntryOnTheWay(const fs::path& folder, const fs::path& name) {
  return JudgedWalk(folder, name).run(false, {}).foreign;
}

DataFileWalk walkToDataFileIn(const qelp::platform::HeldEntry& folder, const fs::path& shownFolder,
                              const fs::path& name, const std::function<void()>& betweenJudgingAndOpening) {
  std::error_code ec;
  // A second hold of the same folder: the walk moves on from its own.
  qelp::platform::HeldEntry start = folder.duplicate(ec);
  return JudgedWalk(shownFolder, name).runFrom(std::move(start), true, betweenJudgingAndOpening);
}

namespace {

// The walk from the root folder down to `path` (made absolute, "." and
// ".." taken out as written).
std::optional<JudgedWalk> walkFromRoot(const fs::path& path, qelp::MissingFolders missing) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  absolute = absolute.lexically_normal();
  JudgedWalk walk(absolute.root_path(), absolute.relative_path(), missing);
  (void)walk.run(false, {});
  return walk;
}

}  // namespace

JudgedFolder holdJudgedFolder(const fs::path& path, qelp::MissingFolders missing) {
  JudgedFolder result;
  std::optional<JudgedWalk> walk = walkFromRoot(path, missing);
  if (!walk) {
    result.error = std::make_error_code(std::errc::no_such_file_or_directory);
    return result;
  }
  result.foreign = walk->firstForeign();
  if (result.foreign) {
    result.foreign->candidate = path;
    return result;
  }
  result.folder = walk->takeReached();
  if (!result.folder.isHeld())
    result.error = walk->firstFailure() ? walk->firstFailure()
                                        : std::make_error_code(std::errc::no_such_file_or_directory);
  return result;
}

std::string passedOverText(const std::vector<ForeignDataFile>& passedOver, const std::string& option,
                           const fs::path& ownFolder) {
  std::string text = "passed over ";
  for (size_t i = 0; i < passedOver.size(); ++i) {
    if (i > 0) text += ", ";
    text += shown(passedOver[i].candidate) + " (" + reasonText(passedOver[i]) + ")";
  }
  text += ": data files of a user who is neither you nor root are not taken";
  const char* which = passedOver.size() == 1 ? "it" : "one";
  if (!option.empty())
    text += "; " + option + " can still name " + which;
  else
    text += std::string("; to use ") + which + ", copy it into " + shown(ownFolder);
  return text;
}

void warnForeignDataHomeOnce(const fs::path& wanted, const ForeignDataFile& foreign) {
  static std::once_flag said;
  std::call_once(said, [&] {
    logWarn("Data home", shown(wanted) + " is not used: " + ownerOnTheWayText(foreign) +
                             ", who is neither you nor root, so nothing is made or kept there; give the run "
                             "a data home of your own with XDG_DATA_HOME (or HOME, or LOCALAPPDATA)");
  });
}

void warnPassedOver(const std::string& name, const std::vector<ForeignDataFile>& passedOver,
                    const std::string& option) {
  if (passedOver.empty()) return;
  logWarn(name.c_str(), passedOverText(passedOver, option, (AppPaths::dataHomePath() / name).parent_path()));
}
