#pragma once
// The output files a capture run will write, checked before the machine
// starts: a path that cannot be written (a missing folder, a folder given as
// the file, a folder or file the user may not write, a link that may not be
// followed) ends the run at once instead of after all its frames. The files
// themselves are still written at the end, each the way it always is.

#include <cstdio>

#include "frontend/HeadlessOptions.h"

namespace qelp {

// False, with "<option>: cannot write <path>: <reason>" printed to `err`
// for the first output that cannot be written, when one cannot.
[[nodiscard]] bool checkOutputPaths(const HeadlessOptions& options, std::FILE* err);

}  // namespace qelp
