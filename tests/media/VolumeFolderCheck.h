#pragma once
// The check of a real volume written into an empty host folder, shared by
// the 5.25-inch and 800K volumes here and the 3.5-inch SYSTEM.DISK of the
// storage35 tests: every file the tests' own ProDOS reader lists becomes one
// host file with its bytes, named after it, read-only when locked; the
// named files exist; and a second pass with the first one's sync time
// writes nothing.

#include <filesystem>
#include <string>
#include <vector>

#include "services/Types.h"

namespace prodostest {

void expectVolumeDecodesIntoFolder(const std::vector<u8>& volume, const std::filesystem::path& folder,
                                   const std::vector<std::string>& names);

}  // namespace prodostest
