// Sony35Drive: status lines, commands, the spinning track and eject.
// Flux reads and writes are in Sony35DriveFlux.cpp.

#include "storage35/Sony35Drive.h"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "core/ByteStream.h"
#include "services/Logger.h"
#include "storage35/SenseTrace.h"

namespace {

// Tag under which eject warnings and the eject notice are logged.
constexpr const char* logCategory = "Sony35";

// The last [SENSE] answer printed by any drive.
struct LastSense {
  // Shared by every drive; the mutex guards the three fields, whose -1 and null values mean
  // nothing has been printed yet.
  std::mutex mutex;
  const void* drive = nullptr;
  int index = -1;
  int value = -1;
};
LastSense& lastSense() {
  static LastSense last;
  return last;
}

}  // namespace

// Each eject completion holds only a weak reference to this token, so destroying the drive expires
// it and later completions return at once.
Sony35Drive::Sony35Drive() : lifeToken(std::make_shared<int>(0)) {}

void Sony35Drive::attachImage(qelp::Disk35Image* medium) {
  // A new medium ends any write continuation and drops the cached track, which belonged to the old
  // one.
  image = medium;
  lastWriteEnd = noWriteEnd;
  writeLatched = false;
  forgetTrack();
}

void Sony35Drive::setClockHz(double hz) {
  // The negated test also turns away NaN; an unchanged clock keeps the cache.
  if (!(hz > 0) || hz == clockHz) return;
  clockHz = hz;
  const u64 c = static_cast<u64>(std::llround(hz));
  for (int z = 0; z < zoneCount; ++z)
    zonePeriods[static_cast<size_t>(z)] = c * 60 / zoneRpm[static_cast<size_t>(z)];
  forgetTrack();
}

// ---- router ----

void Sony35Drive::latch(u8 phases, u64 cycle) {
  previousLatch = phaseLatch;
  phaseLatch = phases & 15;
  lastCycle = cycle;
  // Only a rising LSTRB edge acts: latching 0x0A after 0x02 with SEL off strobes index 2 (motor
  // on), while holding 0x0A again does nothing.
  if ((phaseLatch & 8) && !(previousLatch & 8)) strobe((phaseLatch & 7) | (headSelect ? 8 : 0));
}

void Sony35Drive::setHeadSelect(bool on) {
  if (on == headSelect) return;
  headSelect = on;
  // The other side is a different track, so the cache is dropped.
  forgetTrack();
}

void Sony35Drive::powerReset() {
  if (motorOn && sound) sound->motorChanged(false, diskMounted());
  motorOn = false;
  lastWriteEnd = noWriteEnd;
  writeLatched = false;
  // After a power reset a mounted disk does not report a switch change.
  switchAcknowledged = diskMounted();
  track = 0;
  phaseLatch = 0;
}

// ---- status lines ----

int Sony35Drive::sense(u64 cycle) {
  const int index = (phaseLatch & 7) | (headSelect ? 8 : 0);
  const bool mounted = diskMounted();
  int value = 0;
  switch (index) {
    case senseStepDirection:
      value = stepTowardZero ? 1 : 0;
      break;
    // Indexes 1 and 6 read 1 at all times.
    case 1:
    case 6:
      value = 1;
      break;
    case senseMotorOff:
      value = motorOn ? 0 : 1;
      break;
    case senseSwitchChanged:
      // Reads 1 after an eject until the host strobes command 12.
      value = switchAcknowledged ? 0 : 1;
      break;
    case senseNoDisk:
    case senseNoDiskToo:
      value = mounted ? 0 : 1;
      break;
    case senseWriteEnabled:
      value = image && image->isWriteProtected() ? 0 : 1;
      break;
    case senseNotTrack0:
      value = track == 0 ? 0 : 1;
      break;
    case senseTachometer:
      if (mounted && motorOn) {
        const u64 p = static_cast<u64>(revolutionPeriod(track, headSelect ? 1 : 0));
        const u64 pulse = p / tachometerPulses;
        // High for the first part of each of the 60 pulse periods: with p = 155,745, pulse = 2,595
        // and the line reads 1 while the phase within it is below 1,297. The pulse > 0 test keeps
        // a period under 60 cycles from a modulo by zero.
        if (pulse > 0) value = (cycle % p) % pulse < p / (2 * tachometerPulses) ? 1 : 0;
      }
      break;
    default:
      break;
  }
  if (iwmSenseTraceOn()) traceSense(index, value);
  return value;
}

void Sony35Drive::traceSense(int index, int value) const {
  LastSense& last = lastSense();
  std::lock_guard<std::mutex> lock(last.mutex);
  // Repeated identical answers from the same drive print once.
  if (last.drive == this && last.index == index && last.value == value) return;
  last.drive = this;
  last.index = index;
  last.value = value;
  std::fprintf(stderr, "[SENSE] drv=%p reg=%X v=%d motor=%d disk=%d trk=%d\n", static_cast<const void*>(this),
               static_cast<unsigned>(index), value, motorOn ? 1 : 0, diskMounted() ? 1 : 0, track);
}

// ---- commands ----

