#include "services/OutputFile.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/HostFolders.h"
#include "platform/ReplacedFile.h"
#include "platform/StopRequest.h"
#include "services/AtomicFileWriter.h"

namespace qelp {

namespace {

namespace fs = std::filesystem;
using platform::FileHandle;

constexpr int maxKeptNumber = 999;               // "<stem>.kept-999<ext>" is the last name tried
constexpr std::size_t copyChunkBytes = 1 << 16;  // a spool is copied in pieces of this size

// Opens the FIFO or device the judgement found, and makes sure it is that one.
FileHandle openJudgedInPlace(const JudgedOutput& judged, std::error_code& ec) {
  FileHandle file =
      judged.folder.openForWritingInPlace(judged.name, judged.followFinalLink, ec, &judged.entry.identity);
  // A link, a file or a folder where the judgement found a FIFO or device.
  if (ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::file_exists ||
      ec == std::errc::is_a_directory)
    ec = outputChangedError();
  return file;
}

// Copies the first `size` bytes of a spool into `to`.
bool copySpool(FileHandle& spool, u64 size, FileHandle& to, std::error_code& ec) {
  std::vector<char> chunk(copyChunkBytes);
  for (u64 at = 0; at < size;) {
    const std::size_t want = static_cast<std::size_t>(std::min<u64>(chunk.size(), size - at));
    const std::size_t got = spool.readUpToAt(at, chunk.data(), want, ec);
    if (ec) return false;
    if (got == 0) break;  // the spool is shorter than its writes said: a failed write stuck already
    if (!to.writeAll(chunk.data(), got, ec)) return false;
    at += got;
  }
  return true;
}

// How far the publishing of a temporary file got.
enum class Published {
  yes,
  notWhole,  // a sync or the close failed: the bytes may not all be in the file
  refused,   // the rename failed: the file is whole, closed, with its own attributes again
};

// A file the output replaces gives the new one its owner, group and bits,
// made writable by its owner; what the new file had before, when that changed.
std::optional<platform::FileAttributes> takeOverReplaced(const JudgedOutput& judged, FileHandle& file) {
  std::error_code ec;
  const platform::EntryStatus now = judged.folder.status(judged.name, ec);
  if (ec) return std::nullopt;
  return platform::takeOverAttributes(file, now, platform::ReplacedBits::writableByOwner,
                                      platform::SetIdBits::withOwnerOrGroup);
}

// Syncs, gives the new file what it takes over from a replaced one, closes
// and renames it over the judged name, all within the judged folder.
Published publishTemporary(const JudgedOutput& judged, FileHandle& file, const std::string& tempName,
                           std::error_code& ec) {
  if (!file.sync(ec) && !isToleratedSyncFailure(ec)) return Published::notWhole;
  const std::optional<platform::FileAttributes> own = takeOverReplaced(judged, file);
  if (!file.close(ec)) return Published::notWhole;
  if (!judged.folder.rename(tempName, judged.name, ec)) {
    // A kept copy is a new file of this user's, with no bit taken from another.
    if (own) platform::giveBackAttributes(judged.folder, tempName, *own);
    return Published::refused;
  }
  std::error_code ignored;
  // The new name survives a power cut once the folder is flushed; a folder
  // that cannot be flushed still holds it.
  judged.folder.sync(ignored);
  ec.clear();
  return Published::yes;
}

// A new temporary sibling of the judged entry.
struct Temporary {
  FileHandle file;
  std::string name;
};

std::optional<Temporary> createTemporary(const JudgedOutput& judged, std::error_code& ec) {
  TempSibling created = createTempSibling(judged.folder, judged.name, ec);
  if (!created.file.isOpen()) {
    if (!ec) ec = std::make_error_code(std::errc::file_exists);
    return std::nullopt;
  }
  return Temporary{std::move(created.file), created.name};
}

}  // namespace

std::error_code outputChangedError() { return platform::entryReplacedError(); }

bool stoppedByRequest(const OutputError& error) { return error.code == platform::stopRequestedError(); }

OutputFile::~OutputFile() { abandon(); }

OutputFile::OutputFile(OutputFile&& other) noexcept
    : target(std::move(other.target)),
      options(std::move(other.options)),
      judged(std::move(other.judged)),
      file(std::move(other.file)),
      tempName(std::exchange(other.tempName, {})),
      spooled(std::exchange(other.spooled, false)),
      end(other.end),
      failure(std::move(other.failure)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    abandon();
    target = std::move(other.target);
    options = std::move(other.options);
    judged = std::move(other.judged);
    file = std::move(other.file);
    tempName = std::exchange(other.tempName, {});
    spooled = std::exchange(other.spooled, false);
    end = other.end;
    failure = std::move(other.failure);
  }
  return *this;
}

