// DiskImage: writing a save record to disk, on the media-commit thread or on
// the caller's thread for a synchronous save.
//
// The record goes through the guarded commit, which picks the target (the
// image file, or a guest copy when another program changed the file) and
// keeps older snapshots from overwriting newer ones. The writer then builds
// the file's bytes and replaces the target through a temporary sibling. A
// sector image keeps the tracks the guest did not touch exactly as they are
// in the file; only modified tracks are decoded from the emulated disk.

#include "media/DiskImage.h"
#include "media/ImageFileWriter.h"
#include "media/MediaSaveRegistry.h"
#include "media/RecoveryCopyFile.h"
#include "media/SectorDecoding.h"
#include "media/WozFormat.h"
#include "media/WozRecovery.h"
#include "platform/IdentifiedFile.h"
#include "services/CountText.h"
#include "services/Logger.h"

namespace {

constexpr const char* logCategory = "Disk II";

std::span<const u8> bytesOf(const std::vector<u8>& v) { return {v.data(), v.size()}; }

// Reads the image as it is on disk (after the wrapper's header) into
// `image`, whose size says how much must arrive; from the file the target
// is to replace, never from anything else found at its name. False with
// the reason in `error`, and with `target.found` set when that file is no
// longer at the name.
bool readCurrentImage(SaveTarget& target, u64 skip, std::vector<u8>& image, std::string& error) {
  std::error_code ec;
  const qelp::platform::FileIdentity expected = target.replaces.file;
  qelp::platform::IdentifiedFile in =
      qelp::platform::IdentifiedFile::open(target.path, target.replaces.exists ? &expected : nullptr, ec);
  if (!in.isOpen() && target.replaces.exists && (in.found() || ec == std::errc::no_such_file_or_directory))
    target.found = SaveTarget::Found::anotherFile;
  if (!in.isOpen() && !ec && in.found()) {
    error = "Cannot preserve unchanged tracks: " + target.path + " is no longer the file that was mounted";
    return false;
  }
  if (!in.isOpen() || !in.seekTo(skip, ec) || in.readUpTo(image.data(), image.size(), ec) != image.size()) {
    error = "Cannot preserve unchanged tracks: source image is missing or truncated: " + target.path;
    return false;
  }
  return true;
}

bool anyNonZero(const DiskImage::TrackNibbles& nibbles) {
  for (u8 n : nibbles) {
    if (n != 0) return true;
  }
  return false;
}

}  // namespace

bool DiskImage::PendingWriteBack::commit(std::string& error, std::string* divertedPath) {
  error.clear();
  if (divertedPath) divertedPath->clear();
  if (!valid) return true;
  if (kind == WriteBackKind::WholeFile && isWoz && data.size() > woz::headerBytes) {
    writeU32LE(data.data() + woz::crcAt,
               crc32(data.data() + woz::headerBytes, data.size() - woz::headerBytes));
  }
  return commitGuarded(error, divertedPath, [this](SaveTarget& target, std::string& writeError) {
    return DiskImage::commitPreservingTracks(*this, target, writeError);
  });
}

bool DiskImage::commitPreservingTracks(PendingWriteBack& record, SaveTarget& target, std::string& error) {
  const bool toGuestCopy = target.toGuestCopy;
  if (record.kind == WriteBackKind::WholeFile) {
    if (!writeSaveTarget(
            target, {bytesOf(record.wrapperHeader), bytesOf(record.data), bytesOf(record.wrapperTrailer)},
            error)) {
      return false;
    }
    target.savedCategory = logCategory;
    target.savedLine =
        (toGuestCopy ? "Saved the guest's copy to " + target.path : record.summary) + record.savedNote;
    return true;
  }

  SectorImageRebuild rebuild(record.kind == WriteBackKind::Sector13, record.sectorOrder);
  if (toGuestCopy && record.allTrackNibbles.size() == static_cast<size_t>(trackCount)) {
    // A guest copy starts from nothing: the whole disk comes from memory.
    for (int t = 0; t < trackCount; ++t) {
      const TrackNibbles& nibbles = record.allTrackNibbles[static_cast<size_t>(t)];
      if (anyNonZero(nibbles)) rebuild.decodeTrackIntoImage(t, nibbles.data());
    }
  } else {
    if (!readCurrentImage(target, record.wrapperHeader.size(), rebuild.imageBuffer, error)) return false;
    for (size_t i = 0; i < record.modifiedTracks.size(); ++i) {
      rebuild.decodeTrackIntoImage(record.modifiedTracks[i], record.modifiedTrackNibbles[i].data());
    }
  }

  if (rebuild.failedTracks.empty()) {
    if (!writeSaveTarget(
            target,
            {bytesOf(record.wrapperHeader), bytesOf(rebuild.imageBuffer), bytesOf(record.wrapperTrailer)},
            error)) {
      return false;
    }
    target.savedCategory = logCategory;
    target.savedLine =
        (toGuestCopy ? "Saved the guest's copy to " + target.path
                     : "Saved " + counted(static_cast<u64>(rebuild.decodedTracks), "modified track") +
                           record.summary) +
        record.savedNote;
    return true;
  }

  // Nothing goes into the image; the whole disk as the guest sees it goes
  // into a WOZ beside it, which keeps every track whatever its state.
  std::string recoveryPath;
  std::string recoveryError;
  if (record.allTrackNibbles.size() >= static_cast<size_t>(trackCount)) {
    const std::vector<u8> recovery =
        buildRecoveryWoz(record.allTrackNibbles, record.kind == WriteBackKind::Sector13);
    writeRecoveryCopy(target.path, target.replaces.permissions, bytesOf(recovery), recoveryPath,
                      recoveryError);
  }
  return refuseUndecodableTrack(rebuild.failedTracks, recoveryPath, recoveryError, error);
}

bool DiskImage::refuseUndecodableTrack(const std::vector<i32>& failedTracks, const std::string& recoveryPath,
                                       const std::string& recoveryError, std::string& error) {
  error = "track " + formatTrackList(failedTracks) +
          " was modified but its nibble stream no longer decodes into a full set of sectors, so it cannot be "
          "written back to this format. Nothing was saved to the image and the changes are kept in memory "
          "until the run ends, which then fails.";
  if (!recoveryPath.empty()) {
    error +=
        " The complete disk as the guest sees it was saved to " + recoveryPath + ", which mounts as it is.";
  } else if (!recoveryError.empty()) {
    error += " A recovery copy could not be written either: " + recoveryError;
  }
  logWarn(logCategory, "Save refused \u2014 " + error);
  return false;
}
