// Iwm: soft switches, registers, the motor timer and the two shifters.

#include "storage35/Iwm.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "media/DiskImage.h"
#include "services/Logger.h"
#include "storage35/SenseTrace.h"
#include "storage35/Sony35Drive.h"

namespace {

constexpr const char* logCategory = "IWM";

std::atomic<bool> snapLogged{false};      // the snap-forward DEBUG line, once per process
std::atomic<bool> underrunLogged{false};  // the underrun WARN, once per process
std::atomic<int> lastStatusTrace{-1};     // last [IWMST] combination printed by any IWM

// Tests whether any of the given bits are set.
bool isSet(u8 value, u8 bit) { return (value & bit) != 0; }

}  // namespace

// The buffer is not zeroed; only the first fluxCount entries are ever read.
Iwm::Iwm() : fluxTimes(std::make_unique_for_overwrite<u64[]>(fluxCapacity)) {}

u64 Iwm::noiseFluxTime(u64 t) const {
  const u64 w = readWindowTicks();
  // Every t in the same read window gives the same n, so the noise repeats exactly for a given
  // window.
  const u64 n = t / w;
  // One step of Knuth's MMIX linear congruential generator.
  const u64 h = (n * 6364136223846793005ull + 1442695040888963407ull) >> 33;
  // The result lies from t+w+1 to t+3w+1; for example, w = 28 and t = 100 give n = 3 and a time in
  // 129..185.
  return t + w + 1 + h % (2 * w + 1);
}

u64 Iwm::fluxAfter(u64 t) const {
  // The answer must lie after t, the timeline's position.
  u64 f;
  if (sony) {
    // The drive's rotation is timed from origin x 7, the tick at which the drive was attached.
    f = sony->nextFluxTransition(t, origin * ticksPerCycle);
    if (f == Sony35Drive::noTransition) f = noiseFluxTime(t);
  } else if (disk525) {
    // The 5.25-inch disk counts half CPU cycles.
    const i64 g =
        disk525->nextFluxTransition(static_cast<int>(quarterTrack), static_cast<i64>(2 * t / 7), -1);
    f = g == INT64_MAX ? noiseFluxTime(t) : static_cast<u64>(g) * 7 / 2;
  } else {
    f = noiseFluxTime(t);
  }
  // A source returning a time at or before t is clamped to t+1, so the read loop always moves
  // forward.
  return f > t ? f : t + 1;
}

// ---- soft switches ----

void Iwm::setEnableLine(u8 line) {
  if (line == enableLine) return;
  enableLine = line;
  if (onEnable) onEnable(line);
}

void Iwm::endShortCells() {
  if (!shortCells) return;
  shortCells = false;
  // The timeline restarts at currentCycle x 7, discarding the position that short-cell writing
  // reached.
  tick = currentCycle * ticksPerCycle;
}

void Iwm::startWriting() {
  shifterMode = shifterWriting;
  shifterStep = 0;
  handshake |= handshakeWriting;
  // An unscheduled event lets writeLoop's step 0 run at the current tick.
  nextEvent = 0;
  byteWritten = false;
  // Short cells apply only to synchronous writes with a non-zero shortCellSetting, and they also
  // restart the timeline.
  if (!isSet(modeRegister, modeAsync) && shortCellSetting != 0) {
    shortCells = true;
    tick = currentCycle * ticksPerCycle;
  }
  writeStart = tick;
  fluxCount = 0;
  if (sony) sony->beginWrite();
}

void Iwm::startReading() {
  if (shifterMode == shifterWriting) {
    // The flush uses the tick before endShortCells moves it.
    flushWrite(tick);
    endShortCells();
    writeStart = 0;
  }
  shifterMode = shifterReading;
  shifterStep = 0;
  // Clearing the events lets readLoop's step 0 start at the current tick.
  nextEvent = latchAt = clearAt = 0;
  dataRegister = 0;
}

