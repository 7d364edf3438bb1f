#pragma once
// A folder of this process's own in the system's temporary folder, for
// files a run needs only while it lasts: made under a fresh name, readable
// by its owner alone (0700), and emptied of the files the run put there and
// removed when the object goes.
//
// A run marks the folder as one it made: it makes a mark file in it, new,
// as soon as the folder exists, and holds the mark's in-use lock
// (platform/Descriptor.h) while the object lives. The lock is on the mark,
// never on the folder's own descriptor, which writers placing files into
// the folder lock for themselves. A folder a killed run left behind is
// known by that mark with nobody holding its lock, never by its name alone,
// and the next make removes it, the same way: only where no other user may
// rename or add entries in the temporary folder (one of this user's own
// that nobody else may write to, or a sticky one), so that nobody can give
// another folder of this user's the name and the mark of a run's folder.
//
// Only the mark and the names the caller says are its own are removed
// (regular files, never a folder or a link in it): a folder holding
// anything else is left, with those entries, and the caller is told which
// folder it was. Its mark goes all the same, so it is no run's folder any
// more, and told of once.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/FileHandle.h"
#include "platform/FolderHandle.h"

namespace qelp::platform {

class PrivateTempFolder final {
 public:
  // Whether `name` is one the caller gives the files it puts in the folder.
  using OwnNames = std::function<bool(std::string_view name)>;
  // Told of a folder left because it holds `others`, entries that are
  // neither the mark nor the caller's own names.
  using FolderLeft =
      std::function<void(const std::filesystem::path& folder, const std::vector<std::string>& others)>;

  // The name of the mark a run puts in its folder.
  static constexpr std::string_view markName = ".qelp-private-folder";

  // In `parent`, the temporary folder held (and judged by the caller), named
  // `parentPath`: removes the folders "<prefix>XXXXXX" that killed runs left
  // there (see above), then makes a new one (six random characters). Null,
  // with the system's reason, when it cannot.
  static std::unique_ptr<PrivateTempFolder> make(const FolderHandle& parent,
                                                 const std::filesystem::path& parentPath,
                                                 const std::string& prefix, OwnNames ownNames,
                                                 FolderLeft folderLeft, std::error_code& ec);

  // Removes the files of the caller's own names in it (never a folder in
  // it, never through a link) and the mark, then the folder itself when it
  // is empty and still at its name; a folder that still holds anything is
  // left, and `folderLeft` told.
  ~PrivateTempFolder();
  PrivateTempFolder(const PrivateTempFolder&) = delete;
  PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;

  const std::filesystem::path& path() const { return where; }

 private:
  PrivateTempFolder(std::filesystem::path path, FolderHandle heldParent, FolderHandle held,
                    FileHandle heldMark, OwnNames ownNames, FolderLeft folderLeft)
      : where(std::move(path)),
        parent(std::move(heldParent)),
        folder(std::move(held)),
        mark(std::move(heldMark)),
        ownNames(std::move(ownNames)),
        folderLeft(std::move(folderLeft)) {}

  std::filesystem::path where;  // its path
  FolderHandle parent;          // the temporary folder it was made in
  FolderHandle folder;          // held since it was made: what is emptied is the folder made
  FileHandle mark;              // the mark made in it, under the in-use lock while the object lives
  OwnNames ownNames;            // the names of the caller's files, which go with the folder
  FolderLeft folderLeft;        // told when the folder holds anything else and is left
};

}  // namespace qelp::platform
