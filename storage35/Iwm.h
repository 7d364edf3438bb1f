#pragma once
// The IIc-class IWM disk controller: sixteen soft switches (four stepper
// phase lines, motor, drive select, Q6, Q7), the mode, status and handshake
// registers, a read shifter that turns flux transitions into bytes, a write
// shifter that turns bytes into flux transitions, the motor-off timer, and a
// buffer of written flux that is handed to the 3.5-inch drive on a flush.
//
// Time. The shifters count ticks, 7 per CPU cycle (about 7.16 MHz). Ticks
// are unsigned; 0 in an event field means "not scheduled". The caller stores
// the CPU cycle in currentCycle, calls advanceTo(currentCycle), then read or
// write. The shifters run from event to event, never per cycle.
//
// Cell timing by mode bits 4,3 (ticks): half cell H, bit cell 2H, read
// window W:
//
//   short cells, bit 3 clear   H 4    W 8
//   short cells, bit 3 set     H 2    W 4
//   0,0                        H 14   W 28
//   0,1                        H 7    W 14
//   1,0                        H 16   W 36 (not 32)
//   1,1                        H 8    W 16
//
// Registers read by Q7,Q6: 0,0 data (0xFF while the motor is off), 0,1
// status (bit 7 the sense line, bit 5 motor running, bits 0-4 the mode),
// 1,0 handshake (bit 7 write register empty, bit 6 writing without underrun),
// 1,1 0xFF. Q6 = Q7 = 1 at an odd register writes the mode register while
// the motor is off, else the data register.
//
// The flux buffer is 512 KiB, allocated once with the object; reading and
// writing allocate nothing. Runs on the emulation thread under the machine
// mutex.

#include <functional>
#include <memory>
#include <vector>

#include "core/Storage35Devices.h"
#include "services/Types.h"

class DiskImage;
class Sony35Drive;

class Iwm final : public IwmDevice {
 public:
  // ---- constants ----
  static constexpr u64 ticksPerCycle = 7;
  static constexpr u32 fluxCapacity = 65'536;            // written transitions buffered before a flush
  static constexpr u64 motorOffDelayCycles = 1'198'372;  // 2^23 / 7: the motor-off timer
  static constexpr u64 snapGapTicks = 5'727'260;         // 818,180 cycles: longer idle gaps snap forward
  static constexpr u64 largestStoredTime = 2'635'249'153'387'078'802ull;  // now, tick, nextEvent in a record
  static constexpr u64 largestStoredOrigin = 1'317'624'576'693'539'401ull;  // origin in a record
  static constexpr u64 largestRecordLead = 1'431'815;  // ticks a running record's timeline may sit from now
  static constexpr u64 noTransition = 0x7FFF'FFFF'FFFF'FFFFull;  // a flux source's "none"

  // Mode register bits.
  static constexpr u8 modeHandshake = 0x01;  // data writes clear handshake bit 7
  static constexpr u8 modeAsync = 0x02;      // asynchronous (latch-free) mode
  static constexpr u8 modeNoDelay = 0x04;    // the motor stops without the timer
  static constexpr u8 modeFastCells = 0x08;  // half-length cells
  static constexpr u8 mode8MHz = 0x10;       // 8 MHz cell timing
  // Switch bits (registers 8-15 set or clear bit reg >> 1).
  static constexpr u8 switchMotor = 0x10;
  static constexpr u8 switchDriveSelect = 0x20;
  static constexpr u8 switchQ6 = 0x40;
  static constexpr u8 switchQ7 = 0x80;
  // Handshake bits.
  static constexpr u8 handshakeEmpty = 0x80;    // the write register can take a byte
  static constexpr u8 handshakeWriting = 0x40;  // a write runs without underrun
  static constexpr u8 handshakeAfterReset = 0xBF;
  static constexpr u8 statusMotorOn = 0x20;

  // Shifter modes and motor states.
  static constexpr i32 shifterIdle = 0;
  static constexpr i32 shifterReading = 3;
  static constexpr i32 shifterWriting = 4;
  static constexpr u32 motorOff = 0;
  static constexpr u32 motorOn = 1;
  static constexpr u32 motorTimingOut = 2;

  // ---- attached drive (not owned) ----
  DiskImage* disk525 = nullptr;  // 5.25-inch flux source, or none
  Sony35Drive* sony = nullptr;   // 3.5-inch drive, or none; at most one of the two is set
  u32 quarterTrack = 0;          // head of the 5.25-inch disk, quarter tracks

  // ---- timeline (currentCycle, in IwmDevice, is the CPU cycle of the access) ----
  u64 origin = 0;      // CPU cycle the Sony drive was attached; its rotation counts from origin x 7
  u64 tick = 0;        // shifter timeline, ticks
  u64 nextEvent = 0;   // tick of the next shifter step
  u64 latchAt = 0;     // tick the read shift register reaches the data register (synchronous), 0 none
  u64 clearAt = 0;     // tick the data register clears (asynchronous), 0 none
  u64 writeStart = 0;  // tick the buffered flux began, 0 = not writing

