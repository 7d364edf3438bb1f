#pragma once
// Acting as another user from a test that runs as root: commands run under
// setpriv as "nobody", as another user of a shared host would run them.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace qelp::test {

inline constexpr unsigned otherUserId = 65534;  // "nobody"

// The command line that runs `command` (its program found on PATH) as
// nobody. setpriv keeps root's rights until it starts the program, so
// the program may start where nobody could not open it.
inline std::vector<std::string> asOtherUser(const std::vector<std::string>& command) {
  const std::string id = std::to_string(otherUserId);
  std::vector<std::string> line = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  line.insert(line.end(), command.begin(), command.end());
  return line;
}

// Runs `command` (its program found on PATH) as nobody.
inline ProgramResult runAsOtherUser(const std::vector<std::string>& command, const RunOptions& options = {}) {
  const std::vector<std::string> line = asOtherUser(command);
  return runProgram(line.front(), std::vector<std::string>(line.begin() + 1, line.end()), options);
}

// Why this test cannot act as another user in a scratch folder; empty when
// it can. The scratch folders lie in the temporary folder, which nobody
// must be able to enter (a TMPDIR only its owner may enter is no place for
// another user's files).
inline std::string cannotActAsOtherUser() {
  if (::geteuid() != 0) return "not running as root, so no other user can be acted as";
  if (::access("/usr/bin/setpriv", X_OK) != 0) return "setpriv is not installed";
  const std::string temp = std::filesystem::temp_directory_path().string();
  if (runAsOtherUser({"test", "-x", temp}).exitCode != 0)
    return "nobody cannot enter the temporary folder " + temp + " (TMPDIR), where the scratch folders lie";
  return {};
}

// Copies of build-tree files for runs as nobody: the build tree may be out
// of nobody's reach (a clone in /root, or under any folder only root may
// enter), so such runs name copies in a scratch folder nobody may enter.
class OtherUsersCopies {
 public:
  // Copies `files` into `folder` (made if need be); empty when that worked,
  // else why not.
  std::string make(const std::filesystem::path& folder, const std::vector<std::string>& files) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    for (const std::string& file : files) {
      const std::filesystem::path copy = folder / std::filesystem::path(file).filename();
      if (!ec) std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) return "cannot copy " + file + " into the scratch folder: " + ec.message();
      copies.emplace_back(file, copy.string());
    }
    return {};
  }

  // `args` with every original path in them replaced by its copy's.
  std::vector<std::string> rewrite(std::vector<std::string> args) const {
    for (std::string& arg : args) {
      for (const auto& [file, copy] : copies) {
        if (const size_t at = arg.find(file); at != std::string::npos) arg.replace(at, file.size(), copy);
      }
    }
    return args;
  }

 private:
  std::vector<std::pair<std::string, std::string>> copies;  // original, copy
};

// Gives `path` (not what a link there leads to) to nobody; false when the
// system refuses.
inline bool giveToOtherUser(const std::filesystem::path& path) {
  return ::lchown(path.c_str(), otherUserId, otherUserId) == 0;
}

// Nobody makes `link` a symbolic link to `to`.
inline bool plantLinkAsOtherUser(const std::filesystem::path& to, const std::filesystem::path& link) {
  return runAsOtherUser({"ln", "-s", to.string(), link.string()}).exitCode == 0;
}

// A folder `name` in `dir` that every user may add to, sticky as /tmp is;
// `dir` itself becomes searchable by others.
inline std::filesystem::path makeSharedFolder(const TempDir& dir, const std::string& name) {
  namespace fs = std::filesystem;
  fs::permissions(dir.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  const fs::path shared = dir / name;
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  return shared;
}

}  // namespace qelp::test
