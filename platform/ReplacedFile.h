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
//   bits           the replaced file's permission bits, by the writer's rule;
//                  a file that replaces nothing gets 0666 less the umask
//   set-ID bits    set-user-ID only with the owner kept; set-group-ID only
//                  with the group kept and where the owner may hold it (the
//                  owner is root or belongs to the group), as the system
//                  drops them when another user writes a set-ID file; never
//                  for a file this program makes new (a copy, a cache entry),
//                  whatever it replaces
//
// Everything is done through the new file's open descriptor, never by a
// name, so nobody can swap another file in for it. So a user's file
// replaced by root stays the user's, and no user can make this program
// leave a set-ID file that runs as someone else.
//
// A copy that stands for a file (a copy of an output kept beside it, a
// guest's copy of an image) is this user's own, with the bits of the file
// it stands for less the umask, never wider and never a set-ID bit, as cp
// makes a copy.

#include <filesystem>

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

// The bits a temporary file is made with: its owner's alone, so nobody else
// reads what it holds before it takes its final bits.
inline constexpr std::filesystem::perms privateFileMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Gives the open new `file` the owner and group it takes over from
// `replaced` where this process may (only when that is a regular file), and
// returns the attributes the file is to have once in place: its owner and
// group as they now are, and the permission bits decided above. The bits
// themselves are left for the caller to set (setPermissions). Best effort:
// a file system that keeps no owners leaves the file as it is.
FileAttributes takeOverOwner(FileHandle& file, const EntryStatus& replaced, ReplacedBits bits,
                             SetIdBits setIdBits);

// `bits` without the set-user-ID and set-group-ID bits.
std::filesystem::perms withoutSetIdBits(std::filesystem::perms bits);

// The bits of a copy that stands for a file with `bits`: the read, write and
// execute bits less this process's umask.
std::filesystem::perms copyBits(std::filesystem::perms bits);

}  // namespace qelp::platform
