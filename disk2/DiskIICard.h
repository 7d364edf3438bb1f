#pragma once
// The Disk II controller card: two 5.25-inch drives behind the sixteen
// device-select addresses $C0n0-$C0nF (n = 8 + slot) and a 256-byte boot PROM
// at $Cn00-$CnFF.
//
// The guest drives the hardware through soft switches: four stepper phases
// that pull the head between quarter tracks, a spindle motor that keeps
// turning for about a second after it is switched off, drive selection, and
// the Q6/Q7 latches that choose between reading, sensing write protection and
// writing. Data moves through the legacy nibble gate: every 32 disk cycles the
// next nibble of the track under the head lands in the data latch (or, in
// write mode, the last byte written goes onto the track).
//
// The logic state sequencer is the exact data path: it runs the controller's
// state machine tick by tick against the flux transitions of the quarter
// track under the head and captures the write signal as flux. It serves WOZ
// media, 13-sector media and every disk once the P6 sequencer PROM dump is
// loaded; the nibble gate serves the rest.
//
// The card's state record ("D2S1", version 6) holds its registers, clocks,
// write capture and sequencer state, and for each mounted writable sector or
// nibble disk the drive's nibble tracks and track write state, so that a
// restored machine state also rewinds what the guest wrote. Versions 1 to 5
// are still read.
//
// Set-up by the front end, in this order:
//   auto card = std::make_unique<DiskIICard>(6);
//   card->loadBootProm(path, error) only for a PROM file; false: report error
//   card->loadLssProm(p6, true); card->load13SectorBootProm(p5_13); card->load13SectorLssProm(p6_13);
//                                   each only when the file was found; results ignored
//   card->insertDisk(0, diskPath)   false: report lastError(0)
//   DiskIICard* disk2 = card.get(); memory.slotBus.insertCard(6, std::move(card));
//   reset the machine (CPU power-on, slotBus.resetCards(false)), then
//   disk2->homeHeads(); disk2->syncIwmMirror();
//
// Everything runs on the thread that runs the CPU; the card has no lock.

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/FloppySoundSink.h"
#include "core/SlotPeripheral.h"
#include "disk2/DiskIIIwmLink.h"
#include "disk2/DiskIIProms.h"
#include "disk2/SequencerReadSteps.h"
#include "media/DiskImage.h"
#include "media/FluxJitter.h"
#include "services/DebugTraces.h"
#include "services/Types.h"

namespace qelp {
class MediaCommitOperation;
}

class DiskIICard final : public SlotPeripheral {
 public:
  // ---- constants ----
  static constexpr int driveCount = 2;
  static constexpr int maxQuarterTrack = 159;                          // track 39.75, where the head stops
  static constexpr int cyclesPerNibble = 32;                           // legacy gate pace, disk cycles
  static constexpr u64 stepUndoCycles = 256;                           // a step undone sooner makes no noise
  static constexpr double motorOffSecondsIwm = 1.1717422186339326;     // IWM-style delay
  static constexpr double motorOffSecondsDiskII = 1.1359651064828256;  // plain Disk II delay
  static constexpr double defaultCpuClockHz = 1022727.0;
  static constexpr u8 handshakeIdle = 0xBF;     // IWM handshake register: ready, no underrun
  static constexpr int writeFluxCapacity = 32;  // write-signal changes held per batch
  static constexpr int writeFluxBatch = 30;     // a batch this full is handed over at the next quiet tick
  static constexpr size_t readRingSize = 4096;  // QELP_DEBUG_DISK_READS entries

  // One data read kept for debugging (QELP_DEBUG_DISK_READS).
  struct ReadRingEntry {
    u64 diskCycle = 0;    // when the guest read
    u8 data = 0;          // what it got
    u8 quarterTrack = 0;  // low byte of the head position
  };