void Iwm::stopMotor() {
  motorState = motorOff;
  shifterMode = shifterIdle;
  shifterStep = 0;
  status &= static_cast<u8>(~statusMotorOn);
  // The enable line is left as it is; advanceTo drops it after calling this, and access sets it
  // after its switch handling.
  handshake &= static_cast<u8>(~handshakeWriting);
}

void Iwm::access(u8 reg, u8 value) {
  reg &= 15;
  // The shifters catch up to this access before any switch change alters their mode or timing.
  advanceTo(currentCycle);

  const bool on = reg & 1;
  if (reg < 8) {
    // For registers 0-7, bits 1-2 pick the line and bit 0 turns it on or off; for example,
    // register 5 sets PH2 (bit 04).
    const u8 bit = static_cast<u8>(1u << ((reg >> 1) & 3));
    const u8 next = on ? static_cast<u8>(phases | bit) : static_cast<u8>(phases & ~bit);
    if (next != phases) {
      phases = next;
      if (onPhases) onPhases(phases);
    }
  } else {
    // Registers 8-15 reach only bits 4-7; for example, register 9 sets 10 (motor) and register 14
    // clears 80 (Q7).
    const u8 bit = static_cast<u8>(1u << ((reg >> 1) & 7));
    const u8 before = switches;
    switches = on ? static_cast<u8>(switches | bit) : static_cast<u8>(switches & ~bit);
    if (((before ^ switches) & switchDriveSelect) && onPhases) onPhases(phases);
  }

  const bool motorSwitch = isSet(switches, switchMotor);
  if (iwmSenseTraceOn() && motorSwitch != (motorState == motorOn)) {
    std::fprintf(stderr, "[IWMMODE] enable %s now=%llu mode=%02X\n", motorSwitch ? "ON " : "OFF",
                 static_cast<unsigned long long>(currentCycle), modeRegister);
  }

  const bool q6 = isSet(switches, switchQ6);
  const bool q7 = isSet(switches, switchQ7);
  if (motorSwitch) {
    if (motorState != motorOn) {
      motorState = motorOn;
      status |= statusMotorOn;
    }
    // While the motor is on, each access picks the shifter by Q7; a change starts the other
    // shifter from step 0.
    if (q7 && shifterMode != shifterWriting) startWriting();
    if (!q7 && shifterMode != shifterReading) startReading();
  } else if (motorState == motorOn) {
    // Dropping the motor switch flushes written flux. Without noDelay the motor keeps running,
    // timing out, until advanceTo passes motorOffAt; setting the switch again meanwhile returns it
    // to motorOn.
    flushWrite(0);
    if (isSet(modeRegister, modeNoDelay)) {
      endShortCells();
      writeStart = 0;
      stopMotor();
    } else {
      motorState = motorTimingOut;
      motorOffAt = currentCycle + motorOffDelayCycles;
      timerAccounted = currentCycle;
    }
  }

  // Enable stays up while the motor is timing out.
  setEnableLine(motorState == motorOff ? 0 : isSet(switches, switchDriveSelect) ? 2 : 1);

  if (q6 && !q7 && motorState == motorOn && shifterMode == shifterReading) readShift = 0;
  // In asynchronous mode a full byte is cleared 14 ticks after any non-write access; readLoop
  // performs the clear when its timeline passes clearAt.
  if (motorState != motorOff && !q7 && isSet(modeRegister, modeAsync) && isSet(dataRegister, 0x80)) {
    clearAt = tick + 14;
  }
  if (q6 && q7 && on) {
    if (motorState == motorOff) {
      // The mode register can be written only with the motor fully off, and its low five bits are
      // mirrored into status.
      modeRegister = value;
      status = static_cast<u8>((status & ~0x1F) | (value & 0x1F));
    } else if (!busOwnsWrite) {
      dataRegister = value;
      if (!isSet(modeRegister, modeAsync) && shifterMode == shifterWriting) writeShift = value;
      // Clearing the empty bit is what step 3 of writeLoop checks to tell a fresh byte from an
      // underrun.
      if (isSet(modeRegister, modeHandshake)) {
        handshake &= static_cast<u8>(~handshakeEmpty);
        byteWritten = true;
      }
    }
  }
}

