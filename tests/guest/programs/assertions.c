/* Two assertions hold, the third fails while text is pending; everything
 * the program writes after that is ignored, its later exit included. */
#include "qelp_testport.h"

static unsigned char add(unsigned char a, unsigned char b) { return a + b; }

int main(void) {
  qelp_log_line("CHECKING ARITHMETIC");
  qelp_assert(add(2, 2) == 4);
  qelp_assert(add(200, 100) == 44); /* wraps in a byte */
  qelp_log_str("2+2=5");
  qelp_assert(add(2, 2) == 5);
  qelp_log_line("AFTER THE FAILURE");
  qelp_assert(1);
  qelp_exit(0);
  return 0;
}
