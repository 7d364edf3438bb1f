#pragma once
// A folder of this process's own in the system's temporary folder, for
// files a run needs only while it lasts: made under a fresh name, readable
// by its owner alone (0700), and emptied and removed when the object goes.

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "platform/FolderHandle.h"

namespace qelp::platform {

class PrivateTempFolder final {
 public:
  // Makes "<temporary folder>/<prefix>XXXXXX" (six random characters). Null,
  // with the system's reason, when it cannot.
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
  FolderHandle folder;          // held since it was made: what is emptied is the folder made
};

}  // namespace qelp::platform
