/*
 * Keeps one Disk II medium: its nibble tracks, its quarter-track caches and the state that decides
 * whether it may be saved. Each load flushes the current medium, loads into a fresh object and
 * moves that in only on success. clear and markLoaded reset the format and save flags, and every
 * nibble write raises the tracker's dirty generation. Edits and clock changes drop derived bit
 * cells and flux times, which are rebuilt when next asked for.
 */
#include "media/DiskImage.h"

#include <algorithm>
#include <memory>

#include "media/ImageFileWriter.h"
#include "media/MediaWriteDefault.h"

namespace {
// 35 tracks x 6,656 nibbles = 232,960 bytes in one block.
constexpr size_t trackBytesTotal = static_cast<size_t>(DiskImage::trackCount) * DiskImage::nibblesPerTrack;
}

DiskImage::DiskImage() : writeBackEnabled(mediaWriteBackDefault()), nibbleTracks(trackBytesTotal, 0xFF) {}

void DiskImage::resetNibbleWriteStates() { nibbleWriteState.fill(NibbleWriteState{}); }

void DiskImage::fillTracksWithSync() { nibbleTracks.assign(trackBytesTotal, 0xFF); }

template <typename Loader>
bool DiskImage::loadFresh(Loader loader) {
  // After a move the track block is empty; clear gives it back its full size so later indexing
  // stays in range.
  if (nibbleTracks.empty()) clear();
  // Whatever the guest changed on the current disk is saved before another
  // file is even read, so mounting a new disk never loses those changes.
  if (!flush()) return false;

  auto fresh = std::make_unique<DiskImage>();
  fresh->clockHz = clockHz;
  fresh->writeBackEnabled = writeBackEnabled;
  // Only the error text is kept; the fresh object is discarded and the mounted medium is
  // untouched.
  if (!loader(*fresh)) {
    lastError = fresh->lastError;
    return false;
  }
  moveFrom(*fresh);
  // path already names the newly mounted file here.
  removeStaleTempFiles(path);
  return true;
}

bool DiskImage::load(const std::string& filePath) {
  return loadFresh([&](DiskImage& fresh) { return fresh.loadFile(filePath); });
}

bool DiskImage::load(DataFile& file) {
  return loadFresh([&](DiskImage& fresh) { return fresh.loadFile(file); });
}

bool DiskImage::loadWithOrder(const std::string& filePath, int order) {
  return loadFresh([&](DiskImage& fresh) { return fresh.loadSectorImageWithOrder(filePath, order); });
}

// Self-move is skipped, since moving an object into itself would leave its members in moved-from
// states.
void DiskImage::moveFrom(DiskImage& other) {
  if (&other == this) return;
  *this = std::move(other);
}

void DiskImage::clear() {
  mounted = isNib = isCNib2 = isWoz = wrapped = writeProtected = fileReadOnly = sessionOnly = false;
  wrapperHeader.clear();
  wrapperTrailer.clear();
  damageNote.clear();
  wozWriteProtectAt = 0;
  wozCrcChecked = false;
  path.clear();
  mountIdentity = {};
  wozCompatibleHardware = wozRequiredRam = 0;
  bitTiming = defaultBitTiming;

  resetNibbleWriteStates();
  fillTracksWithSync();
  trackModified.fill(false);
  dirty = false;

  resetTrackCaches();

  wozFile.clear();
  trksByteOffset.fill(0);
  trksSlotBytes.fill(0);
  trksBitCount.fill(0);
  quarterTrackModified.fill(false);
  wozAddRefused.fill(false);
  fluxTrackLength.fill(0);
  wozFluxEntryOffset.fill(0);
  for (auto& times : fluxTrackTimes) times.clear();

  tracker.reset();
  mediumId = 0;
}

// Leaves the track contents, sessionOnly and writeBackEnabled as they are; only format, protection
// and change flags return to a plain writable medium.
void DiskImage::markLoaded(const std::string& filePath) {
  path = filePath;
  mounted = true;
  isNib = isCNib2 = isWoz = wrapped = writeProtected = fileReadOnly = false;
  wrapperHeader.clear();
  wrapperTrailer.clear();
  damageNote.clear();
  wozWriteProtectAt = 0;
  wozCrcChecked = false;
  wozCompatibleHardware = wozRequiredRam = 0;
  bitTiming = defaultBitTiming;
  trackModified.fill(false);
  dirty = false;
  lastError.clear();
  resetTrackCaches();
}

MediaStatus DiskImage::status() const {
  return tracker.statusOf(mounted, dirty, path, writeBackEnabled && !writeProtected && !sessionOnly,
                          sessionOnly);
}

u8 DiskImage::nibbleAt(int track, int position) const {
  if (!mounted || track < 0 || track >= trackCount) return 0xFF;
  // Wraps any position into 0..6655, negatives included: -1 gives (-1 + 6656) % 6656 = 6655.
  const int index = ((position % nibblesPerTrack) + nibblesPerTrack) % nibblesPerTrack;
  return trackNibbles(track)[index];
}

void DiskImage::pokeNibble(int track, int position, u8 value) {
  if (!mounted || track < 0 || track >= trackCount || writeProtected || fileReadOnly || isWoz) return;
  u8& stored = trackNibbles(track)[((position % nibblesPerTrack) + nibblesPerTrack) % nibblesPerTrack];
  // Rewriting the same value leaves the medium clean and its caches intact.
  if (stored == value) return;
  stored = value;
  trackModified[track] = true;
  ++tracker.dirtyGeneration;
  dirty = true;
  invalidateTrack(track);
}

void DiskImage::setClockRate(double hz) {
  const double rounded = hz + 0.5;
  // Rounds to the nearest hertz; the negated test also rejects NaN. 1022727.4 becomes 1022727.
  if (!(rounded >= 511363.0 && rounded < 2045455.0)) return;
  const i32 rate = static_cast<i32>(rounded);
  if (rate == clockHz) return;
  clockHz = rate;
  for (int q = 0; q < quarterTrackCount; ++q) {
    if (fluxTrackLength[q] == 0) continue;
    // Converts 125 ns units to ticks (two per cycle), rounding up: length 400,000 at 1,022,727 Hz
    // gives 102,273 ticks.
    fluxTrackTicks[q] =
        static_cast<i32>((u64{fluxTrackLength[q]} * static_cast<u64>(rate) + 3999999) / 4000000);
    quarterTrackBitsValid[q] = false;
    quarterTrackFluxValid[q] = false;
  }
}

void DiskImage::resetTrackCaches() {
  quarterTrackBitsValid.fill(false);
  quarterTrackFluxValid.fill(false);
  for (auto& bits : quarterTrackBits) bits.clear();
  for (auto& times : quarterTrackFluxTimes) times.clear();
  fluxTrackTicks.fill(0);
  readCellCache.built = false;
}

void DiskImage::invalidateTrack(int track) {
  if (track < 0 || track >= trackCount) return;
  // A whole track's data lives in quarter-track slot 4t, the slot nearestTrackSlot picks for
  // non-WOZ media.
  const int slot = 4 * track;
  quarterTrackBitsValid[slot] = false;
  quarterTrackFluxValid[slot] = false;
  quarterTrackBits[slot].clear();
  quarterTrackFluxTimes[slot].clear();
}

bool DiskImage::saveEligible() const {
  return mounted && dirty && writeBackEnabled && !writeProtected && !sessionOnly;
}