  // The last head step whose noise has not been reported yet.
  struct StepRecord {
    u64 stepCycle = 0;              // disk cycle of the step
    i32 stepDrive = -1;             // drive index, -1 = no step recorded
    i32 stepFrom = 0;               // quarter track the head left
    i32 stepTo = 0;                 // quarter track it reached
    bool stepNoisePending = false;  // a noise sink should hear of it
  };

  // ---- configuration and media ----
  i32 cardSlot;                              // slot the PROM pages are built for
  std::array<DiskImage, driveCount> drives;  // drive 1 at index 0
  // A background save of the drive's disk still running: it blocks a swap on
  // that drive. The disk's own save in flight is taken from its autosave
  // tracker whenever the card asks; an owner of other saves may store one.
  std::array<std::weak_ptr<qelp::MediaCommitOperation>, driveCount> drivePendingOperation;
  std::array<std::string, driveCount> driveError;  // the card's last error per drive
  i32 selectedDrive = 0;                           // 0 or 1
  DiskIIProms proms;                // boot PROM pages and the sequencer table, with their flags
  bool writeEnabled;                // media may be written (QELP_MEDIA_WRITE_DEFAULT)
  bool iwmCompatible = true;        // status, handshake and mode registers; longer motor-off delay
  bool thirteenSectorMode = false;  // a 13-sector disk is mounted and its boot PROM served
  bool sequencerMode = false;       // data runs through the logic state sequencer

  // ---- switch latches and registers ----
  std::array<bool, 4> phases{};               // stepper phase latches 0-3
  std::array<u8, driveCount> phasePattern{};  // pattern last applied per drive; bit k = phase k
  bool q6 = false;                            // Q6 latch: sense / load
  bool q7 = false;                            // Q7 latch: write mode
  u8 modeRegister = 0;                        // IWM mode; bit 2 = motor off at once
  u8 handshakeRegister = handshakeIdle;       // IWM handshake
  u8 writeLatch = 0xFF;                       // last value written to any of the sixteen addresses

  // ---- motor and time ----
  std::atomic<bool> spinning{false};      // the spindle turns (motor on or running out its delay)
  i32 motorOffCountdown = 0;              // disk cycles until the motor stops; <= 0 = none
  double cpuClockHz = defaultCpuClockHz;  // effective CPU clock
  double nominalClockHz = 0.0;            // nominal machine clock; 0 = not set
  double clockRatio = 1.0;                // disk cycles per CPU cycle
  double cycleFraction = 0.0;             // carried fraction of a disk cycle
  // The card's clock, in disk cycles. On a machine the card may follow the
  // machine clock instead of being ticked, so read it through diskClock().
  u64 diskCycle = 0;

  // ---- head ----
  std::array<i32, driveCount> headQuarterTrack{};  // 0..159 per drive
  StepRecord stepRecord;

  // ---- rotation (sequencer path) ----
  i32 motorState = 0;  // 0 off, 1 on, 2 switched off, running out its delay; always 0 on the legacy path
  std::array<i64, driveCount> rotationOrigin{-1,
                                             -1};  // tick the track last started under the head; -1 = still
  std::array<i64, driveCount> savedRotation{};     // ticks into the track while the disk is still

  // ---- logic state sequencer ----
  u64 sequencerTick = 0;  // the sequencer's clock: two ticks per disk cycle
  // The P6 PROM address: bits 0 and 5-7 the state, bit 1 QA (the data
  // register's top bit), bit 2 Q6, bit 3 Q7, bit 4 the read pulse inverted
  // (0 = a flux transition under the head); bit 7 is also the write signal.
  u8 sequencerIndex = 0x10;
  u8 dataRegister = 0;        // the controller's shift register; what the guest reads
  i32 bitCellCounter = 0;     // built-in sequencer: ticks to the next cell boundary
  bool pulseSeen = false;     // built-in: a transition fell into this cell
  bool holdNibble = false;    // built-in: a complete nibble waits for one more 1 bit
  bool nextWriteBit = false;  // built-in: the bit being written
  std::array<i64, writeFluxCapacity> writeFluxTimes{};  // ticks at which the write signal changed level
  i32 writeFluxCount = 0;                               // changes held, 0..32
  u64 writeFluxStart = 0;                               // tick at which the current batch began
  bool writeLevel = false;                              // the write signal's level
  // Plain tick-by-tick stepping with the pulse looked up every tick, instead
  // of jumping between flux events: slow, kept as the reference that the
  // event-jumping loop is checked against.
  bool sequencerStepsEveryTick = false;
  std::vector<ReadRingEntry> readRing;  // QELP_DEBUG_DISK_READS: the last 4,096 data reads
  u64 readRingCounter = 0;              // next slot to overwrite once the ring is full

