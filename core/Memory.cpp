// Memory: construction, wiring, resets and the fast-path tables.

#include "core/Memory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/CpuSocketAccelerator.h"
#include "core/NoSlotClock.h"
#include "core/SoundDevices.h"
#include "core/Storage35Devices.h"
#include "services/DebugSwitches.h"

std::atomic<int> Memory::bankMismatchReports{0};

// Ids follow DisplayEvent's switchId numbering; an0 has no id here, so an applied event never
// changes it.
void Memory::DisplayState::set(u8 switchId, u8 value) {
  switch (switchId) {
    case 0:
      text = value;
      break;
    case 1:
      mixed = value;
      break;
    case 2:
      page2 = value;
      break;
    case 3:
      hires = value;
      break;
    case 4:
      col80 = value;
      break;
    case 5:
      doubleHires = value;
      break;
    case 6:
      an3 = value;
      break;
    case 7:
      store80 = value;
      break;
    case 8:
      altChar = value;
      break;
    case 9:
      an2 = value;
      break;
    default:
      break;
  }
}

Memory::Memory() {
  directWrite.fill(1);
  // This remaps the high pages while the fast-path flags are still 0; updateFastPaths at the end
  // rebuilds both tables with the final flags.
  fillPowerOnPattern();
  for (u32 a = 0xD000; a <= 0xFFFF; ++a) directWrite[a] = 0;  // no fast writes above $C000

  displayState.text = 1;

  slotBus.floatingBusSource = [this] { return floatingBus(); };
  slotBus.clock = [this] { return cycleCounter; };
  slotBus.currentCycle = [this] { return currentCycle(); };
  slotBus.nextVideoEventCycle = [this](u64 cycle) { return nextVblStartCycle(cycle); };
  slotBus.cycleCounterRef = &cycleCounter;
  slotBus.clockEventRef = &nextClockEvent;
  slotBus.auxRam = auxRam.data();
  slotBus.slotRomPagesChanged = [this] { remapHighPages(); };

  // The NMI, reset and IRQ vectors each point at $F800, stored low byte first.
  for (u16 vector : {0xFFFA, 0xFFFC, 0xFFFE}) {
    mainRam[vector] = 0x00;
    mainRam[vector + 1u] = 0xF8;
  }

  traceIieReboot = traceIieRebootForMemory();
  // Either variable arms the detector, which keeps a record per address below $C000 and, through
  // updateFastPaths, sends //e reads and writes there down the slow path.
  if (envIsSet("QELP_TRACE_BANK") || envIsSet("QELP_TRACE_HANG")) {
    bankDetectorArmed = true;
    bankLastWrite.assign(0xC000, -1);
    bankLastByte.assign(0xC000, 0);
    std::fprintf(
        stderr,
        "[BANK] bank-mismatch check on (%s is set): on a //e, a read below $C000 from the other bank "
        "(main or auxiliary) than the last write there that gets another byte prints a [BANK] MISMATCH "
        "line, at most 300; //e memory runs slower with it\n",
        envIsSet("QELP_TRACE_BANK") ? "QELP_TRACE_BANK" : "QELP_TRACE_HANG");
  }
  updateFastPaths();
}

Memory::~Memory() {
  // Cards are deleted while the rest of Memory still exists, in case one
  // reaches back into the machine from its destructor; the bus's callbacks
  // go first so that no card can call into a half-destroyed machine.
  slotBus.irqCallback = nullptr;
  slotBus.nmiCallback = nullptr;
  slotBus.floatingBusSource = nullptr;
  slotBus.slotRomPagesChanged = nullptr;
  slotBus.directSlotRom.fill(nullptr);
  for (auto& card : slotBus.cards) card.reset();
  // tickList still points at the destroyed cards; a zero count stops settleClock from ticking
  // them.
  slotBus.tickCount = 0;
  slotBus.ioInterceptor = nullptr;
}

void Memory::attachCpu(M6502* newCpu) {
  cpu = newCpu;
  slotBus.inFlightCyclesRef = cpuInFlightCyclesRef();
  if (cpu) {
    slotBus.irqCallback = [this](int slot, bool level) { cpuSetIrqSource(slot, level); };
    slotBus.nmiCallback = [this] { cpuTriggerNmi(); };
  } else {
    slotBus.irqCallback = nullptr;
    slotBus.nmiCallback = nullptr;
  }
}

void Memory::attachIwm(IwmDevice* newIwm) {
  iwm = newIwm;
  if (profile) profile->attachIwm(iwm);
  if (iwm) iwm->elapsedMachineCycles = [this](u64 from, u64 to) { return elapsedMachineCycles(from, to); };
}

