#include "disk2/DiskIICard.h"

#include <cmath>
#include <cstdio>

#include "core/SlotBus.h"
#include "disk2/SequencerProm.h"
#include "media/MediaWriteDefault.h"
#include "services/DebugSwitches.h"
#include "services/Logger.h"

namespace {

constexpr const char* logCategory = "Disk II";

// Where a stepper pattern (bit k = phase k energised) pulls the head, as a
// position within a cycle of eight quarter tracks; -1 = no pull. A single
// phase holds the head on an even quarter track, two adjacent phases between
// them; opposite or three phases pull nowhere in particular.
constexpr i8 stepperTarget[16] = {-1, 0, 2, 1, 4, -1, 3, -1, 6, 7, -1, -1, 5, -1, -1, -1};

template <typename... Args>
std::string format(const char* pattern, Args... args) {
  char buffer[160];
  std::snprintf(buffer, sizeof buffer, pattern, args...);
  return buffer;
}

}  // namespace

DiskIICard::DiskIICard(int slot)
    : cardSlot(slot),
      proms(slot),
      writeEnabled(mediaWriteBackDefault()),
      debugDisk(debugSwitches().debugDisk) {}

DiskIICard::~DiskIICard() { (void)flushAll(); }

// ---- PROM files ----

bool DiskIICard::loadBootProm(const std::string& path, std::string& error) {
  return proms.loadBootProm(path, error);
}

bool DiskIICard::loadLssProm(const std::string& path, bool useSequencer) {
  return proms.loadLssProm(path, useSequencer);
}

bool DiskIICard::load13SectorBootProm(const std::string& path) { return proms.load13SectorBootProm(path); }

bool DiskIICard::load13SectorLssProm(const std::string& path) { return proms.load13SectorLssProm(path); }

bool DiskIICard::loadBootProm(DataFile& file, std::string& error) { return proms.loadBootProm(file, error); }

bool DiskIICard::loadLssProm(DataFile& file, bool useSequencer) {
  return proms.loadLssProm(file, useSequencer);
}

bool DiskIICard::load13SectorBootProm(DataFile& file) { return proms.load13SectorBootProm(file); }

bool DiskIICard::load13SectorLssProm(DataFile& file) { return proms.load13SectorLssProm(file); }

// ---- front end after a machine reset ----

void DiskIICard::homeHeads() {
  headQuarterTrack.fill(0);
  gateNibbleIndex.fill(0);
  gateCycles = 0;
}

void DiskIICard::syncIwmMirror() {
  if (!iwm || iwm->has35DriveAttached()) return;
  DiskImage& disk = drives[static_cast<size_t>(selectedDrive)];
  iwm->attach525(disk.mounted ? &disk : nullptr, headQuarterTrack[static_cast<size_t>(selectedDrive)]);
}

// ---- I/O ----

// On the sequencer path an access is dated at the bus cycle it falls on and
// the sequencer is brought up to it before the switch takes effect; diskCycle
// returns to the instruction's start afterwards. The guest's write loop
// depends on it: STA $C08D,X then ORA $C08C,X hold Q6 high for exactly one
// bit cell (8 ticks) only when each access is dated at its own cycle.
u8 DiskIICard::ioRead(u8 reg) {
  reg &= 0x0F;
  if (!sequencerMode) {
    const u8 value = readRegister(reg);
    updateClockFollowing();
    return value;
  }
  const u64 undated = diskClock();
  diskCycle += accessOffset(cyclesIntoInstruction());
  u8 value;
  if (isUsualDataRead(reg)) {
    value = sequencerDataRead(reg, 1);
  } else {
    runSequencer(0);
    value = readRegister(reg);
  }
  diskCycle = undated;
  if (clockFollowingMayChange()) updateClockFollowing();
  return value;
}

void DiskIICard::ioWrite(u8 reg, u8 value) {
  reg &= 0x0F;
  if (!sequencerMode) {
    writeRegister(reg, value);
    updateClockFollowing();
    return;
  }
  const u64 undated = diskClock();
  diskCycle += accessOffset(cyclesIntoInstruction());
  runSequencer(0);
  writeRegister(reg, value);
  diskCycle = undated;
  if (clockFollowingMayChange()) updateClockFollowing();
}

i32 DiskIICard::cyclesIntoInstruction() const {
  // The card is ticked after every instruction (or follows the machine
  // clock), so its diskCycle stands at the start of the running one, as the
  // machine clock does.
  if (!bus) return 0;
  if (bus->inFlightCyclesRef) return *bus->inFlightCyclesRef;
  if (!bus->currentCycle || !bus->cycleCounterRef) return 0;
  return static_cast<i32>(bus->currentCycle() - *bus->cycleCounterRef);
}

