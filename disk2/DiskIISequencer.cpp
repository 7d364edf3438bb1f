// The logic state sequencer: the Disk II controller's state machine, run two
// ticks per disk cycle against the flux transitions under the head.
//
// Each tick the sequencer reads its PROM at an address made of its state, the
// top bit of the data register (QA), the Q6/Q7 latches and the read pulse,
// and the output gives the next state and a command for the data register
// (clear, shift, load). Without the P6 PROM dump a built-in sequencer with
// the same interface stands in for it.
//
// The run is lazy: nothing happens until the guest touches the card or a CPU
// instruction ends, then the sequencer catches up. Between flux events the
// inputs do not change, so the loop jumps from event to event:
//
//   tick:   ... next-1 | next | next+1 ... target
//   pulse:        1    |  0   |   1          (bit 4, inverted)
//                      ^ transition under the head for exactly one tick
//
// and only looks the next transition up when a pulse ends. The next event is
// carried from one run to the next while the drive, its quarter track and its
// rotation stay the same. While the controller reads, the sequencer's state
// stays in local variables for the whole run, and the P6 PROM crosses each
// span between events in a few precomputed moves (SequencerReadSteps); the
// built-in sequencer goes from cell boundary to cell boundary. Writing and
// sensing go a tick at a time.

#include <array>
#include <cstdio>
#include <cstdlib>

#include "disk2/BuiltInNibbleRule.h"
#include "disk2/DiskIICard.h"
#include "disk2/SequencerProm.h"
#include "services/DebugSwitches.h"
#include "services/DebugTraces.h"
#include "services/Logger.h"
#include "services/OutputLog.h"

using namespace sequencer;
using nibblerule::crossBoundary;
using nibblerule::NibbleState;

namespace {

using nibblerule::cellTicks;
using nibblerule::halfCell;
constexpr i32 writeFlipTick = 3;   // built-in write: the counter value that flips the level mid-cell
constexpr i32 senseCellPhase = 4;  // built-in: the counter while sensing; a boundary 4 ticks into writing
// stateBitsOf for every output byte.
constexpr std::array<u8, 256> stateBitsOfOutput = [] {
  std::array<u8, 256> bits{};
  for (unsigned out = 0; out < 256; ++out) bits[out] = stateBitsOf(static_cast<u8>(out));
  return bits;
}();

// Reads of a quarter track without flux see noise with bit 7 set.
u8 noiseByte(u64 tick) {
  u64 x = (tick / 64) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  return static_cast<u8>((x ^ (x >> 32)) | 0x80);
}

bool debugDiskReads() {
  static const bool on = envIsSet("QELP_DEBUG_DISK_READS");
  return on;
}

// The QELP_DEBUG_DISK_STREAM trace, when the run has it open.
qelp::OutputLog* diskStream() { return qelp::debugTraceLogs.diskStream; }

// Up to this many boundaries in one step of the table below; a quiet span
// between two transitions of a track crosses three at most (two 0 bits).
constexpr int boundariesPerLookup = 4;

// The data register and hold flag after n boundaries (1..4), the first with
// the given bit and the rest with 0 bits, for every data register and hold
// flag: n x bit x hold x data, packed as data | hold << 8. Crossing a span's
// boundaries one at a time branches on the bits, which go either way at
// random; a look-up does not.
constexpr size_t boundaryIndex(u64 n, u8 bit, bool hold, u8 data) {
  return static_cast<size_t>((((n - 1) * 2 + bit) * 2 + (hold ? 1 : 0)) * 256 + data);
}
constexpr size_t boundaryTableSize = boundaryIndex(boundariesPerLookup + 1, 0, false, 0);
constexpr std::array<u16, boundaryTableSize> boundaryTable = [] {
  std::array<u16, boundaryTableSize> table{};
  for (u64 n = 1; n <= boundariesPerLookup; ++n) {
    for (u8 bit = 0; bit < 2; ++bit) {
      for (const bool hold : {false, true}) {
        for (int data = 0; data < 256; ++data) {
          NibbleState s{static_cast<u8>(data), hold};
          for (u64 i = 0; i < n; ++i) s = crossBoundary(s, i == 0 ? bit : 0);
          table[boundaryIndex(n, bit, hold, static_cast<u8>(data))] = nibblerule::packed(s);
        }
      }
    }
  }
  return table;
}();

// The built-in sequencer reading, its state in local variables: a pulse (one
// tick long) restarts the cell half a cell on; without one only the counter
// moves, so a span goes from cell boundary to cell boundary.
struct BuiltInReader {
  i32 counter;  // bitCellCounter
  u8 data;      // dataRegister
  bool seen;    // pulseSeen
  bool hold;    // holdNibble

