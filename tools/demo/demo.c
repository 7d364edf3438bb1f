/* The demo's guest program: a few lines of text and a small computation on
 * the 40-column screen, written through the Monitor's character output. It
 * needs only the system ROM (no DOS, no BASIC), so it runs on the project's
 * fixture ROM as well as on a real II+ or //e ROM. */

#include <conio.h>
#include <stdio.h>

static unsigned isPrime(unsigned n) {
  unsigned d;
  if (n < 2) return 0;
  for (d = 2; d * d <= n; ++d) {
    if (n % d == 0) return 0;
  }
  return 1;
}

int main(void) {
  unsigned n;
  unsigned count = 0;

  clrscr();
  printf("HELLO FROM A CC65 PROGRAM\n");
  printf("RUNNING HEADLESS ON QELP\n\n");
  printf("PRIMES BELOW 100:\n");
  for (n = 0; n < 100; ++n) {
    if (isPrime(n)) {
      printf("%3u", n);
      if (++count % 10 == 0) printf("\n");
    }
  }
  printf("\n%u PRIMES\n", count);
  return 0;
}
