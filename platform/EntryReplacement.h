#pragma once
// Whose entries of a folder this process may replace or write into.
//
// A folder that every user may add to and that is sticky (/tmp and the
// like) holds entries any user may have put there: one that belongs neither
// to the user this process acts as nor to the folder's owner is another
// user's plant as much as a link is (Linux's protected_symlinks,
// protected_fifos and protected_regular rules judge the same way, when they
// are switched on).
//
// In any sticky folder only the entry's owner, the folder's owner or a
// process that may act for any file's owner (CAP_FOWNER) may remove or
// rename over an entry; elsewhere the folder's write permission alone
// decides, which this does not look at.

#include <system_error>

#include "platform/FolderHandle.h"

namespace qelp::platform {

// True when `folder` is world-writable and sticky and `entry`, one of its
// entries, belongs to neither this process's user nor the folder's owner.
bool isAnotherUsersEntryInSharedFolder(const EntryStatus& folder, const EntryStatus& entry);

// True unless the sticky rule refuses it; false with "operation not
// permitted", the system's own reason for that refusal.
bool stickyRuleAllowsReplacing(const EntryStatus& folder, const EntryStatus& entry, std::error_code& ec);

// The process may act for the owner of any file (CAP_FOWNER in effect).
bool actsForAnyFileOwner();

}  // namespace qelp::platform
