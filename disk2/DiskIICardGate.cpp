// The legacy nibble gate: whole nibbles of the track under the head, one every
// 32 disk cycles, instead of simulated bit cells. One revolution of a
// 6,656-nibble track takes 212,992 disk cycles.

#include <cstdio>

#include "disk2/DiskIICard.h"
#include "services/Logger.h"

namespace {

// A nibble for track bytes that hold no data (0): deterministic noise from
// the disk cycle, with bit 7 set so that a read loop takes it as a nibble.
u8 noiseNibble(u64 diskCycle) {
  u64 x = (diskCycle / 32) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  return static_cast<u8>((x ^ (x >> 32)) | 0x80);
}

}  // namespace

void DiskIICard::legacyNibbleGate() {
  const size_t drive = static_cast<size_t>(selectedDrive);
  // Quarter tracks 4t-1 .. 4t+2 all read track t.
  const int track = (headQuarterTrack[drive] + 1) / 4;
  DiskImage& disk = drives[drive];
  i32& position = gateNibbleIndex[drive];
  while (gateCycles >= cyclesPerNibble) {
    gateCycles -= cyclesPerNibble;
    position = (position + 1) % DiskImage::nibblesPerTrack;
    if (q7 && motorOffCountdown <= 0) {
      if (writeEnabled) disk.pokeNibble(track, position, writeLatch);
      continue;
    }
    // The position is always on the track, so the nibble is read directly;
    // a head beyond the image's last track reads $FF as nibbleAt would.
    u8 value = track < DiskImage::trackCount ? disk.trackNibbles(track)[position] : 0xFF;
    if (value == 0) value = noiseNibble(diskCycle);
    dataLatch = value;
    latchFresh = true;
  }
}

u8 DiskIICard::legacyDataRead(u8 reg) {
  const size_t drive = static_cast<size_t>(selectedDrive);
  const bool mounted = drives[drive].mounted;
  if (reg == 12) {
    if (q7 || q6) return 0;
    if (!mounted || !motorRuns()) return 0xFF;
    // A nibble is returned with bit 7 set once; read again, it shows bit 7
    // clear, so the guest's wait-for-bit-7 loop waits for the next one.
    const u8 value = latchFresh ? dataLatch : static_cast<u8>(dataLatch & 0x7F);
    if (latchFresh && !loggedFirstNibble && debugDisk) {
      loggedFirstNibble = true;
      char line[120];
      std::snprintf(line, sizeof line, "first GCR nibble served: $%02X (drive %d, track %d, pos %d)",
                    dataLatch, selectedDrive + 1, headQuarterTrack[drive] / 4, gateNibbleIndex[drive]);
      logInfo("Disk II", line);
    }
    latchFresh = false;
    return value;
  }
  if (reg == 14 && q6 && !iwmCompatible) return !mounted || isWriteProtected() ? 0x80 : 0x00;
  return 0;
}
