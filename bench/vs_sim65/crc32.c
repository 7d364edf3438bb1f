/* CPU-bound work for comparing QELP with sim65: CRC-32 (the reflected
 * polynomial $EDB88320, bit by bit) over a 1 KiB buffer of a fixed pattern,
 * repeated ROUNDS times. Prints the final CRC in hex as one line: under
 * sim65 on stdout, on an Apple II through the test port. */
#include <stdio.h>

#ifdef __APPLE2__
#include "qelp_testport.h"
#endif

#ifndef ROUNDS
#define ROUNDS 24
#endif

static unsigned char buffer[1024];

static unsigned long crc32(unsigned long crc, const unsigned char* data, unsigned int length) {
  unsigned char bit;
  crc = ~crc;
  while (length--) {
    crc ^= *data++;
    for (bit = 0; bit < 8; ++bit) {
      if (crc & 1) {
        crc = (crc >> 1) ^ 0xEDB88320UL;
      } else {
        crc >>= 1;
      }
    }
  }
  return ~crc;
}

int main(void) {
  static char line[16];
  unsigned int i;
  unsigned long crc = 0;
  for (i = 0; i < sizeof buffer; ++i) buffer[i] = (unsigned char)(i * 7 + (i >> 8));
  for (i = 0; i < ROUNDS; ++i) crc = crc32(crc, buffer, sizeof buffer);
  sprintf(line, "CRC %08lX", crc);
#ifdef __APPLE2__
  qelp_log_line(line);
  qelp_exit(0);
#else
  puts(line);
#endif
  return 0;
}