u64 DiskIICard::accessOffset(i32 cycles) const {
  if (cycles <= 0) return 0;
  if (clockRatio == 1.0) return static_cast<u64>(cycles);
  return static_cast<u64>(cycles * clockRatio + cycleFraction);
}

u8 DiskIICard::readRegister(u8 reg) {
  const bool q6Before = q6;
  dispatchSwitch(reg);
  if (iwmCompatible && ((reg == 14 && q6Before) || (reg == 12 && q7))) {
    if (sequencerMode) runSequencer(1);
    return reg == 14 ? statusRegister() : handshakeRegister;
  }
  if (reg & 1) return floatingBus();
  if (sequencerMode) return sequencerDataRead(reg, 1);
  return legacyDataRead(reg);
}

void DiskIICard::writeRegister(u8 reg, u8 value) {
  const bool q6Before = q6;
  dispatchSwitch(reg);
  if (iwmCompatible && reg == 15 && q6Before && !motorRuns()) modeRegister = value;
  writeLatch = value;
  // A data load restarts the nibble clock: the byte reaches the track 32 disk cycles later.
  if (!sequencerMode && q7 && reg == 13) gateCycles = 0;
}

const u8* DiskIICard::activeBootProm() const {
  return thirteenSectorMode ? proms.bootProm13.data() : proms.bootProm16.data();
}

u8 DiskIICard::readSlotRom(u8 offset) {
  if (debugDisk && !loggedPromEntry) {
    loggedPromEntry = true;
    logInfo(logCategory, format("PROM entered (first slot ROM read at offset $%02X)", offset));
    offerSlotRom();
  }
  return activeBootProm()[offset];
}

void DiskIICard::offerSlotRom() {
  if (bus) bus->setDirectSlotRom(slot, debugDisk && !loggedPromEntry ? nullptr : activeBootProm());
}

bool DiskIICard::peekSlotRom(u8 offset, u8& out) {
  out = activeBootProm()[offset];
  return true;
}

// ---- soft switches ----

void DiskIICard::dispatchSwitch(u8 reg) {
  if (!traceSink) {
    softSwitch(reg);
    return;
  }
  const int driveBefore = selectedDrive;
  const int quarterTrackBefore = headQuarterTrack[static_cast<size_t>(driveBefore)];
  const bool motorRanBefore = motorRuns();
  const bool q7Before = q7;
  softSwitch(reg);
  traceSwitch(reg, driveBefore, quarterTrackBefore, motorRanBefore, q7Before);
}

void DiskIICard::softSwitch(u8 reg) {
  if (debugDisk && !loggedFirstSwitch) {
    loggedFirstSwitch = true;
    logInfo(logCategory, format("first soft switch hit (low4=$%X)", reg));
  }
  if (sequencerMode) {
    sequencerSwitch(reg);
    return;
  }
  switch (reg) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7: {
      phases[reg >> 1] = (reg & 1) != 0;
      if (motorRuns()) setPhases(latchedPhasePattern());
      break;
    }
    case 8:
      if (motorRuns() && motorOffCountdown <= 0) {
        motorOffCountdown = motorOffDelay();
        if (iwmCompatible && (modeRegister & 0x04)) motorStopped();
      }
      break;
    case 9:
      if (!motorRuns()) {
        gateCycles = 0;
        spinning.exchange(true);
        applyLatchedPhases();
        if (noiseSink) noiseSink->motorChanged(true, drives[static_cast<size_t>(selectedDrive)].mounted);
        logMotorOn();
      }
      spinning.exchange(true);
      motorOffCountdown = 0;
      break;
    case 10:
    case 11:
      selectDrive(reg - 10);
      break;
    case 12:
    case 13:
      q6 = reg == 13;
      break;
    default:
      q7 = reg == 15;
      break;
  }
}

void DiskIICard::logMotorOn() {
  if (!debugDisk || loggedMotorOn) return;
  loggedMotorOn = true;
  const size_t d = static_cast<size_t>(selectedDrive);
  logInfo(logCategory, format("motor ON (drive %d, head at quarter-track %d, disk %s)", selectedDrive + 1,
                              headQuarterTrack[d], drives[d].mounted ? "loaded" : "MISSING"));
}

void DiskIICard::selectDrive(int drive) {
  if (drive == selectedDrive) return;
  if (motorState != 0) {
    // The old drive's batch goes to its own disk; its rotation is parked and
    // the new drive's picks up where it was left.
    settleHeldFlux();
    stopRotation(selectedDrive);
    selectedDrive = drive;
    resumeRotation(drive);
    sequencerIndex |= sequencer::pulseBit;
    writeFluxStart = q7 ? sequencerTick : 0;
    fluxCursor.valid = false;
  }
  selectedDrive = drive;
  if (motorRuns()) applyLatchedPhases();
  syncIwmMirror();
}

