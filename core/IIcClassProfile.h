#pragma once
// The IIc and IIc Plus on top of the //e memory map.
//
// - The internal ROM always covers $C100-$CFFF.
// - Any access to $C020-$C02F flips between two 16 KiB ROM banks (the
//   cassette output a //e has there does not exist).
// - The IIc Plus's MIG chip, while the second bank is switched in, shows
//   32-byte windows of its 2 KiB RAM and the drive-control outputs at
//   $CC00-$CCFF and $CE00-$CEFF:
//
//     $CC40        write: reset the IWM
//     $CC80-$CC9F  write: 3.5-inch select on      $CCC0-$CCDF  write: off
//     $CE00-$CE1F  RAM at the page                $CE20-$CE3F  the same, then page += 32
//     $CE40-$CE5F  read: head select off; write: internal drive on
//     $CE60-$CE7F  read: head select on;  write: internal drive off
//     $CEA0        page = 0
//
// - With a second bank, $C0E0-$C0EF is the built-in drive port: the external
//   SmartPort bus on a IIc, the IWM with the drive router (and the SmartPort
//   bus sharing its lines) on a IIc Plus. Without one the port is left to the
//   slot-6 card.
//
// The profile does not own the IWM, the router or the SmartPort port.

#include <array>

#include "core/MemoryProfile.h"
#include "core/Storage35Devices.h"

class IIcClassProfile final : public MemoryProfile {
 public:
  // ---- constants ----
  static constexpr size_t romBankBytes = 0x4000;
  static constexpr size_t migRamBytes = 0x800;
  static constexpr size_t migRecordCore = 2054;  // "MIG1", page and RAM: the shortest record
  static constexpr size_t migFlagsEnd = 2057;    // ... followed by the three flags

  // ---- ROM banks ----
  std::array<u8, romBankBytes> alternateRom{};  // the second bank for $C000-$FFFF (index addr - $C000)
  bool hasAlternateBank = false;                // a second bank was given at creation
  bool alternateBankSelected = false;           // the second bank is switched in ($C020-$C02F)
  bool iicPlus = false;                         // the ROM is a IIc Plus ROM ($FBBF = 5)

  // ---- MIG chip (IIc Plus) ----
  std::array<u8, migRamBytes> migRam{};  // the MIG's RAM
  u16 migPage = 0;                       // offset of the 32-byte window: a multiple of 32 below 2,048
  bool mig35Select = false;              // 3.5-inch select output (mirrors the router's)
  bool migHeadSelect = false;            // head-select output
  bool migInternalDrive = false;         // internal-drive output

  // ---- attached devices (not owned) ----
  IwmDevice* iwm = nullptr;
  IwmDriveRouter* driveMux = nullptr;
  qelp::SmartPortBusPort* smartPort = nullptr;
  bool iwmAuthoritative = false;  // a routed drive's IWM answers $C0E0-$C0EF itself

  IIcClassProfile(const u8* image, size_t length, const u8* alternateBank, IwmDevice* iwm,
                  IwmDriveRouter* driveMux, bool iwmAuthoritative);

  // The MIG windows, by offset from $CC00.
  u8 migRead(u16 offset, u8 busValue);
  void migWrite(u16 offset, u8 value);

  // ---- MemoryProfile overrides ----
  bool forcesInternalCxRom() override { return true; }
  void reset(bool warm) override;
  bool toggleRomBank() override;
  bool readC0Ex(u16 addr, u64 cycle, u8& out) override;
  bool writeC0Ex(u16 addr, u8 value, u64 cycle) override;
  bool readCxRom(u16 addr, u8 busValue, u8& out) override;
  bool writeCxRom(u16 addr, u8 value) override;
  bool readAlternateBank(u16 addr, u8& out) override;
  void attachIwm(IwmDevice* device) override { iwm = device; }
  void attachDriveMux(IwmDriveRouter* router) override { driveMux = router; }
  void setIwmAuthoritative(bool on) override { iwmAuthoritative = on; }
  void attachSmartPort(qelp::SmartPortBusPort* port) override { smartPort = port; }
  bool alternateBankActive() override { return hasAlternateBank && alternateBankSelected; }
  bool isIIcPlus() override { return iicPlus; }
  void writeRomEnv(std::vector<u8>& out) override;
  bool smartPortClaims() override { return hasAlternateBank && smartPort && smartPort->refreshUnits(); }
  bool smartPortBusy() override { return hasAlternateBank && smartPort && smartPort->busActive(); }
  bool driveRouted() override { return driveMux && driveMux->routed; }

  // ---- snapshot ----
  // The "MIG1" record: tag, u16 page, the RAM, three flags, the SmartPort
  // port's own record when one is attached, then "S35" and the internal-drive flag.
  void saveState(std::vector<u8>& out) override;
  size_t validateState(const u8* data, size_t size) override;
  size_t loadState(const u8* data, size_t size) override;

 private:
  bool migWindow(u16 addr) const {
    return (addr >= 0xCC00 && addr <= 0xCCFF) || (addr >= 0xCE00 && addr <= 0xCEFF);
  }
  u8& migByte(u16 offset) { return migRam[((offset & 0x1F) + migPage) & 0x7FF]; }
  void advancePage() { migPage = static_cast<u16>((migPage + 32) % migRamBytes); }
  void bringIwmTo(u64 cycle);
};
