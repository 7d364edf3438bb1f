#include "platform/ReplacedFile.h"

#include <system_error>

namespace qelp::platform {

namespace {

namespace fs = std::filesystem;

// The bits the new file gets, once it is known which of the replaced file's
// owner and group it was given.
fs::perms bitsFor(fs::perms replaced, bool ownerKept, bool groupKept, ReplacedBits bits,
                  SetIdBits setIdBits) {
  fs::perms wanted =
      replaced & (fs::perms::mask | fs::perms::set_uid | fs::perms::set_gid | fs::perms::sticky_bit);
  if (bits == ReplacedBits::writableByOwner) wanted |= fs::perms::owner_write;
  const bool setIdAllowed = setIdBits == SetIdBits::withOwnerOrGroup;
  if (!setIdAllowed || !ownerKept) wanted &= ~fs::perms::set_uid;
  if (!setIdAllowed || !groupKept) wanted &= ~fs::perms::set_gid;
  return wanted;
}

}  // namespace

std::optional<FileAttributes> takeOverAttributes(FileHandle& file, const EntryStatus& replaced,
                                                 ReplacedBits bits, SetIdBits setIdBits) {
  if (replaced.kind != EntryStatus::Kind::regular) return std::nullopt;
  std::error_code ec;
  FileAttributes own;
  if (!file.attributes(own, ec)) return std::nullopt;
  // The system decides who may give a file to whom: root may give it to
  // anyone; a user only a group they belong to.
  if (own.ownerId != replaced.ownerId || own.groupId != replaced.groupId) {
    if (!file.setOwner(replaced.ownerId, replaced.groupId, ec) && own.groupId != replaced.groupId)
      file.setOwner(FileHandle::unchangedId, replaced.groupId, ec);
  }
  FileAttributes given = own;
  file.attributes(given, ec);
  const bool ownerKept = !ec && given.ownerId == replaced.ownerId;
  const bool groupKept = !ec && given.groupId == replaced.groupId;
  // After the owner: a change of owner clears the set-ID bits.
  file.setPermissions(bitsFor(replaced.permissions, ownerKept, groupKept, bits, setIdBits), ec);
  return own;
}

void giveBackAttributes(const FolderHandle& folder, const std::string& name, const FileAttributes& own) {
  std::error_code ignored;
  folder.setOwner(name, own.ownerId, own.groupId, ignored);
  folder.setPermissions(name, own.permissions, ignored);
}

}  // namespace qelp::platform