  // ---- legacy nibble gate ----
  std::array<i32, driveCount> gateNibbleIndex{};  // nibble under each drive's head, 0..6655
  i32 gateCycles = 0;                             // disk cycles towards the next nibble, 0..31
  u8 dataLatch = 0;                               // the last nibble read
  bool latchFresh = false;                        // no data read has returned dataLatch yet

  // ---- access trace (only with a trace sink) ----
  bool seekPending = false;    // a head movement is being collected
  i32 seekDrive = 0;           // its drive
  i32 seekFrom = 0;            // its first quarter track
  i32 seekTo = 0;              // its latest quarter track
  i32 seekDirection = 0;       // +1 towards higher quarter tracks, -1 towards track 0
  i32 recalibrateBounces = 0;  // short seeks against track 0 not yet reported

  // ---- one-shot debug lines (QELP_DEBUG_DISK), cleared by reset ----
  const bool debugDisk;  // QELP_DEBUG_DISK, as read before main
  bool loggedPromEntry = false;
  bool loggedFirstSwitch = false;
  bool loggedMotorOn = false;
  bool loggedFirstNibble = false;

  // ---- hooks, not owned; null unless a caller connects them ----
  FloppySoundSink* noiseSink = nullptr;  // drive noise
  DiskIIIwmLink* iwm = nullptr;          // the IIc-class IWM mirror

  // ---- construction ----
  // Two empty drives and the built-in boot PROMs assembled for the slot.
  explicit DiskIICard(int slot);
  // Saves both drives first.
  ~DiskIICard() override;

  // ---- PROM files ----
  // Each takes a 256-byte dump; a refused file leaves the card as it was. The
  // data path follows the flags only at the next mount. The boot PROM's
  // refusal is given in `error`, not logged (DiskIIProms::loadBootProm).
  [[nodiscard]] bool loadBootProm(const std::string& path, std::string& error);
  // Optional dumps: a failure is logged and the card keeps its defaults.
  bool loadLssProm(const std::string& path, bool useSequencer);
  bool load13SectorBootProm(const std::string& path);
  bool load13SectorLssProm(const std::string& path);
  // The same for dumps already open (data files the search judged).
  [[nodiscard]] bool loadBootProm(DataFile& file, std::string& error);
  bool loadLssProm(DataFile& file, bool useSequencer);
  bool load13SectorBootProm(DataFile& file);
  bool load13SectorLssProm(DataFile& file);

  // ---- media ----
  // Loads a file into a fresh image and mounts it in drive 0 or 1, saving the
  // disk it replaces first. False leaves the old disk mounted; lastError says why.
  [[nodiscard]] bool insertDisk(int drive, const std::string& path);
  // The same for an image file already open (a data file the search judged).
  [[nodiscard]] bool insertDisk(int drive, DataFile& file);
  // The card's error text for the drive, else the drive image's own; empty outside 0..1.
  const std::string& lastError(int drive) const;
  // Saves both drives synchronously; false when a save failed.
  bool flushAll();
  // Decides the data path from the PROM flags and the mounted media; returns
  // whether a 13-sector disk is mounted.
  bool chooseDataPath(bool warn);

  // ---- front end after a machine reset ----
  // Both heads to track 0 and both gates to the start of their track.
  void homeHeads();
  // Hands the selected drive to the IWM when one is linked and free.
  void syncIwmMirror();

