// Memory: the soft-switch page $C000-$C07F and the game I/O.

#include "core/HexText.h"
#include "core/Memory.h"
#include "core/SoundDevices.h"
#include "services/Logger.h"

namespace {

// Indexed by c - 0x50 for $C050-$C057, so an even entry is the switch turned off and the odd entry
// after it is the same switch turned on, matching c & 1 at the call site.
constexpr const char* displaySwitchNames[8] = {"TEXT=off(gfx)", "TEXT=on",  "MIXED=off",     "MIXED=on",
                                               "PAGE2=off",     "PAGE2=on", "HIRES=off(lo)", "HIRES=on"};

// A read result with bit 7 set from a condition and the floating byte below.
u8 withBit7(bool bit, u8 floating) { return static_cast<u8>((bit ? 0x80 : 0) | (floating & 0x7F)); }

}  // namespace

// Stores the value through the member pointer, then queues a display event under switchId. Every
// caller in this file holds displayMutex across the call, and takeDisplayEvents reads the same
// event list under that lock.
void Memory::setDisplaySwitch(u8 DisplayState::*field, u8 switchId, u8 value) {
  displayState.*field = value;
  recordDisplayEvent(switchId, value);
}

u8 Memory::softSwitch(u16 addr, bool isWrite, u8 value) {
  const u8 c = static_cast<u8>(addr & 0xFF);

  if (c <= 0x0F) {
    // On a II/II+ any access to $C00C or $C00D sets col80 from bit 0 ($C00C off, $C00D on) and is
    // broadcast to the cards as a read. It then still falls through to the keyboard handling
    // below.
    if (!iieMode && (c == 0x0C || c == 0x0D)) {
      {
        std::lock_guard<std::mutex> lock(displayMutex);
        setDisplaySwitch(&DisplayState::col80, 4, c & 1);
      }
      slotBus.broadcastSwitchRead(addr);
    }
    if (isWrite) {
      // On a //e a write here sets one of the //e switches; the write itself always yields 0.
      if (iieMode) setIIeSwitch(addr);
      return 0;
    }
    return readKeyboard();
  }

  if (c <= 0x1F) {
    // A II/II+ has no status registers here: every access in $C010-$C01F clears the strobe and
    // reads the floating bus.
    if (!iieMode) {
      keyboard.clearStrobe();
      return floatingBus();
    }
    if (isWrite) {
      keyboard.clearStrobe();
      return 0;
    }
    if (c == 0x10) return keyboard.readStrobeIIe();
  }

  // The two keyboard-status addresses carry the keyboard latch as their bus value, and the other
  // addresses carry the floating bus. If no card handles them, $C015 and $C017 return the latch
  // bits alone, and the other addresses fall through to the code below.
  if (profile && (c == 0x15 || c == 0x17 || (c >= 0x40 && c <= 0x6F))) {
    const bool kbdStatus = c == 0x15 || c == 0x17;
    const u8 busValue = kbdStatus ? keyboard.latchBits() : floatingBus();
    if (SlotPeripheral* card = slotBus.card(4)) {
      u8 out = 0;
      if (card->iicSoftSwitch(c, isWrite, ioudis != 0, busValue, out)) return out;
    }
    if (kbdStatus) return busValue;
  }

  if (c <= 0x1F) {  // //e reads of $C011-$C01F
    if (c == 0x11 || c == 0x12)
      return withBit7(c == 0x11 ? lcBank2Selected : lcReadRam, keyboard.latchBits());
    u8 out = 0;
    if (readIIeStatus(c, out)) return out;
    // $C019: on a //e bit 7 is set while the beam draws the picture; on the
    // IIc it reports the vertical-blank interrupt.
    bool bit;
    // On the IIc, vblInterruptDue covers the cycles after the picture ends but before onFrameEvent
    // has run and set the pending flag.
    if (profile) {
      bit = vblIrqPending || vblInterruptDue();
    } else {
      const u64 lines = videoStandard.load(std::memory_order_relaxed) == 1 ? linesPal : linesNtsc;
      // Uses the line of the next video cycle. Example (NTSC): when currentVideoCycle() + 1 is
      // 12,480, the line is 192, so bit 7 is clear.
      bit = ((currentVideoCycle() + 1) / cyclesPerLine) % lines < 192;
    }
    return withBit7(bit, keyboard.latchBits());
  }

  if (c <= 0x2F) {
    // Only writes to $C022 and $C029 reach the cards. Any access in $C020-$C02F toggles the
    // cassette output, unless the IIc profile claims it as a ROM bank toggle.
    if (isWrite && (c == 0x22 || c == 0x29)) slotBus.broadcastSwitchWrite(addr, value);
    const u8 floating = isWrite ? 0 : floatingBus();
    if (!(profile && profile->toggleRomBank()) && cassette) cassette->toggleOutput();
    return floating;
  }

  if (c <= 0x3F) {
    if (isWrite && (c == 0x34 || c == 0x35)) slotBus.broadcastSwitchWrite(addr, value);
    const u8 floating = isWrite ? 0 : floatingBus();
    // The counter advances even when no speaker device is attached.
    speakerToggleCount.fetch_add(1, std::memory_order_relaxed);
    if (speaker) speaker->toggle(currentCycle());
    return floating;
  }

  if (c == 0x41 && profile && !isWrite) return withBit7(vblIrqEnabled, floatingBus());

  if (c >= 0x50 && c <= 0x57) {
    const u8 floating = isWrite ? 0 : floatingBus();
    const u8 on = c & 1;
    static constexpr u8 DisplayState::*fields[4] = {&DisplayState::text, &DisplayState::mixed,
                                                    &DisplayState::page2, &DisplayState::hires};
    // Example: $C055 gives index 2 (page2) with on = 1, and name entry 5, "PAGE2=on". The index
    // doubles as the switch id 0-3 used by displayByte.
    const int index = (c - 0x50) >> 1;
    DisplayState now;
    {
      std::lock_guard<std::mutex> lock(displayMutex);
      setDisplaySwitch(fields[index], static_cast<u8>(index), on);
      now = displayState;
    }
    // Runs after the lock is released, because remapping depends on the state just stored.
    if (index >= 2) remapLowPages();  // PAGE2 and HIRES steer 80STORE banking
    if (traceIieReboot) {
      logWarn("IIE", "display $" + hexWord(addr) + " " + displaySwitchNames[c - 0x50] +
                         " text=" + std::to_string(now.text) + " mixed=" + std::to_string(now.mixed) +
                         " page2=" + std::to_string(now.page2) + " hires=" + std::to_string(now.hires) +
                         " cyc=" + std::to_string(cycleCounter));
    }
    return floating;
  }

  if (c >= 0x58 && c <= 0x5F) {
    const u8 floating = isWrite ? 0 : floatingBus();
    annunciator(c);
    return floating;
  }

  if (c == 0x60) {
    if (isWrite) return 0;
    bool bit;
    if (!profile) {
      // A II/II+ with no cassette reads bit 7 as set. A IIc Plus always reads it clear.
      bit = cassette ? (cassette->readInputBit() & 0x80) != 0 : true;
    } else {
      bit = !profile->isIIcPlus() && iicC060Bit;
    }
    return withBit7(bit, floatingBus());
  }

  if (c >= 0x61 && c <= 0x6F) {
    if (isWrite) return 0;
    // $C068-$C06F mirror $C060-$C067: for example, $C06D becomes $65 and $C068 becomes $60.
    const u8 reg = c <= 0x67 ? c : static_cast<u8>(0x60 + (c & 7));
    return withBit7(readGameIo(reg) & 0x80, floatingBus());
  }

  if (c >= 0x70 && c <= 0x7F) {
    if (SlotPeripheral* interceptor = slotBus.ioInterceptor) {
      // An interceptor that handles the access also skips the paddle trigger and the VBL drop
      // below.
      if (interceptor->interceptIo(addr, isWrite, isWrite ? value : 0)) return isWrite ? 0 : floatingBus();
    }
    // Every access that is not intercepted restarts any paddle timer that has already expired. On
    // the IIc it also clears a pending VBL interrupt.
    triggerPaddles(cycleCounter);
    if (profile) dropVblInterrupt();
    if (isWrite) {
      // Odd addresses $C071-$C077 select the aux bank from the low seven bits of the written
      // value, and only when more than one bank exists.
      if (iieMode && auxBankCount > 1 && (c == 0x71 || c == 0x73 || c == 0x75 || c == 0x77)) {
        selectAuxBank(value & 0x7F);
      }
      // On the IIc, writing an even address in $C078-$C07F sets ioudis to 1, and writing an odd
      // one sets it to 0.
      if (profile && c >= 0x78) ioudis = (c & 1) ? 0 : 1;
      return 0;
    }
    if (profile && c >= 0x78) {
      // An even address reports ioudis in bit 7. An odd address sets bit 7 when doubleHires is 0.
      if (!(c & 1)) return withBit7(ioudis, floatingBus());
      u8 doubleHires;
      {
        std::lock_guard<std::mutex> lock(displayMutex);
        doubleHires = displayState.doubleHires;
      }
      return withBit7(!doubleHires, floatingBus());
    }
    return floatingBus();
  }

  return isWrite ? 0 : floatingBus();
}

