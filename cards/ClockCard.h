#pragma once
// The ThunderClock Plus: a NEC uPD1990 serial calendar chip behind one
// control register at $C0n0, a timing-pulse generator that can interrupt the
// CPU, and a slot ROM through which ProDOS reads the date and time.
//
// The card keeps no time of its own. "Now" comes from a time source (the
// host's wall clock by default); a time the guest sets becomes an offset
// added to that source, so the host's clock is never changed.
//
// Control register ($C0n0, write):
//   bit 0  DATA IN   the bit shifted in at bit 39
//   bit 1  CLK       rising edge: shift the register right (command 1)
//   bit 2  STB       rising edge: execute the command in bits 5-3
//   5-3    C2-C0     0 hold, 1 shift, 2 time set, 3 time read,
//                    4/5/6 pulse at 64/256/2,048 Hz, 7 test mode
//   bit 6  INT EN    the timing pulse's rising edge raises the IRQ line
// Any read of $C0n0-$C0nF: bit 7 DATA OUT, bit 5 the pending interrupt;
// every access (read or write, any register) clears the interrupt.
//
// Shift register, two BCD digits per byte, read out least significant bit
// first: seconds, minutes, hours, day of the month, then weekday (bits 3-0,
// 0 = Sunday) with the month in binary (bits 7-4, 1-12).
//
// Elapsed time: the square waves and the pulse depend only on CPU cycles.
// On a machine bus the card reads the machine clock and catches up when it
// is accessed, so it leaves the bus's per-instruction tick list whenever its
// interrupt is off and costs nothing then; with the interrupt on it is ticked
// after every instruction so the IRQ rises on the same instruction as it
// would with a tick per instruction. Off a bus, `tick` advances it directly.

#include <array>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/SlotPeripheral.h"
#include "services/Types.h"

class DataFile;

class ClockCard final : public SlotPeripheral {
 public:
  // ---- constants ----
  using TimeSource = std::function<std::tm()>;

  enum class Command : u8 {
    registerHold = 0,
    registerShift = 1,
    timeSet = 2,
    timeRead = 3,
    pulse64Hz = 4,
    pulse256Hz = 5,
    pulse2048Hz = 6,
    testMode = 7
  };
  // Control register bits.
  static constexpr u8 dataInBit = 0x01;
  static constexpr u8 clockBit = 0x02;
  static constexpr u8 strobeBit = 0x04;
  static constexpr u8 interruptEnableBit = 0x40;
  // Read bits.
  static constexpr u8 dataOutBit = 0x80;
  static constexpr u8 interruptBit = 0x20;

  static constexpr double defaultCpuClockHz = 1'022'727.0;
  static constexpr size_t romPageBytes = 256;
  static constexpr size_t expansionRomBytes = 2048;
  static constexpr size_t stateBytes = 54;           // the full "CLK1" record
  static constexpr size_t stateBytesNoPending = 36;  // records cut after the IRQ flag
  static constexpr size_t stateBytesNoPhase = 45;    // records cut after the requested time
  static constexpr int yearSearchSpan = 28;          // the weekday pattern repeats within 28 years

  // The data files that may hold a dump of the card's ROM, tried in order.
  static constexpr std::array<const char*, 4> romDumpNames = {
      "roms/thunderclock_u9_v1.3.bin", "roms/thunderclock_u9.bin", "roms/thunderclock.rom",
      "roms/Thunderware_REV_1.3_ROM_U9.bin"};

  // ---- configuration ----
  const int cardSlot;     // the slot the ROM is built for
  TimeSource timeSource;  // where "now" comes from, to the second

  // ---- ROM ----
  std::array<u8, romPageBytes> slotRom{};            // $Cn00-$CnFF
  std::array<u8, expansionRomBytes> expansionRom{};  // $C800-$CFFF, from a 2 KiB dump
  bool hasExpansionRom = false;                      // a 2 KiB dump was loaded
  std::string romDumpPath;                           // the dump file read, empty when none was

