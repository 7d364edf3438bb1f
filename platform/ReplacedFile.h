#pragma once
// What a new file takes over from the file it replaces, decided in one
// place for every writer that puts a new file in place of an old one (a
// temporary sibling renamed over the name), as the tools that replace a
// file that way do (a stream editor's in-place mode, rsync):
//
//   owner, group   the replaced file's, where this process may give them:
//                  root may give both; a user may give a group they belong
//                  to; otherwise the new file keeps what the system gave it
//                  (this user, and the folder's or the user's group)
//   bits           the replaced file's permission bits, by the writer's rule
//   set-ID bits    set-user-ID only with the owner kept, set-group-ID only
//                  with the group kept, as the system drops them when another
//                  user writes a set-ID file; never for a file this program
//                  makes new (a copy, a cache entry), whatever it replaces
//
// So a user's file replaced by root stays the user's, and no user can make
// this program leave a set-ID file that runs as someone else.

#include <optional>
#include <string>

#include "platform/FileHandle.h"
#include "platform/FolderHandle.h"

namespace qelp::platform {

// How the new file's permission bits follow the replaced file's.
enum class ReplacedBits {
  exactly,          // as they are: a read-only file stays read-only
  writableByOwner,  // as they are, and writable by the owner
};

// Whether the new file may take the replaced file's set-ID bits.
enum class SetIdBits {
  withOwnerOrGroup,  // each with what it stands for, when that was kept
  never,             // a file this program makes new
};

// Gives the open new `file` the owner, group and permission bits it takes
// over from `replaced`, the regular file it is about to replace (nothing
// for any other kind of entry). Best effort: a file system that keeps no
// owners or bits leaves the file as it is. Returns what the file had
// before, for giveBackAttributes should the replacement not happen after
// all; empty when nothing was changed.
std::optional<FileAttributes> takeOverAttributes(FileHandle& file, const EntryStatus& replaced,
                                                 ReplacedBits bits, SetIdBits setIdBits);

// Gives the entry `name` of `folder` (a new file that did not take its
// target's place) back the attributes takeOverAttributes returned.
void giveBackAttributes(const FolderHandle& folder, const std::string& name, const FileAttributes& own);

}  // namespace qelp::platform
