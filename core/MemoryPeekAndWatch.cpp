// Memory: side-effect-free reads for tools, the bank identity of an access,
// the debugger's watches and two small diagnostics.

#include <cstdio>
#include <cstring>

#include "core/Memory.h"
#include "core/MemoryWatchSink.h"

namespace {

// True only for $CC00-$CCFF and $CE00-$CEFF. peek never asks the profile's readCxRom for these
// pages, and describeAddress reports them as I/O while a IIc Plus has its alternate bank active.
bool inMigWindow(u16 addr) {
  return (addr >= 0xCC00 && addr <= 0xCCFF) || (addr >= 0xCE00 && addr <= 0xCEFF);
}

// Gives the label that summarizeHotSwitches prints after an address, or null when there is none.
// Some labels cover several addresses: $C011 and $C012 share one, and each of the two 16-byte
// ranges below has one label for the whole range.
const char* hotSwitchName(u16 addr) {
  switch (addr) {
    case 0xC000:
      return "KBD";
    case 0xC010:
      return "KBDSTRB";
    case 0xC011:
    case 0xC012:
      return "LCSTATE";
    case 0xC019:
      return "RDVBL";
    case 0xC01F:
      return "RD80COL";
    case 0xC061:
      return "PB0/OpenApple";
    case 0xC062:
      return "PB1/SolidApple";
    case 0xC064:
    case 0xC065:
      return "PADDLE";
    default:
      break;
  }
  // These ranges are checked after the switch because case labels cannot express a range.
  if (addr >= 0xC0D0 && addr <= 0xC0DF) return "HDV(slot5)";
  if (addr >= 0xC0E0 && addr <= 0xC0EF) return "DISKII/IWM";
  return nullptr;
}

}  // namespace

// Reads without touching any soft switch or card state. The I/O page $C000-$C0FF comes straight
// from mainRam, not from the switches. The Cx range tries its sources in order and falls back to
// mainRam whenever a card declines the read.
u8 Memory::peek(u16 addr) const {
  // Below $C000, //e mode chooses main or aux RAM for each address from the current read
  // selection.
  if (addr < 0xC000) return (iieMode && auxSelectedForRead(addr) ? auxRam : mainRam)[addr];
  if (addr < 0xC100) return mainRam[addr];
  if (addr >= 0xD000) return readHighArea(addr);

  // Bits 8-10 give the slot, so $C5xx gives 5. The value only matters below $C800.
  const int slot = (addr >> 8) & 7;
  // $C300-$C3FF shows the internal ROM unless the SLOTC3ROM switch is set.
  const bool c3Internal = addr >= 0xC300 && addr <= 0xC3FF && !(iieSwitches & swSlotC3Rom);
  const bool viaInternal =
      iieMode && ((profile && profile->forcesInternalCxRom()) || (iieSwitches & swIntCxRom) || c3Internal);
  // The internal view applies when INTCXROM is forced or set, or for the $C3 page, or to $C800 and
  // above while the INTC8ROM latch is held.
  if (iieMode && (viaInternal || (intC8Rom && addr >= 0xC800))) {
    // A fixed-slot card answers its own page before the profile's ROM does.
    if (profile && iicFixedSlotCardSeen && viaInternal && addr < 0xC800) {
      if (SlotPeripheral* card = fixedSlotCard(slot)) {
        u8 out = 0;
        return card->peekSlotRom(static_cast<u8>(addr & 0xFF), out) ? out : mainRam[addr];
      }
    }
    // The profile sees a bus value of $FF here. When it declines, the card and internal ROM checks
    // below decide the byte.
    if (profile && !inMigWindow(addr)) {
      u8 out = 0;
      if (profile->readCxRom(addr, 0xFF, out)) return out;
    }
    if (profile && viaInternal && addr < 0xC800) {
      SlotPeripheral* card = slotBus.card(slot);
      // Slot 5's ROM is visible only while it is enabled and no SmartPort transaction is running.
      const bool slotAllowed = slot != 5 || (iicSlot5RomEnabled && !profile->smartPortBusy());
      if (slotAllowed && card && card->romVisibleOnIIc()) {
        u8 out = 0;
        return card->peekSlotRom(static_cast<u8>(addr & 0xFF), out) ? out : mainRam[addr];
      }
    }
    // $CFFF is excluded because the expansion ROM sources here are never asked about it.
    if (profile && addr >= 0xC800 && addr != 0xCFFF && !intC8Rom && iicSlot5RomEnabled && iicC5Latch &&
        slotBus.expansionRomOwner == 5) {
      SlotPeripheral* card = slotBus.card(5);
      if (card && card->romVisibleOnIIc()) {
        u8 out = 0;
        return card->peekExpansionRom(static_cast<u16>(addr - 0xC800), out) ? out : mainRam[addr];
      }
    }
    // internalCxRom is indexed from $C000, so $C600 reads element 0x600.
    return internalCxRom[addr - 0xC000u];
  }

  u8 out = 0;
  if (addr < 0xC800) {
    if (SlotPeripheral* card = slotBus.card(slot)) {
      if (card->peekSlotRom(static_cast<u8>(addr & 0xFF), out)) return out;
    }
  } else if (addr != 0xCFFF) {
    const int owner = slotBus.expansionRomOwner;
    // Any expansion owner outside 1-7 means no card, so the read falls through to mainRam.
    SlotPeripheral* card = owner >= 1 && owner <= 7 ? slotBus.card(owner) : nullptr;
    if (card && card->peekExpansionRom(static_cast<u16>(addr - 0xC800), out)) return out;
  }
  return mainRam[addr];
}

