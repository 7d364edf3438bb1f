// Memory: the complete read and write paths, the //e bank switching, the
// language card and the $C100-$CFFF rules.

#include <cstdio>
#include <cstring>

#include "core/CpuSocketAccelerator.h"
#include "core/HexText.h"
#include "core/Memory.h"
#include "core/MemoryWatchSink.h"
#include "core/NoSlotClock.h"
#include "services/Logger.h"

namespace {

// Same address test the frame write log uses: text pages $0400-$0BFF and hi-res $2000-$5FFF. A
// store here must pass through the log before it lands, so that the newest record for each byte
// matches RAM.
constexpr bool inVideoLogRange(u16 addr) {
  return (addr >= 0x0400 && addr <= 0x0BFF) || (addr >= 0x2000 && addr <= 0x5FFF);
}

// Indexed by bit = (addr >> 1) & 7 in setIIeSwitch, so the order must follow the switch pairs:
// $C004/$C005 give bit 2, RAMWRT.
constexpr const char* switchNames[8] = {"80STORE", "RAMRD",     "RAMWRT", "INTCXROM",
                                        "ALTZP",   "SLOTC3ROM", "80COL",  "ALTCHAR"};

// Slot 3's bus switches ($C0B0-$C0BF) are broadcast only while slot 3 is empty
// or holds this card, which watches them.
bool slot3BroadcastsSwitches(const SlotBus& bus) {
  // A null card means slot 3 is empty, which also lets the switches through.
  SlotPeripheral* card = bus.card(3);
  return !card || card->name() == "Le Chat Mauve";
}

}  // namespace

// ---- the complete paths ----

u8 Memory::readSlow(u16 addr) {
  // The commonest slow read, a card's register in $C090-$C0FF (a Disk II's
  // data register while it reads), on a machine where nothing in Memory
  // sees I/O reads first: straight to the slot bus, as readIo would take it,
  // and to the card's quick read first where it offers one.
  if (static_cast<u16>(addr - 0xC090) < 0x70 && (addr < 0xC0B0 || addr > 0xC0BF) &&
      !(tracedReads | hotSwitchRecording) && !accelerator && !profile) {
    // $C0D0-$C0DF is slot 5's I/O range ($C080 + 5 * 16); any other I/O access drops the slot-5
    // latch, as readIo and writeIo also do.
    if (addr < 0xC0D0 || addr > 0xC0DF) iicC5Latch = 0;
    // A negative result means the card has no quick answer. The cycle counter and the in-flight
    // cycles let the card place the read within the running instruction.
    const int quick = slotBus.quickIoRead(addr, cycleCounter, cpuInFlightCycles());
    if (quick >= 0) return static_cast<u8>(quick);
    return slotBus.readIo(addr);
  }
  // The clock is handed the byte mainRam holds at that address and returns what the bus reads.
  if (clockRomReads && addr >= 0xF800) return noSlotClock->access(addr, mainRam[addr]);
  // Negative when the address is not a keyboard read handled here.
  const int key = quickKeyboardRead(addr);
  if (key >= 0) return static_cast<u8>(key);
  return readComplete(addr);
}

u8 Memory::readComplete(u16 addr) {
  // The bank is described before the read, because the read itself can move banking (a $C3xx or
  // $CFFF access, a language card switch). The report therefore names where the byte came from.
  const bool report = tracedReads && watchSink && !readWatchMap.empty() && readWatchMap[addr];
  BankId where;
  if (report) where = describeAddress(addr, false);
  u8 value;
  // $0000-$BFFF is RAM, $D000-$FFFF is the high area, $C000-$C0FF is I/O, and $C100-$CFFF is the
  // peripheral ROM space.
  if (addr < 0xC000) {
    value = iieMode ? readIIeBanked(addr) : mainRam[addr];
  } else if (addr >= 0xD000) {
    value = readHighArea(addr);
    // On a non-//e machine the clock sees $F800-$FFFF only while the language card reads ROM.
    if (!iieMode && noSlotClock && addr >= 0xF800 && !lcReadRam) value = noSlotClock->access(addr, value);
  } else if (addr < 0xC100) {
    value = readIo(addr);
  } else {
    value = readCx(addr);
  }
  if (report) watchSink->checkWatch(addr, value, false, where);
  return value;
}

