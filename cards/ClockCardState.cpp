// The card's "CLK1" record, little-endian:
//   0 tag "CLK1"       4 shift register (6)   10 control   11 command
//  12 hasTimeOffset   13 timeOffset (8)      21 pulseRate (4)
//  25 pulseHalfPeriod (4)   29 pulseAccumulator (4)
//  33 pulseLevel   34 irqEnabled   35 irqFlag
//  36 timeSetPending   37 requestedTime (8)          (records of 45 bytes on)
//  45 dataOutPhase     46 cycleCount (8)             (records of 54 bytes on)
// Older records end after byte 35 or 44; the fields they lack start cleared.

#include <algorithm>
#include <cstring>

#include "cards/ClockCard.h"
#include "core/ByteStream.h"
#include "core/SlotBus.h"

namespace {

constexpr char stateTag[4] = {'C', 'L', 'K', '1'};
constexpr u32 highestPulseRate = 2048;

}  // namespace

void ClockCard::saveState(std::vector<u8>& out) {
  catchUp();
  out.insert(out.end(), std::begin(stateTag), std::end(stateTag));
  out.insert(out.end(), shiftRegister.begin(), shiftRegister.end());
  appendU8(out, control);
  appendU8(out, command);
  appendU8(out, hasTimeOffset ? 1 : 0);
  appendU64LE(out, static_cast<u64>(timeOffset));
  appendU32LE(out, static_cast<u32>(pulseRate));
  appendU32LE(out, static_cast<u32>(pulseHalfPeriod));
  appendU32LE(out, static_cast<u32>(pulseAccumulator));
  appendU8(out, pulseLevel ? 1 : 0);
  appendU8(out, irqEnabled ? 1 : 0);
  appendU8(out, irqFlag ? 1 : 0);
  appendU8(out, timeSetPending ? 1 : 0);
  appendU64LE(out, static_cast<u64>(requestedTime));
  appendU8(out, dataOutPhase ? 1 : 0);
  appendU64LE(out, cycleCount);
}

void ClockCard::loadState(const u8* data, size_t size) {
  if (data == nullptr || size < stateBytesNoPending || std::memcmp(data, stateTag, sizeof stateTag) != 0)
    return;
  if (size != stateBytesNoPending && size != stateBytesNoPhase && size < stateBytes) return;

  ByteReader in(data + sizeof stateTag, size - sizeof stateTag);
  for (u8& byte : shiftRegister) byte = in.readU8();
  control = in.readU8();
  command = in.readU8();
  hasTimeOffset = in.readU8() != 0;
  timeOffset = static_cast<i64>(in.readU64());
  const u32 rate = in.readU32();
  (void)in.readU32();  // the half period follows from the rate and this card's clock
  const auto accumulator = static_cast<i32>(in.readU32());
  pulseLevel = in.readU8() != 0;
  irqEnabled = in.readU8() != 0;
  irqFlag = in.readU8() != 0;

  pulseRate = rate > highestPulseRate ? 0 : static_cast<i32>(rate);
  pulseHalfPeriod = halfPeriodFor(pulseRate);
  pulseAccumulator = accumulator < 0 || accumulator > pulseHalfPeriod ? 0 : accumulator;
  testMode = command == static_cast<u8>(Command::testMode);

  const bool hasPending = size >= stateBytesNoPhase;
  timeSetPending = hasPending && in.readU8() != 0;
  requestedTime = hasPending ? static_cast<i64>(in.readU64()) : 0;
  const bool hasPhase = size >= stateBytes;
  dataOutPhase = hasPhase && in.readU8() != 0;
  cycleCount = hasPhase ? in.readU64() : 0;

  // The record describes the card as of now.
  if (onMachineClock()) syncedCycle = *bus->cycleCounterRef;
  setIrq(irqEnabled && irqFlag);
  updateTickNeed();
}
