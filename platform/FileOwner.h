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

}  // namespace qelp::platform