void Memory::attachCassette(CassettePort* port) {
  if (cassette) cassette->followMachineClock(nullptr, nullptr);
  cassette = port;
  if (cassette) cassette->followMachineClock(&cycleCounter, &nextClockEvent);
  // Zero makes the next advanceCycles call settleClock, which works out nextClockEvent again with
  // the new port.
  nextClockEvent = 0;
}

void Memory::setIIeMode(bool iie) {
  iieMode = iie ? 1 : 0;
  iieSwitches = 0;
  {
    std::lock_guard<std::mutex> lock(displayMutex);
    displayState.col80 = 0;
    displayState.altChar = 0;
    displayState.doubleHires = 0;
    displayState.store80 = 0;
  }
  if (!iie) {
    auxBankCount = 1;
    auxBankIndex = 0;
    auxBankNone = 0;
    // Swapping with an empty vector frees the saved banks' storage, which clear would keep.
    std::vector<u8>().swap(auxBankStore);
  }
  updateFastPaths();
}

u64 Memory::currentCycle() const {
  // The in-flight count goes through i64 so a negative value subtracts modulo 2^64; for example
  // cycleCounter 1000 with 3 in flight gives 1003.
  return cpu ? cycleCounter + static_cast<u64>(static_cast<i64>(cpuInFlightCycles())) : cycleCounter;
}

void Memory::settleClock(int n) {
  if (cassette) tickCassette(n);
  // One card (a Disk II, say) is the usual case: a plain call to its tick.
  if (slotBus.tickCount == 1) {
    slotBus.tickList[0]->tick(n);
  } else if (slotBus.tickCount) {
    slotBus.tickCards(n);
  }
  if (slotBus.earliestTickDue <= cycleCounter) slotBus.tickDueCards(cycleCounter, n);
  if (cycleCounter >= nextFrameEventCycle) onFrameEvent();
  // Zero while a cassette needs every step or any card ticks each step, so advanceCycles settles
  // after every step; otherwise the earlier deadline, e.g. a frame event at 17030 and a card due
  // at 5000 give 5000.
  nextClockEvent = ((cassette && cassette->needsEveryStep()) || slotBus.tickCount)
                       ? 0
                       : std::min(nextFrameEventCycle, slotBus.earliestTickDue);
}

void Memory::tickCassette(int cycles) {
  if (cycles <= 0 || !cassette) return;
  const bool follows = cassette->followsMachineClock();
  // cycleCounter already includes this step: with cycleCounter 1005 and 5 cycles, a following port
  // is caught up to 1000, plays 5 cycles, then is caught up to 1005.
  if (cassette->playing.load(std::memory_order_relaxed) || cassette->playbackPending) {
    // A following count is brought up to the start of this step first.
    if (follows) cassette->catchUpClockTo(cycleCounter - static_cast<u64>(cycles));
    cassette->advancePlayback(static_cast<unsigned>(cycles));
  }
  if (follows) {
    cassette->catchUpClockTo(cycleCounter);
  } else {
    cassette->cycleCount += static_cast<u64>(cycles);
  }
}

void Memory::interruptEntered() {
  if (!profile) return;
  // Up to four nesting levels record whether the slot-5 ROM was latched in without intC8Rom;
  // deeper levels are counted but not recorded, and the depth stops at 255.
  if (iicBankedIrqDepth < iicBankedIrqStack.size()) {
    iicBankedIrqStack[iicBankedIrqDepth] = (iicC5Latch && !intC8Rom) ? 1 : 0;
  }
  if (iicBankedIrqDepth < 255) ++iicBankedIrqDepth;
}

void Memory::interruptReturned() {
  if (!profile || iicBankedIrqDepth == 0) return;
  --iicBankedIrqDepth;
  // A level recorded as latched is latched again on return, with intC8Rom cleared, but only while
  // iicSlot5RomEnabled is set.
  if (iicBankedIrqDepth < iicBankedIrqStack.size() && iicBankedIrqStack[iicBankedIrqDepth] &&
      iicSlot5RomEnabled) {
    iicC5Latch = 1;
    setIntC8Rom(0);
  }
}

void Memory::fillPowerOnPattern() {
  iicFixedSlotCardSeen = 0;
  if (noSlotClock) noSlotClock->markPowerOn();
  // Even offsets get $00 and odd ones $FF, so $0000 holds $00 and $0001 holds $FF.
  auto pattern = [](u8* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) bytes[i] = (i & 1) ? 0xFF : 0x00;
  };
  pattern(mainRam.data(), 0xC000);
  pattern(lcBank1.data(), lcBank1.size());
  pattern(lcBank2.data(), lcBank2.size());
  pattern(lcHigh.data(), lcHigh.size());
  pattern(auxRam.data(), auxRam.size());
  pattern(auxLcBank1.data(), auxLcBank1.size());
  pattern(auxLcBank2.data(), auxLcBank2.size());
  pattern(auxLcHigh.data(), auxLcHigh.size());
  if (iieMode && auxBankCount > 1) {
    pattern(auxBankStore.data(), auxBankStore.size());
    auxBankIndex = 0;
    auxBankNone = 0;
  }
  // iicFixedSlotCardSeen, cleared above, decides whether pages $C1-$C7 can map the internal ROM.
  remapHighPages();
}

