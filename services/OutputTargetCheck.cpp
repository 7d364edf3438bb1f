#include "services/OutputTargetCheck.h"

#include <optional>

#include "platform/FolderAccess.h"
#include "services/AtomicFileWriter.h"

namespace fs = std::filesystem;

namespace {

// The folder a new entry named by `path` would go into.
fs::path folderOf(const fs::path& path) {
  const fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

}  // namespace

bool mayWriteOutput(const fs::path& target, OutputWrite how, std::error_code& ec) {
  ec.clear();
  std::error_code queryError;
  // Links followed by the system, as the write will meet them.
  const fs::file_status status = fs::status(target, queryError);
  const bool missing = queryError == std::errc::no_such_file_or_directory;
  if (queryError && !missing) {
    ec = queryError;  // a file where a folder should be, a folder not searchable, a loop
    return false;
  }
  if (target.filename().empty() || fs::is_directory(status)) {
    // "out/" can only ever name a folder.
    ec = missing ? queryError : std::make_error_code(std::errc::is_a_directory);
    return false;
  }
  if (fs::is_socket(status)) {
    ec = std::make_error_code(std::errc::no_such_device_or_address);  // what opening it would say
    return false;
  }
  fs::path folder = folderOf(target);
  if (how == OutputWrite::whole) {
    const std::optional<fs::path> resolved = resolveWriteTarget(target, ec);
    if (!resolved) return false;
    if (isWrittenInPlace(target)) return qelp::platform::mayWriteInto(target, ec);
    folder = folderOf(*resolved);
  } else if (!missing) {
    return qelp::platform::mayWriteInto(target, ec);
  }
  return qelp::platform::mayCreateFilesIn(folder, ec);
}
