#include "services/AtomicFileWriter.h"

#include <optional>
#include <string>

#include "services/OutputFile.h"
#include "services/PathWalk.h"
#include "services/StaleTemporaries.h"

namespace fs = std::filesystem;
using qelp::WalkedPath;
using qelp::platform::EntryStatus;

namespace {

// The walk of a target given with a trailing slash names the entry the
// slash follows.
std::optional<WalkedPath> walkTarget(const fs::path& target, std::error_code& ec) {
  return qelp::walkPath(withoutTrailingSeparators(target), ec);
}

// The paths of the entries `names` of the folder shown as `shownFolder`.
std::vector<fs::path> pathsIn(const fs::path& shownFolder, const std::vector<std::string>& names) {
  std::vector<fs::path> paths;
  for (const std::string& name : names) paths.push_back(shownFolder / name);
  return paths;
}

}  // namespace

fs::path withoutTrailingSeparators(const fs::path& path) {
  fs::path named = path;
  while (named.filename().empty() && named.has_relative_path()) named = named.parent_path();
  return named;
}

std::vector<fs::path> removeStaleTempSiblings(const fs::path& target) {
  std::error_code ec;
  const std::optional<WalkedPath> walked = walkTarget(target, ec);
  if (!walked) return {};
  return pathsIn(walked->shownFolder, qelp::removeStaleTemporariesOf(walked->folder, walked->name));
}

std::vector<fs::path> removeStaleCopyTempSiblings(const fs::path& image) {
  std::error_code ec;
  const std::optional<WalkedPath> walked = walkTarget(image, ec);
  if (!walked) return {};
  return pathsIn(walked->shownFolder, qelp::removeStaleTemporariesOfCopies(walked->folder, walked->name));
}

bool writeBufferAtomically(const fs::path& target, const void* data, std::size_t size, std::error_code& ec) {
  // The one writer of outputs, without its kept copies: a failure leaves
  // nothing behind.
  qelp::OutputError error;
  qelp::OutputFile output = qelp::OutputFile::open(target, {}, error);
  if (output.isOpen() && output.write(data, size, error) && output.commit(error)) {
    ec.clear();
    return true;
  }
  output.abandon();
  ec = error.code;
  return false;
}
