#pragma once
// The one writer of every file the program writes at a path the user gave:
// the screenshot, the trace, the profile, the recordings. Each goes the same
// way, so each gets the same rules:
//
//   open    judges the target (services/OutputTarget.h: links judged one by
//           one, the sticky rule, the temporary folder of a spool) and opens,
//           relative to the folder the judgement ended in, what it found:
//           a new temporary sibling "<name>.<pid>-<n>.qelptmp" for a new or
//           replaced file, or the FIFO or device itself (compared with the
//           one judged, and refused when it is another), or, for a seekable
//           output into a FIFO or device, a nameless spool in the temporary
//           folder. A FIFO without a reader is waited for. The temporary
//           siblings a killed run left beside the target go first
//           (services/StaleTemporaries.h).
//   write   appends (writeAt and readAt for a seekable output). A pipe whose
//           reader has gone fails with "Broken pipe", never SIGPIPE; a pipe
//           that takes nothing more is waited for.
//   commit  puts the temporary sibling at the name in that folder in place
//           of what open judged there, and nothing else: a name judged free
//           is taken only while free, a file judged is replaced only while
//           the name holds it (services/TemporaryFile.h, placeInsteadOf).
//           An entry that appeared or changed meanwhile is judged by the
//           same rule as at the open: refused, it is left as it is and the
//           output kept beside it; accepted, it is the file replaced. The
//           replaced file's owner, group and bits go to the new file as far
//           as platform/ReplacedFile.h allows, writable by its owner. The
//           target's path must still lead to the file at the end (its
//           folder not moved away). Or writes the spool into the FIFO or
//           device, judged and opened anew, or closes the FIFO or device
//           written in place.
//   abandon deletes the temporary sibling (only while its name holds it)
//           or the spool.
//   keep    after a commit the target refused (a rename the system refused,
//           a target that became a folder, a stop that ended a wait), moves
//           or copies what was written to the first free name of
//           "<stem>.kept<ext>", "<stem>.kept-2<ext>" ... "<stem>.kept-999<ext>"
//           beside the target, <ext> the output kind's (OutputOptions::
//           keptExtension), the stem cut where the name would be too long;
//           no file there is ever replaced. Where none of those names can
//           take it (every one taken, a folder that became read-only), a
//           copy goes to the same names in the folder of kept copies
//           (services/KeptCopyFolder.h); only when neither can hold one is
//           the output lost, and the outcome says so. A file a run names as
//           kept never lies at a temporary name, which a later run would
//           sweep. A copy, made through a temporary file like any other, is
//           this user's, with the bits the output would have had (the
//           file's or FIFO's judged, a new file's) less the umask and no
//           set-ID bit. A temporary sibling another program moved away, or
//           exchanged for another entry, is copied from the descriptor that
//           still holds it. A FIFO or device that refused the bytes
//           themselves (its reader gone, a full device) gets no copy beside
//           it: that folder may be /dev.
//
// Every wait (a FIFO's reader, a full pipe) gives way to a stop request
// (platform/StopRequest.h) with stopRequestedError(); nothing else here ever
// blocks for long. Nothing here prints: failures come back as OutputError.
//
// A stream written during a run and committed at its end:
//
//   OutputError error;
//   OutputFile out = OutputFile::open(path, {}, error);   // before the run
//   if (!out.isOpen()) ... report error ...
//   out.write(bytes, size, error) ...                     // during the run
//   const OutputOutcome done = out.commitOrKeep();         // at the end
//   ... report done.error (and done.kept) or "wrote" ...
//
// A whole buffer: writeOutputWhole(path, data, size).

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/FileHandle.h"
#include "services/OutputTarget.h"
#include "services/TemporaryFile.h"
#include "services/Types.h"

namespace qelp {

// How an output ended: written when `error` is empty; otherwise why not,
// and where what was written is kept (empty when it is not).
struct OutputOutcome {
  OutputError error;
  std::filesystem::path kept;
  bool partial = false;  // `kept` holds only the bytes of a stream a FIFO or device did not take
  bool lost = false;     // there were bytes to keep, and no folder could hold a copy

  bool written() const { return !error; }
};

// The error of an in-place target that is not the one judged by the time it
// is opened (another file, or a link, put at its name meanwhile).
[[nodiscard]] std::error_code outputChangedError();

// The error of an output whose folder another program moved away (or put
// another folder in its place) during the run: the file was written, but
// the path given does not lead to it. The outcome's `kept` names where it
// is, when the system can say.
[[nodiscard]] std::error_code outputFolderMovedError();

// True when an output failed because a stop request ended a wait.
[[nodiscard]] bool stoppedByRequest(const OutputError& error);

class OutputFile final {
 public:
  OutputFile() = default;
  // Abandons an output that was neither committed nor kept.
  ~OutputFile();
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Judges and opens. Not open, with the reason, when the target cannot be
  // written. `betweenJudgingAndOpening` runs after the judgement and before
  // anything is opened: a seam for tests that change the target there.
  [[nodiscard]] static OutputFile open(const std::filesystem::path& target, const OutputOptions& options,
                                       OutputError& error,
                                       const std::function<void()>& betweenJudgingAndOpening = {});

