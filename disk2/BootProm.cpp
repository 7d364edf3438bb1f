#include "disk2/BootProm.h"

#include "disk2/BootPromCode.h"
#include "core/SlotRomAssembler.h"

using namespace bootprom;
using namespace bootprom::opcode;

namespace {

// Guest memory used by the program.
constexpr u8 zpBufferLow = 0x26;   // sector buffer pointer; also table scratch
constexpr u8 zpBufferPage = 0x27;  // its page ($08 first)
constexpr u8 zpSlot16 = 0x2B;      // slot × 16
constexpr u8 zpOddNibble = 0x3A;   // odd half of a 4-and-4 pair
constexpr u8 zpScratch = 0x3C;     // table building
constexpr u8 zpSectorWanted = 0x3D;
constexpr u8 zpTrackRead = 0x40;  // track number of the last address field
constexpr u8 zpTrackWanted = 0x41;
constexpr u16 primaryBuffer = 0x0200;    // 256 six-bit values
constexpr u16 auxiliaryBuffer = 0x0300;  // 86 six-bit values
constexpr u16 decodeTable = 0x02D6;      // indexed by nibble $96-$FF
constexpr u16 bootSector = 0x0800;       // byte 0: sectors to load

// Bytes that boot code expects at fixed offsets of the read routine (ProDOS
// among others): the NOP before the entry, the D5 compare, and the branches
// back to `read`. A change that moves them must not pass unnoticed.
struct PinnedByte {
  u8 offset;
  u8 value;
  bool nonZero;  // only "not $00" is required
};
constexpr PinnedByte pinnedBytes[] = {
    {0x5B, 0xEA, false}, {0x63, 0xC9, false}, {0x65, 0xD0, false}, {0x7B, 0x90, false},
    {0x81, 0xD0, false}, {0x82, 0x00, true},  {0x9C, 0xD0, false}, {0xA2, 0xD0, false},
    {0xA4, 0xB0, false}, {0xA5, 0x00, true},  {0xD3, 0xA9, false}, {0xEA, 0xEA, false},
};

void emitProgram(SlotRomAssembler& a, int slot) {
  const u8 s = slotTimes16(slot);
  const DriveSwitches io = driveSwitches(s);

  a.beginRegion("init", 0x00, 0x5C);
  emitSignature(a);
  // Decode table: X is a valid 6-and-2 nibble when it has at most one pair of
  // adjacent zero bits and at least one pair of adjacent one bits (bits 0-6).
  op(a, ldxImm, 0x96);
  here(a, "tblLoop");
  op(a, stxZp, zpScratch);
  op(a, txa);
  op(a, lsrA);
  op(a, oraZp, zpScratch);
  op(a, eorImm, 0xFF);
  op(a, staZp, zpBufferLow);
  a.branch(beq, "tblOnes");
  op(a, sec);
  op(a, sbcImm, 0x01);
  op(a, andZp, zpBufferLow);
  a.branch(bne, "tblNext");
  here(a, "tblOnes");
  op(a, txa);
  op(a, lsrA);
  op(a, andZp, zpScratch);
  op(a, andImm, 0x3F);
  a.branch(beq, "tblNext");
  op(a, tya);
  opAbs(a, staAbsX, decodeTable);
  op(a, iny);
  here(a, "tblNext");
  op(a, inx);
  a.branch(bne, "tblLoop");
  // Buffer $0800, sector 0, track 0; motor on, drive 1, read mode.
  op(a, stxZp, zpBufferLow);
  op(a, stxZp, zpSectorWanted);
  op(a, stxZp, zpTrackWanted);
  op(a, ldaImm, 0x08);
  op(a, staZp, zpBufferPage);
  op(a, ldxImm, s);
  op(a, stxZp, zpSlot16);
  emitMotorOnDriveOneRead(a, io);
  emitRecalibrate(a, s, 0x54);  // 85 pulses
  op(a, nop);

  a.beginRegion("read", 0x5C, 0x83);
  emitFieldSearch(a, io.dataLatch, 0x96, true);
  here(a, "badField");
  a.branch(bne, "read");

  // Address field: volume, track, sector as 4-and-4 pairs.
  a.beginRegion("addr", 0x83, 0xA6);
  op(a, ldyImm, 0x03);
  here(a, "addr44");
  op(a, staZp, zpTrackRead);
  here(a, "rdOdd");
  opAbs(a, ldaAbs, io.dataLatch);
  a.branch(bpl, "rdOdd");
  op(a, rolA);
  op(a, staZp, zpOddNibble);
  here(a, "rdEven");
  opAbs(a, ldaAbs, io.dataLatch);
  a.branch(bpl, "rdEven");
  op(a, andZp, zpOddNibble);
  op(a, dey);
  a.branch(bne, "addr44");
  op(a, plp);
  op(a, cmpZp, zpSectorWanted);
  a.branch(bne, "read");
  op(a, ldaZp, zpTrackRead);
  op(a, cmpZp, zpTrackWanted);
  a.branch(bne, "read");
  a.branch(bcs, "seek");  // carry set by the compare: seek the data field

  // Data field: 86 auxiliary and 256 primary values under a running XOR.
  a.beginRegion("data", 0xA6, 0xEB);
  op(a, ldxImm, 0x55);
  here(a, "aux");
  opAbs(a, ldyAbs, io.dataLatch);
  a.branch(bpl, "aux");
  opAbs(a, eorAbsY, decodeTable);
  opAbs(a, staAbsX, auxiliaryBuffer);
  op(a, dex);
  a.branch(bpl, "aux");
  op(a, inx);
  here(a, "prim");
  opAbs(a, ldyAbs, io.dataLatch);
  a.branch(bpl, "prim");
  opAbs(a, eorAbsY, decodeTable);
  opAbs(a, staAbsX, primaryBuffer);
  op(a, inx);
  a.branch(bne, "prim");
  op(a, ldxImm, s);
  here(a, "cksum");
  opAbs(a, ldyAbs, io.dataLatch);
  a.branch(bpl, "cksum");
  opAbs(a, eorAbsY, decodeTable);
  a.branch(bne, "badField");
  // Join: byte = primary × 4 plus two auxiliary bits, low bit swapped in first.
  op(a, ldyImm, 0x00);
  op(a, ldaImm, 0x00);
  here(a, "join86");
  op(a, ldxImm, 0x56);
  here(a, "join");
  op(a, dex);
  a.branch(bmi, "join86");
  opAbs(a, ldaAbsY, primaryBuffer);
  opAbs(a, lsrAbsX, auxiliaryBuffer);
  op(a, rolA);
  opAbs(a, lsrAbsX, auxiliaryBuffer);
  op(a, rolA);
  op(a, staIndY, zpBufferLow);
  op(a, iny);
  a.branch(bne, "join");
  op(a, nop);

  // Next sector while $3D is below the count in the boot sector's first byte.
  a.beginRegion("next", 0xEB, 0xFF);
  op(a, incZp, zpSectorWanted);
  op(a, incZp, zpBufferPage);
  op(a, ldaZp, zpSectorWanted);
  opAbs(a, cmpAbs, bootSector);
  a.branch(bcs, "boot");
  a.absolute(jmpAbs, "read");
  here(a, "boot");
  op(a, ldxImm, s);
  opAbs(a, jmpAbs, bootSector + 1);

  a.beginRegion("id", 0xFF, 0x100);
  a.emit(0x00);
}

}  // namespace

AssembledRom assembleBootProm(int slot) {
  AssembledRom rom = assembleBootPage(slot, "Disk II boot PROM (QELP)", emitProgram);
  if (rom.ok) {
    for (const PinnedByte& pin : pinnedBytes) {
      const u8 actual = rom.image[pin.offset];
      if (pin.nonZero ? actual == 0x00 : actual != pin.value) {
        rom.ok = false;
        rom.error = "the read routine is off ProDOS's grid";
        break;
      }
    }
  }
  return rom;
}
