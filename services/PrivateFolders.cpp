/*
 * Makes a folder and its missing parents through the write-path walk. It first tries to open the
 * folder, and only on "no such file or directory" recurses to the parent, makes the missing last
 * folder owner-only, then opens it again.
 */
#include "services/PrivateFolders.h"

#include <optional>
#include <string>

#include "services/PathWalk.h"

namespace qelp {

namespace fs = std::filesystem;

bool createPrivateFolders(const fs::path& path, std::error_code& ec) {
  ec.clear();
  if (walkToFolder(path, ec).isOpen()) return true;
  if (ec != std::errc::no_such_file_or_directory) return false;
  const fs::path folder = path.filename().empty() ? path.parent_path() : path;  // "a/b/" is "a/b"
  const fs::path parent = folder.parent_path();
  // Recursion stops at an empty parent or at the root, whose parent is itself.
  if (!parent.empty() && parent != folder && !createPrivateFolders(parent, ec)) return false;
  const std::string name = folder.filename().string();
  if (name != "." && name != "..") {
    // With FinalLink::keep, a link at the name counts as the entry, so nothing is made where it
    // leads; the final walkToFolder judges it.
    const std::optional<WalkedPath> walked = walkPath(folder, ec, FinalLink::keep);
    if (!walked) return false;
    if (walked->entry.kind == platform::EntryStatus::Kind::missing) {
      // Made private: nothing goes in before it is its owner's alone.
      if (!walked->folder.makeFolder(walked->name, ec, fs::perms::owner_all)) return false;
    }
  }
  return walkToFolder(path, ec).isOpen();
}

}  // namespace qelp
