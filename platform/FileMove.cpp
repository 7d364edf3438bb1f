/*
 * Renames without replacing anything, then flushes the target folder so the new name survives a
 * crash.
 */
#include "platform/FileMove.h"

#include "platform/DirectoryEntries.h"
#include "platform/FileSync.h"

namespace qelp::platform {

bool moveFileNoReplace(const std::filesystem::path& from, const std::filesystem::path& to,
                       std::error_code& ec) {
  if (!renameNoReplace(from, to, ec)) return false;
  std::filesystem::path folder = to.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ignored;
  (void)syncDirectory(folder, ignored);
  return true;
}

}  // namespace qelp::platform