// Releases IRQ source 8, the same source onFrameEvent asserts on the IIc.
void Memory::dropVblInterrupt() {
  vblIrqPending = 0;
  cpuSetIrqSource(8, false);
}

// $C058-$C05F: annunciators, or on the IIc with IOUDIS off the vertical-blank
// interrupt switches.
void Memory::annunciator(u8 c) {
  // $C05A disables the VBL interrupt and drops any that is pending; $C05B enables it. The other
  // addresses do nothing here.
  auto vblSwitch = [this, c] {
    if (c == 0x5A) {
      vblIrqEnabled = 0;
      if (vblIrqPending) dropVblInterrupt();
    } else if (c == 0x5B) {
      vblIrqEnabled = 1;
    }
  };
  // On the IIc with ioudis at 0, the whole $C058-$C05F range acts only as the VBL switches.
  if (profile && !ioudis) {
    vblSwitch();
    return;
  }
  // AN0 is stored without a display event, an1 lives outside displayState and so needs no lock,
  // and AN2 is recorded as switch 9.
  if (c <= 0x5D) {
    if (c <= 0x59) {
      std::lock_guard<std::mutex> lock(displayMutex);
      displayState.an0 = c & 1;
    } else if (c <= 0x5B) {
      an1 = c & 1;
    } else {
      std::lock_guard<std::mutex> lock(displayMutex);
      setDisplaySwitch(&DisplayState::an2, 9, c & 1);
    }
    // On a //e without a profile, $C05A and $C05B also act as the VBL switches, in addition to
    // setting an1.
    if (iieMode && !profile) vblSwitch();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(displayMutex);
    setDisplaySwitch(&DisplayState::an3, 6, c & 1);
    // The //e double hi-res flag is the inverse of AN3: $C05E sets doubleHires to 1 and $C05F sets
    // it to 0.
    if (iieMode) setDisplaySwitch(&DisplayState::doubleHires, 5, (c & 1) ? 0 : 1);
  }
  slotBus.broadcastSwitchRead(static_cast<u16>(0xC000 | c));
}

