#include "platform/PrivateTempFolder.h"

#include <stdlib.h>
#include <unistd.h>

#include "platform/Descriptor.h"
#include "platform/HostFolders.h"

namespace qelp::platform {

std::unique_ptr<PrivateTempFolder> PrivateTempFolder::make(const std::string& prefix, std::error_code& ec) {
  std::string name = (tempFolder() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) {  // 0700, under a name nothing had
    ec = lastError();
    return nullptr;
  }
  FolderHandle held = FolderHandle::open(name, ec);
  const EntryStatus own = held.isOpen() ? held.ownStatus(ec) : EntryStatus{};
  if (ec) return nullptr;
  // Anything but the folder just made, should the name have been swapped
  // meanwhile, is not this process's to use or remove.
  if (own.ownerId != ::geteuid() || own.permissions != std::filesystem::perms::owner_all) {
    ec = entryReplacedError();
    return nullptr;
  }
  return std::unique_ptr<PrivateTempFolder>(new PrivateTempFolder(name, std::move(held)));
}

PrivateTempFolder::~PrivateTempFolder() {
  std::error_code ec;
  for (const std::string& name : folder.entryNames(ec)) {
    std::error_code ignored;
    folder.remove(name, ignored);
  }
  // The folder goes only while its name is still the folder made (rmdir
  // takes an empty folder only, and never follows a link).
  const EntryStatus own = folder.ownStatus(ec);
  if (ec) return;
  const FolderHandle parent = FolderHandle::open(where.parent_path(), ec);
  const EntryStatus atName = parent.isOpen() ? parent.status(where.filename().string(), ec) : EntryStatus{};
  if (!ec && atName.kind == EntryStatus::Kind::directory && atName.identity.sameFileAs(own.identity))
    parent.removeEmptyFolder(where.filename().string(), ec);
}

}  // namespace qelp::platform
