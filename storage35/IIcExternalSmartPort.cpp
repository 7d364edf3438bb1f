/*
 * Connects a SmartPort bus model to the IIc's external disk port and takes its units from one
 * slot's card on most accesses. On a plain IIc, readRegister and writeRegister run the private IWM
 * first. They then refresh the units and check whether the bus is addressed, and either answer or
 * return false so the access is left alone. On an IIc Plus, claimsSharedIwm decides before a
 * machine-IWM write, sharedIwmWrite passes on the phases and the host byte, and sharedIwmRead
 * answers reads. Every phase change reaches the bus through followPhases, which drops repeated
 * values.
 */
#include "storage35/IIcExternalSmartPort.h"

#include <algorithm>
#include <cstring>

#include "core/ByteStream.h"

namespace qelp {

namespace {

constexpr u8 busPhasePattern = 0x0A;  // PH1 and PH3 on, PH2 off (PH0 is REQ)
// Only PH1-PH3 are compared, so REQ on PH0 does not change whether the bus is addressed; for
// example, phases 0B and 0A both match.
constexpr u8 busPhaseMask = 0x0E;
constexpr u8 busResetPhases = 0x05;  // PH0 and PH2 on, PH1 and PH3 off
// Both bits must be set: the motor on and drive 2 selected.
constexpr u8 motorAndDrive2 = Iwm::switchMotor | Iwm::switchDriveSelect;
constexpr u8 q6q7 = Iwm::switchQ6 | Iwm::switchQ7;

}  // namespace

IIcExternalSmartPort::IIcExternalSmartPort(const SlotTable* slots, i32 unitSlot)
    : slotTable(slots), slot(unitSlot) {
  // The private IWM's phase changes go straight to the bus, including the unchanged phases it
  // re-sends on a drive-select toggle; the enable and bus-line callbacks do nothing.
  ownIwm.onPhases = [this](u8 phases) { followPhases(phases); };
  ownIwm.onEnable = [](u8) {};
  ownIwm.onBusLine = [](bool) {};
}

SlotPeripheral* IIcExternalSmartPort::card() const {
  // A missing table, as on the scratch port used for validation, or a slot outside 0-7 yields no
  // card, so the port has zero units.
  if (!slotTable || slot < 0 || slot > 7) return nullptr;
  return (*slotTable)[static_cast<size_t>(slot)].get();
}

// ---- units ----

bool IIcExternalSmartPort::refreshUnits() {
  SlotPeripheral* source = card();
  const int count = source ? source->smartPortUnitCount() : 0;
  // All maxUnits entries are rewritten, so entries past the card's count are cleared rather than
  // left over from an earlier card.
  for (int i = 0; i < SmartPortBus::maxUnits; ++i)
    bus.setUnit(i, i < count ? source->smartPortUnit(i) : nullptr);
  bus.setUnitCount(count);
  u32 mask = 0;
  for (int i = 0; i < bus.unitCount; ++i) {
    if (bus.unitOnline(i)) mask |= u32{1} << i;
  }
  if (mask != presentMask) {
    // Only the bits that flipped are reported; for example, old 011 and new 110 pass changed =
    // 101.
    const u32 changed = presentMask ^ mask;
    presentMask = mask;
    bus.presenceChanged(changed);
  }
  // A transaction still running keeps the port live even when no unit is online any more.
  return count > 0 && (mask != 0 || bus.busy());
}

// Same test as refreshUnits, but it asks the card directly and leaves the bus's unit table and
// presentMask untouched.
bool IIcExternalSmartPort::busActive() {
  SlotPeripheral* source = card();
  const int count = source ? source->smartPortUnitCount() : 0;
  if (count <= 0) return false;
  if (bus.busy()) return true;
  for (int i = 0; i < std::min(count, SmartPortBus::maxUnits); ++i) {
    SmartPortUnit* unit = source->smartPortUnit(i);
    if (unit && unit->online()) return true;
  }
  return false;
}

// ---- the phase lines and the answer ----

void IIcExternalSmartPort::followPhases(u8 phases) {
  // Repeats are dropped, so a re-sent value neither resets the bus again nor sets REQ again.
  if (phases == lastPhases) return;
  lastPhases = phases;
  // Only 0101 in the low nibble resets; REQ is then set from PH0 (1 here), after the reset.
  if ((phases & 0x0F) == busResetPhases) bus.reset();
  bus.setReq(phases & 1);
}

bool IIcExternalSmartPort::addressed(u8 phases, bool motorSelect) const {
  // A running transaction keeps the bus addressed whatever the phase lines or motor select read.
  return ((phases & busPhaseMask) == busPhasePattern && motorSelect) || bus.busy();
}

bool IIcExternalSmartPort::answer(u8 switches, u8 iwmValue, u8& out) {
  switch (switches & q6q7) {
    case 0:
      out = bus.readReplyByte();
      return true;
    case Iwm::switchQ6:
      // ACK replaces bit 7 of the IWM's own read; for example, ACK set and an IWM value of 2A give
      // AA.
      out = static_cast<u8>((bus.ack() ? 0x80 : 0x00) | (iwmValue & 0x7F));
      return true;
    case Iwm::switchQ7:
      out = 0x80;
      return true;
    default:
      return false;
  }
}

void IIcExternalSmartPort::takeHostByte(const Iwm& iwm, u8 reg, u8 value) {
  // The bus takes a byte while the motor is not off (timing out counts), in write mode with Q6 and
  // Q7 set, on an odd register. This is the same access that Iwm::access treats as a data-register
  // write.
  if (iwm.motorState != Iwm::motorOff && (iwm.switches & q6q7) == q6q7 && (reg & 1)) bus.hostByte(value);
}

// ---- plain IIc: the private IWM ----

bool IIcExternalSmartPort::readRegister(u8 reg, u64 cycle, u8& out) {
  // The IWM is read first, so its switches and phases include this access, and its value supplies
  // the low bits of the Q6 answer.
  ownIwm.currentCycle = cycle;
  ownIwm.advanceTo(cycle);
  const u8 value = ownIwm.read(reg & 15);
  // With no live units the IWM has still been accessed; only the answer is withheld.
  if (!refreshUnits()) return false;
  if (!addressed(ownIwm.phases, (ownIwm.switches & motorAndDrive2) == motorAndDrive2)) return false;
  return answer(ownIwm.switches, value, out);
}

bool IIcExternalSmartPort::writeRegister(u8 reg, u8 value, u64 cycle) {
  ownIwm.currentCycle = cycle;
  ownIwm.advanceTo(cycle);
  // Decided on the switches as they were before this access.
  const bool taken =
      refreshUnits() && addressed(ownIwm.phases, (ownIwm.switches & motorAndDrive2) == motorAndDrive2);
  // Set before the write, so that Iwm::access skips loading its data register when the bus takes
  // the byte.
  ownIwm.busOwnsWrite = taken ? 1 : 0;
  ownIwm.write(reg & 15, value);
  if (!taken) return false;
  // takeHostByte sees the switches after this write, so a register-15 write that sets Q7 while Q6
  // is already on is taken as a host byte.
  takeHostByte(ownIwm, reg, value);
  return true;
}

void IIcExternalSmartPort::reset() {
  ownIwm.reset();
  bus.reset();
  lastPhases = 0;
  // A zero mask makes the next refreshUnits report every online unit as changed.
  presentMask = 0;
}

// ---- IIc Plus: the machine's IWM ----

u8 IIcExternalSmartPort::sharedPhases(const Iwm* iwm) const { return detached || !iwm ? 0 : iwm->phases; }

bool IIcExternalSmartPort::claimsSharedIwm(IwmDevice& machineIwm) {
  const Iwm* iwm = dynamic_cast<const Iwm*>(&machineIwm);
  const u8 phases = sharedPhases(iwm);
  // Only the motor switch is checked here, not drive select. A device that is not an Iwm gives
  // phases 0 and no motor select, so only a running transaction can claim.
  return refreshUnits() && addressed(phases, iwm && (iwm->switches & Iwm::switchMotor));
}

void IIcExternalSmartPort::sharedIwmWrite(IwmDevice& machineIwm, u8 reg, u8 value, bool claimed) {
  const Iwm* iwm = dynamic_cast<const Iwm*>(&machineIwm);
  // Phases are followed whether or not the write was claimed; while detached they read as 0, which
  // drops REQ.
  followPhases(sharedPhases(iwm));
  if (claimed && iwm) takeHostByte(*iwm, reg, value);
}

bool IIcExternalSmartPort::sharedIwmRead(IwmDevice& machineIwm, u8 iwmValue, u8& out) {
  const Iwm* iwm = dynamic_cast<const Iwm*>(&machineIwm);
  const u8 phases = sharedPhases(iwm);
  followPhases(phases);
  if (!refreshUnits()) return false;
  if (!addressed(phases, iwm && (iwm->switches & Iwm::switchMotor))) return false;
  // Without an Iwm the switches read as 0, which selects the reply-byte case.
  return answer(iwm ? iwm->switches : 0, iwmValue, out);
}

// ---- snapshot ----
//
// "XSP2", little-endian:
//
//   offset   size  content
//   0        4     "XSP2"
//   4        4     n = length of the IWM record
//   8        n     the private IWM's "IWM2" record
//   8+n      m     the bus's "SPB3" record
//   8+n+m    1     lastPhases
//   9+n+m    4     presentMask
//
// "XSP1" is the same with a one-byte mask.

void IIcExternalSmartPort::saveState(std::vector<u8>& out) {
  out.insert(out.end(), {'X', 'S', 'P', '2'});
  const size_t lengthAt = out.size();
  appendU32LE(out, 0);
  const size_t iwmAt = out.size();
  ownIwm.saveState(out);
  // The length field is patched once the IWM record's size is known.
  writeU32LE(out.data() + lengthAt, static_cast<u32>(out.size() - iwmAt));
  bus.saveState(out);
  appendU8(out, lastPhases);
  appendU32LE(out, presentMask);
}

size_t IIcExternalSmartPort::applyRecord(const u8* data, size_t size) {
  // Fewer than 8 bytes cannot hold the tag and the length.
  if (size <= 7) return 0;
  const bool version1 = std::memcmp(data, "XSP1", 4) == 0;
  if (!version1 && std::memcmp(data, "XSP2", 4) != 0) return 0;
  // From here on a refused record leaves the port reset.
  reset();
  const size_t iwmLength = readU32LE(data + 4);
  // size - 8 cannot underflow because size is at least 8, and this form avoids computing 8 +
  // iwmLength.
  if (size - 8 < iwmLength) return 0;
  const auto fail = [this] {
    reset();
    return size_t{0};
  };
  if (iwmLength > 0 && !ownIwm.loadState(data + 8, iwmLength, true)) return fail();
  const size_t busLength = bus.loadState(data + 8 + iwmLength, size - 8 - iwmLength);
  if (busLength == 0) return fail();
  // For example, iwmLength 100 and busLength 50 give end 158; XSP2 then needs at least 163 bytes
  // and returns 163.
  const size_t tail = version1 ? 2 : 5;
  const size_t end = 8 + iwmLength + busLength;
  if (size < end + tail) return fail();
  lastPhases = data[end];
  presentMask = version1 ? data[end + 1] : readU32LE(data + end + 1);
  return end + tail;
}

size_t IIcExternalSmartPort::validateState(const u8* data, size_t size) {
  // The scratch port has no slot table, so it has no units; its result tells whether applying
  // would succeed without touching this port.
  IIcExternalSmartPort scratch(nullptr, slot);
  return scratch.applyRecord(data, size);
}

size_t IIcExternalSmartPort::loadState(const u8* data, size_t size) {
  if (validateState(data, size) == 0) {
    // A record of ours that does not parse leaves the port reset, as a
    // failed apply would; anything else is not ours and changes nothing.
    if (size > 7 && (std::memcmp(data, "XSP1", 4) == 0 || std::memcmp(data, "XSP2", 4) == 0)) reset();
    return 0;
  }
  // The same bytes are applied again here, so the count matches the validation result.
  return applyRecord(data, size);
}

}  // namespace qelp
