#include "services/OutputFile.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/HostFolders.h"
#include "platform/ReplacedFile.h"
#include "platform/StopRequest.h"
#include "services/KeptCopyFolder.h"
#include "services/StaleTemporaries.h"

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
  refused,   // not put at the name: the file is whole, this user's own again, and still held open
};

bool isLoss(const std::error_code& ec) {
  return ec == temporaryMovedError() || ec == targetTakenError() || ec == placedFileGoneError();
}

// An entry found at the judged name by the time the new file takes it,
// other than the one judged, is judged by the same rule as at the open.
TemporaryFile::JudgeAgain sameRuleAsAtTheOpen(const JudgedOutput& judged) {
  return [&judged](const platform::EntryStatus& now, std::error_code& ec) {
    return mayReplaceChangedEntry(judged.folder, now, ec);
  };
}

// An output takes over the owner, group and bits of the file it replaces,
// writable by its owner.
TemporaryFile::FinalAttributes outputAttributes(TemporaryFile::SetIdTiming timing) {
  return {platform::ReplacedBits::writableByOwner, platform::SetIdBits::withOwnerOrGroup, timing};
}

// Syncs the new file, puts it at the judged name in place of the entry
// judged there (taking what it takes over from that entry alone) and
// closes it.
Published publishTemporary(const JudgedOutput& judged, TemporaryFile& temporary, std::error_code& ec) {
  if (!temporary.sync(ec)) return Published::notWhole;
  if (!temporary.placeInsteadOf(judged.folder, judged.name, judged.entry,
                                outputAttributes(TemporaryFile::SetIdTiming::now),
                                sameRuleAsAtTheOpen(judged), ec))
    return Published::refused;  // wherever the file is, its bytes are still held
  if (!temporary.finish(ec)) return Published::notWhole;
  return Published::yes;
}

// The name of the n-th kept copy in a folder that takes names of at most
// `limit` bytes: "<stem>.kept<ext>", then "<stem>.kept-<n><ext>", the stem
// cut so that the name fits. Never a temporary file's name: the text after
// the last '.' before the '-' is "kept", not a process id.
std::string keptName(const std::string& stem, int n, const std::string& extension, std::size_t limit) {
  std::string suffix = n == 1 ? ".kept" : ".kept-" + std::to_string(n);
  suffix += extension;
  return temporaryBaseName(stem, suffix.size(), limit) + suffix;
}

// A new temporary sibling of the judged entry; "file exists" when every
// name tried was taken.
TemporaryFile createTemporary(const JudgedOutput& judged, std::error_code& ec) {
  TemporaryFile temporary = TemporaryFile::create(judged.folder, judged.name, ec);
  if (!temporary.isOpen() && !ec) ec = std::make_error_code(std::errc::file_exists);
  return temporary;
}

}  // namespace

std::error_code outputChangedError() { return platform::entryReplacedError(); }

namespace {

class OutputFolderCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "output folder"; }
  std::string message(int) const override {
    return "another program moved its folder away, or put another in its place, while it was written; "
           "this path does not lead to the file written";
  }
};

const OutputFolderCategory outputFolderCategory;

}  // namespace

std::error_code outputFolderMovedError() { return {1, outputFolderCategory}; }

bool stoppedByRequest(const OutputError& error) { return error.code == platform::stopRequestedError(); }

OutputFile::~OutputFile() { abandon(); }

OutputFile::OutputFile(OutputFile&& other) noexcept
    : target(std::move(other.target)),
      options(std::move(other.options)),
      judged(std::move(other.judged)),
      temporary(std::move(other.temporary)),
      file(std::move(other.file)),
      spooled(std::exchange(other.spooled, false)),
      published(std::exchange(other.published, false)),
      end(other.end),
      failure(std::move(other.failure)),
      movedTo(std::move(other.movedTo)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    abandon();
    target = std::move(other.target);
    options = std::move(other.options);
    judged = std::move(other.judged);
    temporary = std::move(other.temporary);
    file = std::move(other.file);
    spooled = std::exchange(other.spooled, false);
    published = std::exchange(other.published, false);
    end = other.end;
    failure = std::move(other.failure);
    movedTo = std::move(other.movedTo);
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
    // What a killed run left beside the target goes, as the image saves do.
    (void)removeStaleTemporariesOf(output.judged.folder, output.judged.name);
    output.temporary = createTemporary(output.judged, ec);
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
  } else if (!out().isOpen()) {
    error = {std::make_error_code(std::errc::bad_file_descriptor), {}, {}};
  } else if (out().writeAll(data, size, through, error.code)) {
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
  if (!out().writeAllAt(offset, data, size, error.code)) {
    failure = error;
    return false;
  }
  end = std::max<u64>(end, offset + size);
  return true;
}

