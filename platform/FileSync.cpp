/*
 * Flushes a file's or a folder's contents to the device by opening it and calling fsync.
 */
#include "platform/FileSync.h"

#include "platform/FileHandle.h"

namespace qelp::platform {

bool syncFile(const std::filesystem::path& path, std::error_code& ec) {
  FileHandle file = FileHandle::openForSync(path, ec);
  // When the open fails, `&&` skips the sync and the open's error is returned.
  return file.isOpen() && file.sync(ec);
}

bool syncDirectory(const std::filesystem::path& path, std::error_code& ec) {
  FileHandle folder = FileHandle::openDirectory(path, ec);
  return folder.isOpen() && folder.sync(ec);
}

}  // namespace qelp::platform
