#pragma once
// The Mockingboard: two 6522 VIAs in the card's $Cn00-$CnFF page, each
// driving one AY sound generator through its ports, the VIAs' timers on the
// card's IRQ line, and a sound source that replays the AY writes.
//
//   offset bit 7   0 VIA 1 (AY 1, left)  1 VIA 2 (AY 2, right)
//   offset 0-3     the VIA register
//   port A         the AY's data bus
//   port B bit 0   BC1  } bus function: 0 inactive, 1 read, 2 write, 3 latch
//   port B bit 1   BDIR }   address
//   port B bit 2   /RESET (low: R0-R13 cleared)
//
// No sound is computed on the CPU thread: each AY register write is stamped
// with the card's clock and queued (16,384 at most; a queue nobody drains
// empties itself), and the sound source (AudioSrc) replays the queue when
// the audio output pulls samples. The same writes can be captured for the
// VGM and YM5 recorders (AyCapture).
//
// Clocks. The card counts reference-clock cycles (`cardClock`, the nominal
// machine clock), so the VIAs and the AY timeline keep their rate when the
// CPU runs faster; `clockRatio` converts CPU cycles, carrying the fraction.
//
// Ticking. Per instruction, the card would advance its VIAs to the end of
// the instruction and recompute its IRQ line. On the machine's own clock at
// the nominal rate it does the same lazily: it stays off the slot bus's
// tick list and catches up from the machine clock at every register access
// (first to the start of the running instruction, then to the access), at
// the instruction boundary where an enabled timer flag rises, a flag held
// by `newFlags` must show or a phoneme ends with its request on CA1 (a tick
// it asks for with setTickDue), and at the end of every slice. The IRQ line therefore changes at exactly the
// instruction boundaries per-instruction ticks give. Off the machine clock
// (no CPU, another clock rate) it is ticked after every instruction.
//
// Concurrency. `mutex` guards everything but the sound source's rendering
// state; the source takes it to copy registers and move queued writes. Lock
// order: the audio output's mutex, then this one.

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "audio/AyCapture.h"
#include "audio/Ssi263.h"
#include "audio/Via6522.h"
#include "core/SlotPeripheral.h"
#include "services/Types.h"

class M6502;

// Set by the front end from --ay-voicing: the AY generators are synthesised
// (and captured) with the AY-3-8913's counters instead of the AY-3-8910's.
extern std::atomic<bool> useAy8913Voicing;

class MockingboardCard final : public SlotPeripheral {
 public:
  class AudioSrc;

  // ---- constants ----
  static constexpr int kindWithSpeech = 1;           // `kind` of a card with the SSI-263
  static constexpr size_t queueSlots = 16385;        // ring slots: 16,384 entries at most
  static constexpr u64 queueFlushThreshold = 16383;  // more waiting than this: flush before queueing
  static constexpr u64 backJumpFlushCycles = 1024;   // a CPU clock going back further flushes the queue
  static constexpr u8 stateVersionWithSpeech = 3;
  static constexpr u8 stateVersionWithoutSpeech = 2;
  static constexpr size_t stateHeaderBytes = 6;
  static constexpr size_t viaStateBytes = 25;  // 24 in version 1
  static constexpr size_t ayStateBytes = 34;
  static constexpr size_t speechStateBytes = 31;  // 30 in versions 1 and 2
  static constexpr double defaultCpuClockHz = 1022727.0;
  // Bits of the AY's bus-control port (VIA port B).
  static constexpr u8 busControlMask = 0x03;
  static constexpr u8 resetLine = 0x04;     // low = reset held
  static constexpr u8 speechOffset = 0x40;  // offset bit 6: also a write of SSI-263 register (offset & 7)
  // Read-back masks of R0-R15: the bits each register implements.
  static constexpr std::array<u8, 16> readBackMasks = {0xFF, 0x0F, 0xFF, 0x0F, 0xFF, 0x0F, 0x1F, 0xFF,
                                                       0x1F, 0x1F, 0x1F, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF};

  // The AY's bus functions on BDIR/BC1.
  enum class BusFunction : u8 { inactive = 0, read = 1, write = 2, latchAddress = 3 };

  // One AY generator as the bus sees it (the synthesis is the source's).
  struct AyChip {
    static constexpr u8 noAddress = 0x80;  // latchedAddress bit 7: no valid address

    u8 chipKind = 2;                // 2: the AY-3-8913, no I/O ports
    std::array<u8, 16> regs{};      // R0-R15 as written, unmasked
    u8 latchedAddress = noAddress;  // the register the bus addresses
    u8 busFunction = 0;             // the last bus function seen, 0-3
    u32 latchCount = 0;             // changes into each bus function
    u32 writeCount = 0;
    u32 readCount = 0;
    u32 inactiveCount = 0;
    u8 readData = 0;  // what a read drives onto port A
  };

  // ---- configuration ----
  const int cardSlot;    // the slot given at construction
  const int kind;        // kindWithSpeech: with the SSI-263; otherwise AY generators only
  M6502* cpu = nullptr;  // not owned; null: the card runs on tick alone (setCpu)
  std::array<i8, 2> voicingOverride{-1, -1};  // per chip: -1 the process-wide choice, 1 AY-3-8913, else 8910