std::size_t OutputFile::readAt(u64 offset, void* data, std::size_t size, OutputError& error) {
  error = {};
  return out().readUpToAt(offset, data, size, error.code);
}

bool OutputFile::commit(OutputError& error) {
  error = failure;
  if (error) return false;
  if (!out().isOpen()) {
    error.code = std::make_error_code(std::errc::bad_file_descriptor);
    return false;
  }
  if (temporary.isOpen()) return commitTemporary(error);
  if (spooled) return commitSpool(error);
  if (!file.close(error.code)) return false;
  return true;
}

bool OutputFile::commitTemporary(OutputError& error) {
  if (published) {
    // Already at its name: the last write is done, so a set-ID bit may go
    // on now, and the name must still hold the file for it to count as
    // written.
    if (temporary.finish(error.code)) return targetLeadsToTheFolder(error);
    failure = error;  // nothing to keep: the file is at its name or gone from it
    return false;
  }
  switch (publishTemporary(judged, temporary, error.code)) {
    case Published::yes:
      return targetLeadsToTheFolder(error);
    case Published::notWhole:
      failure = error;  // nothing whole to keep
      return false;
    case Published::refused:
      return false;
  }
  return false;
}

bool OutputFile::targetLeadsToTheFolder(OutputError& error) {
  // The name was checked to hold the file as it took it (another run may
  // write the same name since); what is left is the way to the folder.
  std::error_code ec;
  const std::optional<WalkedPath> now = walkPath(target, ec);
  if (now) {
    const platform::EntryStatus folderNow = now->folder.ownStatus(ec);
    const platform::EntryStatus folderJudged = judged.folder.ownStatus(ec);
    if (!ec && folderNow.identity.sameFileAs(folderJudged.identity)) return true;
  }
  // The file is where it was put, in a folder another program moved away
  // or replaced by another: the path leads elsewhere.
  error.code = outputFolderMovedError();
  failure = error;
  const fs::path folderNow = judged.folder.currentPath();
  if (!folderNow.empty() && temporary.isAt(judged.folder, judged.name)) movedTo = folderNow / judged.name;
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
    TemporaryFile replacement = createTemporary(*now, ec);
    if (!replacement.isOpen() || !copySpool(file, end, replacement.file(), ec) ||
        publishTemporary(*now, replacement, ec) != Published::yes)
      return false;  // the replacement discards itself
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
  temporary.discard();  // a temporary already at its name stays there
  spooled = false;
}

fs::path OutputFile::claimKeptName(
    const platform::FolderHandle& folder, const fs::path& shownFolder,
    const std::function<bool(const std::string& name, std::error_code& ec)>& claim) const {
  const fs::path given = target.filename();
  const std::string stem = given.stem().string();
  const std::string extension =
      options.keptExtension.empty() ? given.extension().string() : options.keptExtension;
  const std::size_t limit = folder.maxNameBytes();
  for (int n = 1; n <= maxKeptNumber; ++n) {
    const std::string name = keptName(stem, n, extension, limit);
    // The name is claimed by the rename or the exclusive create itself, so
    // nothing found there, or put there meanwhile, is ever replaced.
    std::error_code ec;
    if (claim(name, ec)) return shownFolder / name;
    if (ec != std::errc::file_exists) break;
  }
  return {};
}

void OutputFile::keep(OutputOutcome& outcome) {
  if (failure) return;  // nothing whole to keep
  if (temporary.isOpen() && !published) {
    keepTemporary(outcome);
  } else if (spooled && file.isOpen()) {
    keepCopy([&](FileHandle& copy, std::error_code& ec) { return copySpool(file, end, copy, ec); },
             KeptCopyPlaces::besideTheTargetFirst, outcome);
  }
  abandon();
}

