#include "disk2/BootProm13.h"

#include "disk2/BootPromCode.h"
#include "core/SlotRomAssembler.h"

using namespace bootprom;
using namespace bootprom::opcode;

namespace {

// Guest memory used by the program.
constexpr u8 zpBufferLow = 0x26;  // sector buffer pointer: $0300
constexpr u8 zpBufferPage = 0x27;
constexpr u8 zpSlot16 = 0x2B;   // slot × 16
constexpr u8 zpScratch = 0x3C;  // table building, 4-and-4 odd half, loop index, join bits
constexpr u8 zpSectorWanted = 0x3D;
constexpr u16 secondaryBuffer = 0x0800;  // 154 five-bit values; the decode table shares the page
constexpr u16 sectorBuffer = 0x0300;
constexpr u16 monitorError = 0xFF2D;

void emitProgram(SlotRomAssembler& a, int slot) {
  const u8 s = slotTimes16(slot);
  const DriveSwitches io = driveSwitches(s);

  a.beginRegion("init", 0x00, 0x5D);
  emitSignature(a);
  // Decode table: the 32 nibbles without two adjacent zero bits, $D5 aside,
  // get 31 down to 0 from $FF downwards, at $0800 + nibble.
  op(a, ldxImm, 0x20);
  here(a, "tbl");
  op(a, dey);
  op(a, styZp, zpScratch);
  op(a, tya);
  op(a, lsrA);
  op(a, oraZp, zpScratch);
  op(a, oraImm, 0x80);
  op(a, cmpImm, 0xFF);
  a.branch(bne, "tbl");
  op(a, cpyImm, 0xD5);
  a.branch(beq, "tbl");
  op(a, dex);
  op(a, txa);
  opAbs(a, staAbsY, secondaryBuffer);
  a.branch(bne, "tbl");
  op(a, ldxImm, s);
  op(a, stxZp, zpSlot16);
  emitMotorOnDriveOneRead(a, io);
  emitRecalibrate(a, s, 0x50);  // 81 pulses
  // Sector 0 into $0300, then decode it.
  op(a, ldaImm, 0x03);
  op(a, staZp, zpBufferPage);
  op(a, ldaImm, 0x00);
  op(a, staZp, zpBufferLow);
  op(a, staZp, zpSectorWanted);
  op(a, ldxImm, s);
  a.absolute(jsrAbs, "read");
  a.absolute(jmpAbs, "join");

  a.beginRegion("read", 0x5D, 0x83);
  emitFieldSearch(a, io.dataLatch, 0xB5, false);
  a.branch(bne, "read");

  // Address field: only the sector number is compared.
  a.beginRegion("addr", 0x83, 0x9E);
  op(a, ldyImm, 0x03);
  here(a, "a44");
  opAbs(a, ldaAbs, io.dataLatch);
  a.branch(bpl, "a44");
  op(a, rolA);
  op(a, staZp, zpScratch);
  here(a, "a44b");
  opAbs(a, ldaAbs, io.dataLatch);
  a.branch(bpl, "a44b");
  op(a, andZp, zpScratch);
  op(a, dey);
  a.branch(bne, "a44");
  op(a, plp);
  op(a, cmpZp, zpSectorWanted);
  a.branch(bne, "read");
  a.branch(bcs, "seek");  // carry set by the compare: seek the data field

  // Data field: 154 secondary values downwards, then 256 primary values,
  // under a running XOR, then the checksum.
  a.beginRegion("data", 0x9E, 0xD0);
  op(a, ldyImm, 0x9A);
  op(a, styZp, zpScratch);
  here(a, "sec");
  opAbs(a, ldyAbs, io.dataLatch);
  a.branch(bpl, "sec");
  opAbs(a, eorAbsY, secondaryBuffer);
  op(a, ldyZp, zpScratch);
  op(a, dey);
  opAbs(a, staAbsY, secondaryBuffer);
  op(a, styZp, zpScratch);
  a.branch(bne, "sec");
  here(a, "prim");
  op(a, styZp, zpScratch);
  here(a, "primRd");
  opAbs(a, ldyAbs, io.dataLatch);
  a.branch(bpl, "primRd");
  opAbs(a, eorAbsY, secondaryBuffer);
  op(a, ldyZp, zpScratch);
  op(a, staIndY, zpBufferLow);
  op(a, iny);
  a.branch(bne, "prim");
  here(a, "cksum");
  opAbs(a, ldyAbs, io.dataLatch);
  a.branch(bpl, "cksum");
  opAbs(a, eorAbsY, secondaryBuffer);
  a.branch(bne, "read");
  op(a, rts);

  // Join: three passes shift two secondary bits at a time into the bytes at
  // $0399 and $03CC, and each primary byte becomes primary × 8 + top bits.
  a.beginRegion("join", 0xD0, 0x100);
  op(a, tay);  // A = 0 after a good read
  here(a, "pass");
  op(a, ldxImm, 0x00);
  here(a, "j51");
  opAbs(a, ldaAbsY, secondaryBuffer);
  op(a, lsrA);
  opAbs(a, rolAbsX, 0x03CC);
  op(a, lsrA);
  opAbs(a, rolAbsX, 0x0399);
  op(a, staZp, zpScratch);
  op(a, ldaIndY, zpBufferLow);
  op(a, aslA);
  op(a, aslA);
  op(a, aslA);
  op(a, oraZp, zpScratch);
  op(a, staIndY, zpBufferLow);
  op(a, iny);
  op(a, inx);
  op(a, cpxImm, 0x33);
  a.branch(bne, "j51");
  op(a, cpyImm, 0x99);
  a.branch(bne, "pass");
  // Y has reached $99: the sector's first decoded byte must equal it.
  opAbs(a, cpyAbs, sectorBuffer);
  a.branch(bne, "err");
  opAbs(a, jmpAbs, sectorBuffer + 1);
  here(a, "err");
  opAbs(a, jmpAbs, monitorError);
}

// The entry that boot code calls and the signature bytes that identify a
// Disk II card must stay where they are.
bool entryAndSignatureInPlace(const AssembledRom& rom) {
  return rom.image[0x5D] == 0x18 && rom.image[0x01] == 0x20 && rom.image[0x03] == 0x00 &&
         rom.image[0x05] == 0x03 && rom.image[0x07] == 0x3C;
}

}  // namespace

AssembledRom assemble13SectorBootProm(int slot) {
  AssembledRom rom = assembleBootPage(slot, "Disk II 13-sector boot PROM (QELP)", emitProgram);
  if (rom.ok && !entryAndSignatureInPlace(rom)) {
    rom.ok = false;
    rom.error = "the read entry is not at $5D, or the signature moved";
  }
  return rom;
}
