/* An example guest program for the test port: it works something out, prints
 * what it found on the host's standard output, checks it and ends the run
 * with its verdict as the emulator's exit status. Run it with
 *   qelp_headless --rom <rom> --load testport-example.bin --test-port 7 */
#include <stdlib.h>

#include "qelp_testport.h"

static char digits[8];

static void logNumber(const char* label, unsigned value) {
  qelp_log_str(label);
  qelp_log_line(utoa(value, digits, 10));
}

/* The n-th triangular number by adding, to check against n(n+1)/2. */
static unsigned triangle(unsigned n) {
  unsigned sum = 0;
  while (n > 0) sum += n--;
  return sum;
}

static unsigned countPrimesBelow(unsigned limit) {
  unsigned n, d, count = 0;
  for (n = 2; n < limit; ++n) {
    for (d = 2; d * d <= n && n % d != 0; ++d) {
    }
    if (d * d > n) ++count;
  }
  return count;
}

int main(void) {
  unsigned primes = countPrimesBelow(1000);
  unsigned t = triangle(300);
  qelp_log_line("HELLO FROM A CC65 PROGRAM ON THE TEST PORT");
  logNumber("PRIMES BELOW 1000: ", primes);
  logNumber("1+2+...+300 = ", t);
  qelp_assert(primes == 168);
  qelp_assert(t == 300u * 301u / 2u);
  qelp_log_line("ALL CHECKS HELD");
  qelp_exit(0);
  return 0;
}