void OutputFile::keepTemporary(OutputOutcome& outcome) {
  const auto copyOfTheFile = [&](FileHandle& copy, std::error_code& ec) {
    return copySpool(temporary.file(), end, copy, ec);
  };
  // Another program moved the file away from its temporary name, or put it
  // at a name of its own choosing: the bytes it still holds open are kept.
  if (!temporary.isAt(judged.folder, temporary.name())) {
    keepCopy(copyOfTheFile, KeptCopyPlaces::besideTheTargetFirst, outcome);
    return;
  }
  bool moved = false;
  outcome.kept =
      claimKeptName(judged.folder, judged.shownFolder, [&](const std::string& name, std::error_code& ec) {
        if (temporary.place(judged.folder, name, ec)) return true;
        moved = isLoss(ec);
        return false;
      });
  if (!outcome.kept.empty()) return;
  // No kept name beside the target took it (every one taken, a folder that
  // became read-only): a copy goes elsewhere. The file itself is never left
  // at its temporary name, which the next run would sweep.
  keepCopy(copyOfTheFile, moved ? KeptCopyPlaces::besideTheTargetFirst : KeptCopyPlaces::elsewhereOnly,
           outcome);
}

void OutputFile::keepBytes(const void* data, std::size_t size, OutputOutcome& outcome) {
  if (!judged.folder.isOpen()) return;
  keepCopy([&](FileHandle& copy, std::error_code& ec) { return copy.writeAll(data, size, ec); },
           KeptCopyPlaces::besideTheTargetFirst, outcome);
}

void OutputFile::keepCopy(const std::function<bool(FileHandle& copy, std::error_code& ec)>& fill,
                          KeptCopyPlaces places, OutputOutcome& outcome) const {
  if (places == KeptCopyPlaces::besideTheTargetFirst) {
    outcome.kept = copyInto(judged.folder, judged.shownFolder, fill);
    if (!outcome.kept.empty()) return;
  }
  std::error_code ec;
  const KeptCopyFolder elsewhere = openKeptCopyFolder(ec);
  if (elsewhere.folder.isOpen()) outcome.kept = copyInto(elsewhere.folder, elsewhere.shown, fill);
  outcome.lost = outcome.kept.empty();
}

fs::path OutputFile::copyInto(const platform::FolderHandle& folder, const fs::path& shownFolder,
                              const std::function<bool(FileHandle& copy, std::error_code& ec)>& fill) const {
  std::error_code ec;
  TemporaryFile copy = TemporaryFile::create(folder, judged.name, ec);
  if (!copy.isOpen() || !fill(copy.file(), ec) || !copy.sync(ec)) return {};  // the copy discards itself
  // The bits the output would have had: those of the file or FIFO judged,
  // or a new file's.
  const bool hasBits = judged.entry.kind == platform::EntryStatus::Kind::regular ||
                       judged.entry.kind == platform::EntryStatus::Kind::other;
  copy.takeCopyAttributes(hasBits ? judged.entry.permissions : platform::FolderHandle::defaultFileMode);
  const fs::path kept =
      claimKeptName(folder, shownFolder, [&](const std::string& name, std::error_code& claimError) {
        return copy.place(folder, name, claimError);
      });
  if (!kept.empty()) copy.finish(ec);
  return kept;
}

OutputOutcome OutputFile::commitOrKeep() {
  OutputOutcome outcome;
  if (commit(outcome.error)) return outcome;
  if (movedTo.empty()) {
    keep(outcome);
  } else {
    outcome.kept = movedTo;
  }
  abandon();
  return outcome;
}

bool OutputFile::publishNow(OutputError& error) {
  error = failure;
  if (!error && !out().isOpen()) error.code = std::make_error_code(std::errc::bad_file_descriptor);
  if (!error && spooled) error.code = std::make_error_code(std::errc::invalid_argument);
  if (error) return false;
  if (!temporary.isOpen() || published) return true;
  // The writes to come would clear a set-ID bit: it goes on at the commit.
  if (!temporary.placeInsteadOfWhileWriting(judged.folder, judged.name, judged.entry,
                                            outputAttributes(TemporaryFile::SetIdTiming::afterWrites),
                                            sameRuleAsAtTheOpen(judged), error.code))
    return false;
  published = true;
  return true;
}

OutputOutcome writeOutputWhole(const fs::path& target, const void* data, std::size_t size,
                               const OutputOptions& options) {
  OutputOutcome outcome;
  OutputFile output = OutputFile::open(target, options, outcome.error);
  if (output.isOpen() && output.write(data, size, outcome.error)) return output.commitOrKeep();
  // A FIFO or device that a stop kept from taking the bytes: they go beside it.
  if (stoppedByRequest(outcome.error)) output.keepBytes(data, size, outcome);
  output.abandon();
  return outcome;
}

}  // namespace qelp