u8 Iwm::senseBit() {
  u8 sense = 1;
  if (sony) {
    sense = static_cast<u8>(sony->sense(currentCycle) & 1);
  } else if (disk525 && enableLine != 0) {
    // A 5.25-inch disk reads as protected if any of the three lock conditions holds; with no
    // drive, or a disabled 5.25-inch drive, sense stays 1.
    const bool locked = disk525->writeProtected || disk525->fileReadOnly || !disk525->writeBackEnabled;
    sense = locked ? 1 : 0;
  }
  if (iwmSenseTraceOn()) {
    const int combination = (sony ? 2 : 0) | (disk525 ? 4 : 0) | sense;
    // The exchange is shared by all IWMs, so a line prints only when the combination differs from
    // the last one printed anywhere.
    if (lastStatusTrace.exchange(combination) != combination) {
      std::fprintf(stderr, "[IWMST] src=%s wpt=%d control=%02X devsel=%d\n",
                   sony      ? "sony"
                   : disk525 ? "disk525"
                             : "none",
                   sense, switches, enableLine);
    }
  }
  return sense;
}

u8 Iwm::read(u8 reg) {
  // The switches are read after access has applied this register's own toggle; for example,
  // reading register 13 sets Q6 and returns status.
  access(reg, 0);
  const bool q6 = isSet(switches, switchQ6);
  const bool q7 = isSet(switches, switchQ7);
  if (!q7 && !q6) return motorState != motorOff ? dataRegister : 0xFF;
  if (!q7) return static_cast<u8>((status & 0x7F) | senseBit() << 7);
  if (!q6) return handshake;
  return 0xFF;
}

void Iwm::write(u8 reg, u8 value) { access(reg, value); }

// ---- the timeline ----

void Iwm::advanceTo(u64 cycle) {
  if (motorState == motorTimingOut && motorOffAt != 0) {
    if (elapsedMachineCycles && timerAccounted < cycle) {
      // Time the machine ran faster than 1 MHz does not count.
      const u64 span = cycle - timerAccounted;
      // For example, a span of 1000 cycles that counted only 400 elapsed cycles pushes the
      // deadline 600 cycles later.
      const u64 elapsed = elapsedMachineCycles(timerAccounted, cycle);
      if (elapsed < span) motorOffAt += span - elapsed;
    }
    // timerAccounted only moves forward, so no span is stretched twice.
    timerAccounted = std::max(timerAccounted, cycle);
    if (cycle >= motorOffAt) {
      flushWrite(0);
      stopMotor();
      setEnableLine(0);
      motorOffAt = 0;
    }
  }
  if (motorState == motorOff) return;

  const u64 a = cycle * ticksPerCycle;
  // For example, tick 0 with a = 10,000,000 snaps to 4,272,740, so at most snapGapTicks are
  // simulated; pending events are dropped.
  if (tick < a && a - tick > snapGapTicks) {
    tick = a - snapGapTicks;
    nextEvent = latchAt = clearAt = 0;
    if (!snapLogged.exchange(true)) {
      logDebug(logCategory,
               "sync gap beyond one platter revolution \xE2\x80\x94 timeline snapped forward (idle drive "
               "re-enabled, or a restored snapshot)");
    }
  }
  if (shifterMode == shifterReading) {
    readLoop(a);
  } else if (shifterMode == shifterWriting) {
    writeLoop(a);
  } else {
    tick = a;
  }
}