  explicit BuiltInReader(const DiskIICard& card)
      : counter(card.bitCellCounter), data(card.dataRegister), seen(card.pulseSeen), hold(card.holdNibble) {}
  void storeInto(DiskIICard& card) const {
    card.bitCellCounter = counter;
    card.dataRegister = data;
    card.pulseSeen = seen;
    card.holdNibble = hold;
  }

  void advance(i64 ticks, bool pulse) {
    if (pulse) {
      seen = true;
      counter = halfCell - 1;
      return;
    }
    // The first boundary comes after `counter` ticks (one when it is 0), the
    // others a cell apart; the counter then stands at the rest of its cell.
    const i64 toBoundary = counter > 0 ? counter : 1;
    if (toBoundary > ticks) {
      if (counter > 0) counter -= static_cast<i32>(ticks);
      return;
    }
    static_assert(cellTicks == 8);
    const u64 rest = static_cast<u64>(ticks - toBoundary);
    u64 boundaries = 1 + (rest >> 3);
    counter = cellTicks - static_cast<i32>(rest & 7);
    u8 bit = seen ? 1 : 0;
    seen = false;
    for (;;) {
      const u64 n = boundaries < boundariesPerLookup ? boundaries : boundariesPerLookup;
      const u16 after = boundaryTable[boundaryIndex(n, bit, hold, data)];
      data = static_cast<u8>(after);
      hold = (after & 0x100) != 0;
      boundaries -= n;
      if (boundaries == 0) return;
      bit = 0;
    }
  }
};

// The transitions under the head, one query at a time: for runs that may
// change the track as they go.
struct FluxQueries {
  DiskImage& disk;
  int qt;
  i64 origin;
  i64 after(i64 tick) { return disk.nextFluxTransition(qt, tick, origin); }
};

// The event loop of a run: from one flux event to the next (a transition,
// the end of its one-tick pulse, the target), with the pulse input fixed in
// between. `reader` moves the sequencer over each span; `flux` answers
// where the next transition lies.
template <typename Reader, typename Flux>
void runBetweenEvents(Reader& reader, Flux& flux, i64& tick, i64 target, i64& next, i64& pulseEnd,
                      bool& pulse) {
  while (tick < target) {
    i64 until = target;
    if (next > tick && next < until) until = next;
    if (pulseEnd > tick && pulseEnd < until) until = pulseEnd;
    reader.advance(until - tick, pulse);
    tick = until;
    if (tick == next) {
      pulse = true;
    } else if (tick == pulseEnd) {
      pulse = false;
      next = flux.after(tick);
      pulseEnd = next == DiskImage::noTransition ? DiskImage::noTransition : next + 1;
      if (next == tick) pulse = true;  // the next one starts at once
    }
  }
}

// The event loop of a reading run, where every transition comes at or after
// the tick it is asked from: it goes from transition to transition, a quiet
// span up to one and the one-tick pulse on it. Takes the same steps as
// runBetweenEvents from a state where the pulse is on exactly when the
// transition is at the current tick.
template <typename Reader, typename Flux>
void readBetweenTransitions(Reader& reader, Flux& flux, i64& tick, i64 target, i64& next, i64& pulseEnd,
                            bool& pulse) {
  i64 now = tick;
  i64 transition = next;
  bool on = pulse;
  for (;;) {
    if (on) {
      if (now >= target) break;
      reader.advance(1, true);
      ++now;
      transition = flux.after(now);
      if (transition == now) continue;  // the next one starts at once
      on = false;
    }
    if (transition > target) {
      if (target > now) reader.advance(target - now, false);
      now = target;
      break;
    }
    reader.advance(transition - now, false);
    now = transition;
    on = true;
  }
  tick = now;
  next = transition;
  pulse = on;
  pulseEnd = transition == DiskImage::noTransition ? DiskImage::noTransition : transition + 1;
}

// Whether a reading run may take readBetweenTransitions.
bool transitionsAhead(i64 tick, i64 next, i64 pulseEnd, bool pulse) {
  if (pulse) return next == tick && pulseEnd == tick + 1;
  return next > tick && (next == DiskImage::noTransition || pulseEnd == next + 1);
}

}  // namespace