void Memory::reset() {
  if (iieMode) {
    resetSwitches(true);
  } else {
    keyboard.flushTypeAhead();
  }
}

void Memory::resetSwitches(bool warm) {
  {
    std::lock_guard<std::mutex> lock(displayMutex);
    DisplayState next;
    // A warm reset keeps TEXT and MIXED; a cold one gives text mode without mixed. Every other
    // display switch returns to 0.
    next.text = warm ? displayState.text : 1;
    next.mixed = warm ? displayState.mixed : 0;
    displayState = next;
    runningEvents.clear();
    finishedEvents.clear();
    frameStartState = next;
    finishedFrameStartState = next;
  }
  lcReadRam = 0;
  lcWriteEnabled = 1;
  lcBank2Selected = 1;
  lcPreWrite = 0;
  iieSwitches = 0;
  intC8Rom = 0;
  vblIrqEnabled = 0;
  vblIrqPending = 0;
  cpuSetIrqSource(8, false);
  if (profile) profile->reset(warm);
  if (accelerator) accelerator->reset();
  // Comes after the profile's reset and after iieSwitches was cleared, so a profile that forces
  // the internal $Cx ROM keeps it.
  if (profile && profile->forcesInternalCxRom()) iieSwitches |= swIntCxRom;
  ioudis = 1;
  an1 = 0;
  if (!warm && iieMode && auxBankCount > 1) selectAuxBank(0);
  if (warm) {
    keyboard.flushTypeAhead();
  } else {
    keyboard.coldReset();
  }
  updateFastPaths();
}

u64 Memory::elapsedMachineCycles(u64 from, u64 to) {
  SlotPeripheral* interceptor = slotBus.ioInterceptor;
  const bool bypassed = interceptor && interceptor->bypassesAccelerator();
  // An accelerator converts spans only on a //e-class machine without a profile or a IIc Plus, and
  // not while the I/O interceptor bypasses it.
  if (!bypassed && accelerator && iieMode && (!profile || profile->isIIcPlus())) {
    return accelerator->machineCycles(from, to);
  }
  // Without conversion, a span that runs backwards counts 0: from 100 to 90 gives 0.
  return to > from ? to - from : 0;
}

qelp::CpuSocketAccelerator* Memory::ioAccelerator() const {
  if (accelerator && iieMode && (!profile || profile->isIIcPlus())) return accelerator;
  return nullptr;
}

bool Memory::offerReadToAccelerator(qelp::CpuSocketAccelerator* board, u16 addr, u8& out) {
  const u8 reg = static_cast<u8>(addr & 0xFF);
  u8 status = 0;
  // Only register $5E gets a status byte: bits 7-4 ALTZP, RAMRD, RAMWRT, 80STORE, bit 3 HIRES, bit
  // 2 PAGE2, bit 1 set for bank 1, bit 0 set while ROM is read. With ALTZP on, bank 2 and ROM
  // reads it is $81.
  if (reg == 0x5E) {
    status = static_cast<u8>(((iieSwitches & swAltZp) ? 0x80 : 0) | ((iieSwitches & swRamRd) ? 0x40 : 0) |
                             ((iieSwitches & swRamWrt) ? 0x20 : 0) | ((iieSwitches & sw80Store) ? 0x10 : 0) |
                             (displayState.hires ? 0x08 : 0) | (displayState.page2 ? 0x04 : 0) |
                             (lcBank2Selected ? 0 : 0x02) | (lcReadRam ? 0 : 0x01));
  }
  const u64 cycle = currentCycle();
  const qelp::AcceleratorIoResult result = board->ioRead(reg, cycle, status, videoCycles(cycle));
  if (!result.handled) return false;
  // A handled read still has the soft switch's read effect unless the board asks to skip it; the
  // board's value replaces the switch's.
  if (!result.skipSwitchRead) softSwitch(addr, false, 0);
  out = result.value;
  return true;
}

// ---- fast paths ----

void Memory::setDirectWrite(u16 addr, bool on) {
  if ((directWrite[addr] != 0) == on) return;
  directWrite[addr] = on ? 1 : 0;
  if (addr >= 0xC000) return;
  const u32 page = addr >> 8;
  const bool wasClear = directWriteCleared[page] == 0;
  // directWriteCleared counts a page's addresses with fast writes off; only crossing zero remaps.
  // Two addresses on page $20 switched off go 0 to 1 (remap) then 1 to 2 (no remap); switching
  // both back goes 2 to 1, then 1 to 0 (remap).
  directWriteCleared[page] =
      static_cast<u16>(on ? directWriteCleared[page] - 1 : directWriteCleared[page] + 1);
  if (wasClear != (directWriteCleared[page] == 0)) remapLowPages();
}

