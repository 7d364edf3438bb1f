/*
 * Works out what a new file takes over from the file it replaces, acting on its open descriptor.
 * takeOverOwner first gives the owner and group, then rereads them to see what the system kept,
 * and builds the permission bits from that, dropping any set-ID bits the kept owner and group do
 * not allow.
 */
#include "platform/ReplacedFile.h"

#include <system_error>

#include "platform/FileOwner.h"

namespace qelp::platform {

namespace fs = std::filesystem;

FileAttributes takeOverOwner(FileHandle& file, const EntryStatus& replaced, ReplacedBits bits,
                             SetIdBits setIdBits) {
  std::error_code ec;
  FileAttributes own;
  file.attributes(own, ec);
  // When no regular file is replaced, the new file keeps its own owner and gets the default mode
  // less the umask.
  if (replaced.kind != EntryStatus::Kind::regular) {
    own.permissions = FolderHandle::defaultFileMode & ~processUmask();
    return own;
  }
  // The system decides who may give a file to whom: root may give it to
  // anyone; a user only a group they belong to.
  if (own.ownerId != replaced.ownerId || own.groupId != replaced.groupId) {
    // A user who is not root cannot give the file to another owner, so the group alone is then
    // tried.
    if (!file.setOwner(replaced.ownerId, replaced.groupId, ec) && own.groupId != replaced.groupId)
      file.setOwner(FileHandle::unchangedId, replaced.groupId, ec);
  }
  FileAttributes given = own;
  std::error_code readError;
  if (!file.attributes(given, readError)) given = own;
  const bool ownerKept = !readError && given.ownerId == replaced.ownerId;
  const bool groupKept = !readError && given.groupId == replaced.groupId;

  fs::perms wanted = replaced.permissions & fs::perms::mask;
  if (bits == ReplacedBits::writableByOwner) wanted |= fs::perms::owner_write;
  const bool setIdAllowed = setIdBits == SetIdBits::withOwnerOrGroup;
  if (!setIdAllowed || !ownerKept) wanted &= ~fs::perms::set_uid;
  if (!setIdAllowed || !groupKept || !ownerMaySetGroupId(given.ownerId, given.groupId))
    wanted &= ~fs::perms::set_gid;
  given.permissions = wanted;
  return given;
}

fs::perms withoutSetIdBits(fs::perms bits) { return bits & ~(fs::perms::set_uid | fs::perms::set_gid); }

fs::perms copyBits(fs::perms bits) { return bits & fs::perms::all & ~processUmask(); }

}  // namespace qelp::platform
