// The card's state record, "D2S1" version 6, little-endian throughout:
//
//   0  tag "D2S1", version              51  sequencerTick, diskCycle (u64)
//   5  selectedDrive (u32)              67  rotationOrigin, savedRotation per drive (i64)
//   9  motorState, spinning             99  drive section per drive: flag, then the FNV-1a
//  11  motorOffCountdown (i32)              hash of the image's path and its nibble snapshot
//  15  q7 q6 mode handshake                 write capture: count (u32), level, start (u64),
//      writeEnabled writeLatch              `count` times (u64)
//  21  phases 0-3                           sequencer: bit-cell counter, flags
//  25  head, gate nibble per drive (i32)    track-state section per drive: flag, then the
//  41  gateCycles (i32)                     image's 1,120-byte track write state
//  45  dataLatch latchFresh 13-sector
//      sequencerMode index dataRegister
//
// Only a mounted, writable sector or nibble disk gets its drive and track
// sections; a drive holding another disk than the one recorded (by the hash
// of its path) is left as it is. Older versions lack the later sections: 1
// has no drive sections, 2 no hash, 3 no write capture, 4 no sequencer
// section, 5 no track states.

#include <algorithm>
#include <cstring>
#include <string>

#include "core/ByteStream.h"
#include "disk2/DiskIICard.h"
#include "disk2/SequencerProm.h"
#include "media/FileIdentity.h"
#include "services/Logger.h"