void Memory::updateFastPaths() {
  // fastHigh needs no profile, so on IIc-class machines ROM, internal $Cx ROM and slot ROM reads
  // take the slow path.
  fastFlat = !iieMode ? 1 : 0;
  fastIie = (iieMode && !bankDetectorArmed) ? 1 : 0;
  fastHigh = !profile ? 1 : 0;
  remapLowPages();
  remapHighPages();
}

void Memory::remapLowPages() {
  for (u32 page = 0; page < 0xC0; ++page) {
    const u16 addr = static_cast<u16>(page << 8);
    u8* readBase = nullptr;
    if (fastFlat) {
      readBase = &mainRam[addr];
    } else if (fastIie) {
      readBase = auxSelectedForRead(addr) ? &auxRam[addr] : &mainRam[addr];
    }
    readPages[page] = readWatchesInPage[page] ? nullptr : readBase;

    u8* writeBase = nullptr;
    // Write pointers do not look at fastFlat or fastIie: a II/II+ always writes main RAM directly,
    // a //e unless the bank detector is armed.
    if (!iieMode) {
      writeBase = &mainRam[addr];
    } else if (!bankDetectorArmed) {
      writeBase = auxSelectedForWrite(addr) ? &auxRam[addr] : &mainRam[addr];
    }
    // $0400-$0427 always take the slow path (the reboot diagnostics watch them).
    writePages[page] = (page == 0x04 || directWriteCleared[page]) ? nullptr : writeBase;
  }
}

void Memory::remapHighPages() {
  // The one slow-path case the Monitor ROM's code takes on every fetch while
  // a clock is attached: decided here, so readSlow tests one flag for it.
  clockRomReads = (noSlotClock && !iieMode && !lcReadRam && !profile && !tracedReads) ? 1 : 0;
  readPages[0xC0] = nullptr;
  for (u32 page = 0xC1; page <= 0xCF; ++page) readPages[page] = nullptr;
  if (iieMode && fastHigh && !noSlotClock) {
    const bool intCx = iieSwitches & swIntCxRom;
    const bool slotC3 = iieSwitches & swSlotC3Rom;
    for (u32 page = 0xC1; page < 0xCF; ++page) {  // $CFxx holds $CFFF, which always goes slow
      const bool c3Internal = page == 0xC3 && !slotC3;
      bool internal;
      if (intCx) {
        // The access that sets intC8Rom, and pages a IIc fixed-slot card may answer, go slow.
        internal = !(c3Internal && !intC8Rom) && !(page < 0xC8 && iicFixedSlotCardSeen);
      } else {
        // Without INTCXROM, internal pages are $C8-$CE once intC8Rom is set, plus $C3 while
        // SLOTC3ROM is off; e.g. SLOTC3ROM off and intC8Rom 1 maps $C3 and $C8-$CE.
        internal = intC8Rom && (page >= 0xC8 || c3Internal);
      }
      readPages[page] = internal ? &internalCxRom[(page - 0xC0) << 8] : nullptr;
    }
  }
  // Slot ROM pages offered by their cards, where a read would go straight to
  // the card: not the //e's internal ROM, not slot 3's page while it shows
  // the internal one, not a page the No-Slot Clock watches.
  for (u32 page = 0xC1; page <= 0xC7; ++page) {
    if (readPages[page] || !fastHigh) continue;
    // The page's low digit names the slot: $C6 is slot 6.
    const int slot = static_cast<int>(page & 7);
    if (iieMode && (internalCxView() || (page == 0xC3 && !(iieSwitches & swSlotC3Rom)))) continue;
    if (clockWatchesSlot(slot)) continue;
    readPages[page] = slotBus.directSlotRomPage(slot);
  }
  for (u32 page = 0xC1; page <= 0xCF; ++page) {
    // Read watches are applied last, so they win over every mapping above.
    if (readWatchesInPage[page]) readPages[page] = nullptr;
  }
  for (u32 page = 0xD0; page <= 0xFF; ++page) {
    const u16 addr = static_cast<u16>(page << 8);
    const u8* base = nullptr;
    if (readWatchesInPage[page]) {
      base = nullptr;
    } else if (lcReadRam) {
      base = languageCardByte(addr);
    } else if (fastHigh && (!noSlotClock || iieMode || page < 0xF8)) {
      base = &mainRam[addr];
    }
    readPages[page] = base;
  }
}