// Returns false for any register it does not list, such as $C019, which leaves the caller to
// answer it.
bool Memory::readIIeStatus(u8 reg, u8& out) {
  bool bit;
  switch (reg) {
    case 0x13:
      bit = iieSwitches & swRamRd;
      break;
    case 0x14:
      bit = iieSwitches & swRamWrt;
      break;
    case 0x15:
      bit = iieSwitches & swIntCxRom;
      break;
    case 0x16:
      bit = iieSwitches & swAltZp;
      break;
    case 0x17:
      bit = iieSwitches & swSlotC3Rom;
      break;
    case 0x18:
      bit = iieSwitches & sw80Store;
      break;
    case 0x1A:
    case 0x1B:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F: {
      std::lock_guard<std::mutex> lock(displayMutex);
      // The order follows $C01A-$C01F; for example, $C01C reads index 2, page2.
      const u8 bytes[6] = {displayState.text,  displayState.mixed,   displayState.page2,
                           displayState.hires, displayState.altChar, displayState.col80};
      bit = bytes[reg - 0x1A];
      break;
    }
    default:
      return false;
  }
  out = withBit7(bit, keyboard.latchBits());
  return true;
}

// Returns the first card's multiplier that is positive and not 1. Zero, negative and 1.0 values
// are skipped, and with none left the result is 1.0.
double Memory::cardSpeedMultiplier() const {
  for (const auto& card : slotBus.cards) {
    if (!card) continue;
    const double multiplier = card->speedMultiplier();
    if (multiplier > 0 && multiplier != 1.0) return multiplier;
  }
  return 1.0;
}