  [[nodiscard]] bool isOpen() const { return out().isOpen(); }
  // What the judgement found at the target when the output was opened.
  [[nodiscard]] OutputKind kind() const { return judged.kind; }
  // Bytes written so far (the end of the file, for a seekable output).
  [[nodiscard]] u64 size() const { return end; }

  // Appends. False with the reason; `sent` (when given) counts the bytes
  // that got through before a failure. The first failure sticks: commit
  // then fails with it.
  bool write(const void* data, std::size_t size, OutputError& error, std::size_t* sent = nullptr);
  // A seekable output only: writes at `offset`, or reads back what was written.
  bool writeAt(u64 offset, const void* data, std::size_t size, OutputError& error);
  std::size_t readAt(u64 offset, void* data, std::size_t size, OutputError& error);

  // Publishes what was written at the target (see above). False with the
  // reason; what was written then stays for keep or abandon.
  bool commit(OutputError& error);
  // Deletes what was written (a temporary sibling, a spool); closes a FIFO
  // or device. Nothing when the output is not open.
  void abandon();
  // After a failed commit: moves or copies what was written to a kept name
  // (see above) and sets `outcome.kept` to its path as messages name it,
  // or `outcome.lost` when there was something whole to keep and nowhere
  // could hold it. Then abandons the output.
  void keep(OutputOutcome& outcome);
  // Keeps `size` bytes at `data` in the same way, such as a stream's bytes
  // that an interrupted write left unsent.
  void keepBytes(const void* data, std::size_t size, OutputOutcome& outcome);

  // commit; when it fails, keep what can be kept, else abandon.
  [[nodiscard]] OutputOutcome commitOrKeep();

  // Publishes the new file at the target now, while it is still being
  // written (the temporary sibling renamed over the name at once), so that
  // it shows what it holds at any moment and a crash loses nothing written;
  // a set-ID bit it takes over waits for the commit, which sets it after
  // the last write, checks the name still holds the file and closes it;
  // abandon leaves it. Nothing to do for a FIFO or device written in
  // place; not for a spool.
  bool publishNow(OutputError& error);

 private:
  // Where keepCopy may put a copy.
  enum class KeptCopyPlaces {
    besideTheTargetFirst,  // beside the target, else in the folder of kept copies
    elsewhereOnly,         // the folder of kept copies: no kept name beside the target is free
  };
  // Claims, through `claim` (a rename or an exclusive create), the first
  // free kept name in `folder`, and returns its path under `shownFolder`;
  // empty when none could be claimed.
  std::filesystem::path claimKeptName(
      const platform::FolderHandle& folder, const std::filesystem::path& shownFolder,
      const std::function<bool(const std::string& name, std::error_code& ec)>& claim) const;
  // keep() for the temporary sibling: moved to a kept name beside the
  // target, or copied from its descriptor where it cannot be.
  void keepTemporary(OutputOutcome& outcome);
  // A kept copy filled by `fill`, in the first of `places` that can hold
  // one; sets `outcome.kept`, or `outcome.lost`.
  void keepCopy(const std::function<bool(platform::FileHandle& copy, std::error_code& ec)>& fill,
                KeptCopyPlaces places, OutputOutcome& outcome) const;
  // A copy filled by `fill` through a new temporary file in `folder`, given
  // the bits the output would have had, at the first free kept name there;
  // its path, or empty.
  std::filesystem::path copyInto(
      const platform::FolderHandle& folder, const std::filesystem::path& shownFolder,
      const std::function<bool(platform::FileHandle& copy, std::error_code& ec)>& fill) const;
  bool commitTemporary(OutputError& error);
  // After the new file took its name: true when the target's path, walked
  // again, still leads to the folder it is in; else fails with
  // outputFolderMovedError().
  bool targetLeadsToTheFolder(OutputError& error);
  bool commitSpool(OutputError& error);
  void closeQuietly();
  // What is written to: the temporary sibling, or the spool, FIFO or device.
  platform::FileHandle& out() { return temporary.isOpen() ? temporary.file() : file; }
  const platform::FileHandle& out() const { return temporary.isOpen() ? temporary.file() : file; }

  std::filesystem::path target;  // as the caller gave it
  OutputOptions options;
  JudgedOutput judged;            // what open judged; its folder holds the output
  TemporaryFile temporary;        // a new file for the name: a new or replaced file
  platform::FileHandle file;      // the spool, or the FIFO or device written in place
  bool spooled = false;           // `file` is a spool for a FIFO or device
  bool published = false;         // the temporary already took the name (publishNow)
  u64 end = 0;                    // bytes written
  OutputError failure;            // the first write that failed
  std::filesystem::path movedTo;  // where the file written is, its folder moved away
};

// Writes a whole buffer as one output: open, write, commitOrKeep. Bytes a
// FIFO or device did not take because a stop ended the wait are kept
// beside it.
[[nodiscard]] OutputOutcome writeOutputWhole(const std::filesystem::path& target, const void* data,
                                             std::size_t size, const OutputOptions& options = {});

}  // namespace qelp
