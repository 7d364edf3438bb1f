#pragma once
// A Sony 3.5-inch drive (400K and 800K GCR media) behind the IWM: the status
// lines the IWM reads on its sense input, the commands it takes on a strobe,
// a spinning medium with zoned speeds from which the IWM asks for flux
// transitions, and the path by which written flux reaches the medium.
//
// The phase lines select a status line or command: index = CA0 | CA1 << 1 |
// CA2 << 2, plus 8 when the head-select line (SEL) is set. A rising edge of
// LSTRB (phase bit 3) carries out the command at that index.
//
// Time. The IWM hands in ticks (7 per CPU cycle); revolution periods are
// CPU cycles; captured bitstreams count 125-ns units (8 per microsecond).
// The drive turns at 394, 429, 472, 525 and 590 rpm in the five zones of 16
// tracks. The tachometer (sense 11) pulses 60 times a revolution.
//
// The track under the head is cached as bit cells and the list of its 1
// cells, so a flux query is a binary search; the cache is rebuilt only
// after a step, a head or clock change, or a write.
//
// Everything runs on the emulation thread under the machine mutex, the eject
// completion included (the write-back queue calls it holding that mutex);
// the completion holds only a weak reference to lifeToken, so it does
// nothing once the drive is gone.

#include <array>
#include <memory>
#include <vector>

#include "core/Disk35WriteBackSink.h"
#include "core/FloppySoundSink.h"
#include "services/Types.h"
#include "storage35/Disk35Image.h"

