#pragma once
// Whole-file replacement that never leaves a half-written target: the new
// contents go to a temporary sibling "<target>.<pid>-<n>.qelptmp"
// (services/TemporaryFile.h), which is flushed to the device and then
// renamed over the target in one step. A target name so long that the
// suffix would not fit in the file system's name limit has its temporary
// name cut short before the suffix.
//
// Every operation reports failure as false plus a std::error_code (errno
// values in the system category; "file exists" in the generic category
// where no system call failed). Nothing here logs or throws: the caller
// words the message.
//
// A writer that fills its own file creates a TemporaryFile in the folder the
// walk of its target ended in, writes through it, and places it; the file
// is never opened again by its name. writeBufferAtomically is that sequence
// for a buffer in memory.
//
// Every path is walked by the one walk of write paths (services/PathWalk.h),
// so every link on the way is judged by the protected-symlinks rule first
// (platform/LinkFollowing.h): a link that another user planted in a
// world-writable sticky folder such as /tmp is refused, never followed.

#include <cstddef>
#include <filesystem>
#include <system_error>
#include <vector>

#include "services/TemporaryFile.h"

// The entry a path names, for naming what goes beside it: "out/" names "out".
std::filesystem::path withoutTrailingSeparators(const std::filesystem::path& path);

// Removes the temporary siblings of `target` ("<name>.<pid>-<n>.qelptmp"
// beside the resolved target, the name cut as a temporary name is cut)
// that writers left behind, such as a run killed during a save: this
// user's own regular files that no writer holds in use, whatever process
// id their names carry (services/StaleTemporaries.h). Returns the paths
// removed.
std::vector<std::filesystem::path> removeStaleTempSiblings(const std::filesystem::path& target);
// The same for the temporary files of the copies a save makes beside the
// image `image` (its guest and recovery copies).
std::vector<std::filesystem::path> removeStaleCopyTempSiblings(const std::filesystem::path& image);

// Replaces `target` with exactly the `size` bytes at `data` (an empty file
// when size is 0), through the one writer of outputs (services/OutputFile.h):
// the target is judged and written as it judges it, and a FIFO or device
// is written into, never replaced. On failure the target is untouched and
// nothing is left behind; the error is the system's reason.
[[nodiscard]] bool writeBufferAtomically(const std::filesystem::path& target, const void* data,
                                         std::size_t size, std::error_code& ec);
