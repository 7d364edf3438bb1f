#pragma once
// The one walk of a path that the program writes at: from an open folder,
// one element at a time, never letting the system follow a link. Each link
// on the way is judged first (platform/LinkFollowing.h: one that another
// user planted in a world-writable sticky folder is refused) and then
// followed here. The walk ends with the open folder that holds the path's
// last entry and the entry's name in it; a writer creates, opens, renames
// and checks relative to that folder, so nothing swapped in on the way
// afterwards can lead it elsewhere.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/FolderHandle.h"

namespace qelp {

// Whether a link at the path's last element is followed or is the entry.
enum class FinalLink { follow, keep };

// Whether a missing folder on the way fails the walk or is made (mode 0777
// less the umask), as `mkdir -p` would.
enum class MissingFolders { fail, make };

// Where a path leads.
struct WalkedPath {
  platform::FolderHandle folder;   // holds the entry; every later step is relative to it
  std::string name;                // the entry's name in `folder`
  platform::EntryStatus entry;     // the entry (kind missing when there is none); for
                                   // followFinalLink, what the system reaches through it
  bool throughLink = false;        // a link was followed on the way, or at the end
  bool finalLinkFollowed = false;  // the path's own last element was a link, and was followed
  // The entry is a judged link that only the system can follow (those in
  // /proc/self/fd, which /dev/stdout leads to, lead to pipes and terminals
  // whose "names" are no paths): an open follows it and compares the file
  // it gets with `entry`.
  bool followFinalLink = false;
  std::filesystem::path shownFolder;  // `folder` as messages name it: the path's own folder
                                      // when no link was followed, else the folder reached

  // The path the walk resolved: the entry in the folder it is in.
  std::filesystem::path resolvedPath() const { return shownFolder / name; }
};

// Walks `target` as the system would resolve it. Empty with the reason when
// it cannot: a link that may not be followed (linkNotFollowedError()), too
// many links, a missing folder on the way ("no such file or directory"), a
// file where a folder should be ("not a directory"), or a path that ends at
// a folder ("out/", ".", "/": "is a directory").
std::optional<WalkedPath> walkPath(const std::filesystem::path& target, std::error_code& ec,
                                   FinalLink finalLink = FinalLink::follow,
                                   MissingFolders missingFolders = MissingFolders::fail);

// Walks `folder` the same way to the folder it names, and opens it;
// with MissingFolders::make the folders missing on the way, and the folder
// itself, are made first.
platform::FolderHandle walkToFolder(const std::filesystem::path& folder, std::error_code& ec,
                                    MissingFolders missingFolders = MissingFolders::fail);

}  // namespace qelp
