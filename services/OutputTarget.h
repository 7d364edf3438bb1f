#pragma once
// Where an output file really goes, judged once for the check before a run
// and again at the open, by the same code, so the two never disagree.
//
// The path is walked one element at a time from an open folder, never
// letting the system follow a link: each link on the way is judged first
// (platform/LinkFollowing.h: one that another user planted in a
// world-writable sticky folder is refused) and then followed here. The walk
// ends with the open folder that holds the output's entry and the entry's
// name in it; the writer creates, opens and renames relative to that folder,
// so nothing swapped in on the way afterwards can lead it elsewhere.
//
// What the output then does depends on what the entry is:
//   missing       a new file: a temporary sibling renamed to the name
//   regular file  replaced the same way, keeping the file's permission bits;
//                 in a sticky folder only when the system will allow the
//                 rename (this user owns the file or the folder, or may act
//                 for any owner), else "Operation not permitted" at once
//   FIFO, device  written into where it is, never replaced (with a seekable
//                 output, through a spool in the temporary folder)
//   folder        "Is a directory";  socket: "No such device or address"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "platform/FolderHandle.h"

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

// The outcome of the walk: the entry an output goes to.
struct JudgedOutput {
  OutputKind kind = OutputKind::newFile;
  platform::FolderHandle folder;  // holds the entry; every later step is relative to it
  std::string name;               // the entry's name in `folder`
  platform::EntryStatus entry;    // the entry as judged (what the system reaches, for a followed link)
  // The entry is a judged link that only the system can follow (those in
  // /proc/self/fd, which /dev/stdout leads to): the open follows it and
  // compares the file it gets with `entry`.
  bool followFinalLink = false;
  std::filesystem::path shownFolder;  // `folder` as messages name it: the target's own folder
                                      // when no link was followed, else the folder reached
};

// Judges `target` for an output with `options`. Empty with the reason when
// it cannot be written: a link that may not be followed, a missing folder, a
// folder or file this user may not write, a replacement the sticky rule
// forbids, a folder or socket as the target, a path ending in a slash, or
// (seekable into a FIFO or device) a temporary folder that cannot take the
// spool, which the error names.
std::optional<JudgedOutput> judgeOutput(const std::filesystem::path& target, const OutputOptions& options,
                                        OutputError& error);

// Which file an output or an input is, to tell when two are the same: an
// existing file by its device and inode, a new one by its folder's and its
// name.
struct OutputIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string newName;  // the name of a file still to be made in the folder (device, inode); empty otherwise

  bool operator==(const OutputIdentity&) const = default;
};

[[nodiscard]] OutputIdentity identityOf(const JudgedOutput& judged);

}  // namespace qelp
