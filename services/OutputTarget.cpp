#include "services/OutputTarget.h"

#include <deque>
#include <utility>

#include "platform/EntryReplacement.h"
#include "platform/HostFolders.h"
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

// The kind of output an entry gives, or the system's reason why there is none.
std::optional<OutputKind> kindOf(const EntryStatus& entry, std::error_code& ec) {
  switch (entry.type) {
    case fs::file_type::not_found:
      return OutputKind::newFile;
    case fs::file_type::regular:
      return OutputKind::replacedFile;
    case fs::file_type::directory:
      ec = std::make_error_code(std::errc::is_a_directory);
      return std::nullopt;
    case fs::file_type::socket:
      ec = std::make_error_code(std::errc::no_such_device_or_address);  // what opening one says
      return std::nullopt;
    default:
      if (isWrittenInPlace(entry.type)) return OutputKind::inPlace;
      ec = std::make_error_code(std::errc::invalid_argument);
      return std::nullopt;
  }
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
  std::optional<JudgedOutput> run(const fs::path& target, std::error_code& ec) {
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
      const EntryStatus status = folder.status(part, ec);
      if (ec) return std::nullopt;
      if (status.kind == EntryStatus::Kind::symlink) {
        if (!followLink(part, last, ec)) return std::nullopt;
        continue;
      }
      if (last) return finish(target, part, status, ec);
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
      // Links in /proc/self/fd lead to pipes and terminals whose "names"
      // are no paths; only the system can follow them.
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

  std::optional<JudgedOutput> fallBackOnSystemLink(std::error_code& ec) {
    if (!systemLink || ec != std::errc::no_such_file_or_directory) return std::nullopt;
    ec.clear();
    return judgedSystemLink();
  }

  JudgedOutput judgedSystemLink() {
    JudgedOutput judged;
    judged.kind = OutputKind::inPlace;
    judged.folder = std::move(systemLink->folder);
    judged.name = systemLink->name;
    judged.entry = systemLink->reached;
    judged.followFinalLink = true;
    judged.shownFolder = systemLink->shownFolder.lexically_normal();
    return judged;
  }

  std::optional<JudgedOutput> finish(const fs::path& target, const std::string& name,
                                     const EntryStatus& entry, std::error_code& ec) {
    // A link the system follows to a FIFO or device must reach the same one
    // by the walk; otherwise the walk found nothing the system would use.
    if (systemLink &&
        (entry.device != systemLink->reached.device || entry.inode != systemLink->reached.inode))
      return judgedSystemLink();
    const std::optional<OutputKind> kind = kindOf(entry, ec);
    if (!kind) return std::nullopt;
    JudgedOutput judged;
    judged.kind = *kind;
    judged.folder = std::move(folder);
    judged.name = name;
    judged.entry = entry;
    judged.shownFolder = throughLink ? shown.lexically_normal() : target.parent_path();
    return judged;
  }

  FolderHandle folder;           // the folder the walk is in
  fs::path shown;                // its path, as far as the walk knows it
  std::deque<std::string> rest;  // the elements still to walk
  int linksFollowed = 0;         // across the whole walk
  bool throughLink = false;      // a link has been followed
  std::optional<SystemLink> systemLink;
};

// A seekable output into a FIFO or device spools in the temporary folder.
bool temporaryFolderTakesSpool(OutputError& error) {
  const fs::path temp = platform::tempFolder();
  FolderHandle folder = FolderHandle::open(temp, error.code);
  if (!error.code) folder.mayChangeEntries(error.code);
  if (!error.code) return true;
  error.refusedRole = "the temporary folder";
  error.refusedPath = temp;
  return false;
}

}  // namespace

std::optional<JudgedOutput> judgeOutput(const fs::path& target, const OutputOptions& options,
                                        OutputError& error) {
  error = {};
  std::error_code& ec = error.code;
  std::optional<JudgedOutput> judged = PathWalk().run(target, ec);
  if (!judged) return std::nullopt;
  switch (judged->kind) {
    case OutputKind::newFile:
      judged->folder.mayChangeEntries(ec);
      break;
    case OutputKind::replacedFile: {
      if (!judged->folder.mayChangeEntries(ec)) break;
      const EntryStatus folderStatus = judged->folder.ownStatus(ec);
      if (!ec) platform::stickyRuleAllowsReplacing(folderStatus, judged->entry, ec);
      break;
    }
    case OutputKind::inPlace:
      if (judged->folder.mayWriteInto(judged->name, ec) && options.seekable) temporaryFolderTakesSpool(error);
      break;
  }
  if (ec) return std::nullopt;
  return judged;
}

OutputIdentity identityOf(const JudgedOutput& judged) {
  if (judged.kind != OutputKind::newFile) return {judged.entry.device, judged.entry.inode, {}};
  std::error_code ec;
  const EntryStatus folder = judged.folder.ownStatus(ec);
  return {folder.device, folder.inode, judged.name};
}

}  // namespace qelp
