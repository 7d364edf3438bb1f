#pragma once
// Whether this process may remove or rename over an entry of a folder, as
// the system decides it for a sticky folder (/tmp and the like): there only
// the entry's owner, the folder's owner or a process that may act for any
// file's owner (CAP_FOWNER) may; elsewhere the folder's write permission
// alone decides, which this does not look at.

#include <system_error>

#include "platform/FolderHandle.h"

namespace qelp::platform {

// True unless the sticky rule refuses it; false with "operation not
// permitted", the system's own reason for that refusal.
bool stickyRuleAllowsReplacing(const EntryStatus& folder, const EntryStatus& entry, std::error_code& ec);

// The process may act for the owner of any file (CAP_FOWNER in effect).
bool actsForAnyFileOwner();

}  // namespace qelp::platform
