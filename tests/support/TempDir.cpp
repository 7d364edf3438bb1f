/*
 * Makes a fresh folder under the system temporary directory with mkdtemp, and removes it with
 * everything in it when the object goes.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace qelp::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qelp-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner permissions are added back first so a folder left unreadable or unwritable can still be
  // emptied, and errors are ignored.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ec);
  std::filesystem::remove_all(path_, ec);
}

}  // namespace qelp::test
