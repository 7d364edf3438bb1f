#include "services/AtomicFileWriter.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "platform/FileOwner.h"
#include "platform/PlatformInfo.h"
#include "services/OutputFile.h"
#include "services/PathWalk.h"

namespace fs = std::filesystem;
using qelp::WalkedPath;
using qelp::platform::EntryStatus;
using qelp::platform::FolderHandle;

namespace {

// The walk of a target given with a trailing slash names the entry the
// slash follows.
std::optional<WalkedPath> walkTarget(const fs::path& target, std::error_code& ec,
                                     qelp::FinalLink finalLink = qelp::FinalLink::follow) {
  return qelp::walkPath(withoutTrailingSeparators(target), ec, finalLink);
}

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The process id in a temporary name "<base>.<pid>-<n>.qelptmp", with the
// base; 0 when the entry is no such name.
int tempNameProcessId(std::string_view entry, std::string_view& base) {
  constexpr std::string_view ending = ".qelptmp";
  if (!entry.ends_with(ending)) return 0;
  const std::string_view body = entry.substr(0, entry.size() - ending.size());
  const size_t dash = body.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return 0;
  const size_t dot = body.rfind('.', dash - 1);
  if (dot == std::string_view::npos) return 0;
  const std::string_view pidText = body.substr(dot + 1, dash - dot - 1);
  if (!allDigits(pidText) || pidText.size() > 9 || !allDigits(body.substr(dash + 1))) return 0;
  base = body.substr(0, dot);
  return std::stoi(std::string(pidText));
}

// Removes the entries of `folder` that are temporary files a process no
// longer running left behind, whose base `wanted` accepts; only regular
// files this process's user owns. Returns the paths removed.
template <typename Wanted>
std::vector<fs::path> removeStaleIn(const FolderHandle& folder, const fs::path& shownFolder, Wanted wanted) {
  std::vector<fs::path> removed;
  const int ownId = qelp::platform::processId();
  std::error_code ec;
  for (const std::string& entry : folder.entryNames(ec)) {
    std::string_view base;
    const int pid = tempNameProcessId(entry, base);
    if (pid <= 0 || pid == ownId || !wanted(base, entry.size() - base.size()) ||
        qelp::platform::processIsRunning(pid))
      continue;
    std::error_code entryError;
    const EntryStatus status = folder.status(entry, entryError);
    if (entryError || status.kind != EntryStatus::Kind::regular ||
        status.ownerId != qelp::platform::processUserId())
      continue;
    if (folder.remove(entry, entryError)) removed.push_back(shownFolder / entry);
  }
  return removed;
}

}  // namespace

fs::path withoutTrailingSeparators(const fs::path& path) {
  fs::path named = path;
  while (named.filename().empty() && named.has_relative_path()) named = named.parent_path();
  return named;
}

bool removeEntryAt(const fs::path& path, std::error_code& ec) {
  const std::optional<WalkedPath> walked = walkTarget(path, ec, qelp::FinalLink::keep);
  return walked && walked->folder.remove(walked->name, ec);
}

std::vector<fs::path> removeStaleTempSiblings(const fs::path& target) {
  std::error_code ec;
  const std::optional<WalkedPath> walked = walkTarget(target, ec);
  if (!walked) return {};
  const size_t limit = walked->folder.maxNameBytes();
  const std::string& name = walked->name;
  return removeStaleIn(walked->folder, walked->shownFolder, [&](std::string_view base, size_t suffixBytes) {
    return base == qelp::temporaryBaseName(name, suffixBytes, limit);
  });
}

std::vector<fs::path> removeStaleTempFilesIn(const fs::path& folder) {
  std::error_code ec;
  const FolderHandle opened = qelp::walkToFolder(folder, ec);
  if (!opened.isOpen()) return {};
  return removeStaleIn(opened, folder, [](std::string_view base, size_t) { return !base.empty(); });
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
