/* A guest program for the test port: one line, two assertions, status 0. */
#include "qelp_testport.h"

int main(void) {
  unsigned char sum = 2 + 3;
  qelp_log_line("HELLO FROM THE TEST PORT");
  qelp_assert(sum == 5);
  qelp_assert(sum != 0);
  qelp_exit(0);
  return 0;
}
