#pragma once
// The interface every expansion card implements. The slot bus calls these
// operations; each has a default, so a card overrides only what its hardware
// uses. The order of the operations is fixed and shared by every card.

#include <string>
#include <string_view>
#include <vector>

#include "core/CardTraceHooks.h"
#include "services/Types.h"

class AudioSource;
class SlotBus;
class SmartPortUnit;
namespace qelp {
class AutosavedMedium;
class Block512Backing;
}  // namespace qelp

class SlotPeripheral {
 public:
  SlotBus* bus = nullptr;                    // the bus the card sits in; null while not inserted
  int slot = -1;                             // 0-7 while inserted, -1 otherwise
  bool irqAsserted = false;                  // IRQ line level as last reported to the bus
  bool secondLineAsserted = false;           // a second per-slot line; nothing raises it
  qelp::CardTraceSink* traceSink = nullptr;  // where ready-made trace lines go; set by the bus
  // The bus calls `tick` after every instruction. A card whose state follows
  // from elapsed cycles alone may clear it (setWantsTicks) while nothing it
  // does needs an exact instruction boundary, and catch up from the machine
  // clock when it is next asked.
  bool wantsTicks = true;
  // A card off the tick list may still ask for one tick at the first
  // instruction boundary at or after a machine cycle (setTickDue), such as
  // the cycle where a timer raises its interrupt.
  static constexpr u64 noTickDue = ~u64{0};
  u64 tickDueCycle = noTickDue;  // machine cycle of the tick asked for, noTickDue for none

  SlotPeripheral() = default;
  SlotPeripheral(const SlotPeripheral&) = delete;
  SlotPeripheral& operator=(const SlotPeripheral&) = delete;