class Sony35Drive final {
 public:
  // ---- constants ----
  static constexpr int trackCount = 80;
  static constexpr int zoneCount = 5;
  static constexpr std::array<int, zoneCount> zoneRpm = {394, 429, 472, 525, 590};
  static constexpr std::array<u64, zoneCount> zonePeriodsNtsc = {155'745, 143'038, 130'007, 116'883, 104'006};
  static constexpr double defaultClockHz = 1'022'727.0;
  static constexpr int tachometerPulses = 60;  // per revolution
  static constexpr u64 noTransition = 0x7FFF'FFFF'FFFF'FFFFull;
  static constexpr i64 noWriteEnd = INT64_MIN;  // lastWriteEnd when no write came before
  static constexpr int largestFluxWrite = 1'048'576;
  static constexpr u64 captureUnitsPerSecond = 8'000'000;  // 125 ns

  // Status lines (sense) and commands (strobe) by index.
  enum Line : int {
    senseStepDirection = 0,
    senseMotorOff = 2,
    senseSwitchChanged = 3,
    senseNoDisk = 8,
    senseWriteEnabled = 9,
    senseNotTrack0 = 10,
    senseTachometer = 11,
    senseNoDiskToo = 14,
  };
  enum Command : int {
    commandStepOut = 0,  // direction away from track 0
    commandStep = 1,
    commandMotorOn = 2,
    commandStepIn = 4,  // direction toward track 0
    commandMotorOff = 6,
    commandEject = 7,
    commandAcknowledge = 12,
  };

  // ---- configuration and attachments (not owned) ----
  qelp::Disk35Image* image = nullptr;                  // the medium, or none
  FloppySoundSink* sound = nullptr;                    // noise events, or none
  qelp::Disk35WriteBackSink* writeBackSink = nullptr;  // deferred saves before an eject, or none

  // ---- mechanism ----
  bool motorOn = false;
  bool headSelect = false;          // SEL; also the side read and written
  bool driveSelect = false;         // the IWM's drive-select switch (kept for the record)
  bool stepTowardZero = false;      // step direction
  bool switchAcknowledged = false;  // cleared on eject, set by command 12
  i32 track = 0;                    // 0-79
  u8 phaseLatch = 0;                // bit 0 CA0, 1 CA1, 2 CA2, 3 LSTRB
  u8 previousLatch = 0;             // the latch before the last one
  double clockHz = defaultClockHz;  // CPU clock
  std::array<u64, zoneCount> zonePeriods = zonePeriodsNtsc;  // CPU cycles per revolution by zone
  bool ejectPending = false;                                 // an eject waits for its save
  std::shared_ptr<int> lifeToken;                            // eject completions hold it weakly
  u64 lastCycle = 0;                                         // CPU cycle given with the last latch

  // ---- track cache ----
  i32 cachedTrack = -1;  // key of the loaded track; -1 nothing loaded
  i32 cachedSide = -1;
  std::vector<u8> cells;       // bit cells (0/1)
  std::vector<i32> fluxCells;  // indices of the 1 cells, ascending
  i32 cellCount = 0;
  i64 revolution = 0;  // CPU cycles per revolution of the loaded track

  // ---- writing ----
  bool writeLatched = false;  // a write has fixed its track and side
  u32 latchedTrack = 0;
  u32 latchedSide = 0;
  i64 lastWriteEnd = noWriteEnd;  // end tick of the previous writeFlux
  i32 nextWriteCell = 0;          // cell after the previous writeFlux

  // ---- construction ----
  Sony35Drive();
  Sony35Drive(const Sony35Drive&) = delete;
  Sony35Drive& operator=(const Sony35Drive&) = delete;

  // ---- controller ----
  void attachImage(qelp::Disk35Image* medium);
  // A new CPU clock: the five periods follow; the loaded track is forgotten.
  void setClockHz(double hz);

  // ---- router ----
  // New phase lines at a CPU cycle; a rising LSTRB carries out a command.
  void latch(u8 phases, u64 cycle);
  void setHeadSelect(bool on);
  void setDriveSelect(bool on) { driveSelect = on; }
  void powerReset();

  // ---- IWM ----
  // The status line selected by the phase lines and SEL, 0 or 1.
  int sense(u64 cycle);
  // The first transition strictly after tick t, or noTransition.
  u64 nextFluxTransition(u64 t, u64 originTick);
  // A write starts: it fixes the track and side it goes to.
  void beginWrite();
  // The IWM's written transitions between ticks start and end.
  void writeFlux(u64 start, u64 end, const u64* times, u32 count, u64 originTick, i64 cellTicks);
  void forgetTrack();

  // ---- medium ----
  // Cycles per revolution of a track side.
  i64 revolutionPeriod(int trackNumber, int side) const;
  // Loads the cells of a track side into the cache.
  void loadTrack(int trackNumber, int side);
  bool diskMounted() const { return image && image->mounted; }

  // Appends the "SONY" record.
  void saveState(std::vector<u8>& out) const;

 private:
  void strobe(int index);
  void step();
  void eject();
  void ejectCommand();
  // Hands an eject's save to the write-back queue; the eject follows its completion.
  void requestEject(qelp::Disk35Image::PendingWriteBack&& save);
  void ejectCompleted(bool ok, const std::string& error, const std::string& savedPath);
  // A failed save before an eject: the disk stays, dirty again.
  void refuseEject(const std::string& error);
  void traceSense(int index, int value) const;
  // Cell of tick x on a revolution of R ticks starting at originTick.
  i32 cellOfTick(u64 x, u64 originTick, i64 R) const;
  void writeCapture(int trackNumber, int side, u64 start, u64 end, const u64* times, u32 count,
                    u64 originTick);
  void writeCells(int trackNumber, int side, u64 start, u64 end, const u64* times, u32 count, u64 originTick,
                  i64 cellTicks);
  // Stores the sectors that decode from the written cells into their blocks.
  void storeDecodedSectors(int trackNumber, int side);
  void rebuildFluxCells();
  // The transition positions of the track under the head, rebuilt when the
  // source (a captured flux list or fluxCells) is not the one they were made from.
  void preparePositions(const void* source, size_t size, i64 revolutionTicks);
  // The first position after tick t, on a revolution of positions.revolution ticks.
  u64 nextPosition(u64 t, u64 originTick);

  // Transition positions within a revolution, ticks; a host-side cache of
  // the track cache (never in a record), emptied by forgetTrack.
  struct Positions {
    const void* source = nullptr;  // the flux list or fluxCells they came from
    size_t size = 0;               // its length when they were made
    i64 revolution = 0;            // ticks per revolution, 0 = nothing prepared
    std::vector<i64> at;           // ascending
    size_t hint = 0;               // index after the last answer: the usual next one
    i32 track = -1;                // the track side they belong to
    i32 side = -1;
    const void* bitstream = nullptr;  // the capture a flux list came from, else null
    i64 revolutionStart = 0;          // u of the last answer's revolution start (k x revolution)
  } positions;
};
