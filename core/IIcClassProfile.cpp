/*
 * Adds IIc and IIc Plus behaviour to the //e memory map: ROM bank switching, the IIc Plus MIG
 * windows, the $C0E0-$C0EF drive port and the "MIG1" snapshot record. The constructor detects a
 * IIc Plus from one ROM byte and copies the second bank. The hooks return false to leave an access
 * to the caller. MIG outputs live in fields and are repeated to the drive router when one is
 * attached, so a snapshot load pushes them back to it.
 */
#include "core/IIcClassProfile.h"

#include <algorithm>
#include <cstring>

#include "core/ByteStream.h"

namespace {

constexpr size_t iicPlusIdOffset = 0x3BBF;  // image byte for $FBBF: 5 on a IIc Plus
constexpr u8 iicPlusId = 5;

// The rest equals the beginning of `tag` as far as both go.
bool startsLike(const u8* data, size_t size, const char* tag) {
  const size_t n = std::min(size, std::strlen(tag));
  return std::memcmp(data, tag, n) == 0;
}

// Unlike startsLike, this needs the whole tag to be present.
bool beginsWith(const u8* data, size_t size, const char* tag) {
  const size_t n = std::strlen(tag);
  return size >= n && std::memcmp(data, tag, n) == 0;
}

}  // namespace

IIcClassProfile::IIcClassProfile(const u8* image, size_t length, const u8* alternateBank, IwmDevice* iwm,
                                 IwmDriveRouter* driveMux, bool iwmAuthoritative)
    : iwm(iwm), driveMux(driveMux), iwmAuthoritative(iwmAuthoritative) {
  // A null image, or one too short to hold the ID byte, counts as a plain IIc.
  iicPlus = image && length > iicPlusIdOffset && image[iicPlusIdOffset] == iicPlusId;
  if (alternateBank) {
    // alternateBank must supply the full 16 KiB.
    std::copy(alternateBank, alternateBank + romBankBytes, alternateRom.begin());
    hasAlternateBank = true;
  }
}

std::unique_ptr<MemoryProfile> makeIIcClassProfile(const u8* image, size_t length, const u8* alternateBank,
                                                   IwmDevice* iwm, IwmDriveRouter* router,
                                                   bool iwmAuthoritative) {
  return std::make_unique<IIcClassProfile>(image, length, alternateBank, iwm, router, iwmAuthoritative);
}

// ---- ROM banks ----

bool IIcClassProfile::toggleRomBank() {
  const bool wasSelected = alternateBankSelected;
  alternateBankSelected = !alternateBankSelected;
  // Leaving the second bank on a IIc Plus resets the MIG page and outputs, and clears the router's
  // matching lines. Every call reports the toggle as taken.
  if (iicPlus && wasSelected) {
    migPage = 0;
    mig35Select = false;
    migInternalDrive = false;
    if (driveMux) {
      driveMux->set35Select(false);
      driveMux->setInternalDrive(false);
    }
  }
  return true;
}

bool IIcClassProfile::readCxRom(u16 addr, u8 busValue, u8& out) {
  // The MIG windows are tested before the ROM so that they cover the second bank there. Offsets
  // count from $CC00, so $CE25 becomes $225.
  if (iicPlus && alternateBankSelected && migWindow(addr)) {
    out = migRead(static_cast<u16>(addr - 0xCC00), busValue);
    return true;
  }
  if (hasAlternateBank && alternateBankSelected) {
    // The index is addr - $C000, so addr must lie in $C000-$FFFF.
    out = alternateRom[addr - 0xC000u];
    return true;
  }
  return false;
}

bool IIcClassProfile::readAlternateBank(u16 addr, u8& out) {
  if (!hasAlternateBank || !alternateBankSelected) return false;
  out = alternateRom[addr - 0xC000u];
  return true;
}

bool IIcClassProfile::writeCxRom(u16 addr, u8 value) {
  if (!iicPlus || !alternateBankSelected || !migWindow(addr)) return false;
  migWrite(static_cast<u16>(addr - 0xCC00), value);
  return true;
}