OutputFile OutputFile::open(const fs::path& target, const OutputOptions& options, OutputError& error,
                            const std::function<void()>& betweenJudgingAndOpening) {
  OutputFile output;
  output.target = target;
  output.options = options;
  std::optional<JudgedOutput> judged = judgeOutput(target, options, error);
  if (!judged) return output;
  output.judged = std::move(*judged);
  if (betweenJudgingAndOpening) betweenJudgingAndOpening();

  std::error_code& ec = error.code;
  if (output.judged.kind != OutputKind::inPlace) {
    std::optional<Temporary> temporary = createTemporary(output.judged, ec);
    if (!temporary) return output;
    output.file = std::move(temporary->file);
    output.tempName = std::move(temporary->name);
  } else if (options.seekable) {
    // The FIFO or device is opened at the commit; the bytes wait here.
    const fs::path folder = platform::tempFolder();
    output.file = FileHandle::createUnnamed(folder, ec);
    if (!output.file.isOpen()) {
      error.refusedRole = "the temporary folder";
      error.refusedPath = folder;
      return output;
    }
    output.spooled = true;
  } else {
    output.file = openJudgedInPlace(output.judged, ec);
  }
  return output;
}

bool OutputFile::write(const void* data, std::size_t size, OutputError& error, std::size_t* sent) {
  error = {};
  std::size_t through = 0;
  if (failure) {
    error = failure;
  } else if (!file.isOpen()) {
    error = {std::make_error_code(std::errc::bad_file_descriptor), {}, {}};
  } else if (file.writeAll(data, size, through, error.code)) {
    end += size;
  } else {
    failure = error;
  }
  if (sent) *sent = through;
  return !error;
}

bool OutputFile::writeAt(u64 offset, const void* data, std::size_t size, OutputError& error) {
  error = {};
  if (failure) {
    error = failure;
    return false;
  }
  if (!file.writeAllAt(offset, data, size, error.code)) {
    failure = error;
    return false;
  }
  end = std::max<u64>(end, offset + size);
  return true;
}

std::size_t OutputFile::readAt(u64 offset, void* data, std::size_t size, OutputError& error) {
  error = {};
  return file.readUpToAt(offset, data, size, error.code);
}

bool OutputFile::commit(OutputError& error) {
  error = failure;
  if (error) return false;
  if (!file.isOpen()) {
    error.code = std::make_error_code(std::errc::bad_file_descriptor);
    return false;
  }
  if (!tempName.empty()) return commitTemporary(error);
  if (spooled) return commitSpool(error);
  if (!file.close(error.code)) return false;
  return true;
}

bool OutputFile::commitTemporary(OutputError& error) {
  switch (publishTemporary(judged, file, tempName, error.code)) {
    case Published::yes:
      tempName.clear();
      return true;
    case Published::notWhole:
      failure = error;  // nothing whole to keep
      return false;
    case Published::refused:
      return false;
  }
  return false;
}

bool OutputFile::commitSpool(OutputError& error) {
  // Judged again: the FIFO or device may be gone, or something else in its
  // place, by the end of a run.
  OutputOptions whole = options;
  whole.seekable = false;
  std::optional<JudgedOutput> now = judgeOutput(target, whole, error);
  if (!now) return false;
  std::error_code& ec = error.code;
  if (now->kind == OutputKind::inPlace) {
    FileHandle into = openJudgedInPlace(*now, ec);
    if (!into.isOpen() || !copySpool(file, end, into, ec) || !into.close(ec)) {
      // A FIFO or device that refused the bytes (a reader gone, a full
      // device) gets no copy beside it, which could be /dev; one whose wait
      // a stop ended does.
      if (!stoppedByRequest(error)) failure = error;
      return false;
    }
  } else {
    // The FIFO or device is gone: a file takes its place.
    std::optional<Temporary> temporary = createTemporary(*now, ec);
    if (!temporary) return false;
    if (!copySpool(file, end, temporary->file, ec) ||
        publishTemporary(*now, temporary->file, temporary->name, ec) != Published::yes) {
      std::error_code ignored;
      temporary->file = {};
      now->folder.remove(temporary->name, ignored);
      return false;
    }
  }
  closeQuietly();
  spooled = false;
  return true;
}

