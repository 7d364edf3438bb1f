// DiskImage: when the guest's changes go back to the file, and the save
// record that carries them there.
//
// The guest changes the disk in memory. Once a frame the controller polls the
// image; one second after the last change a poll takes a self-contained save
// record in the file's own format and submits it to the media-commit worker,
// which writes it without the machine lock. `flush` writes one at once, on
// the caller's thread, before a disk is swapped or the card goes away.

#include <algorithm>
#include <memory>

#include "core/ActivityCounters.h"
#include "media/DiskImage.h"
#include "media/MediaSaveRegistry.h"
#include "media/SectorDecoding.h"
#include "media/WozFormat.h"
#include "media/WozRecovery.h"
#include "services/CountText.h"
#include "services/Logger.h"

namespace {

// Used both as the log category and as the name the tracker reports finished commits under.
constexpr const char* logCategory = "Disk II";
// A CNib2 image stores only 6384 nibbles per track on disk, fewer than the nibblesPerTrack held in
// memory, so a save writes each track's first 6384.
constexpr int cnib2NibblesPerTrack = 6384;

// Needs q >= 0; for example q = 5 gives "1.25" and q = 8 gives "2".
std::string quarterTrackName(int q) {
  static constexpr const char* fractions[] = {"", ".25", ".5", ".75"};
  return std::to_string(q / 4) + fractions[q % 4];
}

}  // namespace

// The record is held by a shared_ptr captured by value, so it outlives this call while the
// executor runs the commit; whatever is still in flight is returned when nothing new is submitted.
std::shared_ptr<qelp::MediaCommitOperation> DiskImage::pollAutosave(qelp::MediaCommitExecutor& executor,
                                                                    bool force) {
  // Modification marks are cleared only once a submitted commit has finished, so changes stay
  // marked while a save is pending.
  if (tracker.collectFinished(logCategory)) {
    trackModified.fill(false);
    quarterTrackModified.fill(false);
    dirty = false;
  }
  if (!tracker.saveIsDue(saveEligible(), force)) return tracker.inFlight;

  auto record = std::make_shared<PendingWriteBack>();
  // Failure leaves lastError set by prepareWriteBack, and the tracker records it.
  if (!prepareWriteBack(*record)) {
    tracker.noteFailure(lastError);
    return tracker.inFlight;
  }
  // An invalid record after a successful prepare means there was nothing to write.
  if (!record->valid) return tracker.inFlight;
  return tracker.submit(executor, [record] {
    qelp::MediaCommitResult result;
    result.ok = record->commit(result.error, &result.divertedPath);
    return result;
  });
}

// Same preparation as the autosave, but committed synchronously; marks are cleared only after a
// successful commit, so a failed flush keeps the changes for a later attempt.
bool DiskImage::flush() {
  if (!saveEligible()) return true;
  PendingWriteBack record;
  if (!prepareWriteBack(record)) return false;
  if (!record.valid) return true;
  std::string error;
  std::string diverted;
  if (!record.commit(error, &diverted)) {
    lastError = error;
    return false;
  }
  if (!diverted.empty()) tracker.divertedPath = diverted;
  trackModified.fill(false);
  quarterTrackModified.fill(false);
  dirty = false;
  return true;
}

bool DiskImage::nameHoldsMountedFile() const { return imageNameHoldsMountedFile(path, mountIdentity); }

bool DiskImage::reportMissingTrksSlot(const std::vector<int>& quarterTracks, std::string& error) {
  std::string items;
  for (size_t i = 0; i < quarterTracks.size(); ++i) {
    if (i != 0) items += ", ";
    items += quarterTrackName(quarterTracks[i]);
  }
  error =
      "track " + items +
      " was modified but has no writable slot in this WOZ's TRKS table, so its bit cells cannot be written "
      "back. Nothing was saved and the changes are kept in memory until the run ends, which then fails.";
  logWarn(logCategory, "Save refused \u2014 " + error);
  return false;
}