void IIcClassProfile::writeRomEnv(std::vector<u8>& out) {
  // This writes 1 byte, or 16385 bytes when a second bank exists.
  appendU8(out, hasAlternateBank ? 1 : 0);
  if (hasAlternateBank) out.insert(out.end(), alternateRom.begin(), alternateRom.end());
}

// ---- MIG windows ----

u8 IIcClassProfile::migRead(u16 offset, u8 busValue) {
  if (offset >= 0x200 && offset <= 0x21F) return migByte(offset);
  // For example, page $7E0 and a read of $CE25 return migRam[$7E5], and the page then wraps to 0.
  if (offset >= 0x220 && offset <= 0x23F) {
    const u8 value = migByte(offset);
    advancePage();
    return value;
  }
  if (offset >= 0x240 && offset <= 0x27F) {
    // These reads switch the output only and return the floating bus value.
    migHeadSelect = offset >= 0x260;
    if (driveMux) driveMux->setHeadSelect(migHeadSelect);
  } else if (offset == 0x2A0) {
    migPage = 0;
  }
  return busValue;
}

void IIcClassProfile::migWrite(u16 offset, u8 value) {
  if (offset == 0x040) {
    if (iwm) iwm->reset();
  } else if (offset >= 0x080 && offset <= 0x09F) {
    mig35Select = true;
    if (driveMux) driveMux->set35Select(true);
  } else if (offset >= 0x0C0 && offset <= 0x0DF) {
    mig35Select = false;
    if (driveMux) driveMux->set35Select(false);
  } else if (offset >= 0x200 && offset <= 0x21F) {
    migByte(offset) = value;
  } else if (offset >= 0x220 && offset <= 0x23F) {
    migByte(offset) = value;
    advancePage();
  } else if (offset >= 0x240 && offset <= 0x27F) {
    // The internal-drive output is on for $CE40-$CE5F and off for $CE60-$CE7F, the reverse of the
    // head-select reads.
    migInternalDrive = offset < 0x260;
    if (driveMux) driveMux->setInternalDrive(migInternalDrive);
  } else if (offset == 0x2A0) {
    migPage = 0;
  }
}

// ---- the built-in drive port ----

void IIcClassProfile::bringIwmTo(u64 cycle) {
  iwm->currentCycle = cycle;
  iwm->advanceTo(cycle);
}

bool IIcClassProfile::readC0Ex(u16 addr, u64 cycle, u8& out) {
  if (!hasAlternateBank) return false;
  const u8 reg = addr & 0x0F;
  // On a plain IIc the SmartPort port answers the registers itself; with no port attached the
  // access is left to the caller.
  if (!iicPlus) return smartPort && smartPort->readRegister(reg, cycle, out);
  if (!iwm) return false;
  bringIwmTo(cycle);
  // The IWM is advanced to the access cycle and read first. The SmartPort port may then replace
  // the value while the internal-drive output is off.
  const u8 iwmValue = iwm->read(reg);
  if (smartPort) {
    smartPort->setDetached(driveRouted());
    if (!migInternalDrive && smartPort->sharedIwmRead(*iwm, iwmValue, out)) return true;
  }
  // Otherwise the IWM answers only when it is authoritative and a drive is routed.
  if (iwmAuthoritative && driveRouted()) {
    out = iwmValue;
    return true;
  }
  return false;
}

bool IIcClassProfile::writeC0Ex(u16 addr, u8 value, u64 cycle) {
  if (!hasAlternateBank) return false;
  const u8 reg = addr & 0x0F;
  if (!iicPlus) return smartPort && smartPort->writeRegister(reg, value, cycle);
  if (!iwm) return false;
  bringIwmTo(cycle);
  if (smartPort) smartPort->setDetached(driveRouted());
  // busOwnsWrite is set before the IWM sees the write. The IWM takes every write, and the
  // SmartPort port is told afterwards whether it claimed it.
  const bool claimed = smartPort && !migInternalDrive && smartPort->claimsSharedIwm(*iwm);
  iwm->busOwnsWrite = claimed ? 1 : 0;
  iwm->write(reg, value);
  if (smartPort) smartPort->sharedIwmWrite(*iwm, reg, value, claimed);
  return claimed || (iwmAuthoritative && driveRouted());
}

// ---- reset ----