  // ---- soft switches and motor ----
  void dispatchSwitch(u8 reg);
  void softSwitch(u8 reg);
  void setPhases(u8 pattern);
  // The phase latches as a stepper pattern, bit k = phase k.
  u8 latchedPhasePattern() const {
    return static_cast<u8>(phases[0] | phases[1] << 1 | phases[2] << 2 | phases[3] << 3);
  }
  void applyLatchedPhases();
  void selectDrive(int drive);
  i32 motorOffDelay() const;
  void motorStopped();
  void flushStepNoise();
  bool isWriteProtected() const;
  u8 statusRegister() const;
  void applyDiskClock();
  // The card's clock, brought up to the machine clock first.
  u64 diskClock() {
    catchUpClock();
    return diskCycle;
  }
  // Disk cycles into the current instruction for `cycles` CPU cycles.
  u64 accessOffset(i32 cycles) const;
  // CPU cycles of the running instruction before the bus access in progress,
  // as the slot bus reports them (0 outside a machine).
  i32 cyclesIntoInstruction() const;

  // ---- logic state sequencer ----
  // Advances the sequencer to tick 2 x diskCycle + extra (extra 0 or 1).
  void runSequencer(int extra);
  // runSequencer's usual case, reading on from the flux cursor; false
  // (having changed nothing) when the general path must decide.
  bool readOnFromCursor(int extra);
  // The card's quick register read (SlotBus::quickIoRead): ioRead's usual
  // read of the data register while reading, on the clock the card follows,
  // without the rest of the register path; -1 for the complete path.
  static int quickDataRead(SlotPeripheral& card, u8 reg, u64 clock, int inFlight);
  // Applies one P6 PROM output byte: the next state and a data-register command.
  void applySequencerOutput(u8 out);
  // The data register after an output byte's command on `data`.
  u8 commandResult(u8 out, u8 data) const;
  // One tick of the built-in sequencer that stands in for a missing P6 PROM.
  void sequencerStepWithoutProm();
  // Steps from sequencerTick to `until` with the inputs (the pulse bit among
  // them) as they stand.
  void stepSequencerUntil(i64 until);
  // The write capture of one tick: records a change of the write signal, or
  // hands a full batch over at the first tick without one.
  void captureWriteLevel(bool level);
  // Merges a partial write batch into the selected disk.
  void flushWriteFlux();
  // Motor start on this path: clears the mode bits and the data register and
  // anchors the selected drive's rotation.
  void startRotation();
  // Keeps drive d's rotational position while its disk stops turning for the card.
  void parkRotation(int drive);
  // Parks drive d's rotation and marks it still.
  void stopRotation(int drive);
  // Turns drive d on from the position it was parked at.
  void resumeRotation(int drive);
  // Keeps the angular position when the head moves between tracks of different lengths.
  void rescaleRotation(int drive, int fromQuarterTrack, int toQuarterTrack);

  // ---- SlotPeripheral overrides ----
  std::vector<qelp::AutosavedMedium*> mediaList() override;
  std::string_view name() const override { return "Disk II"; }
  bool isQuiescent() override;
  u8 ioRead(u8 reg) override;
  void ioWrite(u8 reg, u8 value) override;
  u8 readSlotRom(u8 offset) override;
  bool peekSlotRom(u8 offset, u8& out) override;
  void onInstalled() override;
  void onRemoving() override;
  void reset() override;
  void powerOn() override;
  void hardReset() override;
  void setCpuClockHz(double hz) override;
  void setTimingClockHz(double hz) override;
  void setNominalClockHz(double hz) override;
  double fractionalCycles() override { return cycleFraction; }
  void setFractionalCycles(double fraction) override;
  void tick(int cycles) override;
  // Appends the "D2S1" record.
  void saveState(std::vector<u8>& out) override;
  // Restores a "D2S1" record of version 1 to 6; a record that fails
  // validation changes nothing.
  void loadState(const u8* data, size_t size) override;

