#pragma once
// The IIc's external disk port with SmartPort devices behind it, as the
// IIc-class memory profile sees it. It owns a private IWM and the bus model,
// takes its units (up to 14) from the card in one slot, and either answers
// the port's soft switches itself (plain IIc: readRegister/writeRegister) or
// rides along on the machine's IWM (IIc Plus: the shared-IWM calls).
//
// The bus is addressed while the phase lines read PH1 and PH3 on, PH2 off
// ((phases & 0E) = 0A) with the motor on and drive 2 selected, or while a
// transaction is under way. The phase lines drive the bus: PH0 is REQ, and
// PH0 + PH2 alone (0101) reset it. A read answers by Q7/Q6:
//
//   Q7 Q6   answer
//   0  0    the next reply byte
//   0  1    ACK in bit 7, the IWM's status below it
//   1  0    80: the write register is always ready
//   1  1    not answered
//
// With no units the port is never live: nothing is answered, and the bus
// only follows the phase lines.

#include <array>
#include <memory>
#include <vector>

#include "core/SlotPeripheral.h"
#include "core/Storage35Devices.h"
#include "storage35/Iwm.h"
#include "storage35/SmartPortBus.h"

namespace qelp {

class IIcExternalSmartPort final : public SmartPortBusPort {
 public:
  // The machine's slot table.
  using SlotTable = std::array<std::unique_ptr<SlotPeripheral>, 8>;

  // ---- configuration ----
  const SlotTable* slotTable = nullptr;  // not owned; none for a scratch port
  i32 slot = 5;                          // slot whose card supplies the units

  // ---- owned parts ----
  Iwm ownIwm;        // the private IWM (plain IIc)
  SmartPortBus bus;  // the bus model

  // ---- state ----
  u8 lastPhases = 0;      // last phase lines the bus saw
  bool detached = false;  // the machine IWM's phases read as 0 (a IIc Plus drive is routed)
  u32 presentMask = 0;    // bit i: unit i online

  IIcExternalSmartPort(const SlotTable* slots, i32 unitSlot);
  IIcExternalSmartPort(const IIcExternalSmartPort&) = delete;
  IIcExternalSmartPort& operator=(const IIcExternalSmartPort&) = delete;

  // ---- SmartPortBusPort overrides ----
  bool refreshUnits() override;
  bool busActive() override;
  bool readRegister(u8 reg, u64 cycle, u8& out) override;
  bool writeRegister(u8 reg, u8 value, u64 cycle) override;
  void reset() override;
  // Appends the "XSP2" record.
  void saveState(std::vector<u8>& out) override;
  // Tries the record on a scratch port; this port stays as it is.
  size_t validateState(const u8* data, size_t size) override;
  // Applies the record only when a scratch port took it.
  size_t loadState(const u8* data, size_t size) override;
  void setDetached(bool on) override { detached = on; }
  bool claimsSharedIwm(IwmDevice& machineIwm) override;
  void sharedIwmWrite(IwmDevice& machineIwm, u8 reg, u8 value, bool claimed) override;
  bool sharedIwmRead(IwmDevice& machineIwm, u8 iwmValue, u8& out) override;

 private:
  SlotPeripheral* card() const;
  // The phase lines as the bus follows them: a change to 0101 resets it,
  // and PH0 is REQ.
  void followPhases(u8 phases);
  // The phase lines of the machine IWM as the bus sees them.
  u8 sharedPhases(const Iwm* iwm) const;
  // The bus is addressed: the phase pattern with `motorSelect` set, or a
  // transaction under way.
  bool addressed(u8 phases, bool motorSelect) const;
  // A read answered by Q7/Q6; false when both are set.
  bool answer(u8 switches, u8 iwmValue, u8& out);
  // A data-register write that the bus takes as a host byte.
  void takeHostByte(const Iwm& iwm, u8 reg, u8 value);
  // Applies an "XSP1"/"XSP2" record here: bytes consumed, 0 = refused.
  size_t applyRecord(const u8* data, size_t size);
};

}  // namespace qelp
