#pragma once
// Where an output file really goes, judged once for the check before a run
// and again at the open, by the same code, so the two never disagree.
//
// The path is walked by the one walk of write paths (services/PathWalk.h):
// every link on the way judged, the walk ending with the open folder that
// holds the output's entry. What the output then does depends on what the
// entry is:
//   missing       a new file: a temporary sibling renamed to the name
//   regular file  replaced the same way, taking the file's owner, group and
//                 permission bits as far as this user may give them
//                 (platform/ReplacedFile.h); in a sticky folder only when the
//                 system will allow the rename (this user owns the file or
//                 the folder, or may act for any owner), else refused at
//                 once, saying whose the file is and why
//   FIFO, device  written into where it is, never replaced (with a seekable
//                 output, through a spool in the temporary folder)
//   folder        "Is a directory";  socket: "it is a socket, not a file"
// In a world-writable sticky folder (/tmp and the like) an existing entry
// that belongs neither to this user nor to the folder's owner, whatever it
// is (a socket or a folder too), is another user's plant and is refused,
// root's outputs included, with a reason that says whose it is.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "platform/FileIdentity.h"
#include "platform/FolderHandle.h"
#include "services/PathWalk.h"

namespace qelp {

// Why an output cannot be written: the system's reason, and what refused
// when that is not the output's own path.
struct OutputError {
  std::error_code code;
  std::string refusedRole;            // "the temporary folder"; empty: the output itself
  std::filesystem::path refusedPath;  // the path of what refused, with refusedRole

  explicit operator bool() const { return static_cast<bool>(code); }
};

// What an output's data needs of the file it is written to.
struct OutputOptions {
  // The output writes at any offset and reads back what it wrote (a WAV
  // header completed at the end). A FIFO or device target, which cannot do
  // that, gets the bytes through a nameless spool file in the system's
  // temporary folder, copied into it whole at the commit.
  bool seekable = false;
  // The extension of the output's kind, which a kept copy takes
  // ("<stem>.kept<extension>", such as ".wav" for a recording given as
  // "take.fifo"): the copy is a file of that kind, whatever the target was,
  // and tools that go by the name open it. Empty: the target's own.
  std::string keptExtension;
};

enum class OutputKind {
  newFile,       // nothing at the name: a new file is renamed to it
  replacedFile,  // a regular file: replaced by a new file renamed over it
  inPlace,       // a FIFO or device: written into
};

// The outcome of the walk and the judgement: the entry an output goes to.
struct JudgedOutput : WalkedPath {
  OutputKind kind = OutputKind::newFile;
};

// The error of an entry another user put in a world-writable sticky folder,
// whose message names that user ("it belongs to nobody, user 65534, ...");
// it compares equal to std::errc::permission_denied.
[[nodiscard]] std::error_code anotherUsersEntryError(unsigned ownerId);

// The error of a file in a sticky folder that this user may not replace:
// the system's "Operation not permitted", in words that say whose the file
// is (and whether that user owns the folder) and why ("it belongs to root,
// user 0, the folder's owner, and in a sticky folder only a file's owner or
// the folder's owner may replace it"); it compares equal to
// std::errc::operation_not_permitted.
[[nodiscard]] std::error_code stickyRuleRefusalError(unsigned ownerId, bool ownerHasTheFolder);

// Judges `target` for an output with `options`. Empty with the reason when
// it cannot be written: a link that may not be followed, a missing folder, a
// folder or file this user may not write, another user's entry in a
// world-writable sticky folder, a replacement the sticky rule forbids, a
// folder or socket as the target, a path ending in a slash, or (seekable
// into a FIFO or device) a temporary folder that cannot take the spool,
// which the error names.
std::optional<JudgedOutput> judgeOutput(const std::filesystem::path& target, const OutputOptions& options,
                                        OutputError& error);

// The rule for an entry found at a writer's target name, by the time the
// new file takes it, that is not the one judged when the writer began (it
// appeared, or took the place of the one judged): the same rule as at the
// judgement, for a file that is to be replaced. A free name, or a regular
// file the new file may replace (not another user's plant in a
// world-writable sticky folder, and one the sticky rule lets this user
// replace), is accepted; a folder is refused with "Is a directory", a
// socket as the judgement refuses it, and a link, a FIFO or a device (which
// a file already written cannot go into) with entryChangedError().
bool mayReplaceChangedEntry(const platform::FolderHandle& folder, const platform::EntryStatus& now,
                            std::error_code& ec);

// Which file an output or an input is, to tell when two are the same: an
// existing file by its identity, a new one by its folder's and its name.
struct OutputIdentity {
  platform::FileIdentity file;  // the file, or the folder of a file still to be made
  std::string newName;          // the name of a file still to be made in that folder; empty otherwise

  bool operator==(const OutputIdentity& other) const {
    return file.sameFileAs(other.file) && newName == other.newName;
  }
};

[[nodiscard]] OutputIdentity identityOf(const JudgedOutput& judged);

}  // namespace qelp