void OutputFile::closeQuietly() {
  std::error_code ignored;
  file.close(ignored);
}

void OutputFile::abandon() {
  closeQuietly();
  if (!tempName.empty()) {
    std::error_code ignored;
    judged.folder.remove(tempName, ignored);
    tempName.clear();
  }
  spooled = false;
}

fs::path OutputFile::claimKeptName(
    const std::function<bool(const std::string& name, std::error_code& ec)>& claim) const {
  const fs::path given = target.filename();
  const std::string stem = given.stem().string();
  const std::string extension =
      options.keptExtension.empty() ? given.extension().string() : options.keptExtension;
  for (int n = 1; n <= maxKeptNumber; ++n) {
    const std::string name = stem + (n == 1 ? ".kept" : ".kept-" + std::to_string(n)) + extension;
    // The name is claimed by the rename or the exclusive create itself, so
    // nothing found there, or put there meanwhile, is ever replaced.
    std::error_code ec;
    if (claim(name, ec)) return judged.shownFolder / name;
    if (ec != std::errc::file_exists) break;
  }
  return {};
}

fs::path OutputFile::keep() {
  if (failure) return {};
  if (!tempName.empty()) {
    closeQuietly();
    fs::path kept = claimKeptName([&](const std::string& name, std::error_code& ec) {
      return judged.folder.renameNoReplace(tempName, name, ec);
    });
    // No free name: the temporary file stays, no longer one of ours to delete.
    if (kept.empty()) kept = judged.shownFolder / tempName;
    tempName.clear();
    return kept;
  }
  if (!spooled || !file.isOpen()) return {};
  const fs::path kept = claimKeptName([&](const std::string& name, std::error_code& ec) {
    FileHandle copy = judged.folder.createFile(name, ec);
    if (!copy.isOpen()) return false;
    if (copySpool(file, end, copy, ec) && copy.close(ec)) return true;
    copy = {};
    std::error_code ignored;
    judged.folder.remove(name, ignored);
    ec.clear();  // a copy that failed ends the search
    return false;
  });
  abandon();
  return kept;
}

fs::path OutputFile::keepBytes(const void* data, std::size_t size) {
  if (!judged.folder.isOpen()) return {};
  return claimKeptName([&](const std::string& name, std::error_code& ec) {
    FileHandle copy = judged.folder.createFile(name, ec);
    if (!copy.isOpen()) return false;
    if (copy.writeAll(data, size, ec) && copy.close(ec)) return true;
    copy = {};
    std::error_code ignored;
    judged.folder.remove(name, ignored);
    ec.clear();
    return false;
  });
}

OutputOutcome OutputFile::commitOrKeep() {
  OutputOutcome outcome;
  if (commit(outcome.error)) return outcome;
  outcome.kept = keep();
  abandon();
  return outcome;
}

bool OutputFile::publishNow(OutputError& error) {
  error = failure;
  if (!error && !file.isOpen()) error.code = std::make_error_code(std::errc::bad_file_descriptor);
  if (!error && spooled) error.code = std::make_error_code(std::errc::invalid_argument);
  if (error) return false;
  if (tempName.empty()) return true;
  const std::optional<platform::FileAttributes> own = takeOverReplaced(judged, file);
  if (!judged.folder.rename(tempName, judged.name, error.code)) {
    if (own) platform::giveBackAttributes(judged.folder, tempName, *own);
    return false;
  }
  tempName.clear();
  return true;
}

OutputOutcome writeOutputWhole(const fs::path& target, const void* data, std::size_t size,
                               const OutputOptions& options) {
  OutputOutcome outcome;
  OutputFile output = OutputFile::open(target, options, outcome.error);
  if (output.isOpen() && output.write(data, size, outcome.error)) return output.commitOrKeep();
  // A FIFO or device that a stop kept from taking the bytes: they go beside it.
  if (stoppedByRequest(outcome.error)) outcome.kept = output.keepBytes(data, size);
  output.abandon();
  return outcome;
}

}  // namespace qelp