// Read shifter. Step 0 starts a byte; step 1 waits for a transition inside
// the read window (none: a 0 cell, W later); step 2 has seen one (a 1 cell,
// H later). The transition time f is fetched ahead and kept until the
// timeline passes it.
void Iwm::readLoop(u64 a) {
  const u64 w = readWindowTicks();
  const u64 h = halfCellTicks();
  const bool async = isSet(modeRegister, modeAsync);
  // The shifter's fields live in locals for the loop (the flux source cannot
  // touch them) and go back at the end.
  u64 t = tick, next = nextEvent, latch = latchAt, clear = clearAt;
  i32 step = shifterStep;
  u8 shift = readShift, data = dataRegister;
  u64 f = 0;
  bool haveFlux = false;
  while (t < a) {
    // A new transition is fetched only when none is held or the timeline has reached the one held.
    if (!haveFlux || t >= f) {
      f = fluxAfter(t);
      haveFlux = true;
    }
    // The next step lies beyond a, so the loop stops at a and keeps its state for the next call.
    if (a < next) {
      t = a;
      break;
    }
    if (t < next) t = next;
    // An unscheduled step (cleared by a snap forward) counts from the
    // timeline, not from tick 0.
    if (next == 0 && step != 0) next = t;

    if (step == 0) {
      shift = 0;
      step = 1;
      next = t + w;
      latch = clear = 0;
      continue;
    }
    u64 s;
    if (step == 1) {
      // A transition that is past a ends the pass at a in the check below, because it lies before
      // s.
      if (f <= next + w && f <= a) {
        t = next = f;
        step = 2;
        continue;
      }
      s = next + w;
    } else {
      s = next + h;
    }
    if (a < s) {
      t = a;
      break;
    }
    shift = static_cast<u8>(shift * 2 + (step == 2 ? 1 : 0));
    t = next = s;
    step = 1;
    if (async) {
      if (shift >= 0x80) {
        data = shift;
        clear = 0;
        shift = 0;
      }
    } else if (shift >= 0x80) {
      data = shift;
      shift = 0;
    } else if (shift >= 4) {
      data = shift;
      latch = 0;
    } else if (shift >= 2) {
      latch = s + (isSet(modeRegister, modeFastCells) ? 4 : 8);
    }
  }
  if (latch != 0 && t >= latch) {
    if (!async) data = shift;
    latch = 0;
  }
  if (clear != 0 && t >= clear) {
    if (async) data = 0;
    clear = 0;
  }
  tick = t;
  nextEvent = next;
  latchAt = latch;
  clearAt = clear;
  shifterStep = step;
  readShift = shift;
  dataRegister = data;
}

// Write shifter. Step 0 starts; step 3 loads a byte (asynchronous) or
// underruns; step 4 is a cell's first half (a 1 bit writes a transition),
// step 5 its second; step 6 follows an underrun.
void Iwm::writeLoop(u64 a) {
  const u64 h = halfCellTicks();
  const bool async = isSet(modeRegister, modeAsync);
  while (tick < a) {
    // Writing stops at a once the next step lies beyond it or an underrun has cleared the writing
    // bit.
    if (a < nextEvent || !isSet(handshake, handshakeWriting)) {
      tick = a;
      break;
    }
    const u64 e = std::max(nextEvent, tick);
    tick = e;
    switch (shifterStep) {
      case 0:
        fluxCount = 0;
        if (async) {
          shifterStep = 3;
          bitsLeft = 8;
          // The first asynchronous byte loads 7 ticks, one CPU cycle, after the start.
          nextEvent = e + 7;
        } else {
          writeShift = dataRegister;
          shifterStep = 4;
          nextEvent = e + h;
        }
        break;
      case 3:
        // The empty bit is still set, so no byte arrived since the last load. The write then ends:
        // flux is flushed up to a, and the shifter parks in step 6, where only the default case
        // runs.
        if (isSet(handshake, handshakeEmpty)) {
          if (byteWritten && sony && !underrunLogged.exchange(true)) {
            Logger::instance().warn(logCategory, "3.5-inch write underrun (further occurrences suppressed)");
          }
          flushWrite(a);
          shortCells = false;
          writeStart = 0;
          handshake &= static_cast<u8>(~handshakeWriting);
          tick = a;
          shifterStep = 6;
          break;
        }
        writeShift = dataRegister;
        handshake |= handshakeEmpty;
        shifterStep = 4;
        // The new byte's first cell follows the last byte's last cell.
        nextEvent = e + h - 7;
        break;
      case 4:
        // A 1 bit records a transition at the start of the cell; it is dropped if the buffer is
        // full.
        if (isSet(writeShift, 0x80) && fluxCount < fluxCapacity) fluxTimes[fluxCount++] = e;
        writeShift = static_cast<u8>(writeShift << 1);
        shifterStep = 5;
        nextEvent = e + h;
        break;
      case 5:
        // A full buffer is flushed at the cell's end, so the next transitions fit.
        if (fluxCount >= fluxCapacity) flushWrite(e);
        // Asynchronous mode returns to step 3 after 8 bits; synchronous mode keeps shifting
        // writeShift, which access reloads on each data write.
        if (async && --bitsLeft == 0) {
          shifterStep = 3;
          bitsLeft = 8;
          nextEvent = e + 7;
        } else {
          shifterStep = 4;
          nextEvent = e + h;
        }
        break;
      default:
        tick = a;
        break;
    }
  }
}