// The P6 PROM reading, its state in a local variable: the precomputed moves,
// and tick by tick where they stop.
struct DiskIICard::PromReader {
  DiskIICard& card;
  const SequencerReadSteps& steps;
  SequencerReadSteps::State state;  // sequencerIndex and dataRegister

  PromReader(DiskIICard& card, const SequencerReadSteps& steps, u8 index, u8 data)
      : card(card), steps(steps), state(SequencerReadSteps::packed(index, data)) {}
  u8 index() const { return SequencerReadSteps::indexOf(state); }
  u8 data() const { return SequencerReadSteps::dataOf(state); }

  void advance(i64 ticks, bool pulse) {
    state = static_cast<SequencerReadSteps::State>(pulse ? state & ~SequencerReadSteps::pulseAbsent
                                                         : state | SequencerReadSteps::pulseAbsent);
    const i64 done = steps.advance(state, ticks);
    if (done < ticks) {
      u8 index = this->index();
      u8 data = this->data();
      card.stepPromTicks(index, data, ticks - done);
      state = SequencerReadSteps::packed(index, data);
    }
  }
};

// The transitions under the head for runs that only read, from the card's
// batch fetched ahead. The event loop asks for each one tick after the one
// before, so a batch holds the answers in order.
struct DiskIICard::FluxFromBatch {
  DiskImage& disk;
  int qt;
  i64 origin;
  FluxAhead& ahead;
  i64 after(i64 tick) {
    if (ahead.at == ahead.count) {
      ahead.count = disk.nextFluxTransitions(qt, tick, origin, DiskImage::noTransition, ahead.ticks.data(),
                                             FluxAhead::batchSize);
      ahead.at = 0;
      ahead.revision = disk.fluxRevision;
    }
    return ahead.ticks[static_cast<size_t>(ahead.at++)];
  }
};

// Any mode, through stepSequencerUntil with the pulse input set.
struct DiskIICard::CardStepper {
  DiskIICard& card;

  void advance(i64 ticks, bool pulse) {
    card.sequencerIndex = withPulse(card.sequencerIndex, pulse);
    card.stepSequencerUntil(static_cast<i64>(card.sequencerTick) + ticks);
  }
};

const SequencerReadSteps& DiskIICard::promReadSteps() {
  if (!readSteps || readStepsGeneration != proms.lssPromGeneration) {
    readSteps = std::make_unique<SequencerReadSteps>(proms.lssProm);
    readStepsGeneration = proms.lssPromGeneration;
  }
  return *readSteps;
}

// ---- the run ----

// The usual run: reading on from where the last reading run stopped, in the
// same revolution, with the batch ahead still good. What the general path of
// runSequencer would decide for it, decided at once.
inline bool DiskIICard::readOnFromCursor(int extra) {
  const size_t drive = static_cast<size_t>(selectedDrive);
  DiskImage& disk = drives[drive];
  const FluxCursor& c = fluxCursor;
  const i64 tick = static_cast<i64>(sequencerTick);
  const i64 target = extra + 2 * static_cast<i64>(diskCycle);
  if (!(motorState != 0 && fluxAhead.follows && !q6 && !q7 && c.valid && c.drive == selectedDrive &&
        c.quarterTrack == headQuarterTrack[drive] && c.origin == rotationOrigin[drive] && c.origin >= 0 &&
        tick - c.origin < c.length && c.next != DiskImage::noTransition && tick <= target && disk.mounted &&
        !sequencerStepsEveryTick && !lssTraceOn() && !debugDisk && fluxAhead.revision == disk.fluxRevision &&
        disk.fluxTimesCurrent(c.quarterTrack))) {
    return false;
  }
  sequencerIndex = withPulse(sequencerIndex, c.next <= tick && tick < c.pulseEnd);
  trackChangedInRun = false;
  if (!proms.lssPromLoaded && readByCells(disk, target)) return true;
  readAlong(disk, c.quarterTrack, c.origin, c.length, tick, target, c.next, c.pulseEnd);
  return true;
}

