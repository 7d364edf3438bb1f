#include "platform/FileOwner.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qelp::platform {

std::optional<unsigned> fileOwnerId(const std::filesystem::path& path, bool followLinks,
                                    std::error_code& ec) {
  struct stat info {};
  const int result = followLinks ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (result != 0) {
    ec = {errno, std::system_category()};
    return std::nullopt;
  }
  ec.clear();
  return static_cast<unsigned>(info.st_uid);
}

unsigned processUserId() { return static_cast<unsigned>(::geteuid()); }

std::string userNameOf(unsigned userId) {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(static_cast<uid_t>(userId), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  return found && found->pw_name ? std::string(found->pw_name) : std::string();
}

}  // namespace qelp::platform
