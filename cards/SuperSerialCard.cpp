// SuperSerialCard: construction, the ROM windows, the 6551 registers and
// switches, interrupts, reset.

#include "cards/SuperSerialCard.h"

#include <algorithm>
#include <bit>

#include "cards/SuperSerialTransport.h"
#include "core/ActivityCounters.h"

namespace {

// 6551 baud-rate divisors of the 1.8432 MHz crystal, by control bits 3-0.
// Index 0 is the fastest rate here, not an external clock.
constexpr std::array<int, 16> baudDivisors = {1,  2304, 1536, 1048, 856, 768, 384, 192,
                                              96, 64,   48,   32,   24,  16,  12,  6};
constexpr double aciaCrystalHz = 1843200.0;
constexpr double bitsPerCharacter = 10.0;  // on the line, whatever the word format

}  // namespace

// The index is masked to 0-15. Example: index 14 has divisor 12, so 1,843,200 / 192 = 9600 baud,
// or 960 characters per second; index 0 gives 11,520.
double SuperSerialCard::bytesPerSecondFor(int index) {
  const int divisor = baudDivisors[static_cast<size_t>(index & 15)];
  if (divisor <= 0) return 0.0;
  return aciaCrystalHz / (divisor * 16.0) / bitsPerCharacter;
}

// ---- construction ----

SuperSerialCard::SuperSerialCard(int slot, SuperSerialSettings settings)
    : settings(std::move(settings)), cardSlot(slot) {
  buildFirmware();
}

SuperSerialCard::~SuperSerialCard() {
  // The I/O thread ends before anything it touches is released.
  if (transport) transport->stop();
  clientConnected = false;
}

bool SuperSerialCard::installRom(const std::vector<u8>& image) {
  if (image.size() != romImageBytes) return false;
  std::copy(image.begin(), image.end(), rom.begin());
  romInstalled = true;
  return true;
}

// ---- ROM windows ----

u8 SuperSerialCard::readSlotRom(u8 offset) { return romInstalled ? rom[0x700u + offset] : firmware[offset]; }

// Without an installed image the expansion window reads $FF, and peekExpansionRom reports nothing,
// whereas peekSlotRom always succeeds because the built-in firmware stands in.
u8 SuperSerialCard::readExpansionRom(u16 offset) { return romInstalled ? rom[offset & 0x7FFu] : 0xFF; }

bool SuperSerialCard::peekSlotRom(u8 offset, u8& out) {
  out = readSlotRom(offset);
  return true;
}

bool SuperSerialCard::peekExpansionRom(u16 offset, u8& out) {
  if (!romInstalled) return false;
  out = rom[offset & 0x7FFu];
  return true;
}

// ---- registers ----

SuperSerialCard::ModemLines SuperSerialCard::modemLines() const {
  // The override comes before every peer mode and before the connection state.
  if (settings.lineOverride) return {settings.overrideDcd, settings.overrideDsr, settings.overrideCts};
  const bool connected = clientConnected.load();
  // In bare-ACIA mode DSR always reads as not asserted and CTS always reads as asserted; only
  // Modem lets DCD follow the client.
  if (settings.bareAciaMode && settings.peerMode != SerialPeerMode::Auto) {
    switch (settings.peerMode) {
      case SerialPeerMode::Modem:
        return {connected, false, true};
      case SerialPeerMode::Printer:
      case SerialPeerMode::NullModem:
        return {true, false, true};
      default:  // None, PrinterOffline
        return {false, false, true};
    }
  }
  switch (settings.peerMode) {
    case SerialPeerMode::PrinterOffline:
      return {false, false, true};
    case SerialPeerMode::Modem:
      return {connected, true, true};
    case SerialPeerMode::Auto: {
      // Auto: DCD and DSR both follow presence, meaning a connected client, an enabled spool or
      // peerAlwaysPresent.
      const bool present = connected || settings.printerSpoolEnabled || settings.peerAlwaysPresent;
      return {present, present, true};
    }
    default:  // None, Printer, NullModem
      return {true, true, true};
  }
}

bool SuperSerialCard::transmitterFull() const {
  // With no client connected a full queue never blocks the guest.
  return clientConnected.load() && txFifo.size() >= queueLimit;
}