  // 0: block devices the card holds (write-back pass).
  virtual std::vector<qelp::Block512Backing*> blockBackings() { return {}; }
  // 1: media the card holds that save themselves (autosave pass).
  virtual std::vector<qelp::AutosavedMedium*> mediaList() { return {}; }
  // 2, 3: spare entries; nothing calls or overrides them.
  virtual void* spareQuery2() { return nullptr; }
  virtual bool spareFlag3() { return false; }
  // 4: the bus deletes cards through the base.
  virtual ~SlotPeripheral() = default;
  // 5: display name.
  virtual std::string_view name() const = 0;
  // 6: no unfinished media work.
  virtual bool isQuiescent() { return true; }
  // 7, 8: $C0n0-$C0nF (n = 8 + slot), reg = address & 15.
  virtual u8 ioRead(u8 reg);
  virtual void ioWrite(u8 /*reg*/, u8 /*value*/) {}
  // 9, 10: $Cn00-$CnFF.
  virtual u8 readSlotRom(u8 offset);
  virtual void writeSlotRom(u8 /*offset*/, u8 /*value*/) {}
  // 11, 12: $C800-$CFFF, offset 0-$7FF; only the owner of the window is asked.
  virtual u8 readExpansionRom(u16 /*offset*/) { return 0xFF; }
  virtual void writeExpansionRom(u16 /*offset*/, u8 /*value*/) {}
  // 13, 14: side-effect-free bytes for tools; false = not answered.
  virtual bool peekSlotRom(u8 /*offset*/, u8& /*out*/) { return false; }
  virtual bool peekExpansionRom(u16 /*offset*/, u8& /*out*/) { return false; }
  // 15: the card supplies the byte seen at a system-ROM address.
  virtual bool romOverlayByte(u16 /*address*/, u8& /*out*/) { return false; }
  // 16: an access to the card's $Cn00 page makes it the $C800 owner when there is none.
  virtual bool claimsExpansionRom() { return false; }
  // 17: this $C800-$CFFF access ends the ownership (the owner still gets the access).
  virtual bool releasesExpansionRomAt(u16 offset) { return offset == 0x7FF; }
  // 18: a warm reset ends the card's ownership.
  virtual bool releasesExpansionRomOnReset() { return false; }
  // 19, 20: the card has just been put into its slot / is about to leave it.
  virtual void onInstalled() {}
  virtual void onRemoving() {}
  // 21-23: the RESET line, cold start, the extra step of a hard reset.
  virtual void reset() {}
  virtual void powerOn() { reset(); }
  virtual void hardReset() {}
  // 24: forget cycle-stamped deadlines.
  virtual void clearCycleDeadlines() {}
  // 25, 26: around the installation of a system ROM.
  virtual void beforeRomChange() {}
  virtual void afterRomChange() {}
  // 27: first look at a IIc built-in device switch ($C015, $C017, $C040-$C06F)
  // by the card in slot 4 of a IIc-class machine; true = handled, out = byte read.
  virtual bool iicSoftSwitch(u8 /*index*/, bool /*isWrite*/, bool /*ioudis*/, u8 /*busValue*/, u8& /*out*/) {
    return false;
  }
  // 28: appends the slot-4 card's IIc state to the machine snapshot.
  virtual void saveIIcState(std::vector<u8>& /*out*/) {}
  // 29, 30: spare entries.
  virtual bool spareFlag29() { return true; }
  virtual bool spareFlag30() { return true; }
  // 31-33: effective CPU clock, pacing clock, nominal machine clock, in Hz.
  virtual void setCpuClockHz(double /*hz*/) {}
  virtual void setTimingClockHz(double /*hz*/) {}
  virtual void setNominalClockHz(double /*hz*/) {}
  // 34, 35: carried fraction of a device cycle.
  virtual double fractionalCycles() { return 0.0; }
  virtual void setFractionalCycles(double /*fraction*/) {}
  // 36, 37: the card's state record.
  virtual void saveState(std::vector<u8>& /*out*/) {}
  virtual void loadState(const u8* /*data*/, size_t /*size*/) {}
  // 38: advance the card by CPU cycles.
  virtual void tick(int /*cycles*/) {}
  // 39, 40: soft-switch accesses the cards may watch.
  virtual void onSwitchAccess(u16 /*address*/) {}
  virtual void onSwitchWrite(u16 address, u8 /*value*/) { onSwitchAccess(address); }
  // 41: CPU speed factor the card imposes.
  virtual double speedMultiplier() { return 1.0; }
  // 42: the card holds input the guest has not read.
  virtual bool hasPendingInput() { return false; }
  // 43, 44: journal card-input events.
  virtual bool acceptsCardInput() { return false; }
  virtual void cardInput(u8 /*a*/, u8 /*b*/, bool /*flag*/) {}
  // 45: spare entry.
  virtual bool spareFlag45() { return false; }
  // 46: while this card intercepts I/O, the accelerator's timing is not applied.
  virtual bool bypassesAccelerator() { return false; }
  // 47, 48: the card wants to see $C070-$C07F, $C080-$C0FF and $C100-$C7FF
  // first; true from interceptIo = handled.
  virtual bool interceptsIo() { return false; }
  virtual bool interceptIo(u16 /*address*/, bool /*isWrite*/, u8 /*value*/) { return false; }
  // 49, 50: the card's own CPU holds the bus; run it for up to that many
  // 6502 cycles and return those used.
  virtual bool cardCpuOwnsBus() { return false; }
  virtual int runCardCpu(int /*cycles*/) { return 0; }
  // 51, 52: on a IIc-class machine the card's $Cn00 page stays reachable /
  // the slot whose page the card answers there.
  virtual bool romVisibleOnIIc() { return false; }
  virtual int iicSlot() { return -1; }
  // 53: the card's sound source.
  virtual AudioSource* audioSource() { return nullptr; }
  // 54: the card's Z80, whose observer the bus sets.
  virtual Z80CoreHooks* z80Core() { return nullptr; }
  // 55, 56: SmartPort units the card offers.
  virtual int smartPortUnitCount() { return 0; }
  virtual SmartPortUnit* smartPortUnit(int /*index*/) { return nullptr; }
  // 57: the machine has run a slice and stands at an instruction boundary; a
  // card that catches up lazily brings itself up to the machine clock.
  virtual void onSliceEnd() {}

  // Reports the card's IRQ line; the bus hears only changes.
  void setIrq(bool level);
  // Joins or leaves the bus's tick list; the bus rebuilds it only on a change.
  void setWantsTicks(bool wanted);
  // Asks for one tick after the step that reaches `cycle` while off the tick
  // list; noTickDue withdraws the request. A later call replaces it.
  void setTickDue(u64 cycle);
  // The byte the video scanner reads now; $FF when not inserted or no source.
  u8 floatingBus() const;
  // Used by the bus when the card leaves its slot: drops its lines.
  void detach();
};