  // ---- written flux ----
  std::unique_ptr<u64[]> fluxTimes;  // fluxCapacity ticks of written transitions; the first fluxCount are set
  u32 fluxCount = 0;                 // entries used

  // ---- cell timing and motor ----
  u32 shortCellSetting = 0;  // non-zero: a synchronous write switches shortCells on (records only)
  bool shortCells = false;   // short-cell timing active
  u64 motorOffAt = 0;        // CPU cycle the motor-off timer expires, 0 = not running
  u64 timerAccounted = 0;    // CPU cycle up to which the timer was stretched for accelerated time
  bool restoring = false;    // a state record is being applied
  u32 motorState = motorOff;
  i32 shifterMode = shifterIdle;
  i32 shifterStep = 0;  // read: 0-2; write: 0, 3-6

  // ---- registers ----
  u8 dataRegister = 0;
  u8 handshake = handshakeAfterReset;
  u8 modeRegister = 0;
  u8 status = 0;    // bit 7 replaced by the sense line when read
  u8 switches = 0;  // bit 4 motor, 5 drive select, 6 Q6, 7 Q7
  u8 bitsLeft = 0;  // bits left in the byte being written (asynchronous)
  u8 readShift = 0;
  u8 writeShift = 0;
  u8 enableLine = 0;         // drive enable output: 0 none, 1 drive 1, 2 drive 2
  u8 phases = 0;             // PH0-PH3 in bits 0-3
  bool byteWritten = false;  // a byte reached the data register with handshaking since the write began

  // ---- owner's callbacks ----
  std::function<void(u8 phases)> onPhases;  // phase lines or drive select changed, attach, reset
  std::function<void(u8 line)> onEnable;    // enableLine changed
  std::function<void(bool)> onBusLine;      // for the owner's own use; the IWM never raises it

  // ---- construction ----
  Iwm();
  Iwm(const Iwm&) = delete;
  Iwm& operator=(const Iwm&) = delete;

  // ---- drives ----
  // Mirrors a 5.25-inch disk (or none) at a head position; drops the Sony drive.
  void attach525(DiskImage* disk, u32 quarterTrack);
  // Connects a Sony drive (or none); drops the 5.25-inch disk.
  void attachSony(Sony35Drive* drive);
  // Disconnects the Sony drive after flushing its written flux; the 5.25-inch disk stays.
  void detachDrive();

  // ---- shifters ----
  // Hands the buffered flux to the Sony drive; 0 means up to `tick`.
  void flushWrite(u64 endTick);
  // The next transition of an empty drive after tick t: deterministic noise.
  u64 noiseFluxTime(u64 t) const;
  // Half cell H and read window W of the current mode, ticks.
  u64 halfCellTicks() const {
    const bool fast = (modeRegister & modeFastCells) != 0;
    if (shortCells) return fast ? 2 : 4;
    if (modeRegister & mode8MHz) return fast ? 8 : 16;
    return fast ? 7 : 14;
  }
  u64 readWindowTicks() const {
    // The 8 MHz slow cell samples a 36-tick window, not twice its half cell.
    if (!shortCells && (modeRegister & (mode8MHz | modeFastCells)) == mode8MHz) return 36;
    return 2 * halfCellTicks();
  }

  // ---- state record ----
  // Reads an "IWM1" or "IWM2" record; applies it only with `apply`. A record
  // cut short, with a field out of range, or whose step does not belong to
  // its shifter mode is refused, leaving the IWM untouched.
  [[nodiscard]] bool loadState(const u8* bytes, size_t length, bool apply);

  // ---- IwmDevice overrides ----
  u8 read(u8 reg) override;
  void write(u8 reg, u8 value) override;
  void advanceTo(u64 cycle) override;
  void reset() override;
  // Appends an "IWM2" record.
  void saveState(std::vector<u8>& out) override;

 private:
  // The soft-switch access every read and write starts with.
  void access(u8 reg, u8 value);
  // The sense line as the status register shows it, with its trace.
  u8 senseBit();
  // The motor stops: the shifter idles and the enable line drops.
  void stopMotor();
  // Starts the write shifter / the read shifter (the motor switch is set).
  void startWriting();
  void startReading();
  void setEnableLine(u8 line);
  // Short cells off: the timeline restarts at the current cycle.
  void endShortCells();
  // The next flux transition after tick t (the timeline's position) from whatever is attached.
  u64 fluxAfter(u64 t) const;
  void readLoop(u64 until);
  void writeLoop(u64 until);
};