// out must hold 64 KiB, because every address up to $FFFF is written. In //e mode each of the six
// spans below $C000 takes main or aux RAM as a whole, according to the read selection at the
// span's first address. For example, $0400-$07FF follows auxSelectedForRead($0400).
void Memory::copyCpuView(u8* out) const {
  if (!out) return;
  if (!iieMode) {
    std::memcpy(out, mainRam.data(), 0xC000);
  } else {
    // The seventh entry only closes the last span.
    static constexpr u16 regions[7] = {0x0000, 0x0200, 0x0400, 0x0800, 0x2000, 0x4000, 0xC000};
    for (int i = 0; i < 6; ++i) {
      const u16 first = regions[i];
      const auto& source = auxSelectedForRead(first) ? auxRam : mainRam;
      std::memcpy(out + first, source.data() + first, static_cast<size_t>(regions[i + 1] - first));
    }
  }
  // The counter is a u32 so that the loop can end after $FFFF. Each byte here comes from peek.
  for (u32 addr = 0xC000; addr <= 0xFFFF; ++addr) out[addr] = peek(static_cast<u16>(addr));
}

// Follows the same decisions as peek, but returns which bank serves the access. Writes use the
// write selection and the language card's write enable instead of the read settings.
BankId Memory::describeAddress(u16 addr, bool isWrite) const {
  auto id = [](u8 kind, u8 index = 0, u8 sub = 0) { return BankId{kind, index, sub}; };
  if (addr < 0xC000) {
    if (!iieMode) return id(BankId::main);
    const bool aux = isWrite ? auxSelectedForWrite(addr) : auxSelectedForRead(addr);
    // An aux answer carries the current auxBankIndex.
    return aux ? id(BankId::aux, auxBankIndex) : id(BankId::main);
  }
  if (addr < 0xC100) return id(BankId::io);
  const bool alternate = profile && profile->alternateBankActive();
  if (addr < 0xD000) {
    const int slot = (addr >> 8) & 7;
    const bool c3Internal = addr >= 0xC300 && addr <= 0xC3FF && !(iieSwitches & swSlotC3Rom);
    if (iieMode && ((profile && profile->forcesInternalCxRom()) || (iieSwitches & swIntCxRom) || c3Internal ||
                    (intC8Rom && addr >= 0xC800))) {
      if (profile && addr < 0xC800) {
        // A fixed-slot card is reported as owning the page without any check that it has a byte
        // there.
        if (iicFixedSlotCardSeen && fixedSlotCard(slot)) return id(BankId::slot, static_cast<u8>(slot));
        // While the alternate ROM bank is active, ordinary slot ROMs are never reported in the
        // internal view.
        if (!alternate) {
          SlotPeripheral* card = slotBus.card(slot);
          const bool slotAllowed = slot != 5 || (iicSlot5RomEnabled && !profile->smartPortBusy());
          if (slotAllowed && card && card->romVisibleOnIIc()) return id(BankId::slot, static_cast<u8>(slot));
        }
      }
      if (profile && addr >= 0xC800 && addr != 0xCFFF && !intC8Rom && iicSlot5RomEnabled && iicC5Latch &&
          !alternate && slotBus.expansionRomOwner == 5) {
        return id(BankId::slot, 5);
      }
      if (profile && alternate && profile->isIIcPlus() && inMigWindow(addr)) return id(BankId::io);
      // The index is 1 when the alternate bank is active, otherwise 0.
      return id(BankId::rom, alternate ? 1 : 0);
    }
    // Below $C800 the slot comes from the address. From $C800 up it is the expansion ROM owner,
    // and an owner outside 1-7 counts as I/O.
    const int owner = addr < 0xC800 ? slot : slotBus.expansionRomOwner;
    if (owner >= 1 && owner <= 7) return id(BankId::slot, static_cast<u8>(owner));
    return id(BankId::io);
  }
  const bool served = isWrite ? lcWriteEnabled : lcReadRam;
  if (served) {
    // sub is 0 for $E000-$FFFF, and 1 or 2 for the switched $D000 bank. For example, $D123 with
    // bank 2 selected gives 2.
    const u8 sub = addr >= 0xE000 ? 0 : (lcBank2Selected ? 2 : 1);
    if (iieMode && (iieSwitches & swAltZp)) return id(BankId::auxLc, auxBankIndex, sub);
    return id(BankId::lc, 0, sub);
  }
  // A write to $D000-$FFFF while the language card is write-protected lands nowhere.
  if (isWrite) return id(BankId::ignored);
  // Card overlays are checked from slot 1 upward, and the first card that supplies a byte for the
  // address wins.
  if (addr >= 0xF000 && !alternate) {
    for (int slot = 1; slot <= 7; ++slot) {
      SlotPeripheral* card = slotBus.card(slot);
      u8 out = 0;
      if (card && card->romOverlayByte(addr, out)) return id(BankId::slot, static_cast<u8>(slot));
    }
  }
  return id(BankId::rom, alternate ? 1 : 0);
}

