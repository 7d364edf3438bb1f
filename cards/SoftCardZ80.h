#pragma once
// The Microsoft SoftCard: a Z80 that shares the Apple's memory with the 6502
// and takes turns with it (see Z80HandOverCard). While the Z80 holds the bus
// it advances the machine clock itself at two T-states per Apple cycle. The
// Z80 sees Apple memory through softCardAddress, with every side effect a
// 6502 access has there. The card has no memory, ROM or registers of its own.
//
// Runs only on the thread that runs the machine; no lock.

#include <string_view>
#include <vector>

#include "cards/Z80HandOverCard.h"

class SoftCardZ80 final : public Z80HandOverCard {
 public:
  static constexpr char stateTag[4] = {'S', 'F', 'Z', '2'};
  static constexpr size_t stateRecordBytes = 4 + 1 + Z80::registerBlockSize;  // 37

  // ---- emulated state ----
  i32 halfTState = 0;  // an odd T-state carried to the next step (0 or 1)

  // ---- SlotPeripheral ----
  std::string_view name() const override { return "SoftCard Z80"; }
  void reset() override;
  void setCpuClockHz(double hz) override;
  void setTimingClockHz(double hz) override { setCpuClockHz(hz); }
  void saveState(std::vector<u8>& out) override;
  void loadState(const u8* data, size_t size) override;
  // Runs the Z80 for about `cycles` Apple cycles; returns the cycles used,
  // fewer when the Z80 gave the bus back, more by the last instruction's length.
  int runCardCpu(int cycles) override;

  // ---- the Z80's view of the Apple ----
  u8 busRead(u16 addr);
  void busWrite(u16 addr, u8 value);
  u8 busPeek(u16 addr) const;

  // ---- qelp::Z80Bus ----
  u8 read(u16 addr) override { return busRead(addr); }
  void write(u16 addr, u8 value) override { busWrite(addr, value); }
  void out(u16, u8) override {}
  u8 peek(u16 addr) const override { return busPeek(addr); }

 private:
  // Tells the machine which cycle of the current Z80 step an access falls on.
  void setAccessCycle();
};