  // ---- owned parts ----
  std::array<Via6522, 2> via;            // VIA 1 at offsets $00-$7F, VIA 2 at $80-$FF
  std::array<AyChip, 2> ay;              // AY 1 driven by VIA 1, AY 2 by VIA 2
  std::unique_ptr<Ssi263> speech;        // the SSI-263 of a card with speech, else null
  std::unique_ptr<AudioSrc> audio;       // the sound source
  std::vector<AyWriteEvent> writeQueue;  // ring of queueSlots events for the sound source

  // ---- emulated state ----
  u64 lastCpuCycle = 0;                   // the CPU cycle the card has been brought up to
  u64 cardClock = 0;                      // the card's own cycles (reference clock); stamps writes
  u64 speechCycle = 0;                    // the CPU cycle the speech chip has counted up to
  double cpuClockHz = defaultCpuClockHz;  // the clock CPU cycles count
  double referenceClockHz = 0.0;          // the nominal machine clock; 0 until set
  double clockRatio = 1.0;                // reference cycles per CPU cycle
  double cycleFraction = 0.0;             // carried fraction of a reference cycle
  u64 queueHead = 0;                      // oldest queued event
  u64 queueTail = 0;                      // next free slot
  u64 lastQueuedCycle = 0;                // stamp of the newest queued write
  u32 queueGeneration = 0;                // bumped by every flush
  bool resetGeneratorsOnFlush = true;     // the source resets its generators at the next flush
  bool resetTimeBaseOnFlush = true;       // ... and its time base
  std::array<bool, 2> resetAsserted{};    // the chip's reset is held and its event queued
  std::unique_ptr<AyCapture> capture;     // the running AY capture, or null
  u64 captureOffset = 0;                  // added to cardClock for capture stamps
  u64 lastCaptureCycle = 0;               // the newest capture stamp
  // R0-R15 of each chip as they stood before the oldest write still queued:
  // what the sound source starts from when it takes the queue afresh.
  std::array<std::array<u8, 16>, 2> queueBaseRegs{};

  // ---- host resources ----
  mutable std::mutex mutex;  // guards all of the above but the source's rendering state

  // ---- construction ----
  // Builds the VIAs, the AY chips, the queue, the speech chip (kind 1) and
  // the sound source, then runs a power-on reset.
  MockingboardCard(int slot, int kind);
  ~MockingboardCard() override;

  // ---- operations ----
  // The CPU whose clock the card follows (not owned); null: ticks only.
  void setCpu(M6502* newCpu);
  // The sound source's output rate (0 means 44,100).
  void setSampleRate(unsigned rate);
  // Starts recording every AY write (replacing a running capture) into
  // `events`; frameCycles is the YM5 frame.
  void startAyCapture(int frameCycles, AyEventSpool events = AyEventSpool());
  // Ends the capture and hands it over; a default capture when none ran.
  [[nodiscard]] AyCapture takeAyCapture();
  // Whether chip k is synthesised with the AY-3-8913 counters.
  bool usesAy8913(int chip) const;
  // The card time at CPU cycle `cpuCycle`, from the clock as it stands (under the mutex).
  u64 cardTimeAt(u64 cpuCycle) const;

  // ---- SlotPeripheral overrides ----
  std::string_view name() const override { return "Mockingboard"; }
  u8 readSlotRom(u8 offset) override;
  void writeSlotRom(u8 offset, u8 value) override;
  void onInstalled() override;
  void reset() override;
  void powerOn() override;
  void setCpuClockHz(double hz) override;
  void setTimingClockHz(double hz) override;
  void setNominalClockHz(double hz) override;
  double fractionalCycles() override;
  void setFractionalCycles(double fraction) override;
  void saveState(std::vector<u8>& out) override;
  void loadState(const u8* data, size_t size) override;
  void tick(int cycles) override;
  int iicSlot() override { return 4; }
  AudioSource* audioSource() override;
  void onSliceEnd() override;

 private:
  // ---- clock (MockingboardCard.cpp) ----
  // The machine clock without the running instruction's cycles: the last
  // instruction boundary (0 without a CPU).
  u64 machineClock() const;
  // Brings the card up to `target` as ticks every instruction would: first
  // to the start of the running instruction, then to the target.
  void catchUpTo(u64 target);
  void syncTo(u64 target);
  // On the machine clock between instructions: up to it, with the IRQ line and the next tick.
  void catchUpAtBoundary();
  void advance(u64 cpuCycles);
  // Counts the speech chip up to a CPU cycle at an instruction boundary, as
  // the ticks after each instruction would, raising CA1 on VIA 2 when a
  // phoneme ends with its request enabled.
  void countSpeechTo(u64 cpuCycle);
  void countSpeech(i64 cpuCycles);
  bool followsMachineClock() const;
  // Joins or leaves the tick list and asks for the next tick the IRQ line needs.
  void planTicks();
  void recomputeClockRatio();
  // ---- AY bus and queue ----
  void updateIrq();
  void driveAyBus(int chip);
  void queueAyWrite(int chip, u8 reg, u8 value);
  void flushQueue();
  // The queue is empty: the registers as they are now are where it starts.
  void rebaseQueue() { queueBaseRegs = {ay[0].regs, ay[1].regs}; }
  // ---- capture (MockingboardCardCapture.cpp) ----
  u64 captureStamp();
  void captureKeyFrame();
  // ---- reset ----
  void resetCard(bool powerOn);
};
