// The card's $Cn00 page: a dump of the real ROM when one is among the data
// files, else a small built-in read routine with the same interface for
// ProDOS.
//
// Built-in page (S = slot x 16, n = slot):
//   $00 signature  PHP CLD PLP CLD CLI SEI BVS $08: the bytes $08 $28 $58 $70
//                  at $00/$02/$04/$06 by which ProDOS knows a ThunderClock
//   $08 entries    SEC; BCS dispatch        read entry
//   $0B            CLC                      write entry: returns with carry clear
//   $0C dispatch   BCS read; RTS
//   $10 read       strobes time read, then shift mode, and clocks the 40 bits
//                  out through $C080+S into $0478+n, index in $04F8+n; leaves
//                  "mo,dw,dt,hr,mn,ss" + CR (bit 7 set) at $0200-$0211, then
//                  strobes hold and drops every control line. X and Y kept.

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "cards/ClockCard.h"
#include "core/SlotRomAssembler.h"
#include "services/AppPaths.h"
#include "services/DataFile.h"
#include "services/Logger.h"

namespace {

// Opcodes.
constexpr u8 php = 0x08, plp = 0x28, cld = 0xD8, cli = 0x58, sei = 0x78, sec = 0x38, clc = 0x18;
constexpr u8 txa = 0x8A, tax = 0xAA, tya = 0x98, tay = 0xA8, pha = 0x48, pla = 0x68, rts = 0x60;
constexpr u8 dex = 0xCA, dey = 0x88, aslA = 0x0A, lsrA = 0x4A, sbcImm = 0xE9;
constexpr u8 ldaImm = 0xA9, ldaAbs = 0xAD, ldxImm = 0xA2, ldyAbs = 0xAC;
constexpr u8 staAbs = 0x8D, staAbsY = 0x99, stxAbs = 0x8E, styAbs = 0x8C, rorAbs = 0x6E;
constexpr u8 andImm = 0x29, oraImm = 0x09, cmpImm = 0xC9, cpyImm = 0xC0;
constexpr u8 bvs = 0x70, bcs = 0xB0, bcc = 0x90, bne = 0xD0, beq = 0xF0;

constexpr u16 inputBuffer = 0x0200;
constexpr u8 highBitComma = 0xAC, highBitZero = 0xB0, highBitOne = 0xB1, highBitReturn = 0x8D;

// Control register values the routine writes: command in bits 5-3, strobe bit 2, clock bit 1.
constexpr u8 timeReadLow = 0x18, shiftLow = 0x08, shiftClockHigh = 0x0A, holdStrobe = 0x04, allLow = 0x00;

constexpr u8 signature[4] = {0x08, 0x28, 0x58, 0x70};  // at offsets 0, 2, 4, 6
constexpr size_t largestDumpRead = ClockCard::expansionRomBytes + 1;

}  // namespace

