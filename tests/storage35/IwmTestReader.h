#pragma once
// A disk driver for the tests, working the IWM through its soft switches as
// guest code does: store the cycle, advance, then read or write a register,
// 7 cycles apart as a polling loop is. It selects drive 2 with 3.5-select on (the router's
// drive0), runs the drive by its commands, steps by strobes, picks the side
// with the router's head select, reads bytes in asynchronous mode with
// 2-us cells, and writes with handshaking.
//
// Sectors are found with the tests' own GCR reference decoder (the bytes
// read are turned back into cells), never with the product's codec.

#include <vector>

#include "Gcr35Reference.h"
#include "services/Types.h"
#include "storage35/Disk35Image.h"
#include "storage35/Iwm.h"
#include "storage35/IwmDriveMux.h"
#include "storage35/Sony35Drive.h"

namespace qelp::test {

// An IWM, the router and one drive with its medium, wired as the controller
// wires the machine's.
struct Disk35Rig {
  Disk35Image image;
  Sony35Drive drive;
  Iwm iwm;
  IwmDriveMux mux;
  Disk35Rig();
};

class IwmTestReader {
 public:
  // Soft-switch registers.
  static constexpr u8 motorOffReg = 8, motorOnReg = 9, drive1Reg = 10, drive2Reg = 11, q6Low = 12,
                      q6High = 13, q7Low = 14, q7High = 15;
  // Asynchronous, handshaking, no motor delay, fast (2 us) cells.
  static constexpr u8 driverMode =
      Iwm::modeHandshake | Iwm::modeAsync | Iwm::modeNoDelay | Iwm::modeFastCells;

  Iwm& iwm;
  IwmDriveRouter* router;  // null for a 5.25-inch disk
  u64 cycle;               // the CPU cycle of the next access
  u64 pollCycles = 7;      // cycles between two polls (LDA abs,X and BPL)
  int track = -1;          // where the reader believes the head is; -1 unknown

  IwmTestReader(Iwm& iwm, IwmDriveRouter* router, u64 startCycle = 1000);

  u8 read(u8 reg);
  void write(u8 reg, u8 value);
  // Sets the mode register (the motor must be off).
  void setMode(u8 mode);
  // Mode, drive 2 and the IWM's motor on, then the drive's spindle on.
  void start(u8 mode = driverMode);
  // A status line of the routed drive (index 8-15 with head select).
  int sense(int index);
  // A drive command by strobe.
  void command(int index);
  // Steps to `target`, first to track 0 by sense 10 when the position is unknown.
  void seek(int target);
  // The data-register bytes with bit 7 set, polled for `cycles`.
  std::vector<u8> readBytes(u64 cycles);
  // Every good sector of a track side, read for a little more than a revolution.
  std::vector<ReferenceSector> readTrack(int trackNumber, int side, u64 revolutionCycles);
  // Reads until the address field of that sector has passed (just after
  // its DE AA); false when it does not come within `cycles`.
  bool findAddress(int trackNumber, int side, int sector, u64 cycles);
  // Writes the bytes with handshaking, then returns to reading. With
  // `feed` false, stops feeding after the first byte and waits.
  void writeBytes(const std::vector<u8>& bytes, bool feed = true);
};

// The disk bytes of a sector from its data mark's sync group to its end
// (the part a driver writes after the address field), encoded by the
// reference encoder.
std::vector<u8> sectorDataFieldBytes(int trackNumber, int side, int sector, int format, const u8* data);

}  // namespace qelp::test
