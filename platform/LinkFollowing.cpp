#include "platform/LinkFollowing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/FolderHandle.h"

namespace qelp::platform {

namespace {

class LinkFollowingCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "link following"; }
  std::string message(int) const override {
    return "not following a link that another user owns in a world-writable sticky folder";
  }
  std::error_condition default_error_condition(int) const noexcept override {
    return std::errc::permission_denied;
  }
};

const LinkFollowingCategory linkFollowingCategory;

bool judge(mode_t folderMode, uid_t folderOwner, uid_t linkOwner, std::error_code& ec) {
  ec.clear();
  const bool shared = (folderMode & S_ISVTX) != 0 && (folderMode & S_IWOTH) != 0;
  if (!shared || linkOwner == ::geteuid() || linkOwner == folderOwner) return true;
  ec = linkNotFollowedError();
  return false;
}

}  // namespace

std::error_code linkNotFollowedError() { return {1, linkFollowingCategory}; }

bool mayFollowLink(const std::filesystem::path& link, std::error_code& ec) {
  struct stat linkInfo {};
  struct stat folderInfo {};
  std::filesystem::path folder = link.parent_path();
  if (folder.empty()) folder = ".";
  if (::lstat(link.c_str(), &linkInfo) != 0 || ::stat(folder.c_str(), &folderInfo) != 0) {
    ec = {errno, std::system_category()};
    return false;
  }
  return judge(folderInfo.st_mode, folderInfo.st_uid, linkInfo.st_uid, ec);
}

bool mayFollowLinkAt(const FolderHandle& folder, const std::string& name, std::error_code& ec) {
  const EntryStatus link = folder.status(name, ec);
  if (ec) return false;
  if (link.kind == EntryStatus::Kind::missing) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return false;
  }
  const EntryStatus self = folder.ownStatus(ec);
  if (ec) return false;
  return judge(static_cast<mode_t>(self.permissions), self.ownerId, link.ownerId, ec);
}

}  // namespace qelp::platform