void ClockCard::assembleFallbackRom() {
  slotRom.fill(0x00);
  const int n = cardSlot;
  const auto controlRegister = static_cast<u16>(0xC080 + ((n * 16) & 0xFF));
  const auto scratchByte = static_cast<u16>(0x0478 + n);   // byte being clocked in
  const auto scratchIndex = static_cast<u16>(0x04F8 + n);  // buffer index of its digits

  SlotRomAssembler a(slotRom.data(), static_cast<u8>(0xC0 + n), "ThunderClock fallback");
  SlotRomEmitter e{a};

  a.beginRegion("signature", 0x00, 0x08);
  e.op(php);
  e.op(cld);
  e.op(plp);
  e.op(cld);
  e.op(cli);
  e.op(sei);
  a.branch(bvs, "entries");  // to $08 whichever way the flag stands

  a.beginRegion("entries", 0x08, 0x10);
  e.op(sec);
  a.branch(bcs, "dispatch");
  e.op(clc);
  e.here("dispatch");
  a.branch(bcs, "read");
  e.op(rts);

  a.beginRegion("read", 0x10, 0xC0);
  e.op(txa);
  e.op(pha);
  e.op(tya);
  e.op(pha);
  e.op(ldaImm, timeReadLow);
  e.abs(staAbs, controlRegister);
  e.op(oraImm, 0x04);  // strobe: the register takes the time
  e.abs(staAbs, controlRegister);
  e.op(ldaImm, shiftLow);
  e.abs(staAbs, controlRegister);
  e.op(oraImm, 0x04);  // strobe: shift mode
  e.abs(staAbs, controlRegister);
  e.op(ldaImm, shiftLow);
  e.abs(staAbs, controlRegister);
  e.op(ldaImm, 0x0F);
  e.abs(staAbs, scratchIndex);

  e.here("byte");
  e.op(ldxImm, 0x08);
  e.here("bit");
  e.abs(ldaAbs, controlRegister);
  e.op(aslA);
  e.abs(rorAbs, scratchByte);
  e.op(ldaImm, shiftClockHigh);
  e.abs(staAbs, controlRegister);
  e.op(ldaImm, shiftLow);
  e.abs(staAbs, controlRegister);
  e.op(dex);
  a.branch(bne, "bit");
  e.abs(ldyAbs, scratchIndex);
  e.op(ldaImm, highBitComma);
  e.abs(staAbsY, inputBuffer - 1);
  e.op(cpyImm, 0x03);
  a.branch(beq, "last");
  e.abs(ldaAbs, scratchByte);
  e.times(4, lsrA);
  e.op(oraImm, highBitZero);
  e.abs(staAbsY, inputBuffer);
  e.abs(ldaAbs, scratchByte);
  e.op(andImm, 0x0F);
  e.op(oraImm, highBitZero);
  e.abs(staAbsY, inputBuffer + 1);
  e.times(3, dey);
  e.abs(styAbs, scratchIndex);
  a.branch(bne, "byte");

  // Weekday in the low nibble, month 1-12 in binary in the high one.
  e.here("last");
  e.abs(ldaAbs, scratchByte);
  e.op(andImm, 0x0F);
  e.op(oraImm, highBitZero);
  e.abs(staAbs, inputBuffer + 4);
  e.op(ldaImm, highBitZero);
  e.abs(staAbs, inputBuffer + 3);
  e.abs(ldaAbs, scratchByte);
  e.times(4, lsrA);
  e.op(ldxImm, highBitZero);
  e.op(cmpImm, 0x0A);
  a.branch(bcc, "units");
  e.op(sbcImm, 0x0A);
  e.op(ldxImm, highBitOne);
  e.here("units");
  e.op(oraImm, highBitZero);
  e.abs(staAbs, inputBuffer + 1);
  e.abs(stxAbs, inputBuffer);
  e.op(ldaImm, highBitReturn);
  e.abs(staAbs, inputBuffer + 0x11);
  e.op(ldaImm, holdStrobe);
  e.abs(staAbs, controlRegister);
  e.op(ldaImm, allLow);
  e.abs(staAbs, controlRegister);
  e.op(pla);
  e.op(tay);
  e.op(pla);
  e.op(tax);
  e.op(rts);

  // The program is fixed; a fault would be a bug in the lines above.
  (void)a.link();
}

void ClockCard::loadRomDump() {
  for (const char* name : romDumpNames) {
    DataFileSearch search = searchDataFile(name);
    warnPassedOver(name, search.passedOver, "");
    if (!search.file.found()) continue;
    // Only the first name found counts, even when its file is refused.
    romDumpPath = search.file.path();
    loadRomDumpFile(search.file);
    return;
  }
}

void ClockCard::loadRomDumpFile(const std::string& path) {
  DataFile file = DataFile::openNamed(path);
  loadRomDumpFile(file);
}

void ClockCard::loadRomDumpFile(DataFile& file) {
  if (!file.isOpen()) return;
  const std::string& path = file.path();
  std::error_code ec;
  std::vector<u8> image = file.readStart(largestDumpRead, ec);

  if (image.size() != romPageBytes && image.size() != expansionRomBytes) {
    logWarn("Clock", "ThunderClock ROM " + path + " has unexpected size " + std::to_string(image.size()) +
                         " B (expected 256 or 2048) \u2014 using synthetic ROM");
    return;
  }
  for (size_t i = 0; i < sizeof signature; ++i) {
    if (image[2 * i] != signature[i]) {
      logWarn("Clock", "ThunderClock ROM " + path +
                           " missing $08/$28/$58/$70 ProDOS signature \u2014 using synthetic ROM");
      return;
    }
  }
  std::copy(image.begin(), image.begin() + romPageBytes, slotRom.begin());
  if (image.size() == expansionRomBytes) {
    std::copy(image.begin(), image.end(), expansionRom.begin());
    hasExpansionRom = true;
  }
  logDebug("Clock", "Loaded ThunderClock+ ROM dump: " + path);
}
