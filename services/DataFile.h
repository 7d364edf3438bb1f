#pragma once
// A data file (a ROM image, a boot PROM, card firmware, the default disk)
// as the program reads it: opened where it was found and judged, and read
// from that open file, never through its name again. The name it was found
// under stays for messages.
//
// Only a regular file is opened. A folder, a FIFO or a device found under
// the name is described, never opened, so finding one can neither block
// nor act on a device.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/FileHandle.h"
#include "platform/FileIdentity.h"
#include "platform/HeldEntry.h"
#include "services/Types.h"

class DataFile final {
 public:
  enum class Kind { missing, regular, folder, other };

  DataFile() = default;
  DataFile(DataFile&&) noexcept = default;
  DataFile& operator=(DataFile&&) noexcept = default;
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;

  // What `path` names, links followed, as a path the user gave is taken.
  static DataFile openNamed(const std::string& path);
  // The entry `held`, found under `path`; opened for reading when
  // `openForReading` and it is a regular file. `from` is the held folder it
  // was looked up in (null for one held by its path); `throughLink`: the
  // name itself is a symbolic link, and `held` what it leads to.
  static DataFile fromHeld(std::string path, const qelp::platform::HeldEntry& held,
                           const qelp::platform::HeldEntry* from, bool throughLink, bool openForReading);

  // The name it was found under; empty when nothing was.
  const std::string& path() const { return foundAt; }
  Kind kind() const;
  bool found() const { return entryType != std::filesystem::file_type::not_found; }
  // What the name named, in full (a FIFO, a device...); not_found when nothing.
  std::filesystem::file_type type() const { return entryType; }
  // A regular file, open for reading.
  bool isOpen() const { return file.isOpen(); }
  // The name itself is a symbolic link (followed to what kind() describes).
  bool reachedThroughLink() const { return throughLink; }
  // Why nothing was found or opened; clear otherwise.
  const std::error_code& error() const { return failure; }
  // Why it is not open, for "Cannot open <path>: <why>": "it is a folder",
  // what else it is ("it is a named pipe (FIFO), not a file"), or the
  // system's reason.
  std::string whyNotOpen() const;
  // Which file was opened, and its size and time then; empty when none was.
  const std::optional<qelp::platform::FileStatus>& status() const { return openedStatus; }

  // The open file's size now; 0, with `ec` set, when it cannot be told.
  u64 size(std::error_code& ec) const;
  // Up to `limit` bytes from the start of the file, fewer only at its end;
  // `ec` set when a read failed (or nothing is open).
  std::vector<u8> readStart(std::size_t limit, std::error_code& ec);

 private:
  std::string foundAt;  // the name it was found under
  std::filesystem::file_type entryType = std::filesystem::file_type::not_found;  // what the name named
  bool throughLink = false;                                                      // the name itself is a link
  std::error_code failure;                                 // why it could not be held or opened
  std::optional<qelp::platform::FileStatus> openedStatus;  // the file opened
  qelp::platform::FileHandle file;                         // open for reading; closed when not
};
