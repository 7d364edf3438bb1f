#pragma once
// Sends the kept copies that no name beside their target can hold to a
// scratch folder for a scope, instead of the data home of the user running
// the tests. Header only: for test programs that link the services.

#include <filesystem>

#include "services/KeptCopyFolder.h"
#include "support/TempDir.h"

namespace qelp::test {

class ScopedKeptCopyFolder {
 public:
  ScopedKeptCopyFolder() { setKeptCopyFolderForTests(path()); }
  ~ScopedKeptCopyFolder() { setKeptCopyFolderForTests({}); }
  ScopedKeptCopyFolder(const ScopedKeptCopyFolder&) = delete;
  ScopedKeptCopyFolder& operator=(const ScopedKeptCopyFolder&) = delete;

  // The folder, made (private) when the first copy goes there.
  std::filesystem::path path() const { return scratch / "kept"; }

 private:
  TempDir scratch;
};

}  // namespace qelp::test
