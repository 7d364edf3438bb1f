#pragma once
// Reading a file only when its name still names it.
//
// Opening a name for reading opens whatever the name names by then: a FIFO
// put there waits for a writer that never comes, and a device sees an open
// it may act on. A reader that must read one particular file (a mounted
// disk image, to keep what the guest did not change) first opens the name
// as a path only, which opens nothing, looks at what that is, and opens it
// for reading only when it is a regular file, and the file expected, through
// that same descriptor, so the name cannot be changed in between.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/FileHandle.h"
#include "platform/FileIdentity.h"

namespace qelp::platform {

class IdentifiedFile final {
 public:
  // Opens the regular file `path` names (links followed) for reading, when
  // it is one, and with `expected` only when it is that very file. Otherwise nothing is opened, `ec` stays
  // clear and found() says what the name named; `ec` is set only when the system failed (no such file, no
  // permission).
  static IdentifiedFile open(const std::filesystem::path& path, const FileIdentity* expected,
                             std::error_code& ec);

  bool isOpen() const { return file.isOpen(); }
  // What the name named at the open; empty when it named nothing that
  // could be looked at.
  const std::optional<FileStatus>& found() const { return foundStatus; }

  // Reads up to `size` bytes, stopping early only at the end of the file;
  // returns how many were read (with `ec` set when a read failed).
  std::size_t readUpTo(void* data, std::size_t size, std::error_code& ec) {
    return file.readUpTo(data, size, ec);
  }
  // Moves the read position to `offset` bytes from the start.
  bool seekTo(std::uint64_t offset, std::error_code& ec) { return file.seekTo(offset, ec); }

 private:
  FileHandle file;                        // open for reading; closed when not
  std::optional<FileStatus> foundStatus;  // the name's file at the open
};

}  // namespace qelp::platform
