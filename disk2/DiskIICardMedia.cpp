// Getting media into the drives: load into a fresh image, save the disk it
// replaces, swap it in and choose the data path. A failure at any step leaves
// the old disk mounted.

#include <string>

#include "disk2/DiskIICard.h"
#include "services/Logger.h"

namespace {

constexpr const char* logCategory = "Disk II";

}  // namespace

bool DiskIICard::insertDisk(int drive, const std::string& path) {
  if (drive < 0 || drive >= driveCount) {
    logWarn(logCategory, "insertDisk: invalid drive index " + std::to_string(drive));
    return false;
  }
  if (!saveOnSwap(drive)) return false;
  auto image = std::make_unique<DiskImage>();
  std::string error;
  if (!loadImageForDrive(path, writeEnabled, *image, error)) {
    driveError[static_cast<size_t>(drive)] = error;
    return false;
  }
  error = sequencerRefusal(drive, *image);
  if (!error.empty()) {
    driveError[static_cast<size_t>(drive)] = error;
    logWarn(logCategory, "Insert failed: " + error);
    return false;
  }
  return swapInImage(drive, *image);
}

bool DiskIICard::saveOnSwap(int drive) {
  DiskImage& disk = drives[static_cast<size_t>(drive)];
  if (!disk.mounted || !disk.dirty) return true;
  if (disk.flush()) return true;
  driveError[static_cast<size_t>(drive)] = disk.lastError;
  logWarn(logCategory, "Save-on-swap failed: " + disk.lastError);
  return false;
}

bool DiskIICard::loadImageForDrive(const std::string& path, bool writeDefault, DiskImage& out,
                                   std::string& error) {
  auto fresh = std::make_unique<DiskImage>();
  fresh->writeBackEnabled = writeDefault;
  if (!fresh->load(path)) {
    error = fresh->lastError;
    logWarn(logCategory, "Insert failed: " + error);
    return false;
  }
  error.clear();
  out.moveFrom(*fresh);
  return true;
}

std::string DiskIICard::sequencerRefusal(int drive, const DiskImage& image) const {
  const DiskImage& other = drives[static_cast<size_t>(1 - drive)];
  const std::string refused = "Refused " + image.path + ": ";
  const char* notYet = ", and this version of the card has no logic state sequencer";
  if (proms.sequencerRequested) {
    return refused + "the Disk II sequencer PROM (" + DiskIIProms::lssPromFile +
           ") is loaded, so every disk " + "would run through the logic state sequencer" + notYet;
  }
  if (image.isWoz || other.isWoz)
    return refused + "WOZ bit-cell media need the logic state sequencer" + notYet;
  // The first mounted drive decides whether the card runs a 13-sector disk.
  const DiskImage& deciding = drive == 0 || !other.mounted ? image : other;
  if (deciding.sectorsPerTrack == 13 && proms.bootProm13Valid) {
    return refused + "13-sector disks need the logic state sequencer" + notYet;
  }
  return {};
}

bool DiskIICard::swapInImage(int drive, DiskImage& image) {
  const size_t d = static_cast<size_t>(drive);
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
  syncIwmMirror();
  return true;
}

bool DiskIICard::chooseDataPath(bool warn) {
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
  return thirteenSectorDisk;
}

bool DiskIICard::flushAll() {
  bool ok = true;
  for (int drive = 0; drive < driveCount; ++drive) {
    DiskImage& disk = drives[static_cast<size_t>(drive)];
    if (!disk.mounted || !disk.dirty || disk.flush()) continue;
    driveError[static_cast<size_t>(drive)] = disk.lastError;
    logWarn(logCategory, "Flush failed for drive " + std::to_string(drive + 1) + ": " + disk.lastError);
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