// ---- watches ----

void Memory::setReadWatch(u16 addr, bool on) {
  // The 64 KiB map is allocated on the first watch. Adding a watch that already exists changes
  // nothing. updateFastPaths runs only when a page's count goes from 0 to 1.
  if (on) {
    if (readWatchMap.empty()) readWatchMap.assign(0x10000, 0);
    if (readWatchMap[addr]) return;
    readWatchMap[addr] = 1;
    ++readWatchCount;
    tracedReads = 1;
    if (readWatchesInPage[addr >> 8]++ == 0) updateFastPaths();
    return;
  }
  // Removing an unwatched address is a no-op.
  if (readWatchMap.empty() || !readWatchMap[addr]) return;
  readWatchMap[addr] = 0;
  const bool last = --readWatchCount == 0;
  if (last) tracedReads = 0;
  // The last watch is also the last in its page.
  if (--readWatchesInPage[addr >> 8] == 0) updateFastPaths();
  // The map is freed once no read watch remains.
  if (last) std::vector<u8>().swap(readWatchMap);
}

// In each map entry, bit 0 means the address is watched. Bit 1 records that the address was
// direct-write or forced slow before the watch, so removing the watch can restore that state.
void Memory::setWriteWatch(u16 addr, bool on) {
  if (on) {
    if (writeWatchMap.empty()) writeWatchMap.assign(0x10000, 0);
    if (writeWatchMap[addr] & 1) return;
    writeWatchMap[addr] = (directWrite[addr] || forcedSlowWrite(addr)) ? 3 : 1;
    // Direct writing is switched off only below $C000.
    if (addr < 0xC000) setDirectWrite(addr, false);
    ++writeWatchCount;
    return;
  }
  if (writeWatchMap.empty() || !(writeWatchMap[addr] & 1)) return;
  // Forced-slow addresses keep their state. Other addresses get back the direct-write flag that
  // bit 1 recorded.
  if (addr < 0xC000 && !forcedSlowWrite(addr)) setDirectWrite(addr, writeWatchMap[addr] & 2);
  writeWatchMap[addr] = 0;
  // The map is freed when the last write watch goes.
  if (--writeWatchCount == 0) std::vector<u8>().swap(writeWatchMap);
}

