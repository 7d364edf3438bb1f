#pragma once
// Whether a symbolic link may be followed, judged as Linux's
// protected_symlinks rule judges it: in a folder that is both sticky and
// world-writable (/tmp and the like), where any user may plant a link, only
// a link that belongs to the user this process acts as, or to the folder's
// owner, is followed (platform/EntryReplacement.h). Code that resolves links
// itself (instead of letting the system follow them) asks this for every
// link on the way, so it keeps the protection whether or not the system
// has it switched on.

#include <string>
#include <system_error>

namespace qelp::platform {

class FolderHandle;

// The error of a link that is not followed; it compares equal to
// std::errc::permission_denied, and its message says why.
std::error_code linkNotFollowedError();

// True when the link `name` in an open folder may be followed, judged on the
// folder and the link that are there now, whatever their paths name
// meanwhile. False with linkNotFollowedError() when the rule refuses it, or
// with the system's reason when the link or its folder cannot be read.
bool mayFollowLinkAt(const FolderHandle& folder, const std::string& name, std::error_code& ec);

}  // namespace qelp::platform