void Memory::writeSlow(u16 addr, u8 value) {
  // Bit 0 of a writeWatchMap entry marks a watched address. The report comes before the store, so
  // the sink sees it even when writeAllowed later drops it.
  if (watchSink && !writeWatchMap.empty() && (writeWatchMap[addr] & 1)) {
    watchSink->checkWatch(addr, value, true, describeAddress(addr, true));
  }
  if (addr < 0xC000) {
    writeLow(addr, value);
  } else if (addr >= 0xD000) {
    // The clock is given only the address; 0xFF stands for the data it ignores.
    if (!iieMode && noSlotClock && addr >= 0xF800 && !lcReadRam) noSlotClock->access(addr, 0xFF);
    writeHighArea(addr, value);
  } else if (addr < 0xC100) {
    writeIo(addr, value);
  } else {
    writeCx(addr, value);
  }
}

u8 Memory::readIo(u16 addr) {
  // hotSwitchTotal counts every recorded access; taken modulo the ring size, it overwrites the
  // oldest entry once the ring is full.
  if (hotSwitchRecording) hotSwitchRing[hotSwitchTotal++ % hotSwitchRingSize] = addr;
  if (addr < 0xC0D0 || addr > 0xC0DF) iicC5Latch = 0;
  // Without an accelerator board (nearly always) no call to ask for one.
  if (qelp::CpuSocketAccelerator* board = accelerator ? ioAccelerator() : nullptr) {
    u8 out = 0;
    if (offerReadToAccelerator(board, addr, out)) return out;
  }
  // $C000-$C07F are soft switches and $C080-$C08F the language card, each decoded here and never
  // passed to the slot bus.
  if (addr < 0xC080) return softSwitch(addr, false, 0);
  if (addr < 0xC090) return languageCardSwitch(addr, false);
  if (profile && addr >= 0xC0E0 && addr <= 0xC0EF) {
    u8 out = 0;
    // When the profile answers, the slot bus still gets the read unless the profile claims
    // SmartPort or routes the drive, so a card there still sees the access.
    if (profile->readC0Ex(addr, currentCycle(), out)) {
      if (!profile->smartPortClaims() && !profile->driveRouted()) (void)slotBus.readIo(addr);
      return out;
    }
  }
  // The switch broadcast happens before slot 3's own register read.
  if (addr >= 0xC0B0 && addr <= 0xC0BF && slot3BroadcastsSwitches(slotBus)) slotBus.broadcastSwitchRead(addr);
  // With a profile and no card in slot 1 ($C098-$C09F) or slot 2 ($C0A8-$C0AF), reads return fixed
  // bytes: 0x70 when addr & 3 is 1, otherwise 0.
  if (profile && ((addr >= 0xC098 && addr <= 0xC09F && !slotBus.card(1)) ||
                  (addr >= 0xC0A8 && addr <= 0xC0AF && !slotBus.card(2)))) {
    return (addr & 3) == 1 ? 0x70 : 0x00;  // the IIc's built-in serial ports
  }
  return slotBus.readIo(addr);
}

void Memory::writeIo(u16 addr, u8 value) {
  if (addr < 0xC0D0 || addr > 0xC0DF) iicC5Latch = 0;
  // Unlike a read, the board only observes a write; the write continues down the normal path.
  if (qelp::CpuSocketAccelerator* board = accelerator ? ioAccelerator() : nullptr) {
    board->ioWrite(static_cast<u8>(addr & 0xFF), value, currentCycle());
  }
  if (addr < 0xC080) {
    softSwitch(addr, true, value);
    return;
  }
  if (addr < 0xC090) {
    languageCardSwitch(addr, true);
    return;
  }
  // A $C0Ex write that the profile accepts never reaches the slot bus, which differs from the read
  // path.
  if (profile && addr >= 0xC0E0 && addr <= 0xC0EF && profile->writeC0Ex(addr, value, currentCycle())) return;
  if (addr >= 0xC0B0 && addr <= 0xC0BF && slot3BroadcastsSwitches(slotBus)) {
    slotBus.broadcastSwitchWrite(addr, value);
  }
  slotBus.writeIo(addr, value);
}