void Sony35Drive::strobe(int index) {
  if (iwmSenseTraceOn()) {
    std::fprintf(stderr, "[STROBE] drv=%p reg=%X motor=%d trk=%d\n", static_cast<const void*>(this),
                 static_cast<unsigned>(index), motorOn ? 1 : 0, track);
  }
  switch (index) {
    case commandStepOut:
      stepTowardZero = false;
      break;
    case commandStep:
      step();
      break;
    case commandMotorOn:
      if (!motorOn && sound) sound->motorChanged(true, diskMounted());
      motorOn = true;
      break;
    case commandStepIn:
      stepTowardZero = true;
      break;
    case commandMotorOff:
      if (motorOn && sound) sound->motorChanged(false, diskMounted());
      motorOn = false;
      break;
    case commandEject:
      ejectCommand();
      break;
    case commandAcknowledge:
      switchAcknowledged = true;
      break;
    default:
      break;
  }
}

void Sony35Drive::step() {
  if (stepTowardZero) {
    // Stepping stops at track 0 and at track 79 without dropping the cache or making a sound.
    if (track == 0) return;
    --track;
  } else {
    if (track >= trackCount - 1) return;
    ++track;
  }
  forgetTrack();
  if (sound) sound->headStepped(track, lastCycle);
}

// ---- eject ----

void Sony35Drive::ejectCommand() {
  // A second eject is ignored while one waits for its save.
  if (!diskMounted() || ejectPending) return;
  qelp::Disk35Image::PendingWriteBack save;
  image->prepareWriteBack(save);
  // Nothing to write back: the disk leaves at once.
  if (!save.valid) {
    eject();
    return;
  }
  if (writeBackSink) {
    requestEject(std::move(save));
    return;
  }
  std::string error;
  // Without a queue the save is committed here, and a failure keeps the disk in.
  if (save.commit(error, nullptr)) {
    eject();
  } else {
    refuseEject(error);
  }
}

void Sony35Drive::requestEject(qelp::Disk35Image::PendingWriteBack&& save) {
  // The commit closure owns the save through a shared pointer, so it lasts until the queue runs
  // it; the path is copied first so the completion can tell whether the same image is still
  // mounted.
  auto shared = std::make_shared<qelp::Disk35Image::PendingWriteBack>(std::move(save));
  const std::string savedPath = shared->path;
  qelp::PendingDiskSave handed;
  handed.valid = shared->valid;
  handed.commit = [shared](std::string& error, std::string* divertedPath) {
    return shared->commit(error, divertedPath);
  };
  ejectPending = true;
  const std::weak_ptr<int> life = lifeToken;
  const bool taken =
      writeBackSink->enqueue(std::move(handed), [this, life, savedPath](bool ok, const std::string& error) {
        if (life.expired()) return;
        ejectCompleted(ok, error, savedPath);
      });
  if (taken) return;
  // The queue has shut down: the save is written here rather than lost.
  ejectPending = false;
  std::string error;
  if (shared->commit(error, nullptr)) {
    eject();
  } else {
    refuseEject(error);
  }
}

void Sony35Drive::ejectCompleted(bool ok, const std::string& error, const std::string& savedPath) {
  ejectPending = false;
  // Ejected or replaced while the save ran: nothing left to do.
  if (!diskMounted() || image->path != savedPath) return;
  if (!ok) {
    refuseEject(error);
    return;
  }
  // The guest may have changed the disk while the save ran.
  qelp::Disk35Image::PendingWriteBack again;
  image->prepareWriteBack(again);
  if (again.valid) {
    // Writes made during the save start another round through the queue.
    requestEject(std::move(again));
  } else {
    eject();
  }
}

void Sony35Drive::refuseEject(const std::string& error) {
  // Marking the image dirty again with a new generation keeps the unsaved data pending.
  image->dirty = true;
  ++image->tracker.dirtyGeneration;
  Logger::instance().warn(logCategory, "eject refused: " + error);
}

void Sony35Drive::eject() {
  if (!image) return;
  image->eject();
  forgetTrack();
  // The host sees the switch-changed line at 1 until it acknowledges.
  switchAcknowledged = false;
  writeLatched = false;
  lastWriteEnd = noWriteEnd;
  if (sound) sound->diskInOut(0);
  logInfo(logCategory, "eject requested by host");
}

// ---- record ----

void Sony35Drive::saveState(std::vector<u8>& out) const {
  // Tag, version 1, a zero byte, flags, track, both latches and the last cycle; the track cache
  // and eject state are not recorded.
  out.insert(out.end(), {'S', 'O', 'N', 'Y'});
  appendU8(out, 1);
  appendU8(out, 0);
  u8 flags = 0;
  if (motorOn) flags |= 0x01;
  // Bit 1 is set with no image as well as with a write-protected one.
  if (!image || image->isWriteProtected()) flags |= 0x02;
  if (headSelect) flags |= 0x04;
  if (driveSelect) flags |= 0x08;
  if (stepTowardZero) flags |= 0x10;
  if (switchAcknowledged) flags |= 0x20;
  appendU8(out, flags);
  appendU8(out, static_cast<u8>(track));
  appendU8(out, phaseLatch);
  appendU8(out, previousLatch);
  appendU64LE(out, lastCycle);
}