u8 SuperSerialCard::ioRead(u8 reg) {
  reg &= 15;
  if (settings.bareAciaMode) {
    if (reg < 8) return floatingBus();
    // In bare mode registers 12-15 fold onto 8-11, e.g. 13 becomes 9, the status register.
    if (reg >= 12) reg = static_cast<u8>(reg - 4);
  }
  switch (reg) {
    case 0:
    case 2:
    case 4:
    case 6: {
      std::lock_guard<std::mutex> lock(mutex);
      // Bit 0 of switch 2 is replaced by the inverse of CTS. Registers 2 and 6 return that byte.
      // Registers 0 and 4 AND it with switch 1; with the defaults $FC & $52 = $50.
      const u8 switch2 = static_cast<u8>((dipSwitch2 & 0xFE) | (modemLines().cts ? 0 : 1));
      return (reg & 2) ? switch2 : static_cast<u8>(dipSwitch1 & switch2);
    }
    case 1:
    case 5:
      return dipSwitch1;
    case 3:
    case 7:
      return 0xFF;
    case 8:
      return readData();
    case 9:
      return readStatus();
    case 10:
      return commandRegister;
    case 11:
      return controlRegister;
    default:
      return floatingBus();
  }
}

void SuperSerialCard::ioWrite(u8 reg, u8 value) {
  reg &= 15;
  if (settings.bareAciaMode && reg >= 12) reg = static_cast<u8>(reg - 4);
  // Only the ACIA registers 8-11 take writes; the switches are read-only.
  if (reg < 8 || reg > 11) return;
  std::lock_guard<std::mutex> lock(mutex);
  switch (static_cast<Register>(reg)) {
    case Register::data:
      writeData(value);
      break;
    case Register::status:
      programmedReset();
      break;
    case Register::command:
      writeCommand(value);
      break;
    case Register::control:
      writeControl(value);
      break;
  }
}

u8 SuperSerialCard::readStatus() {
  std::lock_guard<std::mutex> lock(mutex);
  // Parity of the next received byte (it stays queued). Mark and space
  // parity (command bit 7) check nothing.
  errorBits &= static_cast<u8>(~parityBit);
  // The check runs only when parity is enabled (bit 5), the word is under 8 bits and mark or space
  // parity is not selected. Example: with 7 bits and even parity, $C1 has data $41 with two ones,
  // so the expected parity bit is 0; bit 7 is 1, so the parity error is set.
  if (!rxFifo.empty() && (commandRegister & 0x20) && wordLength < 8 && !(commandRegister & 0x80)) {
    const u8 b = rxFifo.front();
    const bool oddOnes = std::popcount(static_cast<unsigned>(b & ((1u << wordLength) - 1))) & 1;
    const bool parity = (b >> wordLength) & 1;
    const bool evenParity = commandRegister & 0x40;
    const bool expected = evenParity ? oddOnes : !oddOnes;
    if (parity != expected) errorBits |= parityBit;
  }
  const ModemLines lines = modemLines();
  u8 value = errorBits & 7;
  if (irqSources.load() != 0) value |= 0x80;
  if (!lines.dsr) value |= 0x40;
  if (!lines.dcd) value |= 0x20;
  // The transmit-empty bit needs CTS, no held byte and a queue that is not full.
  if (lines.cts && !txHeld && !transmitterFull()) value |= 0x10;
  if (!rxFifo.empty()) value |= 0x08;
  // Reading the status clears every pending interrupt cause and drops the line.
  irqSources = 0;
  setIrq(false);
  return value;
}

u8 SuperSerialCard::readData() {
  std::lock_guard<std::mutex> lock(mutex);
  if (!rxFifo.empty()) {
    // Example: with 7-bit words, $C1 is returned as $41. An empty queue returns the previous byte
    // again.
    const u8 mask = wordLength < 8 ? static_cast<u8>((1u << wordLength) - 1) : 0xFF;
    lastReceived = rxFifo.front() & mask;
    rxFifo.pop_front();
    ++outsideBytesCounter;
    ++inputActivityCounter;
  }
  errorBits = 0;
  // While more bytes are waiting, the receive interrupt is raised again by way of irqDirty on the
  // next tick.
  if (!rxFifo.empty() && receiveIrqEnabled) {
    irqSources |= receiveFull;
    irqDirty = true;
  }
  return lastReceived;
}

void SuperSerialCard::writeData(u8 value) {
  // With DTR off, written bytes are dropped.
  if (!dtr) return;
  if (modemLines().cts) {
    transmitByte(value);
  } else {
    // Held until DTR falls or a reset: CTS never returns in this machine.
    txHeld = true;
    heldByte = value;
  }
}

void SuperSerialCard::programmedReset() {
  errorBits &= static_cast<u8>(~overrunBit);
  irqSources &= static_cast<u8>(~(dcdChanged | dsrChanged));
  // Keeps only the parity bits 7-5, so DTR, echo and both interrupt enables go off; e.g. $0B
  // becomes $00.
  writeCommand(commandRegister & 0xE0);
}