void Memory::writeLow(u16 addr, u8 value) {
  // The permission check comes before logging, so a dropped store never enters the frame write
  // log.
  if (!writeAllowed(addr)) return;
  // This must run before the store, because logVideoWrite takes the old value from RAM.
  if (frameWriteLogActive && inVideoLogRange(addr)) noteVideoWrite(addr, value);
  if (traceIieReboot && addr >= 0x0400 && addr <= 0x0427) {
    const u16 pc = cpuPc();
    const std::string tail = " pc=$" + hexWord(pc) + " cyc=" + std::to_string(cycleCounter);
    if (addr == 0x0400 && value == 0xCD) {
      std::string line = "write $0400 = $CD ('M')" + tail + " ctx-16..+16:";
      for (int offset = -16; offset <= 16; ++offset) {
        line += ' ';
        line += hexByte(mainRam[static_cast<u16>(pc + offset)]);
        if (offset == 0) line += "<";
      }
      logWarn("IIE", line);
      cpuDumpJumpTrail("M-write pc-trace");
    } else {
      const u8 c = value & 0x7F;
      // Printable only when bits 5-6 are not both clear and the low seven bits are at most 126.
      // For example, $C1 gives c = $41 and shows 'A', while $8D shows '.'.
      const char shown = ((value & 0x60) && c <= 126) ? static_cast<char>(c) : '.';
      logWarn("IIE", "write $" + hexWord(addr) + " = $" + hexByte(value) + " ('" + std::string(1, shown) +
                         "')" + tail);
    }
  }
  // A non-//e machine has one bank, so the detector and aux selection are skipped.
  if (!iieMode) {
    mainRam[addr] = value;
    return;
  }
  const bool aux = auxSelectedForWrite(addr);
  (aux ? auxRam : mainRam)[addr] = value;
  // The detector remembers the bank and value of each address's last store, and checkBankMismatch
  // compares them on later reads.
  if (bankDetectorArmed) {
    bankLastWrite[addr] = aux ? 1 : 0;
    bankLastByte[addr] = value;
    if (addr >= 0x0080 && addr <= 0x00AB) {
      std::fprintf(stderr, "[ZP] W $%04X=%02X -> %s (ALTZP=%d) cyc=%llu\n", addr, value, aux ? "AUX" : "MAIN",
                   (iieSwitches & swAltZp) ? 1 : 0, static_cast<unsigned long long>(cycleCounter));
    }
  }
}

// While the log is active, video stores must take the slow path to be logged, whatever directWrite
// says.
bool Memory::forcedSlowWrite(u16 addr) const { return frameWriteLogActive && inVideoLogRange(addr); }

bool Memory::writeAllowed(u16 addr) const {
  // For a watched address, bit 1 alone decides whether the store happens. Otherwise a forced slow
  // write is allowed, and failing that the directWrite table decides.
  if (!writeWatchMap.empty() && (writeWatchMap[addr] & 1)) return (writeWatchMap[addr] & 2) != 0;
  if (forcedSlowWrite(addr)) return true;
  return directWrite[addr] != 0;
}

// ---- //e bank select below $C000 ----

bool Memory::auxSelected(u16 addr, u16 ramSwitch) const {
  // Zero page and stack ($0000-$01FF) follow ALTZP alone.
  if (addr < 0x0200) return iieSwitches & swAltZp;
  const bool store80 = iieSwitches & sw80Store;
  const bool ramAux = (iieSwitches & ramSwitch) != 0;
  // With 80STORE on, text page 1 follows PAGE2, not RAMRD/RAMWRT. For example, 80STORE on, PAGE2
  // on and RAMRD off still read $0400 from aux.
  if (addr >= 0x0400 && addr < 0x0800) return store80 ? displayState.page2 : ramAux;
  // Hi-res page 1 follows PAGE2 only when 80STORE and HIRES are both on.
  if (addr >= 0x2000 && addr < 0x4000) return (store80 && displayState.hires) ? displayState.page2 : ramAux;
  return ramAux;
}

