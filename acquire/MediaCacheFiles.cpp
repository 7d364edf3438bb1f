#include "acquire/MediaCacheFiles.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include "acquire/MediaCacheNames.h"
#include "acquire/SevenZipArchive.h"
#include "platform/FileHandle.h"
#include "services/AtomicFileWriter.h"
#include "services/OutputTarget.h"
#include "services/PathWalk.h"
#include "services/TemporaryFile.h"

namespace fs = std::filesystem;

namespace {

bool startsWith(std::span<const u8> bytes, std::initializer_list<u8> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

std::string toLowerAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool writeInto(const qelp::platform::FolderHandle& folder, const fs::path& shownFolder,
               const std::string& name, const qelp::platform::EntryStatus& judged, std::span<const u8> bytes,
               std::string& error, const fs::path& target);

}  // namespace

// A move, not a write, so not the atomic writer's: the writer replaces what
// is at the target, and this must never replace an entry that appears there
// meanwhile, which the no-replace rename guarantees in one step.
std::error_code moveIfTargetAbsent(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  const std::optional<qelp::WalkedPath> to = qelp::walkPath(target, ec, qelp::FinalLink::keep);
  if (!to) return ec;
  if (to->entry.kind != qelp::platform::EntryStatus::Kind::missing) return {};  // exists
  const std::optional<qelp::WalkedPath> from = qelp::walkPath(source, ec, qelp::FinalLink::keep);
  if (!from || from->entry.kind != qelp::platform::EntryStatus::Kind::regular) return ec;
  from->folder.renameNoReplaceTo(from->name, to->folder, to->name, ec);
  return ec;
}

std::vector<u8> readFilePrefix(const fs::path& path, std::size_t count) {
  // Opening a FIFO for reading would wait for a writer.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::vector<u8> bytes(count);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
  bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return bytes;
}

bool looksLikeWebPage(std::span<const u8> bytes) {
  std::size_t at = startsWith(bytes, {0xEF, 0xBB, 0xBF}) ? 3 : 0;
  while (at < bytes.size() &&
         (bytes[at] == ' ' || bytes[at] == '\t' || bytes[at] == '\n' || bytes[at] == '\r'))
    ++at;
  if (bytes.size() - at < 5) return false;
  std::string head;
  for (std::size_t i = at; i < bytes.size() && head.size() < 9; ++i)
    head.push_back(static_cast<char>(std::tolower(bytes[i])));
  return head == "<!doctype" || head.starts_with("<html") || head.starts_with("<?xml");
}

std::string contentKindSuffix(std::span<const u8> bytes) {
  if (startsWith(bytes, {0x50, 0x4B, 0x03, 0x04})) return ".zip";
  if (startsWith(bytes, {0x1F, 0x8B, 0x08})) return ".gz";
  if (isSevenZip(bytes)) return ".7z";
  return "";
}

fs::path withKindSuffix(const fs::path& path, const std::string& kind) {
  if (kind.empty()) return path;
  const std::string name = pathText(path.filename());
  const auto dot = name.rfind('.');
  const std::string extension = dot == std::string::npos ? "" : toLowerAscii(name.substr(dot));
  if (endsWith(extension, kind)) return path;
  fs::path result = path;
  result += kind;
  return result;
}

// The writers' one temporary file (services/TemporaryFile.h), not
// writeBufferAtomically: a cache entry is always replaced, never written
// into where it stands as a FIFO or a device would be, and the errors name
// the step that failed. An entry is a file this program makes: it takes the
// bits of the one it replaces, never a set-ID bit.
bool writeBufferAtomicallyCreatingFolders(const fs::path& target, std::span<const u8> bytes,
                                          std::string& error,
                                          const std::function<void()>& betweenJudgingAndOpening) {
  std::error_code ec;
  const std::optional<qelp::WalkedPath> walked =
      qelp::walkPath(target, ec, qelp::FinalLink::follow, qelp::MissingFolders::make);
  if (!walked) {
    error = pathText(target) + ": " + systemErrorText(ec);
    return false;
  }
  if (betweenJudgingAndOpening) betweenJudgingAndOpening();
  return writeInto(walked->folder, walked->shownFolder, walked->name, walked->entry, bytes, error, target);
}

bool writeBufferInto(const qelp::platform::FolderHandle& folder, const fs::path& shownFolder,
                     const std::string& name, std::span<const u8> bytes, std::string& error) {
  // What the name holds now is what the new copy replaces.
  std::error_code ec;
  const qelp::platform::EntryStatus judged = folder.status(name, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    error = pathText(shownFolder / name) + ": " + systemErrorText(ec);
    return false;
  }
  return writeInto(folder, shownFolder, name, ec ? qelp::platform::EntryStatus{} : judged, bytes, error,
                   shownFolder / name);
}

namespace {

// The writers' steps in `folder`; a failure of the final replace names
// `target` as the caller gave it.
bool writeInto(const qelp::platform::FolderHandle& folder, const fs::path& shownFolder,
               const std::string& name, const qelp::platform::EntryStatus& judged, std::span<const u8> bytes,
               std::string& error, const fs::path& target) {
  std::error_code ec;
  qelp::TemporaryFile temp = qelp::TemporaryFile::create(folder, name, ec);
  if (!temp.isOpen()) {  // nothing of ours to remove
    error = pathText(shownFolder / name) + ": " + systemErrorText(ec);
    return false;
  }
  const fs::path tempPath = shownFolder / temp.name();
  if ((!bytes.empty() && !temp.file().writeAll(bytes.data(), bytes.size(), ec)) || !temp.sync(ec)) {
    error = pathText(tempPath) + ": write failed";
    return false;  // the temporary discards itself
  }
  // It replaces what the walk found at the name, and takes its bits from
  // that; an entry put there since is judged as the outputs judge one.
  if (!temp.placeInsteadOf(folder, name, judged, cacheEntryAttributes,
                           judgeChangedCacheEntry(folder), ec) ||
      !temp.finish(ec)) {
    error = pathText(target) + ": " + systemErrorText(ec);
    return false;
  }
  return true;
}

}  // namespace

qelp::TemporaryFile::JudgeAgain judgeChangedCacheEntry(const qelp::platform::FolderHandle& folder) {
  return [&folder](const qelp::platform::EntryStatus& now, std::error_code& ec) {
    return qelp::mayReplaceChangedEntry(folder, now, ec);
  };
}

std::string systemErrorText(const std::error_code& ec) {
  std::string text = ec.message();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text.empty() ? "unknown error" : text;
}
