#include "platform/LinkFollowing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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
  ec.clear();
  const bool shared = (folderInfo.st_mode & S_ISVTX) != 0 && (folderInfo.st_mode & S_IWOTH) != 0;
  if (!shared || linkInfo.st_uid == ::geteuid() || linkInfo.st_uid == folderInfo.st_uid) return true;
  ec = linkNotFollowedError();
  return false;
}

}  // namespace qelp::platform
