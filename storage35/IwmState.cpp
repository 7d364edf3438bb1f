// Iwm: the "IWM2" state record, and "IWM1", its older form with the
// timeline in CPU cycles instead of ticks.
//
//   offset  size    content
//   0       4       "IWM2"
//   4       8 x 8   now, origin, tick, nextEvent, latchAt, clearAt, writeStart, motorOffAt
//   68      4       n = buffered flux times (at most 65,536)
//   72      8n      flux times
//   +       4       shortCellSetting
//   +       1       shortCells
//   +       4       quarterTrack
//   +       4 x 3   motorState, shifterMode, shifterStep
//   +       11      dataRegister, handshake, modeRegister, status, switches, bitsLeft,
//                   readShift, writeShift, enableLine, [phases, byteWritten]
//
// The last two bytes are optional (a record ending after enableLine keeps
// the current phases and byteWritten); one of them alone is refused.

#include <algorithm>
#include <cstring>

#include "core/ByteStream.h"
#include "storage35/Iwm.h"

namespace {

// What a record holds, read in full before anything is applied.
struct IwmRecord {
  u64 now = 0, origin = 0, tick = 0, nextEvent = 0, latchAt = 0, clearAt = 0, writeStart = 0, motorOffAt = 0;
  std::vector<u64> flux;
  u32 shortCellSetting = 0;
  bool shortCells = false;
  u32 quarterTrack = 0;
  u32 motorState = 0;
  u32 shifterMode = 0;
  u32 shifterStep = 0;
  u8 registers[9] = {};  // dataRegister ... enableLine
  bool hasTail = false;  // phases and byteWritten present
  u8 phases = 0;
  bool byteWritten = false;
};

bool parse(const u8* bytes, size_t length, IwmRecord& r) {
  if (!bytes || length <= 3) return false;
  const bool inCycles = length >= 4 && std::memcmp(bytes, "IWM1", 4) == 0;
  if (!inCycles && (length < 4 || std::memcmp(bytes, "IWM2", 4) != 0)) return false;

  ByteReader in(bytes, length);
  in.position = 4;
  for (u64* field :
       {&r.now, &r.origin, &r.tick, &r.nextEvent, &r.latchAt, &r.clearAt, &r.writeStart, &r.motorOffAt}) {
    *field = in.readU64();
  }
  const u32 n = in.readU32();
  if (!in.ok || n > Iwm::fluxCapacity || in.remaining() < static_cast<size_t>(n) * 8) return false;
  r.flux.resize(n);
  for (u64& t : r.flux) t = in.readU64();
  r.shortCellSetting = in.readU32();
  r.shortCells = in.readU8() != 0;
  r.quarterTrack = in.readU32();
  r.motorState = in.readU32();
  r.shifterMode = in.readU32();
  r.shifterStep = in.readU32();
  for (u8& b : r.registers) b = in.readU8();
  if (!in.ok) return false;
  if (in.remaining() == 1) return false;
  if (in.remaining() >= 2) {
    r.hasTail = true;
    r.phases = in.readU8();
    r.byteWritten = in.readU8() != 0;
  }

  // Range checks on the values as stored.
  if (r.motorState > Iwm::motorTimingOut) return false;
  if (r.shifterMode != Iwm::shifterIdle && r.shifterMode != Iwm::shifterReading &&
      r.shifterMode != Iwm::shifterWriting) {
    return false;
  }
  if (r.shifterStep > 6) return false;
  // A step of the other shifter has no meaning in this one.
  if (r.shifterMode == Iwm::shifterReading && r.shifterStep > 2) return false;
  if (r.shifterMode == Iwm::shifterWriting && (r.shifterStep == 1 || r.shifterStep == 2)) return false;
  if (r.now > Iwm::largestStoredTime || r.tick > Iwm::largestStoredTime ||
      r.nextEvent > Iwm::largestStoredTime) {
    return false;
  }
  if (r.origin > Iwm::largestStoredOrigin || r.origin > r.now) return false;

  if (inCycles) {
    // The checked fields fit (largestStoredTime x 7 < 2^64); the others are
    // unsigned and wrap at worst.
    for (u64* field : {&r.tick, &r.nextEvent, &r.latchAt, &r.clearAt, &r.writeStart})
      *field *= Iwm::ticksPerCycle;
    for (u64& t : r.flux) t *= Iwm::ticksPerCycle;
    // In ticks they must fit an "IWM2" record too, so that what loads saves
    // as a record that loads again.
    if (r.tick > Iwm::largestStoredTime || r.nextEvent > Iwm::largestStoredTime) return false;
  }
  if (r.motorState != Iwm::motorOff && r.shifterMode != Iwm::shifterIdle) {
    const u64 nowTicks = r.now * Iwm::ticksPerCycle;
    if (r.tick > nowTicks || nowTicks - r.tick > Iwm::largestRecordLead) return false;
    if (r.nextEvent > nowTicks && r.nextEvent - nowTicks > Iwm::largestRecordLead) return false;
  }
  return true;
}

}  // namespace