// Drops every read watch at once, resets the page counts and rebuilds the fast paths.
void Memory::clearReadWatches() {
  tracedReads = 0;
  readWatchesInPage.fill(0);
  updateFastPaths();
  std::vector<u8>().swap(readWatchMap);
  readWatchCount = 0;
}

// Restores the recorded direct-write flag for each watched address below $C000 before freeing the
// map.
void Memory::clearWriteWatches() {
  if (!writeWatchMap.empty()) {
    for (u32 addr = 0; addr < 0xC000; ++addr) {
      const u8 entry = writeWatchMap[addr];
      if ((entry & 1) && !forcedSlowWrite(static_cast<u16>(addr))) {
        setDirectWrite(static_cast<u16>(addr), entry & 2);
      }
    }
  }
  std::vector<u8>().swap(writeWatchMap);
  writeWatchCount = 0;
}

// ---- diagnostics ----

std::string Memory::summarizeHotSwitches() const {
  if (hotSwitchTotal == 0) return "(none captured)";
  // The ring may have wrapped, so at most hotSwitchRingSize entries are read. With a total of 300
  // and a ring of 256, all 256 are read.
  const u32 count = hotSwitchTotal < hotSwitchRingSize ? hotSwitchTotal : hotSwitchRingSize;
  std::vector<u16> addresses;
  std::vector<int> counts;
  for (u32 k = 0; k < count; ++k) {  // newest first
    // This walks backwards from the newest entry. With a total of 300 and a ring of 256, k = 0
    // reads slot 299 % 256 = 43.
    const u16 addr = hotSwitchRing[(hotSwitchTotal - 1 - k) % hotSwitchRingSize];
    size_t i = 0;
    while (i < addresses.size() && addresses[i] != addr) ++i;
    if (i == addresses.size()) {
      addresses.push_back(addr);
      counts.push_back(0);
    }
    ++counts[i];
  }
  // Sorts by count in descending order. Entries swap only when a later count is strictly greater.
  for (size_t j = 0; j < addresses.size(); ++j) {
    for (size_t k = j + 1; k < addresses.size(); ++k) {
      if (counts[k] > counts[j]) {
        std::swap(counts[k], counts[j]);
        std::swap(addresses[k], addresses[j]);
      }
    }
  }
  std::string text;
  // At most eight addresses are listed, joined by two spaces, as in "$C000(KBD)x12
  // $C0E8(DISKII/IWM)x3".
  for (size_t j = 0; j < addresses.size() && j < 8; ++j) {
    char entry[64];
    const char* name = hotSwitchName(addresses[j]);
    std::snprintf(entry, sizeof entry, "%s$%04X%s%s%sx%d", j ? "  " : "", addresses[j], name ? "(" : "",
                  name ? name : "", name ? ")" : "", counts[j]);
    text += entry;
  }
  return text;
}

std::string Memory::describeLanguageCard() const {
  // With neither read nor write enabled, only " (LC: ROM)" is shown. Otherwise the bank and write
  // state are added, as in " (LC: ROM bank2 writable)".
  if (!lcReadRam && !lcWriteEnabled) return " (LC: ROM)";
  return std::string(" (LC: ") + (lcReadRam ? "RAM" : "ROM") + (lcBank2Selected ? " bank2" : " bank1") +
         (lcWriteEnabled ? " writable)" : " write-protected)");
}