int DiskIICard::quickDataRead(SlotPeripheral& card, u8 reg, u64 clock, int inFlight) {
  DiskIICard& d = static_cast<DiskIICard&>(card);
  // ioRead's usual data read, on the clock the card follows (catching its
  // diskCycle up is left to the next complete access: it comes to the same),
  // and with nothing logging the reads.
  if (d.clockFollowingMayChange() || debugDiskReads() || diskStream()) return -1;
  const u64 undated = d.diskCycle;
  d.diskCycle = undated + (clock - d.clockAnchor) + static_cast<u64>(inFlight > 0 ? inFlight : 0);
  const bool read = d.isUsualDataRead(reg) && d.readOnFromCursor(1);
  d.diskCycle = undated;
  return read ? d.dataRegister : -1;
}

void DiskIICard::runSequencer(int extra) {
  if (motorState == 0 || readOnFromCursor(extra)) return;
  const size_t drive = static_cast<size_t>(selectedDrive);
  DiskImage& disk = drives[drive];
  const FluxCursor& c = fluxCursor;
  if (!disk.mounted) {
    runSequencerEmptyDrive(extra);
    return;
  }
  const int qt = headQuarterTrack[drive];
  const bool cursorOnTrack = c.valid && c.drive == selectedDrive && c.quarterTrack == qt;
  const i64 length = cursorOnTrack ? c.length : disk.trackLengthTicks(qt);
  i64& origin = rotationOrigin[drive];
  i64 tick = static_cast<i64>(sequencerTick);
  if (origin >= 0 && length > 0 && tick - origin >= length) origin += (tick - origin) / length * length;
  const bool sameRevolutionTrack =
      cursorOnTrack && (origin == c.origin || (length > 0 && (origin - c.origin) % length == 0));
  i64 next;
  i64 pulseEnd;
  if (!sameRevolutionTrack || !fluxAhead.follows || fluxAhead.revision != disk.fluxRevision ||
      !disk.fluxTimesCurrent(qt)) {
    fluxAhead.count = fluxAhead.at = 0;
  }
  fluxAhead.follows = false;  // until a reading run leaves the cursor
  if (sameRevolutionTrack) {
    next = c.next;
    pulseEnd = c.pulseEnd;
  } else {
    next = disk.nextFluxTransition(qt, tick, origin);
    pulseEnd = next == DiskImage::noTransition ? DiskImage::noTransition : next + 1;
  }
  const i64 target = extra + 2 * static_cast<i64>(diskCycle);

  if (next == DiskImage::noTransition && !q7 && !q6) {
    if (target > tick) dataRegister = noiseByte(static_cast<u64>(target));
    sequencerTick = static_cast<u64>(target);
    fluxCursor = FluxCursor{true, selectedDrive, qt, origin, next, pulseEnd, length};
    return;
  }
  if (lssTraceOn()) traceSequencer(qt, origin, next);

  sequencerIndex = withPulse(sequencerIndex, next <= tick && tick < pulseEnd);
  if (tick > target) return;

  trackChangedInRun = false;
  if (sequencerStepsEveryTick) {
    // The reference: every tick asks the disk whether a transition lies
    // there (a weak one shows up only when asked from the tick before).
    while (tick < target) {
      const bool pulse = disk.nextFluxTransition(qt, tick, origin) == tick ||
                         disk.nextFluxTransition(qt, tick - 1, origin) == tick;
      sequencerIndex = withPulse(sequencerIndex, pulse);
      sequencerStep();
      ++sequencerTick;
      ++tick;
    }
    fluxCursor.valid = false;
  } else if (!q6 && !q7) {
    readAlong(disk, qt, origin, length, tick, target, next, pulseEnd);
  } else {
    // Writing or sensing: the card's own stepping, which writes to the track.
    bool pulse = hasPulse(sequencerIndex);
    CardStepper stepper{*this};
    FluxQueries flux{disk, qt, origin};
    runBetweenEvents(stepper, flux, tick, target, next, pulseEnd, pulse);
    sequencerIndex = withPulse(sequencerIndex, pulse);
    fluxCursor = FluxCursor{!trackChangedInRun, selectedDrive, qt, origin, next, pulseEnd, length};
  }

  if (debugDisk && (dataRegister & 0x80) && !loggedFirstNibble) {
    loggedFirstNibble = true;
    char line[96];
    std::snprintf(line, sizeof line, "first GCR nibble served: $%02X (LSS, qt %d / track %d)", dataRegister,
                  qt, qt / 4);
    logInfo("Disk II", line);
  }
}