// Builds a self-contained record from the in-memory tracks: WOZ and NIB images become the whole
// file's bytes, sector images carry every track's nibbles for the commit to decode.
bool DiskImage::prepareWriteBack(PendingWriteBack& out) {
  out = PendingWriteBack{};
  if (!saveEligible()) return true;

  if (isWoz) {
    if (wozFile.size() < woz::headerBytes) {
      lastError = "WOZ raw buffer missing (load did not populate)";
      return false;
    }
    std::vector<int> missing;
    // Each modified bit-cell quarter track needs a slot that fits, e.g. 51200 bits need (51200 +
    // 7) / 8 = 6400 bytes from trksByteOffset inside the file.
    for (int q = 0; q < quarterTrackCount; ++q) {
      if (!quarterTrackModified[q] || fluxTrackLength[q] != 0) continue;
      const u64 bits = trksBitCount[q];
      if (trksSlotBytes[q] == 0 || bits == 0 || quarterTrackBits[q].size() < bits ||
          trksByteOffset[q] + (bits + 7) / 8 > wozFile.size()) {
        missing.push_back(q);
      }
    }
    if (!missing.empty()) return reportMissingTrksSlot(missing, lastError);
    // Runs only after the slot check passes, so a refused save changes nothing in wozFile.
    if (!rewriteWozFluxTracks()) return false;

    int count = 0;
    for (int q = 0; q < quarterTrackCount; ++q) {
      if (!quarterTrackModified[q]) continue;
      ++count;
      // FLUX tracks and tracks without bits are counted in the summary but written elsewhere or
      // not at all.
      if (fluxTrackLength[q] != 0 || trksBitCount[q] == 0) continue;
      // Cells go back most significant bit first; bits past the last cell keep their value.
      u8* region = wozFile.data() + trksByteOffset[q];
      const std::vector<u8>& cells = quarterTrackBits[q];
      for (u64 k = 0; k < trksBitCount[q]; ++k) {
        // For k = 10 this sets or clears bit 0x20 of the region's byte 1.
        const u8 mask = static_cast<u8>(0x80 >> (k % 8));
        if (cells[k]) {
          region[k / 8] |= mask;
        } else {
          region[k / 8] &= static_cast<u8>(~mask);
        }
      }
    }
    std::fill(wozFile.begin() + 8, wozFile.begin() + 12, u8{0});  // the commit fills in the CRC
    out.kind = WriteBackKind::WholeFile;
    out.data = wozFile;
    out.isWoz = true;
    out.summary =
        "Saved " + counted(static_cast<u64>(count), "modified quarter-track") + " to " + path + " (.woz)";
  } else if (isNib) {
    const int perTrack = isCNib2 ? cnib2NibblesPerTrack : nibblesPerTrack;
    if (isCNib2) {
      std::vector<i32> overflowing;
      for (int t = 0; t < trackCount; ++t) {
        const u8* nibbles = trackNibbles(t);
        // Any nibble between 6384 and nibblesPerTrack other than 0xFF is data the CNib2 layout
        // would drop.
        if (trackModified[t] && std::any_of(nibbles + cnib2NibblesPerTrack, nibbles + nibblesPerTrack,
                                            [](u8 n) { return n != 0xFF; })) {
          overflowing.push_back(t);
        }
      }
      if (!overflowing.empty()) {
        lastError =
            "track " + formatTrackList(overflowing) +
            " carries data past nibble 6384, which this image's CNib2 6384-per-track layout has nowhere "
            "to store. Nothing was saved and the changes are kept in memory; convert the image to a "
            "full 6656-per-track .nib or to WOZ to keep writing to it.";
        logWarn(logCategory, "Save refused \u2014 " + lastError);
        return false;
      }
    }
    out.kind = WriteBackKind::WholeFile;
    // The file is the tracks in order, trackCount × perTrack bytes.
    out.data.reserve(static_cast<size_t>(trackCount) * static_cast<size_t>(perTrack));
    for (int t = 0; t < trackCount; ++t) {
      out.data.insert(out.data.end(), trackNibbles(t), trackNibbles(t) + perTrack);
    }
    out.summary = std::string("Saved (.nib") + (isCNib2 ? " CNib2 6384/track" : "") +
                  (wrapped ? ", 2IMG-wrapped" : "") + "): " + path;
  } else {
    const bool thirteen = sectorsPerTrack == 13;
    out.kind = thirteen ? WriteBackKind::Sector13 : WriteBackKind::Sector16;
    out.sectorOrder = sectorOrder;
    // Unmodified tracks are copied too, since the commit may decode from all of them.
    out.allTrackNibbles.resize(trackCount);
    for (int t = 0; t < trackCount; ++t) {
      std::copy_n(trackNibbles(t), nibblesPerTrack, out.allTrackNibbles[static_cast<size_t>(t)].begin());
      if (!trackModified[t]) continue;
      out.modifiedTracks.push_back(t);
      // modifiedTracks and modifiedTrackNibbles are parallel: the same index names a track and its
      // nibbles.
      out.modifiedTrackNibbles.push_back(out.allTrackNibbles[static_cast<size_t>(t)]);
    }
    // The commit puts "Saved <n> modified tracks" in front, with the number
    // of tracks it decoded.
    out.summary = " to " + path;
    if (thirteen) {
      out.summary += " (13-sector)";
    } else if (wrapped) {
      out.summary += " (2IMG envelope preserved)";
    }
  }

  if (wrapped) {
    out.wrapperHeader = wrapperHeader;
    out.wrapperTrailer = wrapperTrailer;
    // Only whole-file records fill data here, so sector saves leave the wrapper length to the
    // commit.
    if (!out.data.empty()) updateMacBinaryDataLength(out.wrapperHeader, out.wrapperTrailer, out.data.size());
  }
  out.savedNote = savedLineNote;
  out.stamp(mediumId, path, mountIdentity);
  // Counted for every prepared record, whether or not its commit later succeeds.
  ++irreversibleEffectCounter;
  return true;
}
