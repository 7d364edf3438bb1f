/*
 * Answers the sticky-folder questions from two EntryStatus values and the process's effective user
 * id. Only the capability check makes a system call, and stickyRuleAllowsReplacing makes it only
 * after the cheaper ownership tests fail.
 */
#include "platform/EntryReplacement.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qelp::platform {

namespace {

// Only the sticky bit matters here; owners and write permission are tested by the callers.
bool isSticky(const EntryStatus& folder) {
  return (folder.permissions & std::filesystem::perms::sticky_bit) != std::filesystem::perms::none;
}

}  // namespace

bool actsForAnyFileOwner() {
  // Version 3 of the capability header takes _LINUX_CAPABILITY_U32S_3 data words; pid 0 asks about
  // the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // Only the effective set counts: a capability that is merely permitted does not yet let the
  // process act for other owners.
  return (data[CAP_TO_INDEX(CAP_FOWNER)].effective & CAP_TO_MASK(CAP_FOWNER)) != 0;
}

bool isAnotherUsersEntryInSharedFolder(const EntryStatus& folder, const EntryStatus& entry) {
  const bool everyoneWrites =
      (folder.permissions & std::filesystem::perms::others_write) != std::filesystem::perms::none;
  // Entries of this process's own user or of the folder's owner never count as foreign, even in
  // /tmp.
  return isSticky(folder) && everyoneWrites && entry.ownerId != ::geteuid() &&
         entry.ownerId != folder.ownerId;
}

bool stickyRuleAllowsReplacing(const EntryStatus& folder, const EntryStatus& entry, std::error_code& ec) {
  ec.clear();
  const uid_t self = ::geteuid();
  // Any one of these lets the replacement through, so the capability query runs only when the
  // other tests fail.
  if (!isSticky(folder) || entry.ownerId == self || folder.ownerId == self || actsForAnyFileOwner())
    return true;
  ec = std::make_error_code(std::errc::operation_not_permitted);
  return false;
}

}  // namespace qelp::platform
