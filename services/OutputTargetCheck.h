#pragma once
// Whether an output file can be written, asked before a long run so that a
// path that never could be (a missing folder, a folder given as the file, a
// folder or file the user may not write) fails at once instead of after the
// run. Nothing is created, opened or changed: the answer comes from the file
// system's own checks, and the write itself may still fail later if the
// files change meanwhile.

#include <filesystem>
#include <system_error>

// How an output is written.
enum class OutputWrite {
  whole,   // through the atomic file writer: a temporary sibling renamed over
           // the target, or written into a FIFO or device in place
  direct,  // opened where it is and truncated, as fopen(path, "wb") does
};

// True when `target` could be written the way `how` says. False with the
// system's reason otherwise: "is a directory" for a folder (or a path that
// ends in a slash), the folder's own reason (missing, not writable) for a
// new file or a replaced one, the entry's own for one written in place, and
// for a whole write the refusal of a link that may not be followed.
bool mayWriteOutput(const std::filesystem::path& target, OutputWrite how, std::error_code& ec);