u8 Memory::readIIeBanked(u16 addr) {
  const bool aux = auxSelectedForRead(addr);
  const u8 value = (aux ? auxRam : mainRam)[addr];
  if (bankDetectorArmed) checkBankMismatch(addr, aux, value);
  return value;
}

void Memory::checkBankMismatch(u16 addr, bool aux, u8 value) {
  const i8 written = bankLastWrite[addr];
  // Skipped when no store was recorded (negative), when the same bank was read, or when both banks
  // happen to hold the same byte.
  if (written < 0 || written == (aux ? 1 : 0) || value == bankLastByte[addr]) return;
  // The atomic counter caps output at maxBankMismatchReports, even across threads.
  if (bankMismatchReports.fetch_add(1) >= maxBankMismatchReports) return;
  std::fprintf(stderr,
               "[BANK] MISMATCH $%04X: wrote bank%d=%02X, read bank%d=%02X (80STORE=%d RAMRD=%d RAMWRT=%d "
               "ALTZP=%d PAGE2=%d HIRES=%d) cyc=%llu\n",
               addr, written, bankLastByte[addr], aux ? 1 : 0, value, (iieSwitches & sw80Store) ? 1 : 0,
               (iieSwitches & swRamRd) ? 1 : 0, (iieSwitches & swRamWrt) ? 1 : 0,
               (iieSwitches & swAltZp) ? 1 : 0, displayState.page2, displayState.hires,
               static_cast<unsigned long long>(cycleCounter));
}

void Memory::setIIeSwitch(u16 addr) {
  // Even addresses clear and odd addresses set: $C008 turns bit 4 (ALTZP) off and $C009 turns it
  // on.
  const int bit = (addr >> 1) & 7;
  const bool on = addr & 1;
  if (on) {
    iieSwitches = static_cast<u16>(iieSwitches | (1u << bit));
  } else {
    iieSwitches = static_cast<u16>(iieSwitches & ~(1u << bit));
  }
  const u8 low = static_cast<u8>(addr & 0xFF);
  if (bankDetectorArmed && (low == 0x08 || low == 0x09)) {
    std::fprintf(stderr, "[ALTZP] %s via $%04X  PC=$%04X cyc=%llu\n", on ? "ON " : "OFF", addr, cpuPc(),
                 static_cast<unsigned long long>(cycleCounter));
  }
  if (traceIieReboot) {
    logWarn("IIE", "IIe paging $" + hexWord(addr) + " " + switchNames[bit] + "=" + (on ? "ON" : "OFF") +
                       " mode=" + hexWord(iieSwitches) + " cyc=" + std::to_string(cycleCounter));
  }
  const u8 value = on ? 1 : 0;
  // Bits 0, 6 and 7 (80STORE, 80COL, ALTCHAR) also drive display state, which is changed under
  // displayMutex.
  if (bit == 0 || bit == 6 || bit == 7) {
    std::lock_guard<std::mutex> lock(displayMutex);
    if (bit == 0) setDisplaySwitch(&DisplayState::store80, 7, value);
    if (bit == 6) setDisplaySwitch(&DisplayState::col80, 4, value);
    if (bit == 7) setDisplaySwitch(&DisplayState::altChar, 8, value);
  }
  // An 80COL change is also passed to the slot cards as a switch access.
  if (bit == 6) slotBus.broadcastSwitchRead(addr);
  // Every switch change, including one that leaves the bit as it was, refreshes the fast paths.
  updateFastPaths();
}

// ---- language card ----

