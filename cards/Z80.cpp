/*
 * Holds the out-of-line part of the Z80 core: construction and reset, the step over the virtual
 * qelp::Z80Bus, the push and word-write helpers, and packing the registers to and from the 32-byte
 * register block. Including Z80Execution.h here instantiates the templated execution code for the
 * virtual bus.
 */
#include "cards/Z80.h"

#include "cards/Z80Execution.h"

// reset sets the registers, while intLine and intBusByte keep their member defaults.
Z80::Z80(qelp::Z80Bus* bus) : bus(bus) { reset(); }

void Z80::reset() {
  setAF(0xFFFF);
  setBC(0);
  setDE(0);
  setHL(0);
  aAlt = fAlt = bAlt = cAlt = dAlt = eAlt = hAlt = lAlt = 0;
  ix = iy = sp = 0xFFFF;
  pc = 0;
  wz = 0;
  i = r = 0;
  im = 0;
  iff1 = iff2 = false;
  halted = false;
  nmiPending = false;
  eiDelay = false;
  prefix = 0;
}

int Z80::step() { return stepOn(*bus); }

void Z80::push16(u16 value) { pushWord(*bus, value); }

void Z80::write16(u16 addr, u16 value) { writeWord(*bus, addr, value); }

Z80::RegisterBlock Z80::saveRegisters() const {
  RegisterBlock block{a, f, b, c, d, e, h, l, aAlt, fAlt, bAlt, cAlt, dAlt, eAlt, hAlt, lAlt, i, r, im};
  // Six line bits share one byte: iff1 and halted set, the rest clear, give 0x05.
  block[19] = static_cast<u8>((iff1 ? 0x01 : 0) | (iff2 ? 0x02 : 0) | (halted ? 0x04 : 0) |
                              (eiDelay ? 0x08 : 0) | (nmiPending ? 0x10 : 0) | (intLine ? 0x20 : 0));
  block[20] = intBusByte;
  block[21] = prefix;
  const u16 words[5] = {ix, iy, sp, pc, wz};
  for (int n = 0; n < 5; ++n) {
    // Low byte first: a PC of 0x1234 lands as 0x34 at 28 and 0x12 at 29.
    block[22 + 2 * n] = static_cast<u8>(words[n]);
    block[23 + 2 * n] = static_cast<u8>(words[n] >> 8);
  }
  return block;
}

void Z80::restoreRegisters(std::span<const u8, registerBlockSize> block) {
  u8* const bytes[16] = {&a,    &f,    &b,    &c,    &d,    &e,    &h,    &l,
                         &aAlt, &fAlt, &bAlt, &cAlt, &dAlt, &eAlt, &hAlt, &lAlt};
  for (int n = 0; n < 16; ++n) *bytes[n] = block[n];
  i = block[16];
  r = block[17];
  im = block[18];
  const u8 lines = block[19];
  iff1 = lines & 0x01;
  iff2 = lines & 0x02;
  halted = lines & 0x04;
  eiDelay = lines & 0x08;
  nmiPending = lines & 0x10;
  intLine = lines & 0x20;
  intBusByte = block[20];
  // Not range-checked here; stepOn treats a prefix above 2 as none.
  prefix = block[21];
  u16* const words[5] = {&ix, &iy, &sp, &pc, &wz};
  for (int n = 0; n < 5; ++n) *words[n] = static_cast<u16>(block[22 + 2 * n] | block[23 + 2 * n] << 8);
}
