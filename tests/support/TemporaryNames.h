#pragma once
// The temporary name the writers' next temporary file for a target takes,
// so a test can put something there first. Names count up across the
// process: one temporary file is made and dropped to read the count.
// Header-only: for test programs that link the services library.

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/FolderHandle.h"
#include "services/TemporaryFile.h"

namespace qelp::test {

// The next temporary file beside `target` (whose folder exists); empty when
// none could be made to read the count.
inline std::filesystem::path nextTempPathFor(const std::filesystem::path& target) {
  std::error_code ec;
  const std::filesystem::path folderPath = target.has_parent_path() ? target.parent_path() : ".";
  const platform::FolderHandle folder = platform::FolderHandle::open(folderPath, ec);
  TemporaryFile probe = TemporaryFile::create(folder, target.filename().string(), ec);
  if (!probe.isOpen()) return {};
  const std::string taken = probe.name();
  probe.discard();
  const std::size_t dash = taken.rfind('-');
  const unsigned long long n = std::stoull(taken.substr(dash + 1));
  return target.parent_path() / (taken.substr(0, dash + 1) + std::to_string(n + 1) + ".qelptmp");
}

}  // namespace qelp::test