u8 Memory::languageCardSwitch(u16 addr, bool isWrite) {
  // An even access clears both write-enable steps. Two reads of odd addresses with no write
  // between enable RAM writes: the first sets lcPreWrite and the second sets lcWriteEnabled.
  const bool odd = addr & 1;
  if (!odd) {
    lcPreWrite = 0;
    lcWriteEnabled = 0;
  }
  // A write never advances the sequence; to an odd address it clears lcPreWrite but leaves
  // lcWriteEnabled alone.
  if (isWrite) {
    lcPreWrite = 0;
  } else if (odd) {
    if (lcPreWrite) {
      lcWriteEnabled = 1;
    } else {
      lcPreWrite = 1;
    }
  }
  // RAM is read when the low two bits are 00 or 11: $C080 and $C083 read RAM, while $C081 and
  // $C082 read ROM.
  lcReadRam = ((addr & 3) == 0 || (addr & 3) == 3) ? 1 : 0;
  // Bit 3 clear selects bank 2, so $C080-$C087 select bank 2 and $C088-$C08F select bank 1.
  lcBank2Selected = (addr & 8) ? 0 : 1;
  // The page map is rebuilt on every access, since any of these addresses can change the read
  // source or bank.
  remapHighPages();
  return floatingBus();
}

const u8* Memory::languageCardByte(u16 addr) const {
  // On the //e, ALTZP also moves the language card area to its aux copy.
  const bool aux = iieMode && (iieSwitches & swAltZp);
  // Only $D000-$DFFF has two banks; $E000-$FFFF is a single area per side.
  if (addr < 0xE000) {
    const auto& bank = lcBank2Selected ? (aux ? auxLcBank2 : lcBank2) : (aux ? auxLcBank1 : lcBank1);
    return &bank[addr - 0xD000u];
  }
  return &(aux ? auxLcHigh : lcHigh)[addr - 0xE000u];
}

u8* Memory::languageCardByte(u16 addr) {
  return const_cast<u8*>(static_cast<const Memory*>(this)->languageCardByte(addr));
}

u8 Memory::readHighArea(u16 addr) const {
  // When reading ROM, a profile may supply an alternate ROM bank; otherwise the ROM bytes are the
  // ones held in mainRam.
  if (!lcReadRam) {
    u8 out = 0;
    if (profile && profile->readAlternateBank(addr, out)) return out;
    return mainRam[addr];
  }
  return *languageCardByte(addr);
}

void Memory::writeHighArea(u16 addr, u8 value) {
  // The write depends only on write-enable, so RAM can be filled while ROM is being read.
  if (lcWriteEnabled) *languageCardByte(addr) = value;
}

// ---- $C100-$CFFF ----

bool Memory::internalCxView() const {
  // The internal ROM covers $C100-$CFFF when INTCXROM is set or the profile forces it.
  return iieMode && ((iieSwitches & swIntCxRom) || (profile && profile->forcesInternalCxRom()));
}

void Memory::setIntC8Rom(u8 on) {
  // Returning early on no change saves a page remap.
  if (intC8Rom == on) return;
  intC8Rom = on;
  remapHighPages();
}

bool Memory::clockWatchesSlot(int slot) const {
  // The clock takes part only when its slot matches and a card sits in that slot.
  return noSlotClock && noSlotClock->slot == slot && slotBus.card(slot);
}

u8 Memory::clockSees(u16 addr, u8 value) { return noSlotClock ? noSlotClock->access(addr, value) : value; }

void Memory::clockSeesWrite(u16 addr) {
  if (noSlotClock) noSlotClock->access(addr, 0xFF);
}

SlotPeripheral* Memory::fixedSlotCard(int slot) const {
  // Cards are matched by their own iicSlot value, not by their position on the bus.
  for (const auto& card : slotBus.cards) {
    if (card && card->iicSlot() == slot) return card.get();
  }
  return nullptr;
}

