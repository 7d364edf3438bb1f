#pragma once
// Writing a whole image file through a temporary sibling that replaces the
// target in one step, so the target is always either the old file or the
// complete new one. The error texts name what failed:
//   "Temp path unusable <temp>: <reason>", "Cannot open <target> for write: <reason>",
//   "Short write on <temp>", "Cannot replace <target>: <reason>".
// After a failure no temporary file is left behind (except one that could
// not be created at all). The temporary file is always created new: a file
// found under its name is left alone and another name is taken.

#include <initializer_list>
#include <span>
#include <string>
#include <system_error>

#include "services/Types.h"

// Writes `parts` one after the other as the new contents of `target`.
bool writeFileAtomically(const std::string& target, std::string& error,
                         std::initializer_list<std::span<const u8>> parts);

// The same write, reporting the step that failed instead of a message, for
// media that word their own.
struct TempWriteOutcome {
  enum class Failure { None, TempPathUnusable, CannotOpen, WriteFailed, CannotReplace };
  Failure failure = Failure::None;
  std::string tempPath;  // the temporary file used or tried
  std::error_code ec;    // the system's reason, where there is one
};
TempWriteOutcome writeThroughTempSibling(const std::string& target,
                                         std::initializer_list<std::span<const u8>> parts);

// How a medium words the four failures: "<tempPathUnusable><temp>: <reason>",
// "<cannotOpen><target> for write: <reason>", "<writeFailed><temp>" and
// "<cannotReplace><target>: <reason>".
struct TempWriteWording {
  const char* tempPathUnusable;
  const char* cannotOpen;
  const char* writeFailed;
  const char* cannotReplace;
};
std::string describeTempWriteFailure(const TempWriteOutcome& outcome, const std::string& target,
                                     const TempWriteWording& wording);

// Removes what runs killed during a save left beside `image`: its temporary
// siblings whose process has ended (never those of a process still
// running). Logs one line under "Media" when there were any. Runs at every
// mount and every write of an image.
void removeStaleTempFiles(const std::string& image);
