// Getting media into the drives: load into a fresh image, save the disk it
// replaces, swap it in and choose the data path. A failure at any step leaves
// the old disk mounted.

#include <string>

#include "disk2/DiskIICard.h"
#include "services/Logger.h"

namespace {

constexpr const char* logCategory = "Disk II";

}  // namespace

template <typename Loader>
bool DiskIICard::insertLoaded(int drive, Loader loadInto) {
  if (drive < 0 || drive >= driveCount) {
    logWarn(logCategory, "insertDisk: invalid drive index " + std::to_string(drive));
    return false;
  }
  flushWriteFlux();  // a batch still held for the selected drive lands first
  if (!saveOnSwap(drive)) return false;
  auto image = std::make_unique<DiskImage>();
  std::string error;
  if (!loadInto(*image, error)) {
    driveError[static_cast<size_t>(drive)] = error;
    return false;
  }
  return swapInImage(drive, *image);
}

bool DiskIICard::insertDisk(int drive, const std::string& path) {
  return insertLoaded(drive, [&](DiskImage& image, std::string& error) {
    return loadImageForDrive(path, writeEnabled, image, error);
  });
}

bool DiskIICard::insertDisk(int drive, DataFile& file) {
  return insertLoaded(drive, [&](DiskImage& image, std::string& error) {
    return loadImageForDrive(file, writeEnabled, image, error);
  });
}

bool DiskIICard::saveOnSwap(int drive) {
  DiskImage& disk = drives[static_cast<size_t>(drive)];
  if (!disk.mounted || !disk.dirty) return true;
  if (disk.flush()) return true;
  driveError[static_cast<size_t>(drive)] = disk.lastError;
  logWarn(logCategory, "Save-on-swap failed: " + disk.lastError);
  return false;
}

namespace {

// Loads into a fresh image through `load` and moves it into `out` only when
// it loaded.
template <typename Load>
bool loadFreshImage(bool writeDefault, DiskImage& out, std::string& error, Load load) {
  auto fresh = std::make_unique<DiskImage>();
  fresh->writeBackEnabled = writeDefault;
  if (!load(*fresh)) {
    // Kept for lastError, not logged: the caller reports it once.
    error = fresh->lastError;
    return false;
  }
  error.clear();
  out.moveFrom(*fresh);
  return true;
}

}  // namespace

bool DiskIICard::loadImageForDrive(const std::string& path, bool writeDefault, DiskImage& out,
                                   std::string& error) {
  return loadFreshImage(writeDefault, out, error, [&](DiskImage& fresh) { return fresh.load(path); });
}

bool DiskIICard::loadImageForDrive(DataFile& file, bool writeDefault, DiskImage& out, std::string& error) {
  return loadFreshImage(writeDefault, out, error, [&](DiskImage& fresh) { return fresh.load(file); });
}

void DiskIICard::notePendingSave(int drive) {
  const size_t d = static_cast<size_t>(drive);
  if (drives[d].tracker.inFlight) drivePendingOperation[d] = drives[d].tracker.inFlight;
}

bool DiskIICard::swapInImage(int drive, DiskImage& image) {
  const size_t d = static_cast<size_t>(drive);
  notePendingSave(drive);
  if (!drivePendingOperation[d].expired()) {
    driveError[d] = "the previous disk in this drive is still being saved \u2014 retry in a moment";
    return false;
  }
  drives[d].moveFrom(image);
  drives[d].setClockRate(nominalClockHz > 0 ? nominalClockHz : cpuClockHz);
  driveError[d].clear();
  gateNibbleIndex[d] = 0;
  if (drive == selectedDrive) gateCycles = 0;
  (void)chooseDataPath(true);
  fluxCursor.valid = false;
  if (motorState != 0) {
    sequencerTick = 2 * diskCycle;
  } else if (sequencerMode && spinning.load()) {
    // The disk was turning on the legacy path: the sequencer takes it over.
    motorState = motorOffCountdown > 0 ? 2 : 1;
    startRotation();
  }
  syncIwmMirror();
  return true;
}

bool DiskIICard::chooseDataPath(bool warn) {
  catchUpClock();
  const bool sequencerWasOn = sequencerMode;
  sequencerMode = proms.sequencerRequested || drives[0].isWoz || drives[1].isWoz;
  const DiskImage& deciding = drives[0].mounted ? drives[0] : drives[1];
  const bool thirteenSectorDisk = deciding.mounted && deciding.sectorsPerTrack == 13;
  thirteenSectorMode = thirteenSectorDisk && proms.bootProm13Valid;
  if (warn && thirteenSectorDisk && !thirteenSectorMode) {
    logWarn(
        logCategory,
        "13-sector disk mounted but the 341-0009 boot PROM (roms/disk2_13.rom) is missing \u2014 it won't "
        "boot");
  }
  if (thirteenSectorMode) sequencerMode = true;
  offerSlotRom();  // the 16- or 13-sector page
  if (sequencerWasOn && !sequencerMode && motorState != 0) {
    // The legacy path carries on with the spindle as it is.
    motorState = 0;
    writeFluxCount = 0;
    writeLevel = false;
    rotationOrigin.fill(-1);
    savedRotation.fill(0);
  }
  updateClockFollowing();
  return thirteenSectorDisk;
}

bool DiskIICard::flushAll() {
  bool ok = true;
  for (int drive = 0; drive < driveCount; ++drive) {
    flushWriteFlux();
    DiskImage& disk = drives[static_cast<size_t>(drive)];
    if (!disk.mounted || !disk.dirty || disk.flush()) continue;
    driveError[static_cast<size_t>(drive)] = disk.lastError;
    logWarn(logCategory,
            "The disk in drive " + std::to_string(drive + 1) + " was not saved: " + disk.lastError);
    ok = false;
  }
  return ok;
}

const std::string& DiskIICard::lastError(int drive) const {
  static const std::string none;
  if (drive < 0 || drive >= driveCount) return none;
  const size_t d = static_cast<size_t>(drive);
  return driveError[d].empty() ? drives[d].lastError : driveError[d];
}