u8 Memory::readCx(u16 addr) {
  // Bits 8-10 give the slot, so $C600 gives 6. The value is used only below $C800.
  const int slot = (addr >> 8) & 7;
  const bool c3Internal = addr >= 0xC300 && addr <= 0xC3FF && !(iieSwitches & swSlotC3Rom);
  const bool inClockWindow = (addr >= 0xC300 && addr <= 0xC3FF) || (addr >= 0xC800 && addr <= 0xC8FF);
  const u8 internal = internalCxRom[addr - 0xC000u];

  if (internalCxView()) {
    // A $CFFF access releases the internal $C800 ROM. The expansion ROM owner is cleared only when
    // INTCXROM is off.
    if (addr == 0xCFFF) {
      setIntC8Rom(0);
      if (!(iieSwitches & swIntCxRom)) slotBus.expansionRomOwner = -1;
    } else if (c3Internal) {
      setIntC8Rom(1);
    }
    // Once a fixed-slot card has been written to, it answers its own $Cn00 page ahead of the
    // profile and the internal ROM.
    if (iicFixedSlotCardSeen && addr < 0xC800) {
      if (SlotPeripheral* card = fixedSlotCard(slot)) return card->readSlotRom(static_cast<u8>(addr & 0xFF));
    }
    if (profile) {
      u8 out = 0;
      if (profile->readCxRom(addr, floatingBus(), out)) return out;
      if (addr < 0xC800) {
        SlotPeripheral* card = slotBus.card(slot);
        // Slot 5's ROM shows only when it is enabled and SmartPort has not claimed that slot.
        const bool slotAllowed = slot != 5 || (iicSlot5RomEnabled && !profile->smartPortClaims());
        if (slotAllowed && card && card->romVisibleOnIIc()) {
          const u8 value = slotBus.readSlotRom(addr);
          // The latch lets slot 5 serve $C800-$CFFE until an I/O access outside $C0D0-$C0DF clears
          // it.
          if (slot == 5) iicC5Latch = 1;
          return value;
        }
      } else if (addr != 0xCFFF && !intC8Rom && iicSlot5RomEnabled && iicC5Latch &&
                 slotBus.expansionRomOwner == 5) {
        SlotPeripheral* card = slotBus.card(5);
        if (card && card->romVisibleOnIIc()) return slotBus.readExpansionRom(addr);
      }
    }
    return inClockWindow ? clockSees(addr, internal) : internal;
  }

  if (iieMode) {
    // Touching $C3xx while SLOTC3ROM is off switches the internal $C800 ROM in.
    if (c3Internal) {
      if (traceIieReboot && !intC8Rom) {
        logWarn("IIE", "auto-INTCXROM flip via read $" + hexWord(addr) + " intC8Rom=true pc=$" +
                           hexWord(cpuPc()) + " cyc=" + std::to_string(cycleCounter));
      }
      setIntC8Rom(1);
      return clockSees(addr, internal);
    }
    if (addr >= 0xC800 && intC8Rom) {
      // The clock window covers only $C800-$C8FF. A $CFFF read still returns the internal byte
      // before releasing the ROM.
      const u8 value = addr <= 0xC8FF ? clockSees(addr, internal) : internal;
      if (addr == 0xCFFF) {
        setIntC8Rom(0);
        slotBus.expansionRomOwner = -1;
      }
      return value;
    }
  }
  // On the non-//e path the slot's own ROM answers, seen by the clock only for the slot it
  // watches.
  if (addr < 0xC800) {
    const u8 value = slotBus.readSlotRom(addr);
    return clockWatchesSlot(slot) ? clockSees(addr, value) : value;
  }
  // The byte comes from whichever card currently owns $C800-$CFFF, as the slot bus tracks it.
  return slotBus.readExpansionRom(addr);
}