namespace {

constexpr u8 stateTag[4] = {'D', '2', 'S', '1'};
constexpr u8 stateVersion = 6;
constexpr size_t prefixBytes = 99;
constexpr size_t pathHashBytes = 8;
constexpr size_t writeCaptureFixedBytes = 13;
constexpr size_t sequencerSectionBytes = 2;
constexpr u32 maxWriteFluxTimes = DiskIICard::writeFluxCapacity;

// Ticks a record may hold, as the image's track-state records bound theirs;
// the disk clock stays at half of it, so every tick sum stays far from overflow.
constexpr u64 maxTick = (u64{1} << 61) - 1;
constexpr u64 maxDiskCycle = maxTick / 2;
// The most a restored sequencer may lag its disk clock, or a restored write
// window its sequencer, in ticks: the next access catches up through all of
// it. Reading crosses a second (2^21 ticks) in a few milliseconds, so a
// guest that left the motor running idle keeps its exact state; sensing and
// writing go a tick at a time, and a guest never leaves them idle, so
// there 2 ms of disk time is plenty.
constexpr u64 maxCatchUpTicks = u64{1} << 21;
constexpr u64 maxTickByTickCatchUpTicks = u64{1} << 12;

// Where the sections of a validated record lie.
struct StateLayout {
  u8 version = 0;
  std::array<bool, DiskIICard::driveCount> drivePresent{};
  std::array<size_t, DiskIICard::driveCount> driveAt{};  // first byte after the drive's flag
  size_t writeCaptureAt = 0;                             // version 4 and later
  u32 writeFluxCount = 0;
  size_t sequencerAt = 0;  // version 5 and later
  std::array<bool, DiskIICard::driveCount> trackStatePresent{};
  std::array<size_t, DiskIICard::driveCount> trackStateAt{};  // version 6
};

u64 readU64LE(const u8* data, size_t& position) {
  const u64 value = u64{readU32LE(data + position)} | u64{readU32LE(data + position + 4)} << 32;
  position += 8;
  return value;
}

u64 pathHash(const std::string& path) {
  return fnv1a64(reinterpret_cast<const u8*>(path.data()), path.size());
}

bool recordable(const DiskImage& disk) {
  return disk.mounted && !disk.writeProtected && !disk.fileReadOnly && !disk.isWoz;
}

void saveTrackStates(const DiskIICard& card, std::vector<u8>& out) {
  for (const DiskImage& disk : card.drives) {
    const bool present = recordable(disk);
    appendU8(out, present ? 1 : 0);
    if (present) disk.saveTrackState(out);
  }
}

// The version-6 track-state section from `position` on: per drive a flag 0 or
// 1 inside the data, a 1 followed by at least one whole record.
bool validateTrackStates(const u8* data, size_t size, size_t position, StateLayout& layout) {
  for (size_t d = 0; d < DiskIICard::driveCount; ++d) {
    if (position >= size || data[position] > 1) return false;
    layout.trackStatePresent[d] = data[position++] != 0;
    if (!layout.trackStatePresent[d]) continue;
    if (size - position < DiskImage::trackStateBytes) return false;
    layout.trackStateAt[d] = position;
    position += DiskImage::trackStateBytes;
  }
  return true;
}

bool validateState(const u8* data, size_t size, StateLayout& layout) {
  if (!data || size < prefixBytes || std::memcmp(data, stateTag, sizeof stateTag) != 0) return false;
  layout.version = data[4];
  if (layout.version < 1 || layout.version > stateVersion) return false;
  size_t position = prefixBytes;
  if (layout.version >= 2) {
    const size_t section = DiskImage::nibbleSnapshotBytes + (layout.version >= 3 ? pathHashBytes : 0);
    for (size_t d = 0; d < DiskIICard::driveCount; ++d) {
      if (position >= size) return false;
      layout.drivePresent[d] = data[position++] != 0;
      if (!layout.drivePresent[d]) continue;
      if (size - position < section) return false;
      layout.driveAt[d] = position;
      position += section;
    }
  }
  if (layout.version >= 4) {
    if (size - position < writeCaptureFixedBytes) return false;
    layout.writeFluxCount = readU32LE(data + position);
    if (layout.writeFluxCount > maxWriteFluxTimes) return false;
    if (size - position - writeCaptureFixedBytes < size_t{8} * layout.writeFluxCount) return false;
    layout.writeCaptureAt = position;
    position += writeCaptureFixedBytes + size_t{8} * layout.writeFluxCount;
  }
  if (layout.version >= 5) {
    if (size - position < sequencerSectionBytes) return false;
    layout.sequencerAt = position;
    position += sequencerSectionBytes;
  }
  return layout.version < 6 || validateTrackStates(data, size, position, layout);
}

// A restored drive loads its track write state, or starts from the defaults
// when the record has none for it or it does not load.
void restoreTrackStates(DiskIICard& card, const u8* data, const StateLayout& layout,
                        const std::array<bool, DiskIICard::driveCount>& restored) {
  for (size_t d = 0; d < DiskIICard::driveCount; ++d) {
    if (!restored[d]) continue;
    DiskImage& disk = card.drives[d];
    const bool loaded = layout.version >= 6 && layout.trackStatePresent[d] &&
                        disk.loadTrackState(data + layout.trackStateAt[d], DiskImage::trackStateBytes);
    if (!loaded) disk.nibbleWriteState.fill(DiskImage::NibbleWriteState{});
  }
}

bool flag(u8 byte) { return byte != 0; }

}  // namespace

