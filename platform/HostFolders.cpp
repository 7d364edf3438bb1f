#include "platform/HostFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace qelp::platform {

namespace {

std::filesystem::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found && found->pw_dir && found->pw_dir[0] == '/') return found->pw_dir;
  return {};
}

}  // namespace

std::filesystem::path tempFolder() {
  // As named, whether or not it exists: a failure to use it then names it.
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir && tmpdir[0] != '\0') return tmpdir;
  return "/tmp";
}

std::filesystem::path userDataFolder() {
  // A relative XDG_DATA_HOME is invalid and is ignored, as the convention asks.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return xdg;
  const std::filesystem::path home = homeFolder();
  return home.empty() ? home : home / ".local" / "share";
}

}  // namespace qelp::platform
