#pragma once
// A folder of this process's own in the system's temporary folder, for
// files a run needs only while it lasts: made under a fresh name, readable
// by its owner alone (0700), held under its in-use lock (platform/
// Descriptor.h) while the object lives, and emptied and removed when the
// object goes. Such folders that runs left behind (a run killed, so that
// nothing of its own could remove its folder) are removed by the next make
// with the same prefix: this user's own folders at such a name that nobody
// holds in use, whatever process made them.

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "platform/FolderHandle.h"

namespace qelp::platform {

class PrivateTempFolder final {
 public:
  // Removes the folders "<temporary folder>/<prefix>XXXXXX" left behind
  // (see above), then makes a new one (six random characters). Null, with
  // the system's reason, when it cannot.
  static std::unique_ptr<PrivateTempFolder> make(const std::string& prefix, std::error_code& ec);

  // Removes the files in it (never a folder in it, never through a link),
  // then the folder itself when it is empty and still at its name.
  ~PrivateTempFolder();
  PrivateTempFolder(const PrivateTempFolder&) = delete;
  PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;

  const std::filesystem::path& path() const { return where; }

 private:
  PrivateTempFolder(std::filesystem::path path, FolderHandle held)
      : where(std::move(path)), folder(std::move(held)) {}

  std::filesystem::path where;  // its path
  FolderHandle folder;  // held since it was made, under the in-use lock: what is emptied is the folder made
};

}  // namespace qelp::platform
