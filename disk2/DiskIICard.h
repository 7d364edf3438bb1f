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
// Disks whose data must run through the logic state sequencer (13-sector
// media, WOZ bit-cell images, or any disk once the P6 sequencer PROM dump is
// loaded) are refused at mount with a clear message; `sequencerMode` stays
// off until the sequencer itself is part of the card. It will hook in where
// the legacy path is chosen today: the register accesses (dated and run up
// to the access), the switch effects with their motor state, `tick`, drive
// selection, the motor stop and the swap-in, plus the rotation anchors that
// the stepper keeps when the head changes quarter tracks.
//
// The card keeps no state record yet (saveState/loadState are the
// interface's defaults): its record carries each drive's nibble snapshot and
// track write state, which the disk images do not produce yet.
//
// Set-up by the front end, in this order:
//   auto card = std::make_unique<DiskIICard>(6);
//   card->loadBootProm(path)        only for a PROM file; false = "PROM load failed"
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
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/SlotPeripheral.h"
#include "disk2/DiskIIIwmLink.h"
#include "disk2/DiskIIProms.h"
#include "disk2/FloppySoundSink.h"
#include "media/DiskImage.h"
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
  static constexpr u8 handshakeIdle = 0xBF;  // IWM handshake register: ready, no underrun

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
  std::array<std::weak_ptr<qelp::MediaCommitOperation>, driveCount> drivePendingOperation;  // blocks a swap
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
  u64 diskCycle = 0;                      // the card's clock, in disk cycles

  // ---- head ----
  std::array<i32, driveCount> headQuarterTrack{};  // 0..159 per drive
  StepRecord stepRecord;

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
  // data path follows the flags only at the next mount.
  [[nodiscard]] bool loadBootProm(const std::string& path);
  // Optional dumps: a failure is logged and the card keeps its defaults.
  bool loadLssProm(const std::string& path, bool useSequencer);
  bool load13SectorBootProm(const std::string& path);
  bool load13SectorLssProm(const std::string& path);

  // ---- media ----
  // Loads a file into a fresh image and mounts it in drive 0 or 1, saving the
  // disk it replaces first. False leaves the old disk mounted; lastError says why.
  [[nodiscard]] bool insertDisk(int drive, const std::string& path);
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
  void applyLatchedPhases();
  void selectDrive(int drive);
  i32 motorOffDelay() const;
  void motorStopped();
  void flushStepNoise();
  bool isWriteProtected() const;
  u8 statusRegister() const;
  void applyDiskClock();

  // ---- SlotPeripheral overrides ----
  std::vector<qelp::AutosavedMedium*> mediaList() override;
  std::string_view name() const override { return "Disk II"; }
  bool isQuiescent() override;
  u8 ioRead(u8 reg) override;
  void ioWrite(u8 reg, u8 value) override;
  u8 readSlotRom(u8 offset) override;
  bool peekSlotRom(u8 offset, u8& out) override;
  void reset() override;
  void powerOn() override;
  void hardReset() override;
  void setCpuClockHz(double hz) override;
  void setTimingClockHz(double hz) override;
  void setNominalClockHz(double hz) override;
  double fractionalCycles() override { return cycleFraction; }
  void setFractionalCycles(double fraction) override;
  void tick(int cycles) override;

 private:
  // ---- media steps ----
  bool saveOnSwap(int drive);
  bool loadImageForDrive(const std::string& path, bool writeDefault, DiskImage& out, std::string& error);
  bool swapInImage(int drive, DiskImage& image);
  // Why mounting `image` in `drive` would need the sequencer; empty when it would not.
  std::string sequencerRefusal(int drive, const DiskImage& image) const;

  // ---- legacy nibble gate ----
  // Moves whole nibbles once gateCycles (already advanced) reaches a nibble time.
  void legacyNibbleGate();
  u8 legacyDataRead(u8 reg);
  bool motorRuns() const { return spinning.load(); }
  const u8* activeBootProm() const;
  void logMotorOn();

  // ---- access trace ----
  void traceSwitch(u8 reg, int driveBefore, int quarterTrackBefore, bool motorRanBefore, bool q7Before);
  void flushSeekTrace();
  void flushRecalibrateTrace();
  void emitTrace(const std::string& line);
  std::string tracePrefix(int drive) const;
};

// A quarter-track position as trace lines write it: 70 is "17.5".
std::string formatTrack(int quarterTrack);
