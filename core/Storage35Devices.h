#pragma once
// What core needs of the IIc-class disk hardware: the IWM, the IIc Plus drive
// router and the external SmartPort port. The real devices (storage35/)
// implement these; Memory only holds them and hands them to the machine
// profile, which makes the calls listed here. A card that offers SmartPort
// devices implements SmartPortUnit.

#include <functional>
#include <vector>

#include "services/Types.h"

// The IIc-class IWM disk controller.
class IwmDevice {
 public:
  virtual ~IwmDevice() = default;

  u64 currentCycle = 0;  // CPU cycle of the access in progress; set before advanceTo
  u8 busOwnsWrite = 0;   // 1: a data write in write mode does not load the IWM's own register
  // 1 MHz-equivalent cycles between two machine cycles; installed by Memory::attachIwm.
  std::function<u64(u64 from, u64 to)> elapsedMachineCycles;

  // Soft-switch access of register 0-15, then the read of the selected register.
  virtual u8 read(u8 /*reg*/) { return 0xFF; }
  // Soft-switch access with a value.
  virtual void write(u8 /*reg*/, u8 /*value*/) {}
  // Runs the shift logic up to that CPU cycle.
  virtual void advanceTo(u64 /*cycle*/) {}
  // Resets mode, latches, handshake and shifters.
  virtual void reset() {}
  // Appends the IWM's record ("IWM2...") to the machine snapshot.
  virtual void saveState(std::vector<u8>& /*out*/) {}
};

// The IIc Plus router that connects drives to the IWM.
class IwmDriveRouter {
 public:
  virtual ~IwmDriveRouter() = default;

  bool routed = false;  // a drive is routed to the IWM

  virtual void setInternalDrive(bool /*on*/) {}
  virtual void set35Select(bool /*on*/) {}
  virtual void setHeadSelect(bool /*on*/) {}
  // Appends the record ("SONY...") of the router's drive 0-2; nothing when
  // that drive is absent.
  virtual void saveDriveState(int /*drive*/, std::vector<u8>& /*out*/) {}
};

// A block device on the external SmartPort bus, offered by the card in the
// port's slot (SlotPeripheral::smartPortUnit). Blocks are 512 bytes.
class SmartPortUnit {
 public:
  virtual ~SmartPortUnit() = default;

  // A medium is in and can be used.
  virtual bool online() = 0;
  virtual u32 blockCount() = 0;
  virtual bool writeProtected() = 0;
  // False when the block cannot be read or written.
  virtual bool readBlock(u32 block, u8 out[512]) = 0;
  virtual bool writeBlock(u32 block, const u8 data[512]) = 0;
  // A 3.5-inch disk drive rather than a hard disk.
  virtual bool is35() = 0;
  // Changes whenever another medium is inserted.
  virtual u64 mediaIdentity() = 0;
  virtual void eject() = 0;
  // The bus may use this unit now.
  virtual bool available() = 0;
};

namespace qelp {

// The IIc's external SmartPort port as the machine profile sees it.
class SmartPortBusPort {
 public:
  virtual ~SmartPortBusPort() = default;

  // The port is live (it has units to serve).
  virtual bool refreshUnits() { return false; }
  // A transaction is in progress.
  virtual bool busActive() { return false; }
  // A drive-port register read; true = answered into out.
  virtual bool readRegister(u8 /*reg*/, u64 /*cycle*/, u8& /*out*/) { return false; }
  // A drive-port register write; true = consumed.
  virtual bool writeRegister(u8 /*reg*/, u8 /*value*/, u64 /*cycle*/) { return false; }
  virtual void reset() {}
  // Appends the port's record ("XSP2...").
  virtual void saveState(std::vector<u8>& /*out*/) {}
  // Length of a valid record at the start of the bytes, 0 when invalid.
  virtual size_t validateState(const u8* /*data*/, size_t /*size*/) { return 0; }
  // Bytes consumed, 0 when invalid.
  virtual size_t loadState(const u8* /*data*/, size_t /*size*/) { return 0; }
  // While true the machine IWM's phase lines read as 0 to the bus.
  virtual void setDetached(bool /*detached*/) {}
  // The bus takes the machine IWM's traffic now.
  virtual bool claimsSharedIwm(IwmDevice& /*iwm*/) { return false; }
  // Follows the IWM's phases; when claimed, turns a data write into a host byte.
  virtual void sharedIwmWrite(IwmDevice& /*iwm*/, u8 /*reg*/, u8 /*value*/, bool /*claimed*/) {}
  // A read answered from the bus; true = out holds the byte.
  virtual bool sharedIwmRead(IwmDevice& /*iwm*/, u8 /*iwmValue*/, u8& /*out*/) { return false; }
};

}  // namespace qelp