void DiskIICard::saveState(std::vector<u8>& out) {
  catchUpClock();
  out.insert(out.end(), std::begin(stateTag), std::end(stateTag));
  appendU8(out, stateVersion);
  appendU32LE(out, static_cast<u32>(selectedDrive));
  appendU8(out, static_cast<u8>(motorState));
  appendU8(out, spinning.load() ? 1 : 0);
  appendU32LE(out, static_cast<u32>(motorOffCountdown));
  appendU8(out, q7 ? 1 : 0);
  appendU8(out, q6 ? 1 : 0);
  appendU8(out, modeRegister);
  appendU8(out, handshakeRegister);
  appendU8(out, writeEnabled ? 1 : 0);
  appendU8(out, writeLatch);
  for (const bool phase : phases) appendU8(out, phase ? 1 : 0);
  for (const i32 head : headQuarterTrack) appendU32LE(out, static_cast<u32>(head));
  for (const i32 index : gateNibbleIndex) appendU32LE(out, static_cast<u32>(index));
  appendU32LE(out, static_cast<u32>(gateCycles));
  appendU8(out, dataLatch);
  appendU8(out, latchFresh ? 1 : 0);
  appendU8(out, thirteenSectorMode ? 1 : 0);
  appendU8(out, sequencerMode ? 1 : 0);
  appendU8(out, sequencerIndex);
  appendU8(out, dataRegister);
  appendU64LE(out, sequencerTick);
  appendU64LE(out, diskCycle);
  for (const i64 origin : rotationOrigin) appendU64LE(out, static_cast<u64>(origin));
  for (const i64 rotation : savedRotation) appendU64LE(out, static_cast<u64>(rotation));

  for (const DiskImage& disk : drives) {
    const bool present = recordable(disk);
    appendU8(out, present ? 1 : 0);
    if (!present) continue;
    appendU64LE(out, pathHash(disk.path));
    disk.saveNibbleSnapshot(out);
  }

  const i32 count = std::clamp<i32>(writeFluxCount, 0, writeFluxCapacity);
  appendU32LE(out, static_cast<u32>(count));
  appendU8(out, writeLevel ? 1 : 0);
  appendU64LE(out, writeFluxStart);
  for (i32 i = 0; i < count; ++i) appendU64LE(out, static_cast<u64>(writeFluxTimes[static_cast<size_t>(i)]));

  appendU8(out, static_cast<u8>(bitCellCounter));
  appendU8(out, static_cast<u8>((pulseSeen ? 1 : 0) | (holdNibble ? 2 : 0) | (nextWriteBit ? 4 : 0)));

  saveTrackStates(*this, out);
}

void DiskIICard::loadState(const u8* data, size_t size) {
  StateLayout layout;
  if (!validateState(data, size, layout)) return;
  const u8* p = data;

  catchUpClock();  // the restored clock then runs on from the machine clock of now
  stepRecord = StepRecord{};
  const u32 drive = readU32LE(p + 5);
  selectedDrive = drive > 1 ? 0 : static_cast<i32>(drive);
  motorState = p[9] > 2 ? 0 : p[9];
  spinning.store(flag(p[10]));
  motorOffCountdown = static_cast<i32>(readU32LE(p + 11));
  q7 = flag(p[15]);
  q6 = flag(p[16]);
  modeRegister = p[17];
  handshakeRegister = p[18];
  writeEnabled = flag(p[19]);
  for (DiskImage& disk : drives) disk.writeBackEnabled = writeEnabled;
  writeLatch = p[20];
  for (size_t k = 0; k < phases.size(); ++k) phases[k] = flag(p[21 + k]);
  for (size_t d = 0; d < driveCount; ++d) {
    const u32 head = readU32LE(p + 25 + 4 * d);
    headQuarterTrack[d] = head > maxQuarterTrack ? 0 : static_cast<i32>(head);
    const u32 index = readU32LE(p + 33 + 4 * d);
    gateNibbleIndex[d] = index >= DiskImage::nibblesPerTrack ? 0 : static_cast<i32>(index);
  }
  const u32 gate = readU32LE(p + 41);
  gateCycles = gate >= cyclesPerNibble ? 0 : static_cast<i32>(gate);
  dataLatch = p[45];
  latchFresh = flag(p[46]);
  thirteenSectorMode = flag(p[47]);
  sequencerMode = flag(p[48]);
  sequencerIndex = p[49];
  dataRegister = p[50];
  size_t position = 51;
  sequencerTick = readU64LE(p, position);
  diskCycle = readU64LE(p, position);
  for (i64& origin : rotationOrigin) origin = static_cast<i64>(readU64LE(p, position));
  for (i64& rotation : savedRotation) rotation = static_cast<i64>(readU64LE(p, position));

  std::array<bool, driveCount> restored{};
  for (size_t d = 0; layout.version >= 2 && d < driveCount; ++d) {
    if (!layout.drivePresent[d] || !recordable(drives[d])) continue;
    size_t at = layout.driveAt[d];
    if (layout.version >= 3 && readU64LE(p, at) != pathHash(drives[d].path)) {
      logWarn("DiskII", "rewind media snapshot skipped: drive " + std::to_string(d) +
                            " holds a different disk than the one recorded");
      continue;
    }
    drives[d].restoreNibbleSnapshot(p + at, DiskImage::nibbleSnapshotBytes);
    restored[d] = true;
  }

  writeFluxCount = 0;
  writeLevel = false;
  writeFluxStart = q7 ? sequencerTick : 0;
  if (layout.version >= 4) {
    size_t at = layout.writeCaptureAt + 4;
    writeFluxCount = static_cast<i32>(layout.writeFluxCount);
    writeLevel = flag(p[at++]);
    writeFluxStart = readU64LE(p, at);
    for (u32 i = 0; i < layout.writeFluxCount; ++i) writeFluxTimes[i] = static_cast<i64>(readU64LE(p, at));
  }
  bitCellCounter = 0;
  pulseSeen = holdNibble = nextWriteBit = false;
  if (layout.version >= 5) {
    const u8 counter = p[layout.sequencerAt];
    const u8 flags = p[layout.sequencerAt + 1];
    bitCellCounter = counter > 8 ? 0 : counter;
    pulseSeen = (flags & 1) != 0;
    holdNibble = (flags & 2) != 0;
    nextWriteBit = (flags & 4) != 0;
  }
  settleRestoredClocks();

  restoreTrackStates(*this, p, layout, restored);

  const bool selectedMounted = drives[static_cast<size_t>(selectedDrive)].mounted;
  if (noiseSink) noiseSink->motorChanged(spinning.load(), selectedMounted);
  phasePattern.fill(0);
  if (motorRuns()) phasePattern[static_cast<size_t>(selectedDrive)] = latchedPhasePattern();
  fluxCursor.valid = false;
  offerSlotRom();  // the 13- or 16-sector page the record chose
  syncIwmMirror();
  updateClockFollowing();
}

