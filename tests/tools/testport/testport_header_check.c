/* Runs under sim65, where the I/O page is plain memory: every macro of
 * qelp_testport.h must store the right value in the right register of the
 * chosen slot and touch no other test-port register. Exits 0 when all hold.
 * Built with EXPECTED_SLOT set to the slot the header should end up using. */
#include <stdio.h>

#include "qelp_testport.h"

#define PEEK(addr) (*(volatile unsigned char*)(addr))
#define POKE(addr, value) (*(volatile unsigned char*)(addr) = (value))
#define UNTOUCHED 0x5A
#define REGISTER(n) (0xC080u + EXPECTED_SLOT * 16u + (n))

static unsigned char failures;

static void expect(unsigned addr, unsigned char value, const char* what) {
  if (PEEK(addr) != value) {
    printf("FAIL: %s: $%04X holds $%02X, expected $%02X\n", what, addr, PEEK(addr), value);
    ++failures;
  }
}

int main(void) {
  const char* text = "xyz";
  unsigned addr;

  for (addr = 0xC080u; addr < 0xC100u; ++addr) {
    POKE(addr, UNTOUCHED);
  }
  qelp_log_char('A');
  expect(REGISTER(0), 'A', "qelp_log_char");
  qelp_log_char(0xC1);
  expect(REGISTER(0), 0xC1, "qelp_log_char with bit 7");
  qelp_log_str(text);
  expect(REGISTER(0), 'z', "qelp_log_str: last character");
  qelp_log_str("");
  expect(REGISTER(0), 'z', "qelp_log_str of an empty string wrote");
  qelp_log_line("line");
  expect(REGISTER(0), 0x0D, "qelp_log_line: line end");

  qelp_assert(256); /* non-zero beyond a byte: must hold */
  expect(REGISTER(2), 1, "qelp_assert(256)");
  qelp_assert(0);
  expect(REGISTER(2), 0, "qelp_assert(0)");
  qelp_assert(text != 0);
  expect(REGISTER(2), 1, "qelp_assert(pointer)");

  expect(REGISTER(1), UNTOUCHED, "exit register written without qelp_exit");
  for (addr = 0xC080u; addr < 0xC100u; ++addr) {
    if (addr < REGISTER(0) || addr > REGISTER(2)) {
      expect(addr, UNTOUCHED, "a register outside the chosen slot was written");
    }
  }
  if (failures == 0) {
    printf("qelp_testport.h checks passed (slot %u)\n", (unsigned)EXPECTED_SLOT);
  }
  return failures == 0 ? 0 : 1;
}
