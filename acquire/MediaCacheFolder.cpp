/*
 * Holds the media cache folder through a single judged walk. The folder is kept in three forms:
 * its path, used only to build names; the judged entry, used to open copies; and a folder handle,
 * used to write, rename and remove. One process-wide test seam, guarded by a mutex, is called at
 * two points inside open.
 */
#include "acquire/MediaCacheFolder.h"

#include <mutex>
#include <utility>

#include "acquire/MediaCacheFiles.h"

namespace fs = std::filesystem;

namespace {

std::mutex& seamMutex() {
  static std::mutex mutex;
  return mutex;
}
MediaCacheFolder::Seam& seamForTests() {
  static MediaCacheFolder::Seam seam;
  return seam;
}

// The seam is copied under the lock and called after the lock is released. A seam can therefore
// call setSeamForTests without deadlocking on the non-recursive mutex, and another thread can
// replace it while it runs.
void callSeam(MediaCacheFolder::Step step, const fs::path& copy) {
  MediaCacheFolder::Seam seam;
  {
    const std::lock_guard lock(seamMutex());
    seam = seamForTests();
  }
  if (seam) seam(step, copy);
}

}  // namespace

void MediaCacheFolder::setSeamForTests(Seam seam) {
  const std::lock_guard lock(seamMutex());
  seamForTests() = std::move(seam);
}

MediaCacheFolder MediaCacheFolder::hold(const fs::path& path, std::optional<ForeignDataFile>& foreign,
                                        std::error_code& ec) {
  MediaCacheFolder cache;
  // One walk judges, makes what is missing in the folders it holds, and
  // holds what it judged: what is used is what this walk judged, whatever
  // the path names meanwhile.
  JudgedFolder judged = holdJudgedFolder(path, qelp::MissingFolders::make);
  foreign = std::move(judged.foreign);
  // A foreign owner leaves the cache unheld without setting ec.
  if (foreign) return cache;
  if (!judged.folder.isHeld()) {
    ec = judged.error;
    return cache;
  }
  // The path and the held entry are stored only once the handle is open, so an unheld cache has an
  // empty path().
  cache.handle = judged.folder.openFolder(ec);
  if (!cache.handle.isOpen()) return cache;
  cache.where = path;
  cache.held = std::move(judged.folder);
  return cache;
}

DataFileWalk MediaCacheFolder::open(const std::string& name) const {
  const fs::path copy = pathOf(name);
  callSeam(Step::folderJudged, copy);
  // The copyJudged step runs inside the walk, after the copy is judged and before it is opened.
  return walkToDataFileIn(held, where, name, [&] { callSeam(Step::copyJudged, copy); });
}

bool MediaCacheFolder::write(const std::string& name, std::span<const u8> bytes, std::string& error) const {
  return writeBufferInto(handle, where, name, bytes, error);
}

void MediaCacheFolder::moveIfAbsent(const std::string& from, const std::string& to) const {
  std::error_code ec;
  // Any status error makes the method give up. The no-replace rename still refuses an entry that
  // appears at `to` after this check.
  if (handle.status(to, ec).kind != qelp::platform::EntryStatus::Kind::missing || ec) return;
  if (handle.status(from, ec).kind != qelp::platform::EntryStatus::Kind::regular || ec) return;
  (void)handle.renameNoReplace(from, to, ec);
}

void MediaCacheFolder::remove(const std::string& name) const {
  std::error_code ec;
  (void)handle.remove(name, ec);
}
