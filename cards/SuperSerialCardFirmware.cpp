// The built-in slot page: a small polling serial driver (not the card's real
// firmware). PR#n and IN#n bind the Monitor's output hook CSW ($36) and input
// hook KSW ($38) to `cout` and `cin`; the Pascal 1.1 protocol entries are
// there for software that looks for them. No routine reads the DIP switches
// or uses interrupts.
//
//   $00 prEntry   JMP dispatch          $60 pinit    Pascal INIT
//   $05 $38, $07 $18  Pascal signature  $68 pread    Pascal READ
//   $08 inEntry   JMP inBind            $78 pwrite   Pascal WRITE
//   $0B $01 $31   device signature      $88 pstatus  Pascal STATUS
//   $0D           entry offsets         $B0 cout     print A (A kept)
//   $11 dispatch  PR#n or IN#n?         $E0 cin      read a key into A, bit 7 set
//   $28 prBind, $50 inBind

#include "cards/SuperSerialCard.h"
#include "core/SlotRomAssembler.h"
#include "services/Logger.h"

namespace {

// Opcodes.
constexpr u8 pha = 0x48, pla = 0x68, rts = 0x60, lsrA = 0x4A;
constexpr u8 ldaImm = 0xA9, ldaZp = 0xA5, ldaAbs = 0xAD, ldxImm = 0xA2;
constexpr u8 staZp = 0x85, staAbs = 0x8D;
constexpr u8 andImm = 0x29, oraImm = 0x09, cmpImm = 0xC9;
constexpr u8 beq = 0xF0, bne = 0xD0, bcs = 0xB0, jmp = 0x4C;

constexpr u8 cswLow = 0x36, cswHigh = 0x37, kswLow = 0x38, kswHigh = 0x39;
constexpr u8 dtrNoInterrupts = 0x0B;  // DTR on, both interrupts off, RTS on, no echo or parity
constexpr u8 transmitEmptyBit = 0x10;
constexpr u8 receiveFullBit = 0x08;

}  // namespace

void SuperSerialCard::buildFirmware() {
  firmware.fill(0xEA);
  const u8 pageHigh = static_cast<u8>(0xC0 + cardSlot);
  const u16 s = static_cast<u16>((cardSlot * 16) & 0xFF);
  const u16 dataRegister = static_cast<u16>(0xC088 + s);
  const u16 statusRegister = static_cast<u16>(0xC089 + s);
  const u16 commandRegisterAddress = static_cast<u16>(0xC08A + s);

  SlotRomAssembler a(firmware.data(), pageHigh, "SuperSerialCard");
  SlotRomEmitter e{a};

  a.beginRegion("prEntry", 0x00, 0x05);
  a.absolute(jmp, "dispatch");

  a.beginRegion("inEntry", 0x08, 0x0B);
  a.absolute(jmp, "inBind");

  a.beginRegion("pascalSig", 0x05, 0x08);
  a.poke(0x05, 0x38);
  a.poke(0x07, 0x18);

  a.beginRegion("pascalId", 0x0B, 0x0D);
  a.poke(0x0B, 0x01);  // generic signature
  a.poke(0x0C, 0x31);  // device signature: serial card

  a.beginRegion("pascalTable", 0x0D, 0x11);
  a.labelLowByte("pinit");
  a.labelLowByte("pread");
  a.labelLowByte("pwrite");
  a.labelLowByte("pstatus");

  // CSW = $Cn00 is the first call after PR#n; KSW in this page means IN#n.
  a.beginRegion("dispatch", 0x11, 0x28);
  e.op(pha);
  e.op(ldaZp, cswHigh);
  e.op(cmpImm, pageHigh);
  a.branch(bne, "checkKsw");
  e.op(ldaZp, cswLow);
  a.branch(beq, "prBind");
  e.here("checkKsw");
  e.op(ldaZp, kswHigh);
  e.op(cmpImm, pageHigh);
  a.branch(beq, "toInput");
  a.absolute(jmp, "prOut");

  a.beginRegion("prBind", 0x28, 0x50);
  e.op(ldaImm);
  a.labelLowByte("cout");
  e.op(staZp, cswLow);
  e.op(ldaImm, pageHigh);
  e.op(staZp, cswHigh);
  e.here("prOut");
  e.op(ldaImm, dtrNoInterrupts);
  e.abs(staAbs, commandRegisterAddress);
  e.op(pla);
  a.absolute(jmp, "cout");
  e.here("toInput");
  e.op(pla);
  a.absolute(jmp, "inBind");

  a.beginRegion("inBind", 0x50, 0x60);
  e.op(ldaImm, dtrNoInterrupts);
  e.abs(staAbs, commandRegisterAddress);
  e.op(ldaImm);
  a.labelLowByte("cin");
  e.op(staZp, kswLow);
  e.op(ldaImm, pageHigh);
  e.op(staZp, kswHigh);
  a.absolute(jmp, "cin");

  a.beginRegion("pinit", 0x60, 0x68);
  e.op(ldaImm, dtrNoInterrupts);
  e.abs(staAbs, commandRegisterAddress);
  e.op(ldxImm, 0x00);
  e.op(rts);

  a.beginRegion("pread", 0x68, 0x78);
  e.here("preadWait");
  e.abs(ldaAbs, statusRegister);
  e.op(andImm, receiveFullBit);
  a.branch(beq, "preadWait");
  e.abs(ldaAbs, dataRegister);
  e.op(andImm, 0x7F);
  e.op(ldxImm, 0x00);
  e.op(rts);

  a.beginRegion("pwrite", 0x78, 0x88);
  e.op(pha);
  e.here("pwriteWait");
  e.abs(ldaAbs, statusRegister);
  e.op(andImm, transmitEmptyBit);
  a.branch(beq, "pwriteWait");
  e.op(pla);
  e.abs(staAbs, dataRegister);
  e.op(ldxImm, 0x00);
  e.op(rts);

  // A = 0 asks about output, 1 about input; carry set on return = ready.
  a.beginRegion("pstatus", 0x88, 0xB0);
  e.op(lsrA);
  e.abs(ldaAbs, statusRegister);
  a.branch(bcs, "psInput");
  e.op(andImm, transmitEmptyBit);
  a.absolute(jmp, "psTest");
  e.here("psInput");
  e.op(andImm, receiveFullBit);
  e.here("psTest");
  e.op(cmpImm, 0x01);
  e.op(ldxImm, 0x00);
  e.op(rts);

  // The byte goes out with bit 7 clear: BASIC and the Monitor print with it
  // set, and a telnet client (7-bit NVT) would show garbage. A is kept.
  a.beginRegion("cout", 0xB0, 0xE0);
  e.op(pha);
  e.here("coutWait");
  e.abs(ldaAbs, statusRegister);
  e.op(andImm, transmitEmptyBit);
  a.branch(beq, "coutWait");
  e.op(pla);
  e.op(pha);
  e.op(andImm, 0x7F);
  e.abs(staAbs, dataRegister);
  e.op(pla);
  e.op(rts);

  a.beginRegion("cin", 0xE0, 0x100);
  e.here("cinWait");
  e.abs(ldaAbs, statusRegister);
  e.op(andImm, receiveFullBit);
  a.branch(beq, "cinWait");
  e.abs(ldaAbs, dataRegister);
  e.op(oraImm, 0x80);
  e.op(rts);

  if (!a.link()) logWarn("SSC", "built-in firmware failed to assemble: " + a.error());
}
