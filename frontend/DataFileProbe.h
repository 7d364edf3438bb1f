#pragma once
// Finding the default data files (system ROM, Disk II PROMs, the default disk)
// when the command line names none.

#include <string>
#include <vector>

#include "services/DataFile.h"

namespace qelp {

// The data-folder search's answer for `name` when it is a regular file (not a
// folder and not a symbolic link); else the first of `candidates` that is a
// regular file; else nothing found. The file comes open, as it was judged:
// callers read it, not its path. A candidate another user controls is
// passed over (services/ForeignDataFiles.h), and one WARN line names what
// was passed over and that `option` (such as "--rom"; empty when no option
// names the file) can still name it. Never fails.
[[nodiscard]] DataFile probeDataFile(const std::string& name, const std::vector<std::string>& candidates,
                                     const std::string& option = {});

// probeDataFile with the usual extra candidates for a data file "<dir>/<file>":
// "../<dir>/<file>" and "../../<dir>/<file>", relative to the current folder.
[[nodiscard]] DataFile probeDataFileNearby(const std::string& name, const std::string& option = {});

// Why probeDataFileNearby found nothing although something exists under the
// name: the first entry it passed over, as "<path>, a symbolic link" (or "a
// folder", or "not a regular file"). Empty when nothing was passed over;
// entries another user controls are left out (the probe named them).
[[nodiscard]] std::string refusedDataFileNearby(const std::string& name);

// The folders the data-file search looks in, in its order, as a user should
// read them: absolute paths, the current folder included.
[[nodiscard]] std::vector<std::string> dataFolderNames();

}  // namespace qelp