void DiskIICard::stepSequencerUntil(i64 until) {
  const i64 ticks = until - static_cast<i64>(sequencerTick);
  if (ticks <= 0) return;
  if (!(sequencerIndex & q7Bit)) {
    if (proms.lssPromLoaded) {
      u8 index = sequencerIndex;
      u8 data = dataRegister;
      if (index & q6Bit) {
        stepPromTicks(index, data, ticks);  // sensing
      } else {
        PromReader reader(*this, promReadSteps(), index, data);
        reader.advance(ticks, hasPulse(index));
        index = reader.index();
        data = reader.data();
      }
      sequencerIndex = index;
      dataRegister = data;
      sequencerTick = static_cast<u64>(until);
      return;
    }
    if (!(sequencerIndex & q6Bit)) {
      BuiltInReader reader(*this);
      reader.advance(ticks, hasPulse(sequencerIndex));
      reader.storeInto(*this);
      sequencerTick = static_cast<u64>(until);
      return;
    }
  }
  // Writing, and the built-in sequencer sensing: tick by tick.
  while (static_cast<i64>(sequencerTick) < until) {
    sequencerStep();
    ++sequencerTick;
  }
}

void DiskIICard::sequencerStep() {
  if (!proms.lssPromLoaded) {
    sequencerStepWithoutProm();
    return;
  }
  if (q7) captureWriteLevel((sequencerIndex & 0x80) != 0);
  applySequencerOutput(proms.lssProm[sequencerIndex]);
}

// The PROM a tick at a time while not writing, with the inputs fixed: one
// lookup of the PROM byte and its command on the data register. A state that
// maps onto itself without touching the data register repeats until an input
// changes, so the rest of the span is skipped.
void DiskIICard::stepPromTicks(u8& index, u8& data, i64 ticks) {
  const u8 inputs = index & inputBits;
  for (; ticks > 0; --ticks) {
    const u8 out = proms.lssProm[index];
    const u8 nextData = commandResult(out, data);
    const u8 indexAfter = static_cast<u8>(inputs | stateBitsOfOutput[out] | ((nextData >> 6) & qaBit));
    if (indexAfter == index && nextData == data) return;
    index = indexAfter;
    data = nextData;
  }
}

// Reading, by far the most common run: nothing is written, so the track
// stays as it is, and the sequencer's state can live in local variables.
void DiskIICard::readAlong(DiskImage& disk, int qt, i64 origin, i64 length, i64 tick, i64 target, i64 next,
                           i64 pulseEnd) {
  bool pulse = hasPulse(sequencerIndex);
  FluxFromBatch flux{disk, qt, origin, fluxAhead};
  const bool ahead = transitionsAhead(tick, next, pulseEnd, pulse);
  if (proms.lssPromLoaded) {
    PromReader reader(*this, promReadSteps(), sequencerIndex, dataRegister);
    if (ahead) {
      readBetweenTransitions(reader, flux, tick, target, next, pulseEnd, pulse);
    } else {
      runBetweenEvents(reader, flux, tick, target, next, pulseEnd, pulse);
    }
    sequencerIndex = reader.index();
    dataRegister = reader.data();
  } else {
    BuiltInReader reader(*this);
    if (ahead) {
      readBetweenTransitions(reader, flux, tick, target, next, pulseEnd, pulse);
    } else {
      runBetweenEvents(reader, flux, tick, target, next, pulseEnd, pulse);
    }
    reader.storeInto(*this);
  }
  sequencerIndex = withPulse(sequencerIndex, pulse);
  sequencerTick = static_cast<u64>(tick);
  fluxCursor = FluxCursor{true, selectedDrive, qt, origin, next, pulseEnd, length};
  fluxAhead.follows = true;
}