 private:
  // ---- clock ----
  // While the card only counts cycles (sequencer path, no motor-off
  // countdown, disk clock equal to the CPU clock) it leaves the bus's tick
  // list and its clock follows the machine clock: diskCycle is brought up to
  // date from clockAnchor whenever the card uses it.
  const u64* followedClock = nullptr;  // the machine clock while followed, else null
  u64 clockAnchor = 0;                 // machine cycle diskCycle was last brought up to
  void catchUpClock() {
    if (!followedClock) return;
    const u64 now = *followedClock;
    diskCycle += now - clockAnchor;
    clockAnchor = now;
  }
  // Leaves or joins the tick list as the card's state asks. Never from
  // inside tick (the bus is walking its list then).
  void updateClockFollowing();
  // False while the card follows the machine clock and nothing asks it to stop.
  bool clockFollowingMayChange() const {
    return !followedClock || !sequencerMode || motorOffCountdown > 0 || clockRatio != 1.0;
  }
  // The guest's usual read of the data register while reading, dated at
  // diskCycle, with nothing tracing it: the switch changes none of the
  // sequencer's inputs, so the run up to the access and the one tick past
  // it are one run (sequencerDataRead(reg, 1)).
  bool isUsualDataRead(u8 reg) const {
    return reg == 12 && !q6 && !q7 && !traceSink && !debugDisk && !lssTraceOn() &&
           sequencerTick <= 2 * diskCycle;
  }

  // ---- state record ----
  // Keeps a restored record's clocks where the sequencer can run from them.
  void settleRestoredClocks();

  // ---- media steps ----
  bool saveOnSwap(int drive);
  bool loadImageForDrive(const std::string& path, bool writeDefault, DiskImage& out, std::string& error);
  bool loadImageForDrive(DataFile& file, bool writeDefault, DiskImage& out, std::string& error);
  // insertDisk's steps around the load that `loadInto` makes into a fresh image.
  template <typename Loader>
  bool insertLoaded(int drive, Loader loadInto);
  bool swapInImage(int drive, DiskImage& image);
  // Takes the save of the drive's disk that its tracker holds in flight, if any, as pending.
  void notePendingSave(int drive);