// ---- motor ----

i32 DiskIICard::motorOffDelay() const {
  const double seconds = iwmCompatible ? motorOffSecondsIwm : motorOffSecondsDiskII;
  const double hz = nominalClockHz > 0 ? nominalClockHz : cpuClockHz;
  return static_cast<i32>(seconds * hz + 0.5);
}

void DiskIICard::motorStopped() {
  motorOffCountdown = 0;
  spinning.exchange(false);
  if (traceSink) {
    flushSeekTrace();
    emitTrace(tracePrefix(selectedDrive) + " motor stopped");
  }
  if (motorState == 2) {
    motorState = 0;
    settleHeldFlux();
    writeFluxStart = sequencerTick;
    stopRotation(selectedDrive);
  }
  if (noiseSink) noiseSink->motorChanged(false, drives[static_cast<size_t>(selectedDrive)].mounted);
}

// ---- stepper ----

void DiskIICard::setPhases(u8 pattern) {
  const size_t drive = static_cast<size_t>(selectedDrive);
  phasePattern[drive] = pattern & 0x0F;
  int target = stepperTarget[pattern & 0x0F];
  i32& head = headQuarterTrack[drive];

  if (target < 0) {
    // Two opposite phases right after a step pull the head back where it
    // came from: the step never happened as far as the noise is concerned.
    const u8 p = pattern & 0x0F;
    const bool opposite = p == 5 || p == 10;
    if (opposite && stepRecord.stepDrive == selectedDrive && head == stepRecord.stepTo &&
        diskCycle - stepRecord.stepCycle < stepUndoCycles) {
      head = stepRecord.stepFrom;
      rescaleRotation(selectedDrive, stepRecord.stepTo, stepRecord.stepFrom);
      stepRecord = StepRecord{};
      syncIwmMirror();
      return;
    }
    flushStepNoise();
    return;
  }

  flushStepNoise();
  const int current = head;
  if (((target ^ current) & 7) == 4) return;  // pulled from exactly opposite: no torque
  // The nearest quarter track held by that phase pattern.
  target |= current & ~7;
  if (target < current - 4) {
    target += 8;
  } else if (target > current + 4) {
    target -= 8;
  }
  if (target < 0 && noiseSink) noiseSink->headAtStop(diskCycle);
  const int moved = target < 0 ? 0 : (target > maxQuarterTrack ? maxQuarterTrack : target);
  head = moved;
  if (moved == current) return;
  rescaleRotation(selectedDrive, current, moved);
  stepRecord = StepRecord{diskCycle, selectedDrive, current, moved, noiseSink != nullptr};
  syncIwmMirror();
}

void DiskIICard::applyLatchedPhases() {
  if (!iwmCompatible) return;
  setPhases(latchedPhasePattern());
}

void DiskIICard::flushStepNoise() {
  if (stepRecord.stepNoisePending && noiseSink)
    noiseSink->headStepped(stepRecord.stepTo / 4, stepRecord.stepCycle);
  stepRecord = StepRecord{};
}

// ---- write protection and IWM-style status ----

bool DiskIICard::isWriteProtected() const {
  const size_t drive = static_cast<size_t>(selectedDrive);
  const DiskImage& disk = drives[drive];
  // Phase 1 energised holds the sense line as a protected disk would.
  return (phasePattern[drive] & 0x02) != 0 || disk.writeProtected || disk.fileReadOnly ||
         !disk.writeBackEnabled;
}

u8 DiskIICard::statusRegister() const {
  const bool empty = !drives[static_cast<size_t>(selectedDrive)].mounted;
  return static_cast<u8>((modeRegister & 0x1F) | (spinning.load() ? 0x20 : 0) |
                         (empty || isWriteProtected() ? 0x80 : 0));
}

// ---- clocks ----

void DiskIICard::setCpuClockHz(double hz) {
  catchUpClock();
  if (hz > 0) {
    cpuClockHz = hz;
    clockRatio = nominalClockHz > 0 ? nominalClockHz / hz : 1.0;
    if (clockRatio == 1.0) cycleFraction = 0;
  }
  applyDiskClock();
  updateClockFollowing();
}

void DiskIICard::setTimingClockHz(double hz) { setCpuClockHz(hz); }

void DiskIICard::setNominalClockHz(double hz) {
  catchUpClock();
  if (hz > 0) {
    nominalClockHz = hz;
    clockRatio = hz / cpuClockHz;
    if (clockRatio == 1.0) cycleFraction = 0;
  }
  applyDiskClock();
  updateClockFollowing();
}

void DiskIICard::applyDiskClock() {
  const double hz = nominalClockHz > 0 ? nominalClockHz : cpuClockHz;
  for (DiskImage& disk : drives) disk.setClockRate(hz);
  fluxCursor.valid = false;
}

