#include "cards/Z80HandOverCard.h"

#include "core/M6502.h"

void Z80HandOverCard::writeSlotRom(u8 /*offset*/, u8 /*value*/) {
  if (z80Active) {
    // The Z80's run loop ends after this instruction; the 6502 goes on next.
    z80Active = false;
    return;
  }
  if (resetOnStart) {
    resetOnStart = false;
    z80.reset();
  }
  z80Active = true;
  if (cpu6502) cpu6502->stop();
}

void Z80HandOverCard::setNominalClockHz(double hz) {
  if (hz > 0) nominalClockHz = hz;
}

void Z80HandOverCard::resetHandOver() {
  z80.reset();
  z80Active = false;
  resetOnStart = true;
  ratioFraction = 0;
}
