#pragma once
// Who owns a file, and who this process is: enough to tell a file the user
// (or root) put somewhere from one another user of the host could have
// planted there.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace qelp::platform {

// The user id that owns the entry at `path`: the link itself when
// `followLinks` is false, what it leads to when true. Empty, with the
// system's reason in `ec`, when it cannot be read.
std::optional<unsigned> fileOwnerId(const std::filesystem::path& path, bool followLinks, std::error_code& ec);

// The user this process acts as when it opens files (its effective id).
unsigned processUserId();

// The id of the superuser, whose files every user already trusts.
inline constexpr unsigned rootUserId = 0;

// The login name of a user id; empty when the user database knows none.
std::string userNameOf(unsigned userId);

// Whether a file owned by `ownerId` may carry the set-group-ID bit with the
// group `groupId`, as the system lets an owner set it: root's files always;
// another owner's only when that owner belongs to the group (this process's
// own groups for its own user, the user database's for any other).
bool ownerMaySetGroupId(unsigned ownerId, unsigned groupId);

// The permission bits this process withholds from the files it makes (its
// umask). Read without changing it, so no other thread's new file sees
// another mask; group and others' bits when it cannot be read.
std::filesystem::perms processUmask();

}  // namespace qelp::platform
