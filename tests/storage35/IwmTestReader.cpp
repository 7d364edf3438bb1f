/*
 * Drives an IWM from test code the way a guest disk driver would: each access stores the cycle,
 * advances the timeline, then moves the reader's cycle on, so calls made in order always move time
 * forward. Drive commands and sense reads set three phase lines through register pairs, then pulse
 * or hold registers 6 and 7, with the router carrying head select. Reads keep only bytes with bit
 * 7 set. Track reads turn those bytes back into cells for the reference GCR decoder, while address
 * search decodes through an inverse of the 64-entry disk-byte table. sectorDataFieldBytes cuts one
 * sector's data field out of a reference-encoded track.
 */
#include "IwmTestReader.h"

#include <array>

namespace qelp::test {

namespace {

constexpr int sectorCells = 6208;
constexpr int dataFieldOffsetCells = 384 + 24 + 40 + 24;  // sync, address mark, fields, DE AA FF
// Zone 0 holds 12 sectors of 6,208 cells, 74,496 in all, so its 76,950-cell track starts with
// 2,454 cells before slot 0.
constexpr std::array<int, 5> zoneTrackCells = {76'950, 70'672, 64'233, 57'749, 51'387};

const std::array<u8, 256>& inverseDiskBytes() {
  // Bytes that are not among the 64 disk bytes map to 0.
  static const std::array<u8, 256> table = [] {
    std::array<u8, 256> values{};
    for (int i = 0; i < 64; ++i) values[referenceDiskBytes()[static_cast<size_t>(i)]] = static_cast<u8>(i);
    return values;
  }();
  return table;
}

// The physical slot of logical sector j on a track of `sectors` sectors (2:1 interleave).
int slotOfSector(int j, int sectors) {
  // On 12 sectors, logical 0 to 5 take slots 0, 2, ..., 10; the wrap to 0 is bumped to 1, so
  // logical 6 lands in slot 1 and 7 in slot 3.
  int pos = 0;
  for (int i = 0; i < j; ++i) {
    pos = (pos + 2) % sectors;
    if (pos == 0) pos = 1;
  }
  return pos;
}

}  // namespace

Disk35Rig::Disk35Rig() {
  drive.attachImage(&image);
  mux.attach(&iwm);
  mux.setDrives(&drive, nullptr, nullptr);
  mux.set35Select(true);
}

IwmTestReader::IwmTestReader(Iwm& iwm, IwmDriveRouter* router, u64 startCycle)
    : iwm(iwm), router(router), cycle(startCycle) {}

u8 IwmTestReader::read(u8 reg) {
  iwm.currentCycle = cycle;
  iwm.advanceTo(cycle);
  const u8 value = iwm.read(reg);
  // Each access moves the cycle on by pollCycles, so no two accesses share a cycle.
  cycle += pollCycles;
  return value;
}

void IwmTestReader::write(u8 reg, u8 value) {
  iwm.currentCycle = cycle;
  iwm.advanceTo(cycle);
  iwm.write(reg, value);
  cycle += pollCycles;
}

void IwmTestReader::setMode(u8 mode) {
  read(q6High);
  write(q7High, mode);
  read(q7Low);
  read(q6Low);
}

void IwmTestReader::start(u8 mode) {
  // The mode goes in first because setMode needs the motor off; the drive's spindle command comes
  // last, after the IWM's motor line is up.
  setMode(mode);
  read(drive2Reg);
  read(motorOnReg);
  command(Sony35Drive::commandMotorOn);
}

int IwmTestReader::sense(int index) {
  if (router) router->setHeadSelect((index & 8) != 0);
  // Bits 0 to 2 of index pick the low or high register of each phase pair, so index 5 reads
  // registers 1, 2 and 5; read(6) then holds the fourth line low while status bit 7 is sampled.
  for (int line = 0; line < 3; ++line) read(static_cast<u8>(2 * line + ((index >> line) & 1)));
  read(6);
  const int value = read(q6High) >> 7;
  read(q6Low);
  return value;
}

void IwmTestReader::command(int index) {
  if (router) router->setHeadSelect((index & 8) != 0);
  for (int line = 0; line < 3; ++line) read(static_cast<u8>(2 * line + ((index >> line) & 1)));
  // Registers 7 then 6 pulse the fourth line, strobing the command that the other three lines
  // select.
  read(7);
  read(6);
}

void IwmTestReader::seek(int target) {
  if (track < 0) {
    command(Sony35Drive::commandStepIn);
    // At most 80 steps, stopping once the not-track-0 sense reads 0.
    for (int i = 0; i < 80 && sense(Sony35Drive::senseNotTrack0) != 0; ++i) command(Sony35Drive::commandStep);
    track = 0;
  }
  // The direction command is sent even when the head is already at the target.
  command(target < track ? Sony35Drive::commandStepIn : Sony35Drive::commandStepOut);
  for (; track != target; track += target < track ? -1 : 1) command(Sony35Drive::commandStep);
}

std::vector<u8> IwmTestReader::readBytes(u64 cycles) {
  std::vector<u8> bytes;
  bytes.reserve(cycles / 16 + 16);
  const u64 end = cycle + cycles;
  while (cycle < end) {
    const u8 b = read(q6Low);
    if (b & 0x80) bytes.push_back(b);
  }
  return bytes;
}

std::vector<ReferenceSector> IwmTestReader::readTrack(int trackNumber, int side, u64 revolutionCycles) {
  if (trackNumber != track) seek(trackNumber);
  if (router) router->setHeadSelect(side != 0);
  // The extra eighth of a revolution lets a sector cut by the start of the read come round again
  // whole.
  const std::vector<u8> bytes = readBytes(revolutionCycles + revolutionCycles / 8);
  std::vector<u8> cells;
  cells.reserve(bytes.size() * 8);
  for (u8 b : bytes) {
    for (int bit = 7; bit >= 0; --bit) cells.push_back(static_cast<u8>((b >> bit) & 1));
  }
  return referenceDecodeTrack(cells);
}

bool IwmTestReader::findAddress(int trackNumber, int side, int sector, u64 cycles) {
  if (trackNumber != track) seek(trackNumber);
  if (router) router->setHeadSelect(side != 0);
  const auto& v = inverseDiskBytes();
  const u64 end = cycle + cycles;
  u32 window = 0;
  std::vector<u8> field;
  bool inField = false;
  while (cycle < end) {
    const u8 b = read(q6Low);
    if (!(b & 0x80)) continue;
    if (inField) {
      field.push_back(b);
      if (field.size() < 7) continue;
      inField = false;
      // Field bytes: track, sector, a byte with the track's bit 6 in bit 0 and the side in bit 5,
      // format, checksum, DE, AA; track 70 is 6 with bit 0 of byte 2 set.
      const int t = ((v[field[2]] & 1) << 6) | v[field[0]];
      const bool good = ((v[field[0]] ^ v[field[1]] ^ v[field[2]] ^ v[field[3]]) & 0x3F) == v[field[4]] &&
                        field[5] == 0xDE && field[6] == 0xAA;
      if (good && t == trackNumber && v[field[1]] == sector && ((v[field[2]] >> 5) & 1) == side) return true;
      continue;
    }
    // Holds the last three bytes read, compared against the address prologue.
    window = (window << 8 | b) & 0xFFFFFF;
    if (window == 0xD5AA96) {
      inField = true;
      field.clear();
    }
  }
  return false;
}

void IwmTestReader::writeBytes(const std::vector<u8>& bytes, bool feed) {
  if (bytes.empty()) return;
  read(q6High);
  write(q7High, bytes[0]);
  const auto waitEmpty = [&] {
    // Each wait polls at most 1,000 times, then goes on whether or not the register emptied.
    for (int i = 0; i < 1000 && !(read(q6Low) & Iwm::handshakeEmpty); ++i) {
    }
  };
  if (feed) {
    for (size_t i = 1; i < bytes.size(); ++i) {
      waitEmpty();
      write(q6High, bytes[i]);
    }
    // The last byte in the shifter, then a filler byte so that it leaves whole.
    waitEmpty();
    write(q6High, 0xFF);
    waitEmpty();
  } else {
    // Nothing is fed after the first byte for 100 polls.
    for (int i = 0; i < 100; ++i) read(q6Low);
  }
  read(q7Low);
  read(q6Low);
}

std::vector<u8> sectorDataFieldBytes(int trackNumber, int side, int sector, int format, const u8* data) {
  const int zone = std::min(trackNumber / 16, 4);
  const int sectors = 12 - zone;
  const std::vector<u8> cells =
      referenceGcrTrack(trackNumber, side, format, [&](int s) { return s == sector ? data : nullptr; });
  // The data field runs from dataFieldOffsetCells into the slot to the slot's end: 6,208 − 472 =
  // 5,736 cells, 717 whole bytes.
  const int leading = zoneTrackCells[static_cast<size_t>(zone)] - sectorCells * sectors;
  const size_t first =
      static_cast<size_t>(leading + slotOfSector(sector, sectors) * sectorCells + dataFieldOffsetCells);
  std::vector<u8> bytes;
  for (size_t at = first; at + 8 <= first + (sectorCells - dataFieldOffsetCells); at += 8) {
    u8 b = 0;
    for (size_t bit = 0; bit < 8; ++bit) b = static_cast<u8>(b << 1 | cells[at + bit]);
    bytes.push_back(b);
  }
  return bytes;
}

}  // namespace qelp::test
