#include "services/PathWalk.h"

#include <deque>
#include <utility>

#include "platform/LinkFollowing.h"

namespace qelp {

namespace {

namespace fs = std::filesystem;
using platform::EntryStatus;
using platform::FolderHandle;

constexpr int maxLinksFollowed = 40;  // the system's own limit before "too many levels of symbolic links"

bool isWrittenInPlace(fs::file_type type) {
  return type == fs::file_type::fifo || type == fs::file_type::character || type == fs::file_type::block;
}

// The elements of a path, "" last when it ends in a separator.
std::deque<std::string> elementsOf(const fs::path& path) {
  std::deque<std::string> elements;
  for (const fs::path& element : path.relative_path()) elements.push_back(element.string());
  return elements;
}

// Walks a path as the system would resolve it, but one element at a time
// from open folders, judging every link before following it.
class PathWalk {
 public:
  PathWalk(FinalLink finalLink, MissingFolders missingFolders)
      : finalLink(finalLink), missingFolders(missingFolders) {}

  std::optional<WalkedPath> run(const fs::path& target, std::error_code& ec) {
    if (target.empty()) {
      ec = std::make_error_code(std::errc::no_such_file_or_directory);
      return std::nullopt;
    }
    if (!enter(target.is_absolute() ? fs::path("/") : fs::path("."), ec)) return std::nullopt;
    rest = elementsOf(target);
    while (!rest.empty()) {
      const std::string part = std::move(rest.front());
      rest.pop_front();
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        folder = folder.openParent(ec);
        if (ec) return std::nullopt;
        shown = shown.empty() || shown.filename() == ".." ? shown / ".." : shown.parent_path();
        continue;
      }
      const bool last = rest.empty();
      EntryStatus status = folder.status(part, ec);
      if (ec) return std::nullopt;
      if (!last && status.kind == EntryStatus::Kind::missing && missingFolders == MissingFolders::make) {
        // Made here, then looked at again: whatever is there now is judged.
        if (!folder.makeFolder(part, ec)) return std::nullopt;
        status = folder.status(part, ec);
        if (ec) return std::nullopt;
      }
      if (status.kind == EntryStatus::Kind::symlink && !(last && finalLink == FinalLink::keep)) {
        if (!followLink(part, last, ec)) return std::nullopt;
        continue;
      }
      if (last) return finish(target, part, status);
      if (status.kind != EntryStatus::Kind::directory) {
        ec = std::make_error_code(status.kind == EntryStatus::Kind::missing
                                      ? std::errc::no_such_file_or_directory
                                      : std::errc::not_a_directory);
        return fallBackOnSystemLink(ec);
      }
      folder = folder.openFolder(part, ec);
      if (ec) return std::nullopt;
      shown /= part;
    }
    // The path ends at a folder: "out/", ".", "/".
    ec = std::make_error_code(std::errc::is_a_directory);
    return std::nullopt;
  }

  // The folder the walk is in once a path that ends at a folder is walked.
  FolderHandle takeFolder() { return std::move(folder); }

 private:
  // A link at the end of the path that only the system can follow, judged
  // and kept in case the walk of its text finds nothing.
  struct SystemLink {
    FolderHandle folder;
    std::string name;
    EntryStatus reached;  // what the system reaches through it
    fs::path shownFolder;
  };

  bool enter(const fs::path& start, std::error_code& ec) {
    folder = FolderHandle::open(start, ec);
    shown = start == "/" ? start : fs::path();
    return !ec;
  }

  bool followLink(const std::string& name, bool last, std::error_code& ec) {
    if (++linksFollowed > maxLinksFollowed) {
      ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
      return false;
    }
    if (!platform::mayFollowLinkAt(folder, name, ec)) return false;
    const fs::path text = folder.readLink(name, ec);
    if (ec) return false;
    if (last) {
      finalLinkFollowed = true;
      std::error_code reachError;
      const EntryStatus reached = folder.statusFollowing(name, reachError);
      systemLink.reset();
      if (!reachError && isWrittenInPlace(reached.type)) {
        FolderHandle copy = folder.duplicate(reachError);
        if (!reachError) systemLink = SystemLink{std::move(copy), name, reached, shown};
      }
    }
    throughLink = true;
    if (text.is_absolute() && !enter("/", ec)) return false;
    const std::deque<std::string> elements = elementsOf(text);
    rest.insert(rest.begin(), elements.begin(), elements.end());
    return true;
  }

  std::optional<WalkedPath> fallBackOnSystemLink(std::error_code& ec) {
    if (!systemLink || ec != std::errc::no_such_file_or_directory) return std::nullopt;
    ec.clear();
    return walkedSystemLink();
  }

  WalkedPath walkedSystemLink() {
    WalkedPath walked;
    walked.folder = std::move(systemLink->folder);
    walked.name = systemLink->name;
    walked.entry = systemLink->reached;
    walked.throughLink = true;
    walked.finalLinkFollowed = true;
    walked.followFinalLink = true;
    walked.shownFolder = systemLink->shownFolder.lexically_normal();
    return walked;
  }

  WalkedPath finish(const fs::path& target, const std::string& name, const EntryStatus& entry) {
    // A link the system follows to a FIFO or device must reach the same one
    // by the walk; otherwise the walk found nothing the system would use.
    if (systemLink && !entry.identity.sameFileAs(systemLink->reached.identity)) return walkedSystemLink();
    WalkedPath walked;
    walked.folder = std::move(folder);
    walked.name = name;
    walked.entry = entry;
    walked.throughLink = throughLink;
    walked.finalLinkFollowed = finalLinkFollowed;
    walked.shownFolder = throughLink ? shown.lexically_normal() : target.parent_path();
    return walked;
  }

  FinalLink finalLink;             // what a link at the last element is
  MissingFolders missingFolders;   // what a missing folder on the way is
  FolderHandle folder;             // the folder the walk is in
  fs::path shown;                  // its path, as far as the walk knows it
  std::deque<std::string> rest;    // the elements still to walk
  int linksFollowed = 0;           // across the whole walk
  bool throughLink = false;        // a link has been followed
  bool finalLinkFollowed = false;  // the link followed last stood at the path's last element
  std::optional<SystemLink> systemLink;
};

}  // namespace

std::optional<WalkedPath> walkPath(const fs::path& target, std::error_code& ec, FinalLink finalLink,
                                   MissingFolders missingFolders) {
  return PathWalk(finalLink, missingFolders).run(target, ec);
}

FolderHandle walkToFolder(const fs::path& folder, std::error_code& ec, MissingFolders missingFolders) {
  // Walked as "<folder>/", which ends at the folder it names.
  PathWalk walk(FinalLink::follow, missingFolders);
  fs::path asFolder = folder;
  asFolder += "/";
  if (walk.run(asFolder, ec) || ec != std::errc::is_a_directory) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return {};
  }
  ec.clear();
  return walk.takeFolder();
}

}  // namespace qelp
