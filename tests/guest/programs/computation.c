/* A long computation that checks its own results: a sieve of Eratosthenes
 * below 8192, a 32-bit Fibonacci number and a CRC-16 over the sieve. */
#include <stdlib.h>
#include <string.h>

#include "qelp_testport.h"

#define LIMIT 8192u
#define EXPECTED_CRC 0xDE53u /* worked out on the host */

static unsigned char composite[LIMIT];
static char digits[12];

static void logNumber(const char* label, unsigned long value) {
  qelp_log_str(label);
  qelp_log_line(ultoa(value, digits, 10));
}

static unsigned countPrimes(void) {
  unsigned i, j, count = 0;
  memset(composite, 0, sizeof composite);
  for (i = 2; i < LIMIT; ++i) {
    if (composite[i]) continue;
    ++count;
    for (j = i + i; j < LIMIT; j += i) composite[j] = 1;
  }
  return count;
}

static unsigned long fibonacci(unsigned char n) {
  unsigned long a = 0, b = 1, t;
  while (n-- > 0) {
    t = a + b;
    a = b;
    b = t;
  }
  return a;
}

/* CRC-16/CCITT-FALSE over the prime flags (1 = prime) of 0..LIMIT-1. */
static unsigned crcOfSieve(void) {
  unsigned crc = 0xFFFF, i;
  unsigned char bit;
  for (i = 0; i < LIMIT; ++i) {
    crc ^= (unsigned)(i >= 2 && !composite[i]) << 8;
    for (bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
  }
  return crc;
}

int main(void) {
  unsigned primes = countPrimes();
  unsigned long fib = fibonacci(40);
  unsigned crc = crcOfSieve();
  logNumber("PRIMES BELOW 8192: ", primes);
  logNumber("FIBONACCI(40): ", fib);
  logNumber("SIEVE CRC: ", crc);
  qelp_assert(primes == 1028);
  qelp_assert(fib == 102334155UL);
  qelp_assert(crc == EXPECTED_CRC);
  qelp_exit(0);
  return 0;
}