  // ---- sequencer internals ----
  // The register access proper, once the sequencer path has dated it.
  u8 readRegister(u8 reg);
  void writeRegister(u8 reg, u8 value);
  // The next flux event, carried from one run to the next while the drive,
  // its quarter track and its rotation are those it was found for.
  struct FluxCursor {
    FluxCursor() = default;
    FluxCursor(bool valid, i32 drive, i32 quarterTrack, i64 origin, i64 next, i64 pulseEnd, i64 length)
        : valid(valid),
          drive(drive),
          quarterTrack(quarterTrack),
          origin(origin),
          next(next),
          pulseEnd(pulseEnd),
          length(length) {}
    bool valid = false;
    i32 drive = -1;
    i32 quarterTrack = -1;
    i64 origin = -1;
    i64 next = 0;      // tick of the next transition, or DiskImage::noTransition
    i64 pulseEnd = 0;  // tick its pulse ends
    i64 length = 0;    // the quarter track's revolution in ticks
    // Where the built-in sequencer's read a cell at a time stands, while
    // cellsKnown (readByCells):
    bool cellsKnown = false;
    const DiskImage::ReadCells* cells = nullptr;  // the selected disk's cache
    u64 revision = 0;                             // the disk's fluxRevision they were taken at
    i64 lastTick = 0;                             // the last transition the sequencer took
    i64 lastCell = 0;                             // its cell
    i64 nextCell = 0;                             // the cell of `next`
    i64 fedEnd = 0;                               // cells shifted into the data register so far
    u64 tick = 0;                                 // the sequencerTick it stands at
    u16 nibble = 0;                               // the data register | hold flag << 8 it left
    i32 counter = 0;                              // the bit-cell counter it left
    bool seen = false;                            // the pulse flag it left
    fluxjitter::Knots jitter;                     // the knots of the block last looked at
  };
  FluxCursor fluxCursor;
  // The transitions after fluxCursor.next, fetched ahead in batches by the
  // reading runs: where the head meets them depends only on the track's
  // flux and the revolution, so they stay good while the cursor carries
  // over from reading run to reading run and the track's tick list stays
  // the one they were fetched from.
  struct FluxAhead {
    static constexpr int batchSize = 64;
    bool follows = false;  // the entries continue from fluxCursor.next
    u64 revision = 0;      // the disk's fluxRevision they were fetched at
    int count = 0;
    int at = 0;                             // next entry to hand out
    std::array<i64, batchSize> ticks = {};  // filled before it is read
  };
  FluxAhead fluxAhead;
  struct FluxFromBatch;
  bool trackChangedInRun = false;  // a merge changed the track during the current run
  void sequencerSwitch(u8 reg);
  // Runs the sequencer to tick 2 x diskCycle + extra and reads its data register.
  u8 sequencerDataRead(u8 reg, int extra);
  void runSequencerEmptyDrive(int extra);
  // A reading run from `tick` to `target` with the next transition and its
  // pulse's end as given; leaves the cursor and the batch ahead following it.
  void readAlong(DiskImage& disk, int qt, i64 origin, i64 length, i64 tick, i64 target, i64 next,
                 i64 pulseEnd);
  // The built-in sequencer's read run from the flux cursor to `target` a
  // cell at a time, where the disk's cells allow it; false (having changed
  // nothing) when the transition-by-transition run must take it.
  bool readByCells(DiskImage& disk, i64 target);
  // Finds where the cursor stands in the track's cells; false when the
  // cells cannot say.
  bool enterCells(DiskImage& disk, i64 tick);
  // The tick at which the read head meets the transition of `cell`.
  i64 cellTransitionTick(i64 cell);
  // One tick exactly as the sequencer takes it, with the write capture.
  void sequencerStep();
  // The PROM a tick at a time while not writing, on the given state.
  void stepPromTicks(u8& index, u8& data, i64 ticks);
  // The PROM's read moves, built on first use from the PROM loaded then.
  struct PromReader;
  struct CardStepper;
  const SequencerReadSteps& promReadSteps();
  std::unique_ptr<SequencerReadSteps> readSteps;
  u32 readStepsGeneration = 0;  // lssPromGeneration the moves were built from
  // Hands the held batch to the selected disk (callers check that writing is allowed).
  void mergeHeldFlux();
  bool heldFluxMayMerge() const;
  // Merges the held batch when the disk may take it; the batch is gone either way.
  void settleHeldFlux();
  // QELP_TRACE_LSS is open for the run.
  static bool lssTraceOn() { return qelp::debugTraceLogs.lss != nullptr; }
  void traceSequencer(int quarterTrack, i64 origin, i64 next);

  // ---- legacy nibble gate ----
  // Moves whole nibbles once gateCycles (already advanced) reaches a nibble time.
  void legacyNibbleGate();
  u8 legacyDataRead(u8 reg);
  // The motor as the active data path sees it.
  bool motorRuns() const { return sequencerMode ? motorState != 0 : spinning.load(); }
  const u8* activeBootProm() const;
  // Lets the CPU read the boot PROM page straight from the page served now;
  // withdrawn while the first read must still be logged (QELP_DEBUG_DISK).
  void offerSlotRom();
  void logMotorOn();
  // tick's rarer cases: a motor-off countdown, a clock ratio other than 1,
  // the legacy gate. Kept out of line so that tick's common case, after every
  // instruction, saves no registers.
  [[gnu::noinline]] void tickSlowly(int cycles);

  // ---- access trace ----
  void traceSwitch(u8 reg, int driveBefore, int quarterTrackBefore, bool motorRanBefore, bool q7Before);
  void flushSeekTrace();
  void flushRecalibrateTrace();
  void emitTrace(const std::string& line);
  std::string tracePrefix(int drive) const;
};

// A quarter-track position as trace lines write it: 70 is "17.5".
std::string formatTrack(int quarterTrack);
