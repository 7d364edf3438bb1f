/* Ends with the status given at build time (QELP_STATUS); a status above
 * 255 reaches the port as its low byte. */
#include "qelp_testport.h"

int main(void) {
  unsigned status = QELP_STATUS;
  qelp_log_str("EXITING");
  qelp_exit(status);
  return 0;
}