void DiskIICard::runSequencerEmptyDrive(int extra) {
  const u64 target = static_cast<u64>(extra) + 2 * diskCycle;
  sequencerIndex |= pulseBit;  // no pulse ever
  while (sequencerTick < target) {
    if (proms.lssPromLoaded) {
      const u8 indexBefore = sequencerIndex;
      const u8 dataBefore = dataRegister;
      applySequencerOutput(proms.lssProm[sequencerIndex]);
      ++sequencerTick;
      if (sequencerIndex == indexBefore && dataRegister == dataBefore) sequencerTick = target;
    } else {
      writeFluxCount = 0;
      sequencerStepWithoutProm();
      ++sequencerTick;
    }
  }
}

// ---- one tick ----

u8 DiskIICard::commandResult(u8 out, u8 data) const {
  switch (commandOf(out)) {
    case Command::Nop:
      return data;
    case Command::ShiftLeft0:
      return static_cast<u8>(data << 1);
    case Command::ShiftLeft1:
      return static_cast<u8>(data << 1 | 1);
    case Command::ShiftRight:
      return static_cast<u8>(data >> 1 | (isWriteProtected() ? 0x80 : 0));
    case Command::Load:
      return writeLatch;
    case Command::Clear:
      break;
  }
  return 0;
}

void DiskIICard::applySequencerOutput(u8 out) {
  dataRegister = commandResult(out, dataRegister);
  sequencerIndex = nextIndex(sequencerIndex, out, dataRegister);
}

void DiskIICard::sequencerStepWithoutProm() {
  if (sequencerIndex & q7Bit) {
    // Writing: one cell per 8 ticks. At each cell boundary the register
    // shifts left one bit, or with Q6 set loads the write latch instead, as
    // the P6 PROM's LD replaces its shift; a 1 bit in bit 7 then flips the
    // write signal in the middle of the cell. So a byte the guest loads every
    // 32 cycles goes out as its eight bits, and one loaded 40 cycles after the
    // last as eight bits and two zeros (a self-sync byte). The signal goes
    // through the same capture as the PROM's, so batches end where theirs
    // do: on the tick after a transition, whose cell is then complete.
    bool level = writeLevel;
    if (bitCellCounter > 0) --bitCellCounter;
    if (bitCellCounter == 0) {
      bitCellCounter = cellTicks;
      dataRegister = (sequencerIndex & q6Bit) ? writeLatch : static_cast<u8>(dataRegister << 1);
      nextWriteBit = (dataRegister & 0x80) != 0;
    } else if (bitCellCounter == writeFlipTick && nextWriteBit) {
      level = !level;
    }
    captureWriteLevel(level);
    return;
  }
  if (sequencerIndex & q6Bit) {
    // Sensing write protection. Like the P6 PROM, which holds its state at 0
    // here, this fixes where the cells fall once writing starts. A guest
    // starts writing with STA $C08F,X, whose dummy read one cycle before the
    // store already switches Q7 on; the first boundary then comes on the
    // fourth write tick, just after the store, and the first transition on
    // the same tick as through the PROM. Every later byte, timed in whole
    // cells from there, is loaded just after its own STA's store, never on
    // the dummy read before it (which would load the byte before).
    dataRegister = static_cast<u8>((dataRegister >> 1) | (isWriteProtected() ? 0x80 : 0));
    bitCellCounter = senseCellPhase;
    nextWriteBit = false;
    return;
  }
  if (hasPulse(sequencerIndex)) {
    pulseSeen = true;
    bitCellCounter = halfCell;
  }
  if (bitCellCounter > 0 && --bitCellCounter > 0) return;
  const u8 bit = pulseSeen ? 1 : 0;
  pulseSeen = false;
  bitCellCounter = cellTicks;
  if (!(dataRegister & 0x80)) {
    dataRegister = static_cast<u8>(dataRegister << 1 | bit);
  } else if (holdNibble) {
    holdNibble = false;
    dataRegister = static_cast<u8>(2 | bit);  // the held 1 and this cell start the next nibble
  } else if (bit) {
    holdNibble = true;
  }
}