void IIcClassProfile::reset(bool warm) {
  // A warm reset keeps the bank selection and MIG outputs. migPage and the MIG RAM survive both
  // kinds of reset.
  if (!warm) {
    alternateBankSelected = false;
    mig35Select = false;
    migHeadSelect = false;
    migInternalDrive = false;
  }
  if (smartPort) smartPort->reset();
}

// ---- snapshot ----

void IIcClassProfile::saveState(std::vector<u8>& out) {
  // The fixed part is 4 + 2 + 2048 = 2054 bytes (migRecordCore), and the flags bring it to 2057
  // (migFlagsEnd).
  out.insert(out.end(), {'M', 'I', 'G', '1'});
  appendU16LE(out, migPage);
  out.insert(out.end(), migRam.begin(), migRam.end());
  appendU8(out, alternateBankSelected ? 1 : 0);
  appendU8(out, mig35Select ? 1 : 0);
  appendU8(out, migHeadSelect ? 1 : 0);
  if (smartPort) smartPort->saveState(out);
  out.insert(out.end(), {'S', '3', '5'});
  appendU8(out, migInternalDrive ? 1 : 0);
}

size_t IIcClassProfile::validateState(const u8* data, size_t size) {
  // Records of 2053 bytes or fewer fail. Exactly 2054 is a record without flags, while 2055 or
  // 2056 means cut-off flags and fails.
  if (!data || size <= migRecordCore - 1 || !beginsWith(data, size, "MIG1")) return 0;
  if (size == migRecordCore) return migRecordCore;
  if (size < migFlagsEnd) return 0;
  size_t p = migFlagsEnd;
  if (smartPort && size > migFlagsEnd) {
    const u8* rest = data + migFlagsEnd;
    const size_t r = size - migFlagsEnd;
    // A SmartPort tag cut short fails. A result of 0 without an "XSP" tag means no port record, so
    // p stays at 2057.
    if (r < 3 && startsLike(rest, r, "XSP")) return 0;
    const size_t n = smartPort->validateState(rest, r);
    if (n > r || (n == 0 && beginsWith(rest, r, "XSP"))) return 0;
    p = migFlagsEnd + n;
  }
  const size_t left = size - p;
  // Bytes 1-3 that start like "S35" are a cut-off trailer. Any other leftover bytes are not
  // counted in the returned length.
  if (left >= 1 && left <= 3 && startsLike(data + p, left, "S35")) return 0;
  return left >= 4 && beginsWith(data + p, left, "S35") ? p + 4 : p;
}

size_t IIcClassProfile::loadState(const u8* data, size_t size) {
  // Validating first means a rejected record changes nothing. Resetting the port leaves it in
  // reset state when the record holds no port data.
  if (validateState(data, size) == 0) return 0;
  if (smartPort) smartPort->reset();
  // Masking keeps the page a multiple of 32 below 2048. For example, $7F5 becomes $7E0.
  migPage = static_cast<u16>(readU16LE(data + 4) & 0x7E0);
  std::copy(data + 6, data + 6 + migRamBytes, migRam.begin());
  // Validation allows this only for the 2054-byte core record, which leaves the flags as they
  // were.
  if (size < migFlagsEnd) return migRecordCore;
  alternateBankSelected = data[2054] != 0;
  mig35Select = data[2055] != 0;
  migHeadSelect = data[2056] != 0;
  size_t p = migFlagsEnd;
  if (smartPort && size > migFlagsEnd) {
    const size_t n = smartPort->loadState(data + p, size - p);
    if (n == 0 && beginsWith(data + p, size - p, "XSP")) return 0;
    p += std::min(n, size - p);
  }
  // Without the trailer, migInternalDrive keeps its value and the router's internal-drive line is
  // left untouched.
  const bool trailer = size - p >= 4 && beginsWith(data + p, size - p, "S35");
  if (trailer) {
    migInternalDrive = data[p + 3] != 0;
    p += 4;
  }
  if (driveMux) {
    if (trailer) driveMux->setInternalDrive(migInternalDrive);
    driveMux->set35Select(mig35Select);
    driveMux->setHeadSelect(migHeadSelect);
  }
  // Returns the bytes consumed, including a trailer that was read.
  return p;
}
