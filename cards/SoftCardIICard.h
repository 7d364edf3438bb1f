#pragma once
// The Microsoft SoftCard II: a 6 MHz Z80 with its own 64 KiB of RAM that runs
// beside the 6502, inside the card's tick, and never holds the Apple's bus.
// The two processors share only a mailbox: one byte each way, each with a
// full flag.
//
// 6502 side, $C0n0 + (reg AND 3):
//   0  read: the Z80's byte (clears its full flag); write: a byte for the Z80
//   1  read: status, bit 7 the Z80's byte is waiting, bit 0 ours is unread
//   2  reads $FF
//   3  write: resets the Z80 into boot mode
// Z80 side: IN from an odd port is the status seen from the other side
// (bit 7 a byte for the Z80 waits, bit 0 the 6502 has not read ours), IN from
// an even port takes the 6502's byte; every OUT sends a byte to the 6502.
//
// Boot mode, after every Z80 reset until its first OUT (whose value is
// dropped): Z80 memory below $8000 is a window on the mailbox. Every read
// there, opcode fetches included, takes the 6502's next byte and every write
// sends one, so the 6502 can feed a loader instruction by instruction. An
// instruction that finds the mailbox empty stalls: the core is put back as it
// was before the instruction, which runs again whole at a later tick,
// re-reading the bytes it already took from `bootReplay`.
//
// With an observer on the core (--trace-bdos), the bytes crossing the mailbox
// outside boot mode are decoded into one line per BIOS call the Z80 asks of
// the 6502 (SoftCardIITrace.cpp).
//
// Runs only on the thread that runs the machine; no lock.

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cards/Z80.h"
#include "cards/Z80Bus.h"
#include "core/SlotPeripheral.h"

class SoftCardIICard final : public SlotPeripheral, public qelp::Z80Bus {
 public:
  static constexpr char stateTag[4] = {'S', 'C', '2', 'a'};
  static constexpr size_t ramBytes = 0x10000;
  static constexpr size_t maxSavedReplay = 8;
  static constexpr size_t minimumRecordBytes = 40 + ramBytes;  // 65,576, with no replay bytes
  static constexpr double z80ClockHz = 6'000'000.0;
  static constexpr u16 bootWindowEnd = 0x8000;

  // ---- emulated state ----
  Z80 z80{this};                      // the card's processor
  std::array<u8, ramBytes> z80Ram{};  // the Z80's memory
  bool bootMode = true;               // Z80 accesses below $8000 go to the mailbox
  u8 toZ80Data = 0;                   // the byte the 6502 last wrote for the Z80
  bool toZ80Full = false;             // toZ80Data not yet read by the Z80
  u8 toHostData = 0;                  // the byte the Z80 last wrote for the 6502
  bool toHostFull = false;            // toHostData not yet read by the 6502
  bool stalled = false;               // this step needed a mailbox byte that was not there
  std::vector<u8> bootReplay;         // mailbox bytes the current boot-mode instruction has taken
  u64 bootReplayIndex = 0;            // how many of them this attempt has read again
  bool retrying = false;              // the next step runs a stalled instruction again (already announced)
  double cpuClockHz = 1'022'727.0;    // the 6502 clock the Z80's speed is measured against
  double tStateBudget = 0;            // T-states owed to the Z80 (negative: run ahead)

  // ---- BIOS-call trace ----
  std::function<void(const std::string&)> traceLineSink;  // to the core's observer, if any
  i32 biosCall = -1;                                      // the call in progress (0-16), or -1
  bool notBiosReported = false;  // a stray byte was reported since the last call began
  std::vector<u8> biosRequest;   // parameter bytes the Z80 sent for it
  std::vector<u8> biosReply;     // bytes the 6502 sent back

  SoftCardIICard();
  ~SoftCardIICard() override;

  // Resets the core into boot mode with both mailboxes empty; forgets the
  // traced call. The data bytes and the T-state budget stay.
  void resetZ80();

  // ---- SlotPeripheral ----
  std::string_view name() const override { return "SoftCard II"; }
  u8 ioRead(u8 reg) override;
  void ioWrite(u8 reg, u8 value) override;
  void reset() override { resetZ80(); }
  void powerOn() override;
  void setCpuClockHz(double hz) override;
  void setTimingClockHz(double hz) override { setCpuClockHz(hz); }
  void saveState(std::vector<u8>& out) override;
  void loadState(const u8* data, size_t size) override;
  // Runs the Z80 for the 6502's elapsed cycles.
  void tick(int cycles) override;
  Z80CoreHooks* z80Core() override { return &z80; }

  // ---- the Z80's bus ----
  u8 busRead(u16 addr);
  void busWrite(u16 addr, u8 value);
  u8 busIn(u16 port);
  void busOut(u16 port, u8 value);
  u8 busPeek(u16 addr) const { return z80Ram[addr]; }

  // ---- qelp::Z80Bus ----
  u8 read(u16 addr) override { return busRead(addr); }
  void write(u16 addr, u8 value) override { busWrite(addr, value); }
  u8 in(u16 port) override { return busIn(port); }
  void out(u16 port, u8 value) override { busOut(port, value); }
  u8 peek(u16 addr) const override { return busPeek(addr); }

  // ---- BIOS-call trace (SoftCardIITrace.cpp) ----
  // A byte the Z80 sent to the 6502 outside boot mode.
  void traceZ80Byte(u8 value);
  // A byte the 6502 wrote to register 0 outside boot mode.
  void traceHostByte(u8 value);
  // Writes the line of the call in progress once its bytes are complete.
  void traceBios();

 private:
  bool tracing() const { return z80.observer != nullptr; }
  void forgetBiosCall();
};