// ---- write capture ----

void DiskIICard::captureWriteLevel(bool level) {
  if (level != writeLevel) {
    writeLevel = level;
    if (writeFluxCount < writeFluxCapacity) {
      writeFluxTimes[static_cast<size_t>(writeFluxCount++)] = static_cast<i64>(sequencerTick);
    }
    return;
  }
  if (writeFluxCount >= writeFluxBatch) {
    if (heldFluxMayMerge()) mergeHeldFlux();
    writeFluxStart = sequencerTick;
    writeFluxCount = 0;
  }
}

bool DiskIICard::heldFluxMayMerge() const {
  return writeEnabled && drives[static_cast<size_t>(selectedDrive)].mounted && !isWriteProtected();
}

void DiskIICard::mergeHeldFlux() {
  const size_t drive = static_cast<size_t>(selectedDrive);
  drives[drive].mergeWriteFlux(headQuarterTrack[drive], static_cast<i64>(writeFluxStart),
                               static_cast<i64>(sequencerTick), writeFluxCount, writeFluxTimes.data(),
                               rotationOrigin[drive]);
  trackChangedInRun = true;
  fluxCursor.valid = false;
}

void DiskIICard::settleHeldFlux() {
  if (writeFluxCount > 0 && heldFluxMayMerge()) mergeHeldFlux();
  writeFluxCount = 0;
}

void DiskIICard::flushWriteFlux() {
  if (motorState == 0 || !q7 || !writeEnabled || writeFluxCount <= 0) return;
  if (isWriteProtected()) {
    writeLevel = false;  // the batch is dropped
  } else if (!drives[static_cast<size_t>(selectedDrive)].mounted) {
    return;  // kept for a disk to come
  } else {
    mergeHeldFlux();
  }
  writeFluxStart = sequencerTick;
  writeFluxCount = 0;
}

// ---- switches and data on this path ----

void DiskIICard::sequencerSwitch(u8 reg) {
  const bool running = motorState != 0;
  switch (reg) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
      if (running && q7 && writeFluxCount > 0) flushWriteFlux();
      phases[reg >> 1] = (reg & 1) != 0;
      if (running) setPhases(latchedPhasePattern());
      break;
    case 8:
      if (motorState == 1) {
        motorOffCountdown = motorOffDelay();
        motorState = 2;
        if (iwmCompatible && (modeRegister & 0x04)) motorStopped();
      }
      break;
    case 9:
      if (motorState == 0) {
        spinning.exchange(true);
        motorState = 1;
        applyLatchedPhases();
        startRotation();
        if (noiseSink) noiseSink->motorChanged(true, drives[static_cast<size_t>(selectedDrive)].mounted);
        logMotorOn();
      } else if (motorState == 2) {
        motorState = 1;
        motorOffCountdown = 0;
        spinning.exchange(true);
      }
      break;
    case 10:
    case 11:
      selectDrive(reg - 10);
      break;
    case 12:
      if (q6) {
        if (running) sequencerIndex &= static_cast<u8>(~q6Bit);
        q6 = false;
      }
      break;
    case 13:
      if (!q6) {
        if (running) sequencerIndex |= q6Bit;
        q6 = true;
      }
      break;
    case 14:
      if (q7) {
        if (running) sequencerIndex &= static_cast<u8>(~q7Bit);
        q7 = false;
        settleHeldFlux();
      }
      break;
    default:
      if (!q7) {
        if (running) {
          sequencerIndex |= q7Bit;
          writeFluxStart = sequencerTick;
          writeFluxCount = 0;
        }
        q7 = true;
      }
      break;
  }
}