// 0x80 while paddle timer `index` runs.
u8 Memory::paddleTimerRunning(int index) {
  const u64 start = gameInput.paddleStart[static_cast<size_t>(index)];
  const u64 now = cycleCounter;
  u64 elapsed;
  if (start > now) {
    elapsed = now - start;  // wraps: the power-on timers count as long expired
  } else {
    elapsed = elapsedMachineCycles(start, now);
    // A faster card stretches the timer in machine cycles. Example: a multiplier of 2 turns 1,000
    // elapsed cycles into 500.
    const double multiplier = cardSpeedMultiplier();
    if (multiplier > 1.0) elapsed = static_cast<u64>(static_cast<double>(elapsed) / multiplier);
  }
  return elapsed < gameInput.paddleDuration[static_cast<size_t>(index)] ? 0x80 : 0x00;
}

// Returns bit 7 only. A pressed button reads 0x80 on $C061 and $C062 in joystick mode, but 0x00 on
// $C063 and in the switch-line paths. A paddle reads 0x80 while its timer runs.
u8 Memory::readGameIo(u8 reg) {
  if (reg < 0x60 || reg > 0x67) return 0;
  const GameInput& in = gameInput;
  if (!profile && in.joystickConnected && in.digitalJoystickMode && reg >= 0x61) {
    // Mode 3 always reads the second port; mode 2 picks it while AN0 is on. A set joystick bit
    // reads as 0x00, and $C064-$C067 read 0x80.
    const bool secondPort = in.digitalJoystickMode == 3 || (in.digitalJoystickMode == 2 && displayState.an0);
    const u8 bits = in.digitalJoystickBits[secondPort ? 1 : 0];
    int bit;
    switch (reg) {
      case 0x61:
        bit = 4;
        break;
      case 0x62:
        bit = an1 ? 0 : 2;
        break;
      case 0x63:
        bit = an1 ? 1 : 3;
        break;
      default:
        return 0x80;
    }
    return ((bits >> bit) & 1) ? 0x00 : 0x80;
  }
  if (reg == 0x60) {
    if (profile) return 0;
    return cassette ? (cassette->readInputBit() & 0x80) : 0x80;
  }
  if (reg == 0x61 || reg == 0x62) {
    const bool first = reg == 0x61;
    const u8 line = first ? in.switchLineA : in.switchLineB;
    const u8 button = in.buttons[first ? 0 : 1];
    const u8 apple = first ? in.openApple : in.solidApple;
    // Switch-line mode 3 on a II/II+ reads the line level inverted.
    if (!iieMode && in.switchLineMode == 3) return line ? 0x00 : 0x80;
    if (in.joystickConnected) return (button || (iieMode && apple)) ? 0x80 : 0x00;
    if (!iieMode) return 0x80;
    return apple ? 0x80 : 0x00;
  }
  if (reg == 0x63) {
    // Switch line A replaces button 2 either on a //e without a profile that has switchLineAToPb2
    // set, or on a II/II+ in mode 1.
    if ((iieMode && !profile && in.switchLineAToPb2) || (!iieMode && in.switchLineMode == 1)) {
      return in.switchLineA ? 0x00 : 0x80;
    }
    return (in.joystickConnected && in.buttons[2]) ? 0x00 : 0x80;
  }
  // Mode 2 maps switch lines A and B onto the paddle registers $C066 and $C067.
  if (!iieMode && in.switchLineMode == 2) {
    if (reg == 0x66) return in.switchLineA ? 0x00 : 0x80;
    if (reg == 0x67) return in.switchLineB ? 0x00 : 0x80;
  }
  if (!in.joystickConnected) return 0x80;
  // $C064-$C067 map to paddle timers 0-3.
  return paddleTimerRunning(reg - 0x64);
}

// Only timers that have expired restart. The duration is paddle * 11 + 2 cycles: a value of 255
// gives 2,807 and a value of 0 gives 2.
void Memory::triggerPaddles(u64 now) {
  if (!gameInput.joystickConnected) return;
  for (size_t i = 0; i < 4; ++i) {
    if (paddleTimerRunning(static_cast<int>(i))) continue;
    gameInput.paddleStart[i] = now;
    gameInput.paddleDuration[i] = static_cast<u32>(gameInput.paddles[i]) * 11 + 2;
  }
}