void SuperSerialCard::writeCommand(u8 value) {
  const bool wasDtr = dtr;
  commandRegister = value;
  dtr = value & 0x01;
  // Examples: $0B turns on DTR with receive IRQs off (bit 1) and bits 3-2 = 10, so transmit IRQs
  // are off too; $05 turns on DTR with both IRQs enabled.
  receiveIrqEnabled = dtr && !(value & 0x02);
  transmitIrqEnabled = dtr && ((value >> 2) & 3) == 1;
  echo = value & 0x10;
  if (!receiveIrqEnabled) irqSources &= static_cast<u8>(~receiveFull);
  if (transmitIrqEnabled) {
    // Enabling transmit IRQs interrupts at once when nothing blocks the transmitter.
    if (!(irqSources.load() & transmitEmpty) && !txHeld && !transmitterFull()) irqSources |= transmitEmpty;
  } else {
    irqSources &= static_cast<u8>(~transmitEmpty);
  }
  // When DTR falls, the hold is cleared, so later writes are no longer stopped by it.
  if (wasDtr && !dtr) txHeld = false;
  updateIrqLine();
}

void SuperSerialCard::writeControl(u8 value) {
  controlRegister = value;
  baudIndex = value & 15;
  // Bits 6-5 give 8, 7, 6 or 5 data bits; e.g. $3E selects 7 bits at 9600 baud.
  wordLength = static_cast<u8>(8 - ((value >> 5) & 3));
  twoStopBits = value & 0x80;
  bytesPerSecond = bytesPerSecondFor(baudIndex);
  // Pacing starts again at the new rate, with no credit carried over from the old one.
  txCredit = 0;
  lastDrainTime = now();
}

void SuperSerialCard::setCarrier(bool on) {
  std::lock_guard<std::mutex> lock(mutex);
  if (carrier == on) return;
  carrier = on;
  // Once nobody is connected a full queue no longer blocks the transmitter.
  if (!on && transmitIrqEnabled && !txHeld && txFifo.size() >= queueLimit) {
    irqSources |= transmitEmpty;
    irqDirty = true;
  }
  // Line-change interrupts need the receive IRQ enabled. In Auto without a spool or
  // peerAlwaysPresent, DSR follows the connection as well, so both changes are flagged.
  if (!receiveIrqEnabled) return;
  if (settings.peerMode == SerialPeerMode::Modem) {
    irqSources |= dcdChanged;
    irqDirty = true;
  } else if (settings.peerMode == SerialPeerMode::Auto && !settings.printerSpoolEnabled &&
             !settings.peerAlwaysPresent) {
    irqSources |= dcdChanged | dsrChanged;
    irqDirty = true;
  }
}

// ---- the emulation thread's clock ----

void SuperSerialCard::tick(int cycles) {
  // The relaxed load skips the atomic exchange in the usual case, and the exchange makes sure that
  // each marking is handled once.
  if (irqDirty.load(std::memory_order_relaxed) && irqDirty.exchange(false)) updateIrqLine();
  if (transmitIrqEnabled && !txHeld && bytesPerSecond > 0 && cycles > 0) {
    // One character time on CPU cycles, independent of the host-side pacing.
    txIrqCycles += cycles;
    // Example: at 960 characters per second and the default clock, about 1065 CPU cycles pass
    // between timed interrupts.
    if (txIrqCycles >= cpuClockHz / bytesPerSecond) {
      txIrqCycles = 0;
      if (!(irqSources.load() & transmitEmpty)) {
        irqSources |= transmitEmpty;
        setIrq(settings.irqLineEnabled);
      }
    }
  } else {
    // The count restarts whenever the timer is not running, so a new enable always waits one whole
    // character.
    txIrqCycles = 0;
  }
}

void SuperSerialCard::setCpuClockHz(double hz) {
  if (hz > 0) cpuClockHz = hz;
}

bool SuperSerialCard::hasPendingInput() {
  std::lock_guard<std::mutex> lock(mutex);
  return !rxFifo.empty();
}

// ---- reset ----

void SuperSerialCard::reset() {
  std::lock_guard<std::mutex> lock(mutex);
  rxFifo.clear();
  txHeld = false;
  lastReceived = 0;
  errorBits = 0;
  txCredit = 0;
  lastDrainTime = now();
  writeCommand(0);
  // Control 0 selects rate index 0 (11,520 characters per second) with 8 data bits.
  writeControl(0);
  irqSources = 0;
  setIrq(false);
  // txFifo survives: output written before a warm reset is still delivered.
}

void SuperSerialCard::powerOn() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    txFifo.clear();
    txPendingCr = false;
  }
  reset();
}

void SuperSerialCard::onRemoving() {
  // The IRQ line is dropped so that removing the card leaves no interrupt asserted.
  irqSources = 0;
  setIrq(false);
}
