/*
 * Answers ownership questions from the system: a path's owner, this process's effective user, a
 * user's name, and whether an owner may set a file's group. User names and groups come from the
 * user database through reentrant lookups that grow their buffers. The umask is read from
 * /proc/self/status, never set.
 */
#include "platform/FileOwner.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <vector>

namespace qelp::platform {

std::optional<unsigned> fileOwnerId(const std::filesystem::path& path, bool followLinks,
                                    std::error_code& ec) {
  struct stat info {};
  // lstat describes a link itself; stat describes what it leads to.
  const int result = followLinks ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (result != 0) {
    ec = {errno, std::system_category()};
    return std::nullopt;
  }
  ec.clear();
  return static_cast<unsigned>(info.st_uid);
}

unsigned processUserId() { return static_cast<unsigned>(::geteuid()); }

namespace {

// The user database's entry for `userId`: its name and its own group.
struct UserEntry {
  std::string name;
  gid_t group = 0;
};

std::optional<UserEntry> userEntryOf(unsigned userId) {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed size, so 16384 bytes is used then.
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the buffer was too small: it doubles (16384, 32768, ...) until the lookup fits or
  // the buffer reaches 1 MiB.
  while (::getpwuid_r(static_cast<uid_t>(userId), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  // A null result covers both an unknown user and a failed lookup.
  if (!found || !found->pw_name) return std::nullopt;
  return UserEntry{found->pw_name, found->pw_gid};
}

// This process's effective group and its supplementary groups.
bool processHasGroup(gid_t group) {
  if (::getegid() == group) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  // Only the first `got` ids are searched; if the list grew between the two calls, getgroups fails
  // and this answers false.
  return got > 0 && std::find(groups.begin(), groups.begin() + got, group) != groups.begin() + got;
}

// The groups the user database gives `userId`, its own group included.
bool databaseGivesGroup(unsigned userId, gid_t group) {
  const std::optional<UserEntry> user = userEntryOf(userId);
  if (!user) return false;
  if (user->group == group) return true;
  std::vector<gid_t> groups(64);
  for (;;) {
    int count = static_cast<int>(groups.size());
    // On -1, getgrouplist sets `count` to the size it needs; the loop retries with that size
    // unless it did not grow or exceeds 65536.
    if (::getgrouplist(user->name.c_str(), user->group, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      return std::find(groups.begin(), groups.end(), group) != groups.end();
    }
    if (count <= static_cast<int>(groups.size()) || count > (1 << 16)) return false;
    groups.resize(static_cast<std::size_t>(count));
  }
}

}  // namespace

std::string userNameOf(unsigned userId) {
  const std::optional<UserEntry> user = userEntryOf(userId);
  return user ? user->name : std::string();
}

bool ownerMaySetGroupId(unsigned ownerId, unsigned groupId) {
  if (ownerId == rootUserId) return true;
  const gid_t group = static_cast<gid_t>(groupId);
  // For this process's own user, its live groups are asked, not the user database.
  if (ownerId == processUserId()) return processHasGroup(group);
  return databaseGivesGroup(ownerId, group);
}

std::filesystem::perms processUmask() {
  constexpr std::filesystem::perms assumed =
      std::filesystem::perms::group_all | std::filesystem::perms::others_all;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Umask:")) continue;
    // "Umask:" is six characters; the octal digits follow after spaces or tabs, as in
    // "Umask:\t0022", which gives group and others write.
    const std::size_t digits = line.find_first_not_of(" \t", 6);
    if (digits == std::string::npos) return assumed;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(line.data() + digits, line.data() + line.size(), value, 8);
    if (error != std::errc{}) return assumed;
    return static_cast<std::filesystem::perms>(value) & std::filesystem::perms::mask;
  }
  return assumed;
}

}  // namespace qelp::platform
