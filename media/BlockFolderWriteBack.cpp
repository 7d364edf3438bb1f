// CommitRequest::run for a volume served from a host folder: the whole
// volume goes back into the folder through the ProDOS folder pass, under the
// lock of the backing's fingerprint registry (taken after the process-wide
// write-back mutex that run already holds).

#include <mutex>
#include <optional>

#include "media/BlockWriteBack.h"
#include "media/ProdosFolderDecoder.h"
#include "services/CountText.h"
#include "services/Logger.h"

namespace qelp {

bool CommitRequest::runFolderPass(std::string& message, i64* syncTime, std::string* note) {
  std::unique_lock<std::mutex> registryLock;
  FingerprintRegistry* registry = nullptr;
  HostLockBits* lockBits = nullptr;
  if (fingerprints) {
    registryLock = std::unique_lock(fingerprints->mutex);
    registry = &fingerprints->registry;
    lockBits = &fingerprints->lockBits;
  }
  const FolderDecodeResult result = decodeVolumeToFolder(
      volumeBytes, folderPath, hasLastSyncTime ? std::optional(lastSyncTime) : std::nullopt, registry,
      convertText, mountListings ? &mountListings->listings : nullptr, lockBits);
  if (syncTime && result.hasSyncTime) *syncTime = result.syncTime;
  if (!result.ok) {
    message = result.message;
    logWarn("HDV", "Synth folder write-back failed: " + message);
    return false;
  }
  if (note && result.conflicts > 0) {
    *note = counted(result.conflicts, "conflict") + ": guest copies in .qelp-conflicts/";
  }
  logInfo("HDV", "Synth folder write-back: " + counted(result.written, "file") + " \u2192 " + folderPath);
  return true;
}

}  // namespace qelp
