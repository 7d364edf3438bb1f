#pragma once
// The media cache folder as one resolve uses it: held once where it was
// judged, from the root down (services/ForeignDataFiles.h), and every copy
// in it made, moved, removed and opened relative to the folder held. A copy
// is opened through the judged walk from that folder, and what the resolve
// reads, mounts or names is that open file, never its path read again: a
// folder on the way exchanged meanwhile (another user's, with a disk of
// theirs at the copy's name) cannot hand the run another file.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "platform/FolderHandle.h"
#include "platform/HeldEntry.h"
#include "services/ForeignDataFiles.h"
#include "services/Types.h"

class MediaCacheFolder final {
 public:
  // Where a test may change the tree, as another program could: once the
  // folder is held and judged, before a copy in it is looked up
  // (`folderJudged`), and once the copy is judged, before it is opened
  // (`copyJudged`). `copy` is the copy's path.
  enum class Step { folderJudged, copyJudged };
  using Seam = std::function<void(Step step, const std::filesystem::path& copy)>;
  // Sets the seam every cache in the process calls (empty: none).
  static void setSeamForTests(Seam seam);

  MediaCacheFolder() = default;

  // Makes the folder and the folders missing above it (once those that
  // exist are judged, so nothing is made in another user's folder), then
  // holds it, judged from the root down. Not held when a folder on the way
  // belongs to a user who is neither this user nor root (`foreign` names
  // it), or when it cannot be made or held (`ec`).
  static MediaCacheFolder hold(const std::filesystem::path& path, std::optional<ForeignDataFile>& foreign,
                               std::error_code& ec);

  bool isHeld() const { return handle.isOpen(); }
  const std::filesystem::path& path() const { return where; }
  std::filesystem::path pathOf(const std::string& name) const { return where / name; }

  // The entry `name`, judged from the folder held and opened when it is a
  // regular file that no other user controls (it, or what a link there
  // leads to); the file is named pathOf(name).
  DataFileWalk open(const std::string& name) const;
  // Puts `bytes` at `name` through a temporary file made in the folder held
  // (writeBufferInto's errors).
  [[nodiscard]] bool write(const std::string& name, std::span<const u8> bytes, std::string& error) const;
  // Moves the regular file `from` to `to` when nothing is at `to`; never
  // replaces an entry. Failures are ignored.
  void moveIfAbsent(const std::string& from, const std::string& to) const;
  // Removes the entry `name` (never a folder); failures are ignored.
  void remove(const std::string& name) const;
  // The folder held, for a writer that makes its own files there.
  const qelp::platform::FolderHandle& folder() const { return handle; }

 private:
  std::filesystem::path where;          // the path it was held by, for names
  qelp::platform::HeldEntry held;       // the folder judged
  qelp::platform::FolderHandle handle;  // the same folder, for making and renaming
};
