#pragma once
// The output files a run will write (a capture run's outputs, and the debug
// traces of either run, services/DebugTraces.h), checked before the machine
// starts, so that a run whose outputs could never be written ends at once
// instead of after all its frames:
//   - each path as the writer itself judges it (services/OutputTarget.h): a
//     missing folder, a folder given as the file, a folder or file the user
//     may not write, a link that may not be followed, a file the sticky rule
//     keeps this user from replacing, a FIFO for a WAV recording whose
//     temporary folder cannot take the spool;
//   - no two outputs are the same file (character devices such as
//     /dev/null excepted: they take anything), and no output is a file the
//     run reads (the ROM, the PROMs, the disk, a --load file, the symbols):
//     an existing file by its device and inode, a new one by its folder and
//     name.
// The files themselves are written at the end, by the same writer.

#include <cstdio>
#include <vector>

#include "frontend/HeadlessOptions.h"
#include "frontend/MachineAssembly.h"

namespace qelp {

// Right after the options: the outputs, against each other and against the
// files the command line names. False, with "<option>: cannot write <path>:
// <reason>" printed to `err` for the first output that cannot be written (a
// debug trace is named by its variable).
[[nodiscard]] bool checkOutputPaths(const HeadlessOptions& options, std::FILE* err);

// Once the machine is built, before it runs: the outputs against every file
// it was built from, the data files the search found among them.
[[nodiscard]] bool checkOutputsAgainstMachine(const HeadlessOptions& options, const AssembledMachine& machine,
                                              std::FILE* err);

}  // namespace qelp