void Iwm::flushWrite(u64 end) {
  if (writeStart == 0) return;
  if (end == 0) end = tick;
  // An empty or backward stretch discards the buffer.
  if (writeStart >= end) {
    fluxCount = 0;
    return;
  }
  // A transition exactly at the end belongs to the next stretch.
  const bool keepLast = fluxCount > 0 && fluxTimes[fluxCount - 1] == end;
  const u32 count = keepLast ? fluxCount - 1 : fluxCount;
  if (sony) {
    sony->writeFlux(writeStart, end, fluxTimes.get(), count, origin * ticksPerCycle,
                    static_cast<i64>(2 * halfCellTicks()));
  }
  fluxCount = 0;
  // For example, a stretch ending at 500 with its last transition at 500 carries that transition
  // into the next flush, which starts at 500.
  if (keepLast) fluxTimes[fluxCount++] = end;
  writeStart = end;
}

// ---- drives ----

void Iwm::attach525(DiskImage* disk, u32 position) {
  // The same disk at the same position, with no Sony drive, changes nothing.
  if (disk == disk525 && position == quarterTrack && !sony) return;
  // While a record is restored the timeline is neither advanced nor flushed.
  if (restoring) {
    disk525 = disk;
    quarterTrack = position;
    sony = nullptr;
    return;
  }
  // Flux written so far is flushed before the Sony drive is dropped.
  advanceTo(currentCycle);
  flushWrite(tick);
  disk525 = disk;
  quarterTrack = position;
  sony = nullptr;
}

void Iwm::attachSony(Sony35Drive* drive) {
  if (drive == sony && !disk525) return;
  if (restoring) {
    sony = drive;
    disk525 = nullptr;
    if (drive) drive->forgetTrack();
    return;
  }
  advanceTo(currentCycle);
  flushWrite(0);
  sony = drive;
  disk525 = nullptr;
  if (drive) {
    // The new drive's rotation counts from this cycle, and the unchanged phases are re-sent to the
    // owner.
    origin = currentCycle;
    drive->forgetTrack();
    if (onPhases) onPhases(phases);
  }
}

void Iwm::detachDrive() {
  if (sony && !restoring) {
    advanceTo(currentCycle);
    flushWrite(tick);
  }
  sony = nullptr;
}

void Iwm::reset() {
  // The timeline is set to the current cycle's tick, and every event field reads as unscheduled.
  tick = currentCycle * ticksPerCycle;
  nextEvent = latchAt = clearAt = writeStart = 0;
  motorState = motorOff;
  shifterMode = shifterIdle;
  shifterStep = 0;
  dataRegister = 0;
  handshake = handshakeAfterReset;
  modeRegister = 0;
  status = 0;
  switches = 0;
  readShift = writeShift = bitsLeft = 0;
  fluxCount = 0;
  phases = 0;
  byteWritten = false;
  shortCells = false;
  setEnableLine(0);
  // This is sent even when the phases were already 0.
  if (onPhases) onPhases(0);
}
