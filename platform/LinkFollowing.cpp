/*
 * Applies Linux's protected_symlinks rule to an open folder: it reads the status of the link and
 * the folder's own status, and a link that isAnotherUsersEntryInSharedFolder refuses gets an error
 * of this file's own category.
 */
#include "platform/LinkFollowing.h"

#include <string>

#include "platform/EntryReplacement.h"
#include "platform/FolderHandle.h"

namespace qelp::platform {

namespace {

class LinkFollowingCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "link following"; }
  std::string message(int) const override {
    return "not following a link that another user owns in a world-writable sticky folder";
  }
  // Mapping every code to permission_denied lets callers compare this error with
  // std::errc::permission_denied.
  std::error_condition default_error_condition(int) const noexcept override {
    return std::errc::permission_denied;
  }
};

const LinkFollowingCategory linkFollowingCategory;

}  // namespace

std::error_code linkNotFollowedError() { return {1, linkFollowingCategory}; }

bool mayFollowLinkAt(const FolderHandle& folder, const std::string& name, std::error_code& ec) {
  const EntryStatus link = folder.status(name, ec);
  if (ec) return false;
  // A missing entry is reported as an error here, not treated as a link that may be followed.
  if (link.kind == EntryStatus::Kind::missing) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return false;
  }
  const EntryStatus self = folder.ownStatus(ec);
  if (ec) return false;
  if (!isAnotherUsersEntryInSharedFolder(self, link)) return true;
  ec = linkNotFollowedError();
  return false;
}

}  // namespace qelp::platform
