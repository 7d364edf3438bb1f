#pragma once
// The machine model's extras beyond the //e memory map: ROM bank switching,
// the IIc Plus memory-expansion chip and the built-in drive port. Memory owns
// one when the installed ROM is a IIc-class ROM and asks it at the points
// named below; every default leaves Memory's own //e behaviour in charge.

#include <cstddef>
#include <memory>
#include <vector>

#include "services/Types.h"

class IwmDevice;
class IwmDriveRouter;
namespace qelp {
class SmartPortBusPort;
}

class MemoryProfile {
 public:
  virtual ~MemoryProfile() = default;

  // The internal ROM covers $C100-$CFFF whatever INTCXROM says.
  virtual bool forcesInternalCxRom() { return false; }
  // Machine reset (warm: the reset key; cold: power cycle).
  virtual void reset(bool /*warm*/) {}
  // An access to $C020-$C02F; true = handled (the cassette does not toggle).
  virtual bool toggleRomBank() { return false; }
  // A read of $C0E0-$C0EF; true = answered into out.
  virtual bool readC0Ex(u16 /*addr*/, u64 /*cycle*/, u8& /*out*/) { return false; }
  // A write of $C0E0-$C0EF; true = consumed.
  virtual bool writeC0Ex(u16 /*addr*/, u8 /*value*/, u64 /*cycle*/) { return false; }
  // A read of $C100-$CFFF in the internal view; true = answered into out.
  virtual bool readCxRom(u16 /*addr*/, u8 /*busValue*/, u8& /*out*/) { return false; }
  // A write of $C100-$CFFF in the internal view; true = it had an effect.
  virtual bool writeCxRom(u16 /*addr*/, u8 /*value*/) { return false; }
  // A ROM read of $D000-$FFFF; true = answered from the alternate bank.
  virtual bool readAlternateBank(u16 /*addr*/, u8& /*out*/) { return false; }
  virtual void attachIwm(IwmDevice* /*iwm*/) {}
  virtual void attachDriveMux(IwmDriveRouter* /*router*/) {}
  virtual void setIwmAuthoritative(bool /*on*/) {}
  virtual void attachSmartPort(qelp::SmartPortBusPort* /*port*/) {}
  // The alternate ROM bank exists and is selected.
  virtual bool alternateBankActive() { return false; }
  virtual bool isIIcPlus() { return false; }
  // Appends the ROM part of the machine snapshot's environment chunk.
  virtual void writeRomEnv(std::vector<u8>& /*out*/) {}
  // The SmartPort port takes the drive port's reads.
  virtual bool smartPortClaims() { return false; }
  // The SmartPort bus is in a transaction.
  virtual bool smartPortBusy() { return false; }
  // The IIc Plus router has a drive routed.
  virtual bool driveRouted() { return false; }
  // Appends the profile's snapshot record.
  virtual void saveState(std::vector<u8>& /*out*/) {}
  // Length of a valid record at the start of the bytes, 0 when invalid.
  virtual size_t validateState(const u8* /*data*/, size_t /*size*/) { return 0; }
  // Bytes consumed, 0 when invalid.
  virtual size_t loadState(const u8* /*data*/, size_t /*size*/) { return 0; }
};

// Builds the profile for a recognised IIc-class ROM: the 16 KiB image for
// $C000-$FFFF, the alternate 16 KiB bank or null, and the devices Memory holds.
using MemoryProfileFactory = std::unique_ptr<MemoryProfile> (*)(const u8* image, size_t length,
                                                                const u8* alternateBank, IwmDevice* iwm,
                                                                IwmDriveRouter* router,
                                                                bool iwmAuthoritative);

// The default factory: an IIcClassProfile (core/IIcClassProfile.h).
std::unique_ptr<MemoryProfile> makeIIcClassProfile(const u8* image, size_t length, const u8* alternateBank,
                                                   IwmDevice* iwm, IwmDriveRouter* router,
                                                   bool iwmAuthoritative);
