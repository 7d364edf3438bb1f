#include "services/PrivateFolders.h"

#include <optional>
#include <string>

#include "platform/FileOwner.h"
#include "services/PathWalk.h"

namespace qelp {

namespace fs = std::filesystem;

bool createPrivateFolders(const fs::path& path, std::error_code& ec) {
  ec.clear();
  if (walkToFolder(path, ec).isOpen()) return true;
  if (ec != std::errc::no_such_file_or_directory) return false;
  const fs::path folder = path.filename().empty() ? path.parent_path() : path;  // "a/b/" is "a/b"
  const fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder && !createPrivateFolders(parent, ec)) return false;
  const std::string name = folder.filename().string();
  if (name != "." && name != "..") {
    const std::optional<WalkedPath> walked = walkPath(folder, ec, FinalLink::keep);
    if (!walked) return false;
    if (walked->entry.kind == platform::EntryStatus::Kind::missing) {
      if (!walked->folder.makeFolder(walked->name, ec)) return false;
      // Made with the umask's bits, and private before anything goes in;
      // only a folder of this user's (one that appeared meanwhile may not be).
      const platform::EntryStatus made = walked->folder.status(walked->name, ec);
      if (!ec && made.kind == platform::EntryStatus::Kind::directory &&
          made.ownerId == platform::processUserId() &&
          !walked->folder.setPermissions(walked->name, fs::perms::owner_all, ec))
        return false;
    }
  }
  return walkToFolder(path, ec).isOpen();
}

}  // namespace qelp
