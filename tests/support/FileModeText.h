#pragma once
// File mode bits as a test compares them, printed in octal ("0644",
// "04755") when an expectation fails, as ls -l and chmod speak of them;
// GoogleTest would print a bare mode in decimal, and std::filesystem::perms
// as its bytes.

#include <cstdio>
#include <filesystem>
#include <ostream>

namespace qelp::test {

struct FileMode {
  unsigned bits = 0;  // permission, set-ID and sticky bits (07777)

  FileMode() = default;
  // Only the bits 07777 of a st_mode count.
  FileMode(unsigned mode) : bits(mode & 07777u) {}  // NOLINT(google-explicit-constructor): compared as is
  FileMode(std::filesystem::perms mode)             // NOLINT(google-explicit-constructor)
      : bits(static_cast<unsigned>(mode) & 07777u) {}

  bool operator==(const FileMode&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const FileMode& mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode.bits);
  return out << text;
}

}  // namespace qelp::test