void Memory::writeCx(u16 addr, u8 value) {
  const int slot = (addr >> 8) & 7;
  const bool c3Internal = addr >= 0xC300 && addr <= 0xC3FF && !(iieSwitches & swSlotC3Rom);
  const bool inClockWindow = (addr >= 0xC300 && addr <= 0xC3FF) || (addr >= 0xC800 && addr <= 0xC8FF);

  // A non-//e machine has no internal ROM, so every write goes to the slot bus.
  if (!iieMode) {
    if (addr < 0xC800) {
      if (clockWatchesSlot(slot)) clockSeesWrite(addr);
      slotBus.writeSlotRom(addr, value);
    } else {
      slotBus.writeExpansionRom(addr, value);
    }
    return;
  }
  // On the //e, a $CFFF write releases the internal $C800 ROM if it is active; otherwise the write
  // goes to the expansion ROM.
  if (addr == 0xCFFF) {
    if (iieSwitches & swIntCxRom) {
      setIntC8Rom(0);
    } else if (intC8Rom) {
      setIntC8Rom(0);
      slotBus.expansionRomOwner = -1;
    } else {
      slotBus.writeExpansionRom(addr, value);
    }
    return;
  }
  if (internalCxView()) {
    if (inClockWindow) clockSeesWrite(addr);
    if (c3Internal) setIntC8Rom(1);
    // Without a profile, a write into the internal view changes nothing beyond the clock and the
    // $C800 state.
    if (!profile) return;
    if (addr < 0xC800 && slot >= 1) {
      if (SlotPeripheral* card = fixedSlotCard(slot)) {
        // The first such write marks the card as seen and remaps, so that later reads reach the
        // card through fixedSlotCard.
        if (!iicFixedSlotCardSeen) {
          iicFixedSlotCardSeen = 1;
          remapHighPages();
        }
        card->writeSlotRom(static_cast<u8>(addr & 0xFF), value);
        return;
      }
    }
    profile->writeCxRom(addr, value);
    return;
  }
  if (c3Internal) {
    clockSeesWrite(addr);
    setIntC8Rom(1);
  } else if (addr < 0xC800) {
    if (clockWatchesSlot(slot)) clockSeesWrite(addr);
    slotBus.writeSlotRom(addr, value);
  } else if (intC8Rom) {
    if (addr <= 0xC8FF) clockSeesWrite(addr);
  } else {
    slotBus.writeExpansionRom(addr, value);
  }
}

// ---- auxiliary banks ----

void Memory::selectAuxBank(u8 value) {
  // With fewer than two banks, no bank switching happens.
  if (auxBankCount < 2) return;
  int bank = value;  // -1 = no bank
  // For counts other than 48, any value at or above the count selects no bank.
  if (auxBankCount != 48) {
    if (static_cast<u32>(bank) >= auxBankCount) bank = -1;
  } else if (value > 23) {
    // For 48 banks, values 0-23 map directly. Above that, only values of 32 or more with bits 3-4
    // equal to 10 map, to (value & 7) + (value >> 5) * 8 + 16. For example, $30 gives bank 24 and
    // $50 gives bank 32, while $F7 gives 79 and so no bank.
    bank = (value >= 32 && (value & 0x18) == 0x10) ? (value & 7) | ((value >> 5) * 8 + 16) : -1;
    if (bank >= 48) bank = -1;
  }
  // The store needs auxBankBytes per bank for every bank, or the request is ignored.
  if (static_cast<u64>(auxBankCount) * auxBankBytes > auxBankStore.size()) return;  // store not sized for it

  // Each slot holds the four aux arrays back to back in a fixed order. Saving and loading walk
  // that same order, so the offsets agree.
  auto copyBank = [this](size_t index, bool save) {
    u8* slotBytes = auxBankStore.data() + index * auxBankBytes;
    u8* parts[4] = {auxRam.data(), auxLcBank1.data(), auxLcBank2.data(), auxLcHigh.data()};
    const size_t sizes[4] = {auxRam.size(), auxLcBank1.size(), auxLcBank2.size(), auxLcHigh.size()};
    for (int i = 0; i < 4; ++i) {
      if (save) {
        std::memcpy(slotBytes, parts[i], sizes[i]);
      } else {
        std::memcpy(parts[i], slotBytes, sizes[i]);
      }
      slotBytes += sizes[i];
    }
  };

  // Going from no bank to a real bank skips this block, since there is nothing to save.
  if (!(auxBankNone && bank >= 0)) {
    if (bank == auxBankIndex && !auxBankNone) return;
    if (bank < 0 && auxBankNone) return;
    // The current bank is saved before it is replaced, so its contents survive until it is
    // selected again.
    if (!auxBankNone) copyBank(auxBankIndex, true);
    if (bank < 0) {
      auxBankNone = 1;
      // With no bank selected, every aux byte reads 0xFF.
      auxRam.fill(0xFF);
      auxLcBank1.fill(0xFF);
      auxLcBank2.fill(0xFF);
      auxLcHigh.fill(0xFF);
      return;
    }
  }
  auxBankNone = 0;
  auxBankIndex = static_cast<u8>(bank);
  copyBank(static_cast<size_t>(bank), false);
}
