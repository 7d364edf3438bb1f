#pragma once
// The 6502 opcodes and small emit helpers that the Disk II boot page builders
// use with SlotRomAssembler. Each builder writes its program one instruction
// a line, so the page reads like an assembly listing.

#include <string_view>

#include "disk2/BootProm.h"
#include "core/SlotRomAssembler.h"
#include "services/Types.h"

namespace bootprom {

// Opcodes by mnemonic and addressing mode (NMOS 6502).
namespace opcode {
inline constexpr u8 andImm = 0x29, andZp = 0x25;
inline constexpr u8 aslA = 0x0A;
inline constexpr u8 bcc = 0x90, bcs = 0xB0, beq = 0xF0, bmi = 0x30, bne = 0xD0, bpl = 0x10;
inline constexpr u8 clc = 0x18, sec = 0x38;
inline constexpr u8 cmpImm = 0xC9, cmpZp = 0xC5, cmpAbs = 0xCD;
inline constexpr u8 cpxImm = 0xE0, cpyImm = 0xC0, cpyAbs = 0xCC;
inline constexpr u8 dex = 0xCA, dey = 0x88, inx = 0xE8, iny = 0xC8;
inline constexpr u8 eorImm = 0x49, eorAbsY = 0x59;
inline constexpr u8 incZp = 0xE6;
inline constexpr u8 jmpAbs = 0x4C, jsrAbs = 0x20, rts = 0x60;
inline constexpr u8 ldaImm = 0xA9, ldaZp = 0xA5, ldaAbs = 0xAD, ldaAbsX = 0xBD, ldaAbsY = 0xB9,
                    ldaIndY = 0xB1;
inline constexpr u8 ldxImm = 0xA2;
inline constexpr u8 ldyImm = 0xA0, ldyZp = 0xA4, ldyAbs = 0xAC;
inline constexpr u8 lsrA = 0x4A, lsrAbsX = 0x5E;
inline constexpr u8 nop = 0xEA;
inline constexpr u8 oraImm = 0x09, oraZp = 0x05;
inline constexpr u8 php = 0x08, plp = 0x28;
inline constexpr u8 rolA = 0x2A, rolAbsX = 0x3E;
inline constexpr u8 sbcImm = 0xE9;
inline constexpr u8 staZp = 0x85, staAbsX = 0x9D, staAbsY = 0x99, staIndY = 0x91;
inline constexpr u8 stxZp = 0x86, styZp = 0x84;
inline constexpr u8 tax = 0xAA, tay = 0xA8, txa = 0x8A, tya = 0x98;
}  // namespace opcode

// One-byte instruction.
inline void op(SlotRomAssembler& a, u8 opcode) { a.emit(opcode); }

// Immediate or zero-page operand.
inline void op(SlotRomAssembler& a, u8 opcode, u8 operand) {
  a.emit(opcode);
  a.emit(operand);
}

// Absolute operand, little-endian.
inline void opAbs(SlotRomAssembler& a, u8 opcode, u16 address) {
  a.emit(opcode);
  a.emit(static_cast<u8>(address & 0xFF));
  a.emit(static_cast<u8>(address >> 8));
}

// Defines a label at the next emitted byte.
inline void here(SlotRomAssembler& a, std::string_view name) { a.label(name, a.position()); }

// Slot-dependent values: S = slot × 16 and the page's high byte $C0 + slot.
inline u8 slotTimes16(int slot) { return static_cast<u8>(slot * 16); }
inline u8 slotPageHigh(int slot) { return static_cast<u8>(slot - 0x40); }

// The card's soft switches that the boot code addresses directly.
struct DriveSwitches {
  u16 motorOn;
  u16 driveOne;
  u16 dataLatch;
  u16 readMode;
};
inline DriveSwitches driveSwitches(u8 s) {
  return {static_cast<u16>(0xC089 + s), static_cast<u16>(0xC08A + s), static_cast<u16>(0xC08C + s),
          static_cast<u16>(0xC08E + s)};
}

// Signature bytes $20 $00 $03 $3C at $01/$03/$05/$07; as code only Y = 0 matters.
inline void emitSignature(SlotRomAssembler& a) {
  using namespace opcode;
  op(a, cmpImm, 0x20);
  op(a, ldyImm, 0x00);
  op(a, cpxImm, 0x03);
  op(a, ldaZp, 0x3C);
}

// Motor on, drive 1, read mode.
inline void emitMotorOnDriveOneRead(SlotRomAssembler& a, const DriveSwitches& io) {
  using namespace opcode;
  opAbs(a, ldaAbs, io.motorOn);
  opAbs(a, ldaAbs, io.driveOne);
  opAbs(a, ldaAbs, io.readMode);
}

// Recalibrate: `lastPulse` + 1 phase pulses in the order 0, 3, 2, 1, ...
// towards track 0, each held for the monitor's WAIT with A = $2C.
inline void emitRecalibrate(SlotRomAssembler& a, u8 s, u8 lastPulse) {
  using namespace opcode;
  constexpr u16 monitorWait = 0xFCA8;
  op(a, ldyImm, lastPulse);
  here(a, "recal");
  op(a, tya);
  op(a, andImm, 0x03);
  op(a, aslA);
  op(a, oraImm, s);
  op(a, tax);
  opAbs(a, ldaAbsX, 0xC081);
  op(a, ldaImm, 0x2C);
  opAbs(a, jsrAbs, monitorWait);
  opAbs(a, ldaAbsX, 0xC080);
  op(a, dey);
  a.branch(bpl, "recal");
}

// The start of the read routine: find a field, the pushed carry saying which
// (clear: address, set: data). After D5 AA, an address field's third
// prologue byte branches to "addr"; when the carry asks for a data field, $AD
// branches to "data". Any other field falls through with Z clear, for the
// caller's branch back. `padAfterAddressBranch` puts a NOP after the branch
// to "addr", where the 16-sector routine has one.
inline void emitFieldSearch(SlotRomAssembler& a, u16 dataLatch, u8 addressThird, bool padAfterAddressBranch) {
  using namespace opcode;
  constexpr u8 dataThird = 0xAD;
  op(a, clc);
  here(a, "seek");
  op(a, php);
  here(a, "rdD5");
  opAbs(a, ldaAbs, dataLatch);
  a.branch(bpl, "rdD5");
  here(a, "isD5");
  op(a, cmpImm, 0xD5);
  a.branch(bne, "rdD5");
  here(a, "rdAA");
  opAbs(a, ldaAbs, dataLatch);
  a.branch(bpl, "rdAA");
  op(a, cmpImm, 0xAA);
  a.branch(bne, "isD5");
  here(a, "rdKind");
  opAbs(a, ldaAbs, dataLatch);
  a.branch(bpl, "rdKind");
  op(a, eorImm, addressThird);
  a.branch(beq, "addr");
  if (padAfterAddressBranch) op(a, nop);
  op(a, plp);
  a.branch(bcc, "read");
  op(a, eorImm, addressThird ^ dataThird);
  a.branch(beq, "data");
}

// Builds a boot page for `slot` with `emitProgram` and links it; the
// builder adds its own checks of the result.
template <class EmitProgram>
AssembledRom assembleBootPage(int slot, std::string_view name, EmitProgram emitProgram) {
  AssembledRom rom;
  SlotRomAssembler a(rom.image.data(), slotPageHigh(slot), name);
  emitProgram(a, slot);
  rom.ok = a.link();
  rom.error = a.error();
  rom.listing = a.listing();
  return rom;
}

}  // namespace bootprom