// A record written by this card always meets these rules; one that does not
// (damaged, or made by hand) would otherwise leave the sequencer to catch up
// over years of ticks at the next access, or overflow its tick arithmetic:
//   - the disk clock at most maxDiskCycle, else 0;
//   - the sequencer at most maxCatchUpTicks ahead of the disk clock, and
//     while its motor runs at most that far behind (maxTickByTickCatchUpTicks
//     while sensing or writing), else set to the clock (the rotation keeps
//     its origin, so the head stays over the same place);
//   - rotation origins -1 or a tick, saved rotations a tick, else -1 and 0;
//   - held write times ticks, else 0 (outside every window);
//   - a write window in use starting at most maxCatchUpTicks before the
//     sequencer and not after it, else the held batch is dropped.
void DiskIICard::settleRestoredClocks() {
  if (diskCycle > maxDiskCycle) diskCycle = 0;
  const u64 clockTick = 2 * diskCycle;
  const bool ahead = sequencerTick > clockTick + maxCatchUpTicks;
  const u64 maxLag = q6 || q7 ? maxTickByTickCatchUpTicks : maxCatchUpTicks;
  const bool behind = motorState != 0 && sequencerTick < clockTick && clockTick - sequencerTick > maxLag;
  if (ahead || behind) sequencerTick = clockTick;
  for (size_t d = 0; d < driveCount; ++d) {
    if (rotationOrigin[d] < -1 || rotationOrigin[d] > static_cast<i64>(maxTick)) rotationOrigin[d] = -1;
    if (savedRotation[d] < 0 || savedRotation[d] > static_cast<i64>(maxTick)) savedRotation[d] = 0;
  }
  for (i32 i = 0; i < writeFluxCount; ++i) {
    i64& time = writeFluxTimes[static_cast<size_t>(i)];
    if (time < 0 || time > static_cast<i64>(maxTick)) time = 0;
  }
  if (writeFluxStart > sequencerTick) writeFluxStart = sequencerTick;
  if ((q7 || writeFluxCount > 0) && sequencerTick - writeFluxStart > maxCatchUpTicks) {
    writeFluxStart = sequencerTick;
    writeFluxCount = 0;
  }
}