u8 DiskIICard::sequencerDataRead(u8 reg, int extra) {
  if (!readOnFromCursor(extra)) runSequencer(extra);
  if (reg != 12) return dataRegister;
  const size_t drive = static_cast<size_t>(selectedDrive);
  if (debugDiskReads()) {
    const ReadRingEntry entry{diskCycle, dataRegister, static_cast<u8>(headQuarterTrack[drive])};
    if (readRing.size() < readRingSize) {
      readRing.push_back(entry);
    } else {
      readRing[readRingCounter % readRingSize] = entry;
      ++readRingCounter;
    }
  }
  if (qelp::OutputLog* stream = diskStream()) {
    // Its heading comes before the first read.
    if (stream->size() == 0) stream->print("cycle,qt,data\n");
    stream->print("%llu,%d,%02x\n", static_cast<unsigned long long>(diskCycle), headQuarterTrack[drive],
                  dataRegister);
  }
  return dataRegister;
}

// ---- rotation ----

void DiskIICard::startRotation() {
  sequencerIndex &= static_cast<u8>(~(qaBit | q6Bit | q7Bit));
  dataRegister = 0;
  writeFluxCount = 0;
  writeLevel = false;
  sequencerTick = 2 * diskCycle;
  writeFluxStart = q7 ? sequencerTick : 0;
  resumeRotation(selectedDrive);
  fluxCursor.valid = false;
}

void DiskIICard::resumeRotation(int drive) {
  const size_t d = static_cast<size_t>(drive);
  const i64 tick = static_cast<i64>(sequencerTick);
  const i64 origin = tick - savedRotation[d];
  rotationOrigin[d] = origin < 0 ? tick : origin;
}

void DiskIICard::stopRotation(int drive) {
  parkRotation(drive);
  rotationOrigin[static_cast<size_t>(drive)] = -1;
}

void DiskIICard::parkRotation(int drive) {
  const size_t d = static_cast<size_t>(drive);
  if (rotationOrigin[d] == -1) return;
  const i64 length = drives[d].trackLengthTicks(headQuarterTrack[d]);
  if (length <= 0) {
    savedRotation[d] = 0;
    return;
  }
  const i64 r = (static_cast<i64>(sequencerTick) - rotationOrigin[d]) % length;
  savedRotation[d] = r < 0 ? r + length : r;
}

void DiskIICard::rescaleRotation(int drive, int fromQuarterTrack, int toQuarterTrack) {
  if (drive < 0 || drive >= driveCount) return;
  const size_t d = static_cast<size_t>(drive);
  DiskImage& disk = drives[d];
  if (!disk.mounted) return;
  constexpr i64 defaultLength = 409600;
  i64 lengthFrom = disk.trackLengthTicks(fromQuarterTrack);
  i64 lengthTo = disk.trackLengthTicks(toQuarterTrack);
  if (lengthFrom <= 0) lengthFrom = defaultLength;
  if (lengthTo <= 0) lengthTo = defaultLength;
  if (lengthFrom == lengthTo) return;
  const auto map = [&](i64 p) { return (lengthFrom / 2 + lengthTo * p) / lengthFrom % lengthTo; };
  if (rotationOrigin[d] == -1) {
    i64 p = savedRotation[d] % lengthFrom;
    if (p < 0) p += lengthFrom;
    savedRotation[d] = map(p);
    return;
  }
  const i64 tick = static_cast<i64>(sequencerTick);
  if (tick < rotationOrigin[d]) return;
  const i64 mapped = map((tick - rotationOrigin[d]) % lengthFrom);
  if (tick >= mapped) rotationOrigin[d] = tick - mapped;
  fluxCursor.valid = false;
}

// ---- trace ----

void DiskIICard::traceSequencer(int quarterTrack, i64 origin, i64 next) {
  static u64 passes = 0;
  static u64 lines = 0;
  const u64 pass = passes++;
  if (pass % qelp::lssTracePassesPerLine != 0) return;
  if (lines >= qelp::lssTraceMaxLines) {
    qelp::debugTraceLogs.lss->dropLine();
    return;
  }
  ++lines;
  const int transitions =
      static_cast<int>(drives[static_cast<size_t>(selectedDrive)].quarterTrackFlux(quarterTrack).size());
  qelp::debugTraceLogs.lss->print(
      "cyc=%llu lss=%lld qt=%d rev=%lld nextFlux=%lld nflen=%d data=%02X\n",
      static_cast<unsigned long long>(diskCycle), static_cast<long long>(sequencerTick), quarterTrack,
      static_cast<long long>(origin), static_cast<long long>(next), transitions, dataRegister);
}