void DiskIICard::setFractionalCycles(double fraction) {
  cycleFraction = clockRatio != 1.0 && fraction >= 0 && fraction < 1 ? fraction : 0;
}

// ---- time ----

void DiskIICard::updateClockFollowing() {
  catchUpClock();
  const bool follow =
      bus && bus->cycleCounterRef && sequencerMode && motorOffCountdown <= 0 && clockRatio == 1.0;
  if (!follow) {
    followedClock = nullptr;
  } else if (followedClock != bus->cycleCounterRef) {
    followedClock = bus->cycleCounterRef;
    clockAnchor = *followedClock;
  }
  setWantsTicks(!follow);
}

void DiskIICard::onInstalled() {
  offerSlotRom();
  bus->setQuickIoRead(*this, &quickDataRead);
  updateClockFollowing();
}

void DiskIICard::onRemoving() {
  catchUpClock();
  followedClock = nullptr;
  wantsTicks = true;  // the bus rebuilds its list once the card is out
}

// The common case first: on the sequencer path, with no countdown and the
// disk clock equal to the CPU clock, the card only counts the cycles (every
// register access brings the sequencer up to date).
void DiskIICard::tick(int cycles) {
  if (followedClock) return;  // the machine clock counts these cycles already
  if (sequencerMode && motorOffCountdown <= 0 && clockRatio == 1.0 && cycles > 0) {
    diskCycle += static_cast<u64>(cycles);
    return;
  }
  tickSlowly(cycles);
}

void DiskIICard::tickSlowly(int cycles) {
  if (cycles <= 0) return;
  if (motorOffCountdown > 0) {
    // Split the call at the motor's deadline so that it stops exactly there.
    const i64 needed =
        clockRatio == 1.0 ? motorOffCountdown : static_cast<i64>(std::ceil(motorOffCountdown / clockRatio));
    if (needed < cycles) {
      tick(static_cast<int>(needed));
      tick(cycles - static_cast<int>(needed));
      return;
    }
  }
  u64 advance;
  if (clockRatio == 1.0) {
    advance = static_cast<u64>(cycles);
  } else {
    const double x = cycles * clockRatio + cycleFraction;
    advance = static_cast<u64>(x);
    cycleFraction = x - static_cast<double>(advance);
  }
  diskCycle += advance;
  if (sequencerMode) {
    // The sequencer's inputs change only at register accesses, and every
    // access first brings it up to date, so between accesses it needs to
    // catch up only where the motor stops; running it after every
    // instruction would give the same results, only slower.
    if (motorOffCountdown > 0 && static_cast<u64>(motorOffCountdown) <= advance &&
        drives[static_cast<size_t>(selectedDrive)].mounted) {
      runSequencer(0);
    }
  } else if (drives[static_cast<size_t>(selectedDrive)].mounted && spinning.load()) {
    gateCycles += static_cast<i32>(advance);
    if (gateCycles >= cyclesPerNibble) legacyNibbleGate();
  }
  if (motorOffCountdown > 0) {
    motorOffCountdown -= static_cast<i32>(advance);
    if (motorOffCountdown <= 0) motorStopped();
  }
}

// ---- resets ----

void DiskIICard::reset() {
  if (spinning.load() && noiseSink)
    noiseSink->motorChanged(false, drives[static_cast<size_t>(selectedDrive)].mounted);
  spinning.exchange(false);
  motorOffCountdown = 0;
  motorState = 0;
  q6 = q7 = false;
  phases.fill(false);
  phasePattern.fill(0);
  gateCycles = 0;
  dataLatch = 0;
  latchFresh = false;
  sequencerIndex = sequencer::pulseBit;
  dataRegister = 0;
  writeFluxCount = 0;
  writeLevel = false;
  rotationOrigin.fill(-1);
  savedRotation.fill(0);
  fluxCursor.valid = false;
  loggedPromEntry = loggedFirstSwitch = loggedMotorOn = loggedFirstNibble = false;
  offerSlotRom();
  updateClockFollowing();
}

void DiskIICard::powerOn() {
  modeRegister = 0;
  reset();
}

void DiskIICard::hardReset() { modeRegister = 0; }

// ---- media queries used by the machine ----

std::vector<qelp::AutosavedMedium*> DiskIICard::mediaList() { return {&drives[0], &drives[1]}; }

bool DiskIICard::isQuiescent() {
  for (size_t d = 0; d < driveCount; ++d) {
    const DiskImage& disk = drives[d];
    notePendingSave(static_cast<int>(d));
    if (!drivePendingOperation[d].expired()) return false;
    if (disk.dirty && !disk.sessionOnly) return false;
    if (disk.tracker.inFlight) return false;
  }
  return true;
}
