#pragma once
// Whether an output file can be written, asked before a long run so that a
// path that never could be (a missing folder, a folder given as the file, a
// folder or file the user may not write, a link that may not be followed, a
// file the sticky rule keeps this user from replacing) fails at once instead
// of after the run. The answer is the writer's own judgement
// (services/OutputTarget.h), so the check and the write never disagree.
// Nothing is created, opened or changed; the write itself may still fail
// later if the files change meanwhile.

#include <filesystem>

#include "services/OutputTarget.h"

// True when `target` could be written by an output with `options`; false
// with the reason otherwise.
bool mayWriteOutput(const std::filesystem::path& target, const qelp::OutputOptions& options,
                    qelp::OutputError& error);
