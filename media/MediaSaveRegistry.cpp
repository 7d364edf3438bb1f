#include "media/MediaSaveRegistry.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>

#include "services/Logger.h"

namespace fs = std::filesystem;

std::atomic<u64> mediaSaveCounter{0};

namespace {

constexpr const char* logCategory = "Media";
constexpr int guestCopyNames = 999;  // numbered names tried for one guest copy

std::string localTimeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32] = {};
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

bool sameSizeAndTime(const FileIdentity& a, const FileIdentity& b) {
  return a.size == b.size && a.lastWriteTime == b.lastWriteTime;
}

const FileIdentity* findOwnWrite(MediaSaveRegistry& registry, const std::string& canonical) {
  const auto found = registry.ownWrites.find(canonical);
  return found == registry.ownWrites.end() ? nullptr : &found->second;
}

// Whether another program changed the file since it was mounted. A file that
// is gone or unreadable counts as unchanged: the writer then reports its own
// failure, or writes the file anew. Called with the registry's mutex held.
bool changedByAnotherProgram(const std::string& path, const std::string& canonical,
                             const FileIdentity& mountIdentity, MediaSaveRegistry& registry) {
  const FileIdentity current = readFileIdentity(path, false);
  if (!current.exists || sameSizeAndTime(current, mountIdentity)) return false;
  const FileIdentity* own = findOwnWrite(registry, canonical);
  if (own && own->exists && sameSizeAndTime(current, *own)) return false;
  const FileIdentity hashed = readFileIdentity(path, true);
  if (!hashed.exists) return false;
  if (mountIdentity.contentHash != 0 && mountIdentity.contentHash == hashed.contentHash) return false;
  if (own && own->contentHash != 0 && own->contentHash == hashed.contentHash) return false;
  return true;
}

// Creates an empty guest copy under the first free name, exclusively, so that
// no existing file can ever be replaced by it; the writer then replaces this
// file of our own.
bool reserveGuestCopy(const std::string& path, std::string& reserved, std::string& error) {
  const std::string stamp = localTimeStamp();
  for (int n = 1; n <= guestCopyNames; ++n) {
    const std::string candidate = guestCopyName(path, stamp, n);
    if (std::FILE* file = std::fopen(candidate.c_str(), "wbx")) {
      std::fclose(file);
      reserved = candidate;
      return true;
    }
    const int cause = errno;
    if (cause == EEXIST) continue;
    error = "Cannot create the guest copy " + candidate + ": " + std::system_category().message(cause);
    return false;
  }
  error = "No free name for a guest copy of " + path + " (" + guestCopyName(path, stamp, 1) + " and its " +
          std::to_string(guestCopyNames - 1) + " numbered variants all exist); nothing was saved";
  return false;
}

// Takes back a reserved guest copy that the writer never filled.
void releaseGuestCopy(const std::string& reserved) {
  std::error_code ec;
  if (fs::file_size(reserved, ec) == 0 && !ec) fs::remove(reserved, ec);
}

}  // namespace

MediaSaveRegistry& MediaSaveRegistry::instance() {
  // Never destroyed: background saves may still run while statics go away.
  static MediaSaveRegistry* const registry = new MediaSaveRegistry();
  return *registry;
}

std::string canonicalImagePath(const std::string& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return path;
  const fs::path canonical = fs::weakly_canonical(absolute, ec);
  if (!ec && !canonical.empty()) return canonical.string();
  return absolute.lexically_normal().string();
}

std::string guestCopyName(const std::string& path, const std::string& stamp, int n) {
  const fs::path original(path);
  std::string name = original.stem().string() + ".guest-" + stamp;
  if (n >= 2) {
    name += '-';
    name += std::to_string(n);
  }
  name += original.extension().string();
  return (original.parent_path() / name).string();
}

bool commitGuarded(const std::string& path, u64 mediumId, u64 generation, const FileIdentity& mountIdentity,
                   std::string& error, std::string* divertedPath, const MediaWriter& writer) {
  if (generation == 0) generation = drawMediaSaveNumber();
  if (divertedPath) divertedPath->clear();
  const std::string canonical = canonicalImagePath(path);
  const std::string key = canonical + '\n' + std::to_string(mediumId);

  MediaSaveRegistry& registry = MediaSaveRegistry::instance();
  std::lock_guard lock(registry.mutex);
  MediaSaveRegistry::SaveRecord& record = registry.saves[key];
  if (record.lastGeneration > generation) {
    // A newer snapshot of this medium is already on disk.
    error.clear();
    if (divertedPath) *divertedPath = record.divertedPath;
    return true;
  }

  std::string target = path;
  bool toGuestCopy = false;
  bool newGuestCopy = false;
  if (!record.divertedPath.empty()) {
    target = record.divertedPath;
    toGuestCopy = true;
  } else if (mountIdentity.exists && changedByAnotherProgram(path, canonical, mountIdentity, registry)) {
    if (!reserveGuestCopy(path, target, error)) return false;
    toGuestCopy = newGuestCopy = true;
  }

  if (!writer(target, toGuestCopy, error)) {
    if (newGuestCopy) releaseGuestCopy(target);
    return false;
  }
  record.lastGeneration = generation;
  if (toGuestCopy) {
    if (record.divertedPath.empty()) {
      record.divertedPath = target;
      logWarn(logCategory,
              path +
                  " was changed by another program while it was mounted. It was left as that "
                  "program wrote it; the disk as the guest sees it is saved to " +
                  target +
                  " from now on. This run goes on with the guest's disk; to use the changed file, "
                  "start a new run with it.");
    }
    if (divertedPath) *divertedPath = target;
  } else {
    registry.ownWrites[canonical] = readFileIdentity(path, true);
  }
  return true;
}

bool isImageUnchangedSinceMount(const std::string& path, const FileIdentity& mountIdentity) {
  if (!mountIdentity.exists) return true;
  const FileIdentity current = readFileIdentity(path, false);
  if (!current.exists || sameSizeAndTime(current, mountIdentity)) return true;

  const std::string canonical = canonicalImagePath(path);
  std::optional<FileIdentity> own;
  {
    MediaSaveRegistry& registry = MediaSaveRegistry::instance();
    std::lock_guard lock(registry.mutex);
    if (const FileIdentity* found = findOwnWrite(registry, canonical)) own = *found;
  }
  if (own && sameSizeAndTime(current, *own)) return true;
  const FileIdentity hashed = readFileIdentity(path, true);
  if (!hashed.exists) return false;  // what cannot be read cannot be shown unchanged
  if (mountIdentity.contentHash != 0 && mountIdentity.contentHash == hashed.contentHash) return true;
  return own && own->contentHash != 0 && own->contentHash == hashed.contentHash;
}

void recordOwnWrite(const std::string& path, const u8* data, size_t length) {
  FileIdentity identity = readFileIdentity(path, false);
  if (identity.exists) identity.contentHash = fnv1a64NonZero(data, length);
  const std::string canonical = canonicalImagePath(path);
  MediaSaveRegistry& registry = MediaSaveRegistry::instance();
  std::lock_guard lock(registry.mutex);
  registry.ownWrites[canonical] = identity;
}
