/*
 * Builds a DataFile from an entry held by the platform layer. openNamed holds a path, and fromHeld
 * records the entry's type from one status query and opens it only when it is a regular file.
 * kind, whyNotOpen, size and readStart then work from that recorded type and the open handle,
 * never from the name again.
 */
#include "services/DataFile.h"

#include <utility>

#include "services/NotAFileText.h"

namespace {

// Any platform kind without a match here, FileKind::other included, comes out as
// file_type::unknown, which kind() reports as Kind::other.
std::filesystem::file_type typeOf(qelp::platform::FileKind kind) {
  using std::filesystem::file_type;
  switch (kind) {
    case qelp::platform::FileKind::regular:
      return file_type::regular;
    case qelp::platform::FileKind::directory:
      return file_type::directory;
    case qelp::platform::FileKind::symlink:
      return file_type::symlink;
    case qelp::platform::FileKind::fifo:
      return file_type::fifo;
    case qelp::platform::FileKind::characterDevice:
      return file_type::character;
    case qelp::platform::FileKind::blockDevice:
      return file_type::block;
    case qelp::platform::FileKind::socket:
      return file_type::socket;
    case qelp::platform::FileKind::other:
      break;
  }
  return file_type::unknown;
}

}  // namespace

DataFile DataFile::openNamed(const std::string& path) {
  // The empty-path branch never calls hold, so this preset is the reason reported for an empty
  // name.
  std::error_code ec = std::make_error_code(std::errc::no_such_file_or_directory);
  // An empty name names nothing (holding it would hold the current folder).
  const qelp::platform::HeldEntry held =
      path.empty() ? qelp::platform::HeldEntry() : qelp::platform::HeldEntry::hold(path, ec);
  // A DataFile left like this keeps entryType at not_found, so found() is false and kind() is
  // Kind::missing.
  if (!held.isHeld()) {
    DataFile missing;
    missing.foundAt = path;
    missing.failure = ec;
    return missing;
  }
  // Held by its own path: no folder to open it from, and not reached through a link.
  return fromHeld(path, held, nullptr, false, true);
}

DataFile DataFile::fromHeld(std::string path, const qelp::platform::HeldEntry& held,
                            const qelp::platform::HeldEntry* from, bool throughLink, bool openForReading) {
  DataFile result;
  result.foundAt = std::move(path);
  result.throughLink = throughLink;
  const std::optional<qelp::platform::FileStatus> status = held.status(result.failure);
  // When the status cannot be read, entryType stays not_found, so the result reads as missing,
  // with failure holding the reason.
  if (!status) return result;
  result.entryType = typeOf(status->kind);
  // A folder, FIFO or device is only described, so finding one never blocks on it or acts on it.
  if (!openForReading || result.kind() != Kind::regular) return result;
  result.file = held.openForReading(from, result.failure);
  // The status kept is the one judged before opening, and it is kept only when the open succeeded,
  // so status() stays empty otherwise.
  if (result.file.isOpen()) result.openedStatus = status;
  return result;
}

DataFile::Kind DataFile::kind() const {
  switch (entryType) {
    case std::filesystem::file_type::not_found:
      return Kind::missing;
    case std::filesystem::file_type::regular:
      return Kind::regular;
    case std::filesystem::file_type::directory:
      return Kind::folder;
    default:
      return Kind::other;
  }
}

std::string DataFile::whyNotOpen() const {
  if (kind() == Kind::folder) return "it is a folder";
  // Folders and other kinds get a description of what they are; only a regular or missing entry
  // falls through to the system's message.
  if (kind() == Kind::other) return notAFileText(entryType);
  return failure.message();
}

u64 DataFile::size(std::error_code& ec) const {
  if (!file.isOpen()) {
    ec = std::make_error_code(std::errc::bad_file_descriptor);
    return 0;
  }
  u64 bytes = 0;
  file.isRegularFile(bytes, ec);
  return ec ? 0 : bytes;
}

std::vector<u8> DataFile::readStart(std::size_t limit, std::error_code& ec) {
  std::vector<u8> bytes;
  if (!file.isOpen()) {
    ec = std::make_error_code(std::errc::bad_file_descriptor);
    return bytes;
  }
  // The buffer grows to `limit` first and then shrinks to the count actually read: with a limit of
  // 4096 and a 300-byte file, 300 bytes come back.
  bytes.resize(limit);
  bytes.resize(file.readUpToAt(0, bytes.data(), limit, ec));
  return bytes;
}