void Iwm::saveState(std::vector<u8>& out) {
  out.insert(out.end(), {'I', 'W', 'M', '2'});
  for (u64 field : {currentCycle, origin, tick, nextEvent, latchAt, clearAt, writeStart, motorOffAt}) {
    appendU64LE(out, field);
  }
  const u32 n = std::min(fluxCount, fluxCapacity);
  appendU32LE(out, n);
  for (u32 i = 0; i < n; ++i) appendU64LE(out, fluxTimes[i]);
  appendU32LE(out, shortCellSetting);
  appendU8(out, shortCells ? 1 : 0);
  appendU32LE(out, quarterTrack);
  appendU32LE(out, motorState);
  appendU32LE(out, static_cast<u32>(shifterMode));
  appendU32LE(out, static_cast<u32>(shifterStep));
  for (u8 b : {dataRegister, handshake, modeRegister, status, switches, bitsLeft, readShift, writeShift,
               enableLine, phases, static_cast<u8>(byteWritten ? 1 : 0)}) {
    appendU8(out, b);
  }
}

bool Iwm::loadState(const u8* bytes, size_t length, bool apply) {
  IwmRecord r;
  if (!parse(bytes, length, r)) return false;
  if (!apply) return true;

  currentCycle = r.now;
  origin = r.origin;
  tick = r.tick;
  nextEvent = r.nextEvent;
  latchAt = r.latchAt;
  clearAt = r.clearAt;
  writeStart = r.writeStart;
  motorOffAt = r.motorOffAt;
  std::fill_n(fluxTimes.get(), fluxCapacity, 0);
  std::copy(r.flux.begin(), r.flux.end(), fluxTimes.get());
  fluxCount = static_cast<u32>(r.flux.size());
  shortCellSetting = r.shortCellSetting;
  shortCells = r.shortCells;
  quarterTrack = r.quarterTrack;
  motorState = r.motorState;
  shifterMode = static_cast<i32>(r.shifterMode);
  shifterStep = static_cast<i32>(r.shifterStep);
  dataRegister = r.registers[0];
  handshake = r.registers[1];
  modeRegister = r.registers[2];
  status = r.registers[3];
  switches = r.registers[4];
  bitsLeft = r.registers[5];
  readShift = r.registers[6];
  writeShift = r.registers[7];
  enableLine = r.registers[8];
  if (r.hasTail) {
    phases = r.phases;
    byteWritten = r.byteWritten;
  }
  timerAccounted = currentCycle;

  // The owner re-routes its drive from the restored lines.
  const bool wasRestoring = restoring;
  restoring = true;
  if (onPhases) onPhases(phases);
  if (onEnable) onEnable(enableLine);
  restoring = wasRestoring;
  origin = r.origin;
  return true;
}
