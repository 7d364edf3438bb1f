#pragma once
// An entry of the file system held, not opened: which entry it is is fixed
// when it is held, whatever its name names afterwards, and holding it opens
// nothing (a FIFO or a device is never touched).
//
// A reader that must judge every entry on the way to a file before it
// trusts what it reads (who owns the folders, the link, the file) walks
// down from a held folder one name at a time, looks at each entry it holds,
// and at the end opens for reading the very file it looked at. A link is
// held as a link; what it leads to is reached only when the caller asks,
// after judging the link.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/Descriptor.h"
#include "platform/FileHandle.h"
#include "platform/FileIdentity.h"

namespace qelp::platform {

class FolderHandle;

class HeldEntry final {
 public:
  HeldEntry() = default;

  // What `path` names, links on the way and at its end followed, as the
  // system follows them (a path the user gave, or where a walk starts); an
  // empty path is the current folder.
  static HeldEntry hold(const std::filesystem::path& path, std::error_code& ec);

  bool isHeld() const { return fd.isOpen(); }
  // A second hold of the same entry.
  HeldEntry duplicate(std::error_code& ec) const;

  // The entry `name` (one path element, not "." or "..") of this held
  // folder; a link there is held itself, not followed.
  HeldEntry child(const std::string& name, std::error_code& ec) const;
  // Makes the folder `name` (one path element) in this held folder, private
  // to this user (0700): nothing goes in before it is its owner's alone. An
  // entry already at the name counts as success (the caller holds and
  // judges what is there).
  bool makeFolder(const std::string& name, std::error_code& ec) const;
  // What this held link leads to, followed as the system follows a link
  // found in `linkFolder`, the held folder this link was found in.
  HeldEntry linkTarget(const HeldEntry& linkFolder, std::error_code& ec) const;

  // What is held: kind, size and which file it is.
  std::optional<FileStatus> status(std::error_code& ec) const;
  // The user who owns what is held.
  std::optional<unsigned> ownerId(std::error_code& ec) const;

  // Opens the held regular file for reading, through /proc. `from` is the
  // held folder this entry was looked up in (empty for one held by its
  // path): where /proc is not mounted the entry is opened again by its name
  // there, and taken only when that is still the file held
  // (entryReplacedError() otherwise). A /proc that leads to another file (not
  // this process's own) is refused with reopenedAnotherFileError(). Anything
  // but a regular file is refused with "invalid argument".
  FileHandle openForReading(const HeldEntry* from, std::error_code& ec) const;
  // Opens the held folder as a folder that names are made and renamed in
  // (platform/FolderHandle.h), relative to itself: the very folder held,
  // whatever its path names by now, /proc or none. Anything but a folder is
  // refused with "not a directory".
  FolderHandle openFolder(std::error_code& ec) const;

 private:
  HeldEntry(int descriptor, std::string reachedBy, bool followed)
      : fd(descriptor), name(std::move(reachedBy)), followsLinks(followed) {}

  Descriptor fd;              // O_PATH; closed when nothing is held
  std::string name;           // the name or link text it was reached by, from its folder
  bool followsLinks = false;  // a link at the end of `name` was followed to reach it
};

}  // namespace qelp::platform