  // ---- emulated state ----
  std::array<u8, 6> shiftRegister{};      // bytes 0-4 the chip's 40 bits (LSB first); byte 5 only kept
  u8 control = 0;                         // last value written to $C0n0 (edge detection)
  u8 command = 0;                         // command latched by the last strobe, 0-7
  bool hasTimeOffset = false;             // timeOffset applies
  i64 timeOffset = 0;                     // seconds added to the time source's time
  bool timeSetPending = false;            // requestedTime waits for the next hold/shift/read strobe
  i64 requestedTime = 0;                  // the time the guest set, seconds since 1970
  bool timingClockLocked = false;         // setTimingClockHz was called: setCpuClockHz is ignored
  double cpuClockHz = defaultCpuClockHz;  // the clock cycle counts are measured in
  i32 pulseRate = 64;                     // timing pulse in Hz (32, 64, 256, 2,048); 0 = none
  i32 pulseHalfPeriod = 0;                // half a pulse period, in 1/256 CPU cycles
  i32 pulseAccumulator = 0;               // 1/256 cycles counted towards the next pulse edge
  bool pulseLevel = false;                // the timing-pulse output
  bool testMode = false;                  // command 7 is in force
  bool dataOutPhase = false;              // inverts the data-out square wave
  u64 cycleCount = 0;                     // CPU cycles since the last hold or time-read strobe
  bool irqEnabled = false;                // control bit 6
  bool irqFlag = false;                   // a timing-pulse interrupt is pending
  u64 syncedCycle = 0;  // machine cycle up to which cycleCount and the pulse are counted (on a bus)

  // ---- construction ----
  // Builds the fallback ROM and, when loadRom, looks for a ROM dump.
  ClockCard(int slot, TimeSource source, bool loadRom);
  // The host's wall clock and the ROM dump when there is one.
  explicit ClockCard(int slot);
  ~ClockCard() override;

  // ---- ROM (ClockCardRom.cpp) ----
  // The built-in read routine, assembled for cardSlot into slotRom.
  void assembleFallbackRom();
  // The first data file of romDumpNames that resolves, through loadRomDumpFile.
  void loadRomDump();
  // Reads at most 2,049 bytes of the file and installs an image of 256 or
  // 2,048 bytes with the ProDOS signature; otherwise logs why and keeps the
  // ROM. A file that cannot be opened is passed over in silence.
  void loadRomDumpFile(const std::string& path);
  // The same for a dump already open (a data file the search judged).
  void loadRomDumpFile(DataFile& file);

  // ---- clock ----
  // Half a pulse period at `rate` Hz in 1/256 cycles of cpuClockHz (at least 1); 0 for no rate.
  i32 halfPeriodFor(i32 rate) const;
  // Measures cycles in `hz` from now on, converting the counts in progress.
  void rescaleClock(double hz);
  // The DATA OUT level now.
  bool dataOut();

  // ---- SlotPeripheral overrides ----
  std::string_view name() const override { return "Clock (ThunderClock+)"; }
  u8 ioRead(u8 reg) override;
  void ioWrite(u8 reg, u8 value) override;
  u8 readSlotRom(u8 offset) override { return slotRom[offset]; }
  u8 readExpansionRom(u16 offset) override;
  bool peekSlotRom(u8 offset, u8& out) override;
  bool peekExpansionRom(u16 offset, u8& out) override;
  bool claimsExpansionRom() override { return hasExpansionRom; }
  void onInstalled() override;
  void reset() override;
  void setCpuClockHz(double hz) override;
  void setTimingClockHz(double hz) override;
  void saveState(std::vector<u8>& out) override;
  void loadState(const u8* data, size_t size) override;
  void tick(int cycles) override;
  bool romVisibleOnIIc() override { return true; }

 private:
  void strobe(u8 newCommand);
  void shiftIn(bool bit);
  void commandTimeRead();
  void commandTimeSet();
  void selectPulse(i32 rate);
  void lowerIrq();
  // Counts `cycles` more CPU cycles: the data-out wave and the pulse.
  void advance(u64 cycles);
  // On a bus: advance to the machine clock.
  void catchUp();
  // Ticked per instruction only while a pulse edge can raise the IRQ.
  void updateTickNeed();
  bool onMachineClock() const;
};

// The front end's card for slot `slot`: the wall clock and the ROM dump.
std::unique_ptr<ClockCard> makeClockCard(int slot);
